// What differs between the back ends, for the code above the layer.
#pragma once

#include <string>
#include <string_view>

namespace platform::db {

class Query;

enum class Provider { kSQLite, kPostgreSQL };

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual Provider provider() const = 0;
  virtual const char* ProviderName() const = 0;
  // Sets on `q` the statement that takes the next value of the named sequence as the single
  // column SEQ_SEQUENCE (opening it gives no row, or raises, when there is no such sequence). The
  // name is bound as a parameter, never spliced. Raises DbError for an empty name.
  virtual void SetSequenceStatement(Query& q, std::string_view sequence) const = 0;
  // True on every back end here: LIKE compares case and accents exactly (patterns are upper-cased
  // by the caller and compared with UPPER(column)); "\" escapes "%" and "_" with ESCAPE '\'.
  virtual bool LikeIsCaseSensitive() const = 0;
  // An SQL expression for `expression` in upper case, with the same letters upper-cased whatever
  // the database's locale (the text the patterns are compared with).
  virtual std::string UpperExpression(std::string_view expression) const = 0;
  // Date-times bound as parameters: text "YYYY-MM-DD HH:MM:SS.mmm" on both back ends; SQLite
  // stores that text, PostgreSQL converts it to its timestamp type.
};

}  // namespace platform::db

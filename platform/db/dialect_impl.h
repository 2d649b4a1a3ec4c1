// The dialects of the two back ends.
#pragma once

#include "platform/db/dialect.h"

namespace platform::db {

// Each accessor returns a constant, so provider() and ProviderName() always name the same back
// end.
class SqliteDialect final : public Dialect {
 public:
  Provider provider() const override { return Provider::kSQLite; }
  const char* ProviderName() const override { return "SQLite"; }
  void SetSequenceStatement(Query& q, std::string_view sequence) const override;
  // Callers upper-case both the pattern and the column through UpperExpression, because LIKE
  // compares case exactly here.
  bool LikeIsCaseSensitive() const override { return true; }
  std::string UpperExpression(std::string_view expression) const override;
};

// This class differs from SqliteDialect in its upper-casing and in binding the sequence through
// nextval.
class PostgresDialect final : public Dialect {
 public:
  Provider provider() const override { return Provider::kPostgreSQL; }
  const char* ProviderName() const override { return "PostgreSQL"; }
  void SetSequenceStatement(Query& q, std::string_view sequence) const override;
  bool LikeIsCaseSensitive() const override { return true; }
  std::string UpperExpression(std::string_view expression) const override;
};

}  // namespace platform::db

#include "platform/db/dialect_impl.h"
#include "platform/db/error.h"
#include "platform/db/query.h"
#include "platform/db/sql_params.h"

namespace platform::db {
namespace {

void RequireName(std::string_view sequence) {
  if (sequence.empty()) throw DbError("the sequence name is empty");
}

}  // namespace

// SQLite has no sequences: a database that uses them keeps one row per sequence in the table
// PAVRIX_SEQUENCES (SEQ_NAME, SEQ_VALUE).
void SqliteDialect::SetSequenceStatement(Query& q, std::string_view sequence) const {
  RequireName(sequence);
  q.SetSql(
      "UPDATE PAVRIX_SEQUENCES SET SEQ_VALUE = SEQ_VALUE + 1 WHERE SEQ_NAME = :SEQ_NAME "
      "RETURNING SEQ_VALUE AS SEQ_SEQUENCE");
  q.SetParam("SEQ_NAME", Value(UpperAscii(sequence)));
}

// The connection's UPPER is the layer's own, Unicode-aware.
std::string SqliteDialect::UpperExpression(std::string_view expression) const {
  return "UPPER(" + std::string(expression) + ")";
}

// The server's upper() follows the database's LC_CTYPE: with "C" it leaves every accented letter
// as it is. The small letters of Latin-1 (those of the product's 8-bit texts that every server
// encoding of it can hold) are therefore mapped by hand after it; under other locales upper()
// has already mapped them and the translation changes nothing.
std::string PostgresDialect::UpperExpression(std::string_view expression) const {
  return "translate(upper(" + std::string(expression) +
         "), 'àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþ', 'ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞ')";
}

void PostgresDialect::SetSequenceStatement(Query& q, std::string_view sequence) const {
  RequireName(sequence);
  q.SetSql("SELECT nextval(CAST(:SEQ_NAME AS regclass)) AS SEQ_SEQUENCE");
  q.SetParam("SEQ_NAME", Value(sequence));
}

}  // namespace platform::db

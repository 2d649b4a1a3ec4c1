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

// SQLite has no sequences: the schema keeps one row per sequence in PAVRIX_SEQUENCES.
void SqliteDialect::SetSequenceStatement(Query& q, std::string_view sequence) const {
  RequireName(sequence);
  q.SetSql(
      "UPDATE PAVRIX_SEQUENCES SET SEQ_VALUE = SEQ_VALUE + 1 WHERE SEQ_NAME = :SEQ_NAME "
      "RETURNING SEQ_VALUE AS SEQ_SEQUENCE");
  q.SetParam("SEQ_NAME", Value(UpperAscii(sequence)));
}

void PostgresDialect::SetSequenceStatement(Query& q, std::string_view sequence) const {
  RequireName(sequence);
  q.SetSql("SELECT nextval(CAST(:SEQ_NAME AS regclass)) AS SEQ_SEQUENCE");
  q.SetParam("SEQ_NAME", Value(sequence));
}

}  // namespace platform::db

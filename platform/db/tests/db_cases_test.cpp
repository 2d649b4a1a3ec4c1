// The dataset layer's cases, each run against SQLite and PostgreSQL alike.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/db/connection.h"
#include "platform/db/datetime_text.h"
#include "platform/db/error.h"
#include "platform/db/query.h"
#include "platform/db/tests/db_fixture.h"

namespace platform::db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The literal must be valid ISO text, since the optional is dereferenced directly.
TDateTime At(const char* iso) { return *IsoTextToDateTime(iso); }

// Checks how a query finds ":name" parameters. It covers SQL spread over lines added with AddSql,
// no blank before the colon, colons inside quotes or after "--", one name repeated in another
// case, and names set in any case.
TEST_P(DbTest, ParametersInManyPositionsAndForms) {
  InsertFile(1, "1", "a");
  InsertFile(2, "2", "b");
  InsertFile(3, "2", "c");
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, '*', 1)");
  // expected is the QTDE count. A negative value means the result must instead be empty.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::pair<const char*, Value>> params;
    std::vector<std::string> names;
    std::int64_t expected;
  };
  // Worked case: ":N" and ":n" are one parameter, listed under its first spelling, so setting "n"
  // to 2 gives ISN >= 2 and ISN <= 2, which is one row. In the next case, status "2" matches ISN 2
  // and 3, and ISN > 2 leaves one.
  const std::vector<Case> cases = {
      {"the builder's four lines",
       {"Select Count(*) QTDE  from CARQUIVO", " Where (", "(ARQ_STATUS  = :CARQ_STATUS) ", ")"},
       {{"CARQ_STATUS", Value("2")}},
       {"CARQ_STATUS"},
       2},
      {"no blank before the colon",
       {"select Count(*) QTDE from CUSRARQU where CONTEXTO =:VAZIO "},
       {{"VAZIO", Value("*")}},
       {"VAZIO"},
       1},
      {"inside quotes is not a parameter",
       {"select Count(*) QTDE from CARQUIVO where ARQ_NOMEORIGINAL <> ':NAO' and "
        "ARQ_STATUS = :St -- :comentario"},
       {{"St", Value("1")}},
       {"St"},
       1},
      {"one name twice, in other cases",
       {"select Count(*) QTDE from CARQUIVO where ISN >= :N and ISN <= :n"},
       {{"n", Value(2)}},
       {"N"},
       1},
      {"set by a name in another case",
       {"select Count(*) QTDE from CARQUIVO where (ARQ_STATUS = :Status)and(ISN > :Min)"},
       {{"STATUS", Value("2")}, {"min", Value(2)}},
       {"Status", "Min"},
       1},
      {"the condition 1 = 0",
       {"select *  from CARQUIVO", " Where (", "(1  = :C1) ", ")"},
       {{"C1", Value(0)}},
       {"C1"},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query q(db_);
    for (const auto& l : c.lines) q.AddSql(l);
    // ParamNames lists each name once, in the spelling first seen, before any value is set.
    EXPECT_EQ(q.ParamNames(), c.names);
    for (const auto& [n, v] : c.params) q.SetParam(n, v);
    q.Open();
    if (c.expected < 0) {
      EXPECT_TRUE(q.IsEmpty());
      EXPECT_EQ(q.FieldCount(), 15);  // an empty result still has every column
    } else {
      EXPECT_EQ(q.FieldByName("qtde").AsInteger(), c.expected);
    }
  }
  Query q(db_);
  q.SetSql("select * from CARQUIVO where ISN = :ISN");
  // Setting a name the SQL does not contain throws instead of being ignored.
  EXPECT_THROW(q.SetParam("NADA", Value(1)), DbError);
}

// Writes a Null through InsertFile and checks it reads back as IsNull. Also checks field lookup by
// name in any case, and that the date-time column is typed kDateTime.
TEST_P(DbTest, NullIsBoundAndRead) {
  InsertFile(1, "1", "a", Value::DateTime(At("2024-01-02 03:04:05.006")), Value());
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO where Arq_DataRecup is null").AsInteger(), 1);
  Query q(db_);
  q.SetSql("select * from CARQUIVO where ISN = :ISN");
  q.SetParam("ISN", Value(1));
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_TRUE(q.FieldByName("ARQ_DATARECUP").IsNull());
  EXPECT_FALSE(q.FieldByName("ARQ_DATAENTRADA").IsNull());
  EXPECT_EQ(q.FieldByName("Arq_DataEntrada").Type(), FieldType::kDateTime);
  EXPECT_EQ(q.FieldByName("ISN").AsValue(), Value(1));
  // An unset parameter is bound as Null: it matches nothing.
  Query unset(db_);
  unset.SetSql("select Count(*) QTDE from CARQUIVO where ARQ_STATUS = :Status");
  unset.Open();
  EXPECT_EQ(unset.FieldByName("QTDE").AsInteger(), 0);
  // A Null written through an update parameter.
  EXPECT_EQ(Exec("update CARQUIVO set Arq_DataEntrada = :D where ISN = 1", {{"D", Value()}}), 1);
  EXPECT_TRUE(Scalar("select Arq_DataEntrada from CARQUIVO").IsNull());
}

// Three rows sit a millisecond either side of midnight, and each count proves comparisons keep the
// milliseconds. For example, "<= 2009-04-08 00:00:00.000" takes the first two rows, and ">=
// 2009-04-08 00:00:00.002" takes none.
TEST_P(DbTest, DateTimesCompareAcrossADayBoundary) {
  InsertFile(1, "1", "a", Value::DateTime(At("2009-04-07 23:59:59.999")));
  InsertFile(2, "1", "b", Value::DateTime(At("2009-04-08 00:00:00.000")));
  InsertFile(3, "1", "c", Value::DateTime(At("2009-04-08 00:00:00.001")));
  struct Case {
    const char* cmp;
    const char* cut;
    std::int64_t count;
  };
  const Case cases[] = {
      {"<=", "2009-04-07 23:59:59.999", 1}, {"<=", "2009-04-08 00:00:00.000", 2},
      {">=", "2009-04-08 00:00:00.000", 2}, {">=", "2009-04-07 23:59:59.999", 3},
      {"<", "2009-04-08 00:00:00.000", 1},  {">=", "2009-04-08 00:00:00.002", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmp) + " " + c.cut);
    EXPECT_EQ(Scalar(std::string("select Count(*) from CARQUIVO where Arq_DataEntrada ") + c.cmp +
                         " :Cut",
                     {{"Cut", Value::DateTime(At(c.cut))}})
                  .AsInteger(),
              c.count);
  }
  // The column must come back as a date-time Value, not text, with its milliseconds, and MAX over
  // it must keep that kind too.
  Value back = Scalar("select Arq_DataEntrada from CARQUIVO where ISN = 1");
  ASSERT_EQ(back.kind(), ValueKind::kDateTime);
  EXPECT_EQ(DateTimeToIsoText(back.datetime()), "2009-04-07 23:59:59.999");
  Value max = Scalar("select MAX(Arq_DataEntrada) from CARQUIVO");
  ASSERT_EQ(max.kind(), ValueKind::kDateTime);
  EXPECT_EQ(DateTimeToIsoText(max.datetime()), "2009-04-08 00:00:00.001");
}

// SetMaxRecords(100) limits a 250-row result to 100 rows. Setting 0 and reopening then reads all
// 250, so 0 means no limit and the setting is applied at each Open.
TEST_P(DbTest, MaxRecordsTakes100Of250) {
  for (int i = 1; i <= 250; ++i) InsertFile(i, "2", "f" + std::to_string(i));
  Query q(db_);
  q.SetMaxRecords(100);
  q.SetLockType(LockType::kOptimistic);
  q.SetSql("select * from CARQUIVO where ARQ_STATUS = :Status");
  q.SetParam("Status", Value("2"));
  q.Open();
  int n = 0;
  for (; !q.Eof(); q.Next()) ++n;
  EXPECT_EQ(n, 100);
  q.SetMaxRecords(0);
  q.Open();
  n = 0;
  for (; !q.Eof(); q.Next()) ++n;
  EXPECT_EQ(n, 250);
}

// While scanning, odd ISNs are edited to status 3 and even ones are deleted. Delete advances the
// cursor itself, so that branch skips Next, and seen must still list each row once, 1 to 5.
// Afterwards 3 rows remain, all with status 3.
TEST_P(DbTest, EditPostDeleteAndAppendAreKeyedStatements) {
  for (int i = 1; i <= 5; ++i) InsertFile(i, "2", "f" + std::to_string(i));
  Query q(db_);
  q.SetLockType(LockType::kOptimistic);
  q.SetKeyColumn("ISN");
  q.SetSql("select * from CARQUIVO where ARQ_STATUS = :Status order by ISN");
  q.SetParam("Status", Value("2"));
  q.Open();
  std::vector<std::int64_t> seen;
  while (!q.Eof()) {
    std::int64_t isn = q.FieldByName("ISN").AsInteger();
    seen.push_back(isn);
    if (isn % 2 == 0) {
      q.Delete();  // moves on by itself
      continue;
    }
    q.Edit();
    q.FieldByName("ARQ_STATUS").SetValue(Value("3"));
    q.Post();
    EXPECT_EQ(q.FieldByName("ARQ_STATUS").AsString(), "3");
    q.Next();
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO where ARQ_STATUS = '3'").AsInteger(), 3);
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO").AsInteger(), 3);

  // Append on the empty result of 1 = 0, as the insertion helper does; an insert needs no key.
  Query ins(db_);
  ins.SetLockType(LockType::kOptimistic);
  ins.SetSql("select *  from CARQUIVO Where ((1  = :C1) )");
  ins.SetParam("C1", Value(0));
  ins.Open();
  ASSERT_TRUE(ins.Eof());
  ins.Append();
  ins.FieldByName("ISN").SetValue(Value(7));
  ins.FieldByName("CONTEXTO").SetValue(Value("ABC"));
  ins.FieldByName("Arq_Tamanho").SetValue(Value("1234"));  // converted to the field's type
  ins.FieldByName("Arq_DataEntrada").SetValue(Value::DateTime(At("2010-12-31 10:00:00.000")));
  ins.FieldByName("Arq_Crc32").SetValue(Value());
  // Text that cannot be converted to the field's type throws at SetValue, before any Post.
  EXPECT_THROW(ins.FieldByName("ARQ_TAMANHO").SetValue(Value("abc")), DbError);
  ins.Post();
  EXPECT_EQ(Scalar("select Arq_Tamanho from CARQUIVO where ISN = 7").AsInteger(), 1234);
  // The same key again is refused by the database.
  ins.Append();
  ins.FieldByName("ISN").SetValue(Value(7));
  EXPECT_THROW(ins.Post(), DbError);
  ins.Cancel();
  ins.Close();

  // Read-only results cannot be changed.
  Query ro(db_);
  ro.SetSql("select * from CARQUIVO");
  ro.Open();
  EXPECT_THROW(ro.Edit(), DbError);
  EXPECT_THROW(ro.Delete(), DbError);
}

// An optimistic Post updates by key and must affect one row. A second connection deletes the rows
// after Open, so the update matches none, and the error names the key as "ISN=1".
TEST_P(DbTest, AnEditThatChangesNoRowFails) {
  InsertFile(1, "2", "a");
  InsertFile(2, "2", "b");
  Query q(db_);
  q.SetLockType(LockType::kOptimistic);
  q.SetKeyColumn("ISN");
  q.SetSql("select * from CARQUIVO order by ISN");
  q.Open();
  // Another user deletes both rows behind the cursor.
  auto other = OpenAnother();
  Query del(*other);
  del.SetSql("delete from CARQUIVO");
  EXPECT_EQ(del.ExecSql(), 2);
  ASSERT_FALSE(q.Eof());
  q.Edit();
  q.FieldByName("ARQ_STATUS").SetValue(Value("3"));
  try {
    q.Post();
    ADD_FAILURE() << "the post of a deleted row succeeded";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ISN=1"));
  }
  q.Cancel();
  // Delete of the vanished row fails as well, and neither failure moves the cursor.
  EXPECT_THROW(q.Delete(), DbError);
  EXPECT_EQ(q.FieldByName("ISN").AsInteger(), 1);  // the cursor stayed on the row
}

// Each case opens a result that cannot be edited: a join, two tables in the from clause, a select
// without the key column, and no key column set. Edit must say why and Delete must throw. The
// counts at the end show nothing was changed.
TEST_P(DbTest, EditsNeedOneTableAndItsKey) {
  InsertFile(1, "2", "a");
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (5, 'ABC', 1)");
  struct Case {
    const char* sql;
    const char* key;
    const char* says;
  };
  const Case cases[] = {
      {"select a.ISN, b.ISN from CARQUIVO a join CUSRARQU b on b.PAR_ISNARQ = a.ISN", "ISN",
       "single table"},
      {"select a.ISN from CARQUIVO a, CUSRARQU b", "ISN", "single table"},
      {"select ARQ_STATUS from CARQUIVO", "ISN", "no ISN column"},
      {"select * from CARQUIVO", "", "no key column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Query q(db_);
    q.SetLockType(LockType::kOptimistic);
    q.SetKeyColumn(c.key);
    q.SetSql(c.sql);
    q.Open();
    ASSERT_FALSE(q.Eof());
    try {
      q.Edit();
      ADD_FAILURE() << "editable";
    } catch (const DbError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
    EXPECT_THROW(q.Delete(), DbError);
  }
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO").AsInteger(), 1);
  EXPECT_EQ(Scalar("select Count(*) from CUSRARQU").AsInteger(), 1);
}

TEST_P(DbTest, EditsFindTheirRowByTheKeyColumnSet) {
  // Both rows share an ISN: an edit keyed on it would change both.
  Exec("create table KEYED (CODE varchar(10) not null primary key, ISN integer, N integer)");
  Exec("insert into KEYED (CODE, ISN, N) values ('a', 1, 10)");
  Exec("insert into KEYED (CODE, ISN, N) values ('b', 1, 20)");
  Query q(db_);
  q.SetLockType(LockType::kOptimistic);
  q.SetKeyColumn("code");  // any case, kept across statements
  q.SetSql("select * from KEYED order by CODE");
  q.Open();
  q.Edit();
  q.FieldByName("N").SetValue(Value(11));
  // Post changes only CODE 'a', although both rows have ISN 1. Next and Delete then remove 'b',
  // leaving one row.
  q.Post();
  q.Next();
  q.Delete();
  EXPECT_EQ(Scalar("select N from KEYED where CODE = 'a'").AsInteger(), 11);
  EXPECT_EQ(Scalar("select Count(*) from KEYED").AsInteger(), 1);
}

// MAX over an empty table gives a Null field, not an error. After inserting 41 and 3 it gives 41,
// so the next key is 42. FindField returns nullptr for an unknown name, where FieldByName throws.
TEST_P(DbTest, CountAndMaxReadByAliasInAnyCase) {
  Query q(db_);
  q.SetSql("Select MAX(ISN) ULTIMO  From CARQUIVO");
  q.Open();
  EXPECT_TRUE(q.FieldByName("ultimo").IsNull());
  InsertFile(41, "1", "a");
  InsertFile(3, "1", "b");
  // Opening again reruns the same SQL and sees the rows inserted since.
  q.Open();
  EXPECT_EQ(q.FieldByName("Ultimo").AsInteger() + 1, 42);
  q.SetSql("Select Count(*) QTDE  from CARQUIVO");
  q.Open();
  for (const char* name : {"QTDE", "qtde", "Qtde"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(q.FindField(name), nullptr);
    EXPECT_EQ(q.FindField(name)->AsInteger(), 2);
  }
  EXPECT_EQ(q.FindField("NADA"), nullptr);
  EXPECT_THROW(q.FieldByName("NADA"), DbError);
}

// Multibyte UTF-8 text must come back unchanged. UPPER must convert the accented letters and leave
// '€' as it is, and LIKE over the uppercased text must match through a parameter.
TEST_P(DbTest, AccentedTextRoundTripsAndUpperIsUnicodeAware) {
  const std::string name = "Ação é ção ñ ü €";
  InsertFile(1, "1", name);
  EXPECT_EQ(Scalar("select ARQ_NOMEORIGINAL from CARQUIVO").AsString(), name);
  EXPECT_EQ(Scalar("select UPPER(ARQ_NOMEORIGINAL) from CARQUIVO").AsString(), "AÇÃO É ÇÃO Ñ Ü €");
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO where UPPER(ARQ_NOMEORIGINAL) like :P",
                   {{"P", Value("AÇÃO%")}})
                .AsInteger(),
            1);
}

TEST_P(DbTest, LikeWithAnEscapedUnderscore) {
  InsertFile(1, "1", "nota_fiscal1");
  InsertFile(2, "1", "notaXfiscal2");
  InsertFile(3, "1", "NOTA_FISCAL3");
  struct Case {
    const char* sql;
    const char* pattern;
    std::int64_t count;
  };
  // Uppercased, the names are NOTA_FISCAL1, NOTAXFISCAL2 and NOTA_FISCAL3. An escaped '_' matches
  // only a literal underscore (rows 1 and 3), while a bare '_' matches any character (all three).
  // The case-sensitive pattern matches only row 3, and an escaped '%' finds no literal percent.
  const Case cases[] = {
      {"UPPER(ARQ_NOMEORIGINAL) like :P ESCAPE '\\'", "NOTA\\_FISCAL_", 2},
      {"UPPER(ARQ_NOMEORIGINAL) like :P", "NOTA_FISCAL_", 3},
      {"ARQ_NOMEORIGINAL like :P ESCAPE '\\'", "NOTA\\_%", 1},  // LIKE minds case
      {"ARQ_NOMEORIGINAL like :P ESCAPE '\\'", "%\\%%", 0},
  };
  // Both backends must report LIKE as case sensitive, which the third case relies on.
  EXPECT_TRUE(db_.dialect().LikeIsCaseSensitive());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " with " + c.pattern);
    EXPECT_EQ(Scalar(std::string("select Count(*) from CARQUIVO where ") + c.sql,
                     {{"P", Value(c.pattern)}})
                  .AsInteger(),
              c.count);
  }
}

TEST_P(DbTest, SequencesComeFromTheDialect) {
  Query q(db_);
  // Fills q with the dialect's statement. Each Open draws the next value, 1 then 2, from the
  // SEQ_SEQUENCE column.
  db_.dialect().SetSequenceStatement(q, "SQ_CARQUIVO");
  for (std::int64_t expected : {1, 2}) {
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("SEQ_SEQUENCE").AsInteger(), expected);
    q.Close();
  }
  // A table without a sequence entry names "*": no value comes back.
  db_.dialect().SetSequenceStatement(q, "*");
  // For "*", an exception, an empty result or a Null are all accepted. Only a real value fails the
  // test.
  bool got_value = false;
  try {
    q.Open();
    got_value = !q.Eof() && !q.FieldByName("SEQ_SEQUENCE").IsNull();
  } catch (const DbError&) {
  }
  EXPECT_FALSE(got_value);
}

// Updates run while a cursor on CEXPURGO is still open. The second connection must see each new
// status at once, so the writes are not held back until the scan ends.
TEST_P(DbTest, WritesDuringAReadOnlyScanCommitAtOnce) {
  Exec("insert into CEXPURGO (ISN, CONTEXTO) values (1, 'A')");
  Exec("insert into CEXPURGO (ISN, CONTEXTO) values (2, 'B')");
  InsertFile(1, "1", "a");
  Query rules(db_);
  rules.SetSql("select * from CEXPURGO order by ISN");
  rules.Open();
  auto other = OpenAnother();
  int n = 0;
  for (; !rules.Eof(); rules.Next()) {
    ++n;
    EXPECT_EQ(Exec("update CARQUIVO set ARQ_STATUS = :S where ISN = 1",
                   {{"S", Value(std::to_string(n + 1))}}),
              1);
    Query check(*other);
    check.SetSql("select ARQ_STATUS from CARQUIVO where ISN = 1");
    check.Open();
    EXPECT_EQ(check.Fields(0).AsString(), std::to_string(n + 1));
  }
  EXPECT_EQ(n, 2);
}

// Each case inserts into CUSRARQU and deletes from CARQUIVO inside one transaction, then ends it.
// Another connection sees both changes (0 and 1 rows) after Commit, or neither (1 and 0) after
// Rollback or Close.
TEST_P(DbTest, ATransactionLandsWholeOrNotAtAll) {
  auto other = OpenAnother();
  const auto seen = [&](const std::string& sql) {
    Query q(*other);
    q.SetSql(sql);
    q.Open();
    return q.Fields(0).AsInteger();
  };
  struct Case {
    const char* what;
    std::function<void()> end;
    std::int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"committed", [&] { db_.Commit(); }, 0},
      {"rolled back", [&] { db_.Rollback(); }, 1},
      {"cut by the connection's close", [&] { db_.Close(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case ending with Close leaves db_ shut, so the loop reopens it at the top of the next
    // case.
    if (!db_.Connected()) Reopen();
    Exec("delete from CUSRARQU");
    Exec("delete from CARQUIVO");
    InsertFile(1, "1", "a");
    db_.BeginTransaction();
    EXPECT_TRUE(db_.InTransaction());
    Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (7, 'X', 1)");
    Exec("delete from CARQUIVO where ISN = 1");
    c.end();
    EXPECT_FALSE(db_.InTransaction());
    EXPECT_EQ(seen("select count(*) from CARQUIVO"), c.rows_after);
    EXPECT_EQ(seen("select count(*) from CUSRARQU"), 1 - c.rows_after);
  }
}

TEST_P(DbTest, AFailedStatementInATransactionUndoesOnlyItself) {
  InsertFile(1, "1", "a");
  db_.BeginTransaction();
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, 'X', 1)");
  // The same key again: refused, and what came before stays in the transaction.
  EXPECT_THROW(Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, 'Y', 1)"),
               DbError);
  // An error of another kind, an unknown column, must also leave the transaction open.
  EXPECT_THROW(Scalar("select NO_SUCH_COLUMN from CUSRARQU"), DbError);
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (2, 'Z', 1)");
  db_.Commit();
  // After Commit, X and Z are stored and Y never landed.
  EXPECT_EQ(Scalar("select count(*) from CUSRARQU where CONTEXTO in ('X', 'Z')").AsInteger(), 2);
  EXPECT_EQ(Scalar("select count(*) from CUSRARQU where CONTEXTO = 'Y'").AsInteger(), 0);
  // The connection goes on in autocommit after the transaction.
  Exec("delete from CUSRARQU where ISN = 2");
  auto other = OpenAnother();
  Query q(*other);
  q.SetSql("select count(*) from CUSRARQU");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 1);
}

// The first savepoint is rolled back after an insert and a failed insert. The second is released
// after two statements, and the third is rolled back after a delete. The committed table then
// holds ISN 1, 3 and 4, all "kept", and ISN 3 keeps its update.
TEST_P(DbTest, ASavepointUndoesOnlyWhatCameAfterIt) {
  InsertFile(1, "1", "a");
  db_.BeginTransaction();
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, 'kept', 1)");
  // Undone: two statements, the second failing on its own.
  db_.Savepoint();
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (2, 'undone', 1)");
  EXPECT_THROW(Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (1, 'x', 1)"),
               DbError);
  db_.RollbackToSavepoint();
  // Kept: many statements after the mark, then released.
  db_.Savepoint();
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (3, 'kept', 1)");
  Exec("update CUSRARQU set PAR_ISNARQ = 2 where ISN = 3");
  db_.ReleaseSavepoint();
  db_.Savepoint();
  Exec("delete from CUSRARQU where ISN = 1");
  db_.RollbackToSavepoint();
  Exec("insert into CUSRARQU (ISN, CONTEXTO, PAR_ISNARQ) values (4, 'kept', 1)");
  db_.Commit();
  EXPECT_EQ(Scalar("select count(*) from CUSRARQU where CONTEXTO = 'kept'").AsInteger(), 3);
  EXPECT_EQ(Scalar("select count(*) from CUSRARQU").AsInteger(), 3);
  EXPECT_EQ(Scalar("select PAR_ISNARQ from CUSRARQU where ISN = 3").AsInteger(), 2);
  // Once Commit has ended the transaction, a savepoint is refused.
  EXPECT_THROW(db_.Savepoint(), DbError);
}

// On PostgreSQL the test ends its own backend from another session, then polls Connected for up to
// 2 s (200 × 10 ms). On SQLite it only closes. Either way statements throw until Reopen, after
// which the connection works again.
TEST_P(DbTest, ADroppedConnectionIsNoticedAndReopened) {
  EXPECT_TRUE(db_.Connected());
  if (GetParam() == Provider::kPostgreSQL) {
    std::int64_t pid = Scalar("select pg_backend_pid()").AsInteger();
    auto admin = OpenAnother();
    Query kill(*admin);
    kill.SetSql("select pg_terminate_backend(CAST(:Pid AS integer))");
    kill.SetParam("Pid", Value(static_cast<long long>(pid)));
    kill.Open();
    // The server ends the session at once; the client sees it once the socket says so.
    for (int i = 0; i < 200 && db_.Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(db_.Connected());
    EXPECT_THROW(Scalar("select 1"), DbError);
  } else {
    db_.Close();
    EXPECT_FALSE(db_.Connected());
    EXPECT_THROW(Scalar("select 1"), DbError);
  }
  Reopen();
  EXPECT_TRUE(db_.Connected());
  InsertFile(1, "1", "a");
  EXPECT_EQ(Scalar("select Count(*) from CARQUIVO").AsInteger(), 1);
}

// Unsupported providers fail at Open with the platform message and without the password in the
// text. Then a wrong password (PostgreSQL) or a file in a missing folder (SQLite) must fail with a
// message naming the cause, but neither password.
TEST_P(DbTest, BadProviderAndBadPasswordFailWithClearTexts) {
  for (const char* s : {"Provider=SQLOLEDB.1;Persist Security Info=False;Initial Catalog=x;"
                        "Data Source=127.0.0.1",
                        "Provider=MSDAORA.1;Data Source=prod;", "Provider=Nada"}) {
    SCOPED_TRACE(s);
    Connection c(s);
    try {
      c.Open("sa", "Segredo-123");
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      EXPECT_THAT(e.what(), HasSubstr("not available on this platform"));
      EXPECT_THAT(e.what(), Not(HasSubstr("Segredo-123")));
    }
    EXPECT_FALSE(c.Connected());
  }
  // The wrong password holds both quote characters and ';', which must reach the driver as a plain
  // parameter value.
  const std::string wrong = "Errada-987'\";x";
  Connection c(GetParam() == Provider::kPostgreSQL
                   ? connection_string_
                   : "Provider=SQLite;Data Source=/nonexistent/folder/x.db;Password=[Password]");
  try {
    c.Open(user_.empty() ? "u" : user_, wrong);
    ADD_FAILURE() << "opened with a wrong password / a missing file";
  } catch (const DbError& e) {
    std::string msg = e.what();
    EXPECT_THAT(msg, Not(HasSubstr(wrong)));
    EXPECT_THAT(msg, Not(HasSubstr("Errada")));
    if (!password_.empty()) {
      EXPECT_THAT(msg, Not(HasSubstr(password_)));
    }
    if (GetParam() == Provider::kPostgreSQL) {
      EXPECT_THAT(msg, HasSubstr("password authentication failed"));
    } else {
      EXPECT_THAT(msg, HasSubstr("/nonexistent/folder/x.db"));
    }
  }
  EXPECT_FALSE(c.Connected());
}

// A writer that finds the database locked waits for the busy time-out, then fails clearly.
TEST(DbSqliteBusy, AWriteWaitsForTheBusyTimeOutThenFails) {
  pavrix_testing::TempDir dir;
  std::string file = dir.File("busy.db");
  Connection holder("Provider=SQLite;Data Source=\"" + file + "\";Create=True");
  holder.Open();
  Query h(holder);
  h.SetSql("create table T (ISN integer primary key)");
  (void)h.ExecSql();
  // "begin immediate" takes the write lock on the holder and keeps it until commit.
  h.SetSql("begin immediate");
  (void)h.ExecSql();
  // The waiter's busy time-out is 50 ms, and the elapsed-time check below accepts 40 ms or more.
  Connection waiter("Provider=SQLite;Data Source=\"" + file + "\";Busy Timeout=50");
  waiter.Open();
  Query w(waiter);
  w.SetSql("insert into T (ISN) values (1)");
  auto start = std::chrono::steady_clock::now();
  try {
    (void)w.ExecSql();
    ADD_FAILURE() << "wrote into a locked database";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("locked"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  h.SetSql("commit");
  (void)h.ExecSql();
  // Once the holder commits, the same query on the waiter succeeds, so a busy failure leaves the
  // query usable.
  EXPECT_EQ(w.ExecSql(), 1);
}

// The abandon check gives up a lock wait long before the busy time-out, and a running statement;
// while it says no, the wait goes on as before and the write succeeds once the lock is gone.
TEST(DbSqliteBusy, TheAbandonCheckEndsALockWaitAndARunningStatement) {
  pavrix_testing::TempDir dir;
  std::string file = dir.File("busy.db");
  Connection holder("Provider=SQLite;Data Source=\"" + file + "\";Create=True");
  holder.Open();
  Query h(holder);
  h.SetSql("create table T (ISN integer primary key)");
  (void)h.ExecSql();
  h.SetSql("begin exclusive");
  (void)h.ExecSql();

  // With a ten-minute busy time-out, only the abandon check can end a wait within the test.
  Connection waiter("Provider=SQLite;Data Source=\"" + file + "\";Busy Timeout=600000");
  int asked = 0;
  bool give_up = false;
  // The check is called again and again during a wait, and asked counts the calls. In the first
  // phase give_up is false and the 5th call commits the holder. In the second phase the 3rd call
  // says yes.
  waiter.SetAbandonCheck([&] {
    ++asked;
    // The lock goes away while the first wait is on: that wait is not abandoned.
    if (asked == 5 && !give_up) {
      h.SetSql("commit");
      (void)h.ExecSql();
    }
    return give_up && asked >= 3;
  });
  waiter.Open();
  Query w(waiter);
  w.SetSql("insert into T (ISN) values (1)");
  EXPECT_EQ(w.ExecSql(), 1);
  EXPECT_GE(asked, 5);

  h.SetSql("begin exclusive");
  (void)h.ExecSql();
  give_up = true;
  asked = 0;
  const auto start = std::chrono::steady_clock::now();
  try {
    w.SetSql("insert into T (ISN) values (2)");
    (void)w.ExecSql();
    ADD_FAILURE() << "wrote into a locked database";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("locked"));
  }
  // Exactly three calls show the wait ended at the first yes.
  EXPECT_EQ(asked, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  h.SetSql("commit");
  (void)h.ExecSql();

  asked = 0;
  // A recursive count to a billion runs long enough that only the check ends it, with an error
  // that mentions "interrupt".
  w.SetSql(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000000) "
      "select count(*) from n");
  try {
    w.Open();
    ADD_FAILURE() << "the statement was not given up";
  } catch (const DbError& e) {
    EXPECT_THAT(e.what(), HasSubstr("interrupt"));
  }
  EXPECT_EQ(asked, 3);
}

// The abandon check on PostgreSQL, with the test table held locked by another session.
class DbPostgresAbandon : public DbTest {
 protected:
  // The watchdog thread waits up to 60 s for TearDown's signal. If the wait times out, it records
  // a failure and ends the holder's backend from a fresh admin connection.
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    holder_ = OpenAnother();
    // A statement that is never given up would hang the run: the lock is then broken from
    // outside, so that the case fails instead.
    const std::string holder_pid = std::to_string(Pid(*holder_));
    watchdog_ = std::thread([this, holder_pid] {
      std::unique_lock<std::mutex> lock(mutex_);
      // With a predicate, wait_for returns true once ended_ is set, even when the notify came
      // before the wait began.
      if (ended_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return ended_; })) return;
      lock.unlock();
      ADD_FAILURE() << "still waiting after 60 s: the holder's session is ended";
      Connection admin(connection_string_);
      admin.Open(user_, password_);
      Query q(admin);
      q.SetSql("select pg_terminate_backend(" + holder_pid + ")");
      q.Open();
    });
  }
  // ended_ is set under the mutex and the thread is joined before holder_ is released, so the
  // watchdog cannot act once TearDown has gone on.
  void TearDown() override {
    if (watchdog_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
      }
      ended_cv_.notify_all();
      watchdog_.join();
    }
    holder_.reset();  // its lock would keep the schema from being dropped
    DbTest::TearDown();
  }

  void Run(Connection& c, const std::string& sql) {
    Query q(c);
    q.SetSql(sql);
    (void)q.ExecSql();
  }
  // Opens a transaction on the holder and takes an access exclusive lock on CARQUIVO. That lock
  // blocks even plain selects from other sessions until Release rolls back.
  void Lock() {
    Run(*holder_, "begin");
    Run(*holder_, "lock table CARQUIVO in access exclusive mode");
  }
  void Release() { Run(*holder_, "rollback"); }
  // What the server says of that session's statement, asked through the holder's session.
  bool WaitsForTheLock(std::int64_t pid, const char* running_for = "0 seconds") {
    Query q(*holder_);
    // Counts the rows for this pid that wait on a lock and whose statement started more than
    // running_for ago. The interval goes in as text and is cast on the server.
    q.SetSql(
        "select count(*) from pg_stat_activity where pid = CAST(:Pid AS integer) and "
        "wait_event_type = 'Lock' and clock_timestamp() - query_start > CAST(:For AS interval)");
    q.SetParam("Pid", Value(static_cast<long long>(pid)));
    q.SetParam("For", Value(running_for));
    q.Open();
    return q.Fields(0).AsInteger() > 0;
  }
  // Returns the backend process id of c's session, used to find that session in pg_stat_activity.
  static std::int64_t Pid(Connection& c) {
    Query q(c);
    q.SetSql("select pg_backend_pid()");
    q.Open();
    return q.Fields(0).AsInteger();
  }

  std::unique_ptr<Connection> holder_;
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

// While the check says no, a statement waits for the lock and succeeds once it is gone; when it
// says yes, the wait (at the statement's preparing or at its running) and a long statement end at
// once with the abandon error, and the session goes on.
TEST_P(DbPostgresAbandon, TheCheckEndsALockWaitAndALongStatement) {
  // The lambda given to SetAbandonCheck calls whatever on_ask holds at that moment, so each phase
  // below only reassigns on_ask.
  std::function<bool()> on_ask;
  Connection waiter(connection_string_);
  waiter.SetAbandonCheck([&] { return on_ask(); });
  waiter.Open(user_, password_);
  on_ask = [] { return false; };
  const std::int64_t pid = Pid(waiter);

  Lock();
  bool released = false;
  // The check releases the lock once the server shows the waiter blocked, and it always answers
  // no, so the select completes with count 0.
  on_ask = [&] {
    if (!released && WaitsForTheLock(pid)) {
      Release();
      released = true;
    }
    return false;
  };
  Query w(waiter);
  w.SetSql("select count(*) from CARQUIVO");
  w.Open();
  EXPECT_TRUE(released);
  EXPECT_EQ(w.Fields(0).AsInteger(), 0);
  w.Close();

  struct Case {
    const char* sql;
    const char* waits_at;
  };
  // The select was prepared above: only its running waits. The update is new: its preparing does.
  for (const Case& c : {Case{"select count(*) from CARQUIVO", "running"},
                        Case{"update CARQUIVO set ARQ_STATUS = '2'", "preparing"}}) {
    SCOPED_TRACE(std::string(c.sql) + " (waits at its " + c.waits_at + ")");
    Lock();
    std::chrono::steady_clock::time_point said_yes;
    // Says yes only once the server shows the statement blocked, and records when, so the error
    // can be timed from that moment.
    on_ask = [&] {
      if (!WaitsForTheLock(pid)) return false;
      said_yes = std::chrono::steady_clock::now();
      return true;
    };
    try {
      Run(waiter, c.sql);
      ADD_FAILURE() << "the statement ran on a locked table";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(),
                   "PostgreSQL: the statement was abandoned because the program is stopping");
    }
    // The statement must end within 10 s of the yes.
    EXPECT_LT(std::chrono::steady_clock::now() - said_yes, std::chrono::seconds(10));
    EXPECT_FALSE(WaitsForTheLock(pid));  // ended on the server too
    Release();
    on_ask = [] { return false; };
    EXPECT_TRUE(waiter.Connected());
    // After being abandoned, the same session runs the statement normally once the lock is gone.
    EXPECT_NO_THROW(Run(waiter, c.sql));
  }

  int asked = 0;
  // pg_sleep(600) is ended at the third call. An unchanged Pid afterwards shows the session was
  // kept, not replaced.
  on_ask = [&] { return ++asked >= 3; };
  w.SetSql("select pg_sleep(600)");
  EXPECT_THROW(w.Open(), DbError);
  EXPECT_EQ(asked, 3);
  on_ask = [] { return false; };
  EXPECT_EQ(Pid(waiter), pid);
}

// A connection without a check keeps waiting for the lock as long as it is held.
TEST_P(DbPostgresAbandon, WithoutACheckAStatementWaitsUntilTheLockIsGone) {
  // With no abandon check, the select runs on its own thread. This thread polls pg_stat_activity
  // until the waiter has been blocked for more than 2 s.
  auto waiter = OpenAnother();
  const std::int64_t pid = Pid(*waiter);
  Lock();
  std::atomic<bool> done{false};
  std::int64_t count = -1;
  std::string failure;
  std::thread t([&] {
    try {
      Query q(*waiter);
      q.SetSql("select count(*) from CARQUIVO");
      q.Open();
      count = q.Fields(0).AsInteger();
    } catch (const DbError& e) {
      failure = e.what();
    }
    done = true;
  });
  // Far longer than the check's interval, as the server counts it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waited = false;
  // The loop stops when the select has finished (done must stay false), when the 2 s wait is seen,
  // or at the deadline.
  while (!done && !(waited = WaitsForTheLock(pid, "2 seconds")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waited);
  EXPECT_FALSE(done);
  // Releasing the lock lets the thread's select finish with count 0 and no error.
  Release();
  t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(count, 0);
}

// Registered for PostgreSQL only, under a fixed name.
INSTANTIATE_TEST_SUITE_P(Backends, DbPostgresAbandon, ::testing::Values(Provider::kPostgreSQL),
                         [](const ::testing::TestParamInfo<Provider>&) {
                           return std::string("PostgreSQL");
                         });

// The server converts between its 8-bit encoding and the client's UTF-8.
TEST(DbPostgresEncoding, TextIsConvertedAtTheBoundary) {
  // tools/test.d/postgres.sh makes this database in the test server.
  const std::optional<std::string> server =
      pavrix_testing::PostgresServer("PAVRIX_TEST_PG_WIN1252");
  // Skips when no WIN1252 test server is configured.
  if (!server) GTEST_SKIP() << pavrix_testing::kNoPostgresServer;
  std::string ado, user, pw;
  ReadTestServer(server->c_str(), ado, user, pw);
  Connection c(ado);
  c.Open(user, pw);
  Query q(c);
  q.SetSql("show server_encoding");
  q.Open();
  ASSERT_EQ(q.Fields(0).AsString(), "WIN1252");
  q.SetSql("create temporary table T (ISN integer primary key, NOME varchar(40))");
  (void)q.ExecSql();
  const std::string text = "Ação é € Œ ü";
  q.SetSql("insert into T (ISN, NOME) values (1, :Nome)");
  q.SetParam("Nome", Value(text));
  EXPECT_EQ(q.ExecSql(), 1);
  q.SetSql("select NOME, octet_length(NOME) BYTES from T");
  q.Open();
  EXPECT_EQ(q.FieldByName("NOME").AsString(), text);
  // The text has 12 characters. Each takes one WIN1252 byte on the server, though several take two
  // or three bytes in UTF-8.
  EXPECT_EQ(q.FieldByName("BYTES").AsInteger(), 12);  // one byte a character in the database
  // A character the database's encoding lacks is refused, not stored as something else.
  q.Close();
  q.SetSql("insert into T (ISN, NOME) values (2, :Nome)");
  q.SetParam("Nome", Value("日本"));
  // These characters have no WIN1252 form, so the server's conversion fails the insert.
  EXPECT_THROW((void)q.ExecSql(), DbError);
}

// Runs every DbTest case once for each provider, named SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, DbTest,
                         ::testing::Values(Provider::kSQLite, Provider::kPostgreSQL),
                         [](const ::testing::TestParamInfo<Provider>& info) {
                           return std::string(info.param == Provider::kSQLite ? "SQLite"
                                                                              : "PostgreSQL");
                         });

}  // namespace
}  // namespace platform::db::testing

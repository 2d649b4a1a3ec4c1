// Finding :name parameters: what is a parameter and what only looks like one.
#include "platform/db/sql_params.h"

#include <gtest/gtest.h>

namespace platform::db {
namespace {

// Names match without regard to case and keep their first spelling, so :N, :n and :N are one
// parameter and each renders as ?1. A colon followed by a digit, by '=' or by another colon starts
// no parameter.
TEST(SqlParams, FindsParametersOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
    const char* rendered;  // with ?N placeholders
  };
  const Case cases[] = {
      {"where CONTEXTO =:VAZIO ", {"VAZIO"}, "where CONTEXTO =?1 "},
      {"(ISN = :ISN)and(X=:x1)", {"ISN", "x1"}, "(ISN = ?1)and(X=?2)"},
      {"a = :N or b = :n or c = :N", {"N"}, "a = ?1 or b = ?1 or c = ?1"},
      {"x = ':NAO' and y = :Sim", {"Sim"}, "x = ':NAO' and y = ?1"},
      {"x = 'it''s :no' and y=:p", {"p"}, "x = 'it''s :no' and y=?1"},
      {"\"col:x\" = :v", {"v"}, "\"col:x\" = ?1"},
      {"[a:b] = :v", {"v"}, "[a:b] = ?1"},
      {"x = 1 -- :comentario\n and y = :p", {"p"}, "x = 1 -- :comentario\n and y = ?1"},
      {"x = 1 /* :c */ and y = :p", {"p"}, "x = 1 /* :c */ and y = ?1"},
      {"CAST(x AS int)::text = :t", {"t"}, "CAST(x AS int)::text = ?1"},
      {"x := 1, t = '10:30', y = :1, z = :_a", {"_a"}, "x := 1, t = '10:30', y = :1, z = ?1"},
      {"ends with :Last", {"Last"}, "ends with ?1"},
      {":first,:second", {"first", "second"}, "?1,?2"},
      {"x = 'unterminated :p", {}, "x = 'unterminated :p"},
  };
  // In the last case the unclosed quote runs to the end of the text, so the :p inside it stays
  // text and no name is found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ParsedSql p = ParseSqlParams(c.sql);
    EXPECT_EQ(p.names, c.names);
    EXPECT_EQ(RenderSql(p, PlaceholderStyle::kQuestionNumber), c.rendered);
  }
  // The dollar style numbers the same way: c=:a reuses the $1 given to :A.
  EXPECT_EQ(RenderSql(ParseSqlParams("a=:A and b=:B and c=:a"), PlaceholderStyle::kDollarNumber),
            "a=$1 and b=$2 and c=$1");
}

}  // namespace
}  // namespace platform::db

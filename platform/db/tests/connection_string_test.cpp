// Reading ADO-style connection strings: quoting, keys in any case, providers, credentials.
#include "platform/db/connection_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/db/error.h"

namespace platform::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case maps raw text to the ordered pairs ParseConnectionString must return. Keys keep their
// written case and blanks around keys and values are trimmed. A quoted value may hold ';', and a
// doubled quote inside quotes is one quote. "==" in a key is a literal '=', so "Key==Eq=v" gives
// key "Key=Eq". The empty entry in ";;" is skipped.
TEST(ConnectionString, ParsesQuotedValuesAndKeysAsWritten) {
  struct Case {
    const char* text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"Provider=SQLite;Data Source=/x/y.db", {{"Provider", "SQLite"}, {"Data Source", "/x/y.db"}}},
      {" provider = sqlite ; data source = \"/a b/c;d.db\" ;",
       {{"provider", "sqlite"}, {"data source", "/a b/c;d.db"}}},
      {"Password='it''s';User ID=\"say \"\"hi\"\"\"",
       {{"Password", "it's"}, {"User ID", "say \"hi\""}}},
      {"Key==Eq=v", {{"Key=Eq", "v"}}},
      {"A=;;B=2", {{"A", ""}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseConnectionString(c.text), c.pairs);
  }
}

// Each string is malformed: an unclosed quote, text after a closing quote, or no '=' at all. The
// error text must hold no part of the value, so a password is never echoed back in a message.
TEST(ConnectionString, MalformedStringsNameTheKeyNeverTheValue) {
  for (const char* s : {"Password=\"Segredo-1;Host=x", "Password='Segredo-1' junk", "Segredo-1"}) {
    SCOPED_TRACE(s);
    try {
      (void)ReadConnectionSettings(s, "u", "p", true);
      ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("Segredo")));
    }
  }
}

TEST(ConnectionString, ProvidersAndTheirSettings) {
  // With no Provider key the string is read as SQLite. "BUSY TIMEOUT" shows that keys match in any
  // case.
  auto sqlite = ReadConnectionSettings("Data Source=/x.db;BUSY TIMEOUT=250", "", "", false);
  EXPECT_EQ(sqlite.provider, Provider::kSQLite);
  EXPECT_EQ(sqlite.file, "/x.db");
  EXPECT_EQ(sqlite.busy_timeout_ms, 250);
  EXPECT_FALSE(sqlite.create);

  auto pg = ReadConnectionSettings(
      "Provider=PostgreSQL;Host=127.0.0.1;Port=5433;Initial Catalog=parvenkom;Search Path=a,b", "",
      "", false);
  EXPECT_EQ(pg.provider, Provider::kPostgreSQL);
  // Known keys are renamed to libpq parameter names in input order, so Initial Catalog becomes
  // dbname. Search Path is kept apart from these parameters.
  EXPECT_EQ(pg.pg, (Pairs{{"host", "127.0.0.1"}, {"port", "5433"}, {"dbname", "parvenkom"}}));
  EXPECT_EQ(pg.search_path, "a,b");

  struct Bad {
    const char* text;
    const char* says;
  };
  // Each entry pairs a rejected string with a phrase its error must contain. The cases are
  // providers other than SQLite and PostgreSQL, SQLite with no file, keys the chosen provider does
  // not know, a non-numeric port, and a search path that is not a list of schema names.
  const Bad bad[] = {
      {"Provider=SQLOLEDB.1;Persist Security Info=False;Initial Catalog=parvenkom;"
       "Data Source=127.0.0.1",
       "not available on this platform"},
      {"Provider=MSDAORA.1;Data Source=prod;", "not available on this platform"},
      {"Provider=OraOLEDB.Oracle;Data Source=prod", "not available on this platform"},
      {"Provider=Outro", "not available on this platform"},
      {"Provider=SQLite", "needs a Data Source"},
      {"Provider=SQLite;Data Source=/x.db;Initial Catalog=x", "\"Initial Catalog\" is not known"},
      {"Provider=PostgreSQL;Hots=x", "\"Hots\" is not known"},
      {"Provider=PostgreSQL;Port=abc", "not a number"},
      {"Provider=PostgreSQL;Search Path=a -c x=y", "schema names"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      (void)ReadConnectionSettings(b.text, "", "", false);
      ADD_FAILURE() << "accepted";
    } catch (const DbError& e) {
      EXPECT_THAT(e.what(), HasSubstr(b.says));
    }
  }
}

TEST(ConnectionString, CredentialsGoToTheDriverAsParameters) {
  const char* base = "Provider=PostgreSQL;Host=h;Initial Catalog=d";
  // Given to Open: added as libpq parameters.
  auto a = ReadConnectionSettings(base, "ana", "s3;cr=t", true);
  // Credentials given here come after the string's own keys, and the ';' and '=' inside the
  // password stay plain text.
  EXPECT_EQ(a.pg,
            (Pairs{{"host", "h"}, {"dbname", "d"}, {"user", "ana"}, {"password", "s3;cr=t"}}));
  // Placeholders of the configured string take the values given to Open, and only those.
  auto b = ReadConnectionSettings(std::string(base) + ";User ID=[USERID];Password=[password]",
                                  "[UserId]x", "pw[Password]", false);
  // Only the bracketed placeholders of the string, in any case, are replaced. Placeholder-like
  // text inside the given values is not expanded again.
  EXPECT_EQ(
      b.pg,
      (Pairs{{"host", "h"}, {"dbname", "d"}, {"user", "[UserId]x"}, {"password", "pw[Password]"}}));
  // Without credentials from Open the string's own are used.
  auto c = ReadConnectionSettings(std::string(base) + ";UID=bob;PWD=x", "", "", false);
  EXPECT_EQ(c.pg, (Pairs{{"host", "h"}, {"dbname", "d"}, {"user", "bob"}, {"password", "x"}}));
  // An empty credential given to Open never replaces the string's own; a placeholder still
  // takes the value given.
  auto d = ReadConnectionSettings(std::string(base) + ";User ID=bob;Password=[Password]", "", "pw",
                                  true);
  EXPECT_EQ(d.pg, (Pairs{{"host", "h"}, {"dbname", "d"}, {"user", "bob"}, {"password", "pw"}}));
  auto e = ReadConnectionSettings(std::string(base) + ";User ID=bob;Password=x", "ana", "", true);
  // A non-empty user from the caller replaces User ID, while the empty password leaves the
  // string's own in place.
  EXPECT_EQ(e.pg, (Pairs{{"host", "h"}, {"dbname", "d"}, {"user", "ana"}, {"password", "x"}}));
  // SQLite takes none.
  auto s = ReadConnectionSettings("Data Source=/x.db;User ID=[UserId];Password=[Password]", "u",
                                  "p", true);
  // SQLite takes no credentials, so pg stays empty even with placeholders and values given.
  EXPECT_TRUE(s.pg.empty());
}

}  // namespace
}  // namespace platform::db

/*
 * Connection strings are read in two steps. ParseConnectionString splits the text into ordered
 * key/value pairs, handling quotes and "==". ReadConnectionSettings then picks the provider from
 * those pairs and maps each remaining key onto that provider's settings. Keys are compared without
 * regard to ASCII case through UpperAscii. Credentials from Open are placed where the string has
 * user or password keys, or added at the end for PostgreSQL. Any unknown key or unusable value
 * raises DbError.
 */
#include "platform/db/connection_string.h"

#include <charconv>

#include "platform/core/text.h"
#include "platform/db/error.h"
#include "platform/db/sql_params.h"

namespace platform::db {
namespace {

// Compares the upper-cased key with each upper-cased name, so "data source" matches "Data Source".
bool KeyIs(const std::string& key, std::initializer_list<const char*> names) {
  std::string k = UpperAscii(key);
  for (const char* n : names) {
    if (k == UpperAscii(n)) return true;
  }
  return false;
}

// The value is trimmed first, so a value of "[userid]" counts as the "[UserId]" placeholder.
bool IsPlaceholder(const std::string& value, const char* placeholder) {
  return UpperAscii(TrimControls(value)) == UpperAscii(placeholder);
}

bool YesValue(const std::string& v) {
  std::string u = UpperAscii(TrimControls(v));
  // Anything else, "False" or "2" included, reads as no.
  return u == "TRUE" || u == "YES" || u == "SIM" || u == "1";
}

int IntValue(const std::string& key, const std::string& v) {
  std::string_view t = TrimControls(v);
  int out = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Rejects trailing text ("10s"), negatives and values beyond int (from_chars then reports out of
  // range), so "Connect Timeout=-1" fails instead of meaning no bound.
  if (ec != std::errc() || p != t.data() + t.size() || out < 0) {
    throw DbError("connection string: the value of \"" + key + "\" is not a number");
  }
  return out;
}

// The providers of the other platform, recognised so that the error says what is wrong.
bool IsUnavailableProvider(const std::string& upper) {
  for (const char* p : {"SQLOLEDB", "SQLNCLI", "MSOLEDBSQL", "MSDAORA", "ORAOLEDB", "MSDASQL"}) {
    // Matched as a prefix, so versioned names such as "SQLOLEDB.1" are recognised too.
    if (upper.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Keys of ADO connection strings that carry nothing for the back ends here.
bool IsIgnoredKey(const std::string& key) {
  // These keys are accepted and then dropped, instead of raising "not known".
  return KeyIs(key, {"Persist Security Info", "Integrated Security", "Application Name",
                     "Workstation ID", "Auto Translate", "Use Procedure for Prepare"});
}

}  // namespace

// Example: 'A==B=1;Data Source="x;y""z"' gives ("A=B", "1") and ("Data Source", 'x;y"z'); a quoted
// value may hold ";" and a doubled quote stands for one quote.
std::vector<std::pair<std::string, std::string>> ParseConnectionString(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Key: up to "=", where "==" stands for a "=" inside the key.
    std::string key;
    while (i < s.size()) {
      if (s[i] == '=') {
        if (i + 1 < s.size() && s[i + 1] == '=') {
          key += '=';
          i += 2;
          continue;
        }
        break;
      }
      if (s[i] == ';') break;
      key += s[i++];
    }
    std::string k(TrimControls(key));
    // An empty part (";;" or a trailing ";") is skipped, but non-empty text that reaches ";" or
    // the end without "=" raises.
    if (i >= s.size() || s[i] == ';') {
      // The text may be a misplaced secret: it is not repeated.
      if (!k.empty()) {
        // Only the part's position is reported, counted as the pairs read so far plus one.
        throw DbError("connection string: part " + std::to_string(out.size() + 1) +
                      " has no \"=\" (key=value expected)");
      }
      ++i;
      continue;
    }
    ++i;  // past "="
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      char q = s[i++];
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == q) {
          if (i + 1 < s.size() && s[i + 1] == q) {
            value += q;
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        value += s[i++];
      }
      if (!closed)
        throw DbError("connection string: the quoted value of \"" + k + "\" is not closed");
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      // After the closing quote and blanks only ";" or the end may follow, so 'x="a"b' raises.
      if (i < s.size() && s[i] != ';') {
        throw DbError("connection string: text after the quoted value of \"" + k + "\"");
      }
    } else {
      std::size_t end = s.find(';', i);
      end = end == std::string_view::npos ? s.size() : end;
      // Unquoted values run to the next ";" and are trimmed, so they cannot contain ";".
      value = std::string(TrimControls(s.substr(i, end - i)));
      i = end;
    }
    if (i < s.size()) ++i;  // past ";"
    // Raised only after the value is read, for text such as "=x" where the key is empty.
    if (k.empty()) throw DbError("connection string: a value without a key");
    out.emplace_back(std::move(k), std::move(value));
  }
  return out;
}

ConnectionSettings ReadConnectionSettings(std::string_view s, std::string_view user,
                                          std::string_view password, bool use_credentials) {
  auto pairs = ParseConnectionString(s);
  ConnectionSettings out;
  std::string provider = "SQLite";
  for (const auto& [k, v] : pairs) {
    // The last Provider key wins, and a string with none stays SQLite.
    if (KeyIs(k, {"Provider"})) provider = std::string(TrimControls(v));
  }
  std::string up = UpperAscii(provider);
  // Accepts "SQLite", and versioned forms like "SQLite.3", in any case.
  if (up == "SQLITE" || up.rfind("SQLITE.", 0) == 0) {
    out.provider = Provider::kSQLite;
  } else if (up == "POSTGRESQL" || up == "POSTGRES" || up.rfind("POSTGRESQL.", 0) == 0) {
    out.provider = Provider::kPostgreSQL;
  } else if (IsUnavailableProvider(up)) {
    throw DbError("provider \"" + provider +
                  "\" not available on this platform (use Provider=SQLite or Provider=PostgreSQL)");
  } else {
    throw DbError("provider \"" + provider +
                  "\" is not known: provider not available on this platform (use Provider=SQLite "
                  "or Provider=PostgreSQL)");
  }

  bool user_set = false;
  bool password_set = false;
  for (const auto& [k, v] : pairs) {
    // Provider was already used and ignored keys carry nothing, so the second pass skips both.
    if (KeyIs(k, {"Provider"}) || IsIgnoredKey(k)) continue;
    bool is_user = KeyIs(k, {"User ID", "UID", "User", "User Name", "Username"});
    bool is_password = KeyIs(k, {"Password", "PWD"});
    if (is_user || is_password) {
      std::string value = v;
      if (is_user && IsPlaceholder(v, "[UserId]")) value = std::string(user);
      // A placeholder is replaced even when use_credentials is false, and even by an empty value.
      if (is_password && IsPlaceholder(v, "[Password]")) value = std::string(password);
      // An empty credential given to Open leaves the string's own: replacing a user by nobody
      // would connect as the operating system's user.
      if (is_user && use_credentials && !user.empty()) value = std::string(user);
      // With use_credentials, a non-empty value from Open wins over the string: "User ID=bob" with
      // Open("alice", "") gives alice, and Open("", "") keeps bob.
      if (is_password && use_credentials && !password.empty()) value = std::string(password);
      // SQLite drops credentials, and an empty PostgreSQL value is left out so that libpq's own
      // default applies.
      if (out.provider == Provider::kPostgreSQL && !value.empty()) {
        out.pg.emplace_back(is_user ? "user" : "password", value);
      }
      (is_user ? user_set : password_set) = true;
      continue;
    }
    switch (out.provider) {
      case Provider::kSQLite:
        if (KeyIs(k, {"Data Source", "DataSource", "Database", "Filename"})) {
          // Kept untrimmed; only the emptiness test at the end trims it.
          out.file = v;
        } else if (KeyIs(k, {"Busy Timeout", "BusyTimeout"})) {
          out.busy_timeout_ms = IntValue(k, v);
        } else if (KeyIs(k, {"Create"})) {
          out.create = YesValue(v);
        } else {
          throw DbError("connection string: key \"" + k + "\" is not known for provider SQLite");
        }
        break;
      case Provider::kPostgreSQL:
        if (KeyIs(k, {"Host", "Server", "Data Source"})) {
          out.pg.emplace_back("host", v);
        } else if (KeyIs(k, {"Port"})) {
          // Parsed and written back, so "Port=05432" reaches libpq as "5432" and a non-number
          // raises here.
          out.pg.emplace_back("port", std::to_string(IntValue(k, v)));
        } else if (KeyIs(k, {"Initial Catalog", "Database", "DBName"})) {
          out.pg.emplace_back("dbname", v);
        } else if (KeyIs(k, {"Connect Timeout", "Timeout", "Connection Timeout"})) {
          out.connect_timeout_s = IntValue(k, v);
        } else if (KeyIs(k, {"Search Path", "Schema"})) {
          for (char c : v) {
            // Only letters, digits, "_" and "," are allowed, so "a, b" (with a space) or a quoted
            // name is rejected.
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == ',';
            if (!ok) throw DbError("connection string: \"" + k + "\" must list schema names");
          }
          out.search_path = v;
        } else if (KeyIs(k, {"SSL Mode", "SslMode"})) {
          out.pg.emplace_back("sslmode", v);
        } else {
          throw DbError("connection string: key \"" + k +
                        "\" is not known for provider PostgreSQL");
        }
        break;
    }
  }
  // A SQLite string must name a file through Data Source, DataSource, Database or Filename, and
  // the value must not be blank.
  if (out.provider == Provider::kSQLite && TrimControls(out.file).empty()) {
    throw DbError("connection string: provider SQLite needs a Data Source (the database file)");
  }
  if (out.provider == Provider::kPostgreSQL && use_credentials) {
    // When the string had no user or password key, Open's non-empty values are added after all
    // other libpq keywords.
    if (!user_set && !user.empty()) out.pg.emplace_back("user", std::string(user));
    if (!password_set && !password.empty()) out.pg.emplace_back("password", std::string(password));
  }
  return out;
}

}  // namespace platform::db

// ADO-style connection strings and the :name scanner of the dataset layer, on any text.
//
// Properties: a string either parses or raises DbError; the pairs it gives, written back with
// quotes, parse to the same pairs; what the settings reader makes of them (or the error it
// raises) does not depend on the password values, so no error can repeat one. The scanner's
// pieces and names give the statement back (names without regard to case), and the statement it
// renders holds no parameter.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/db/connection_string.h"
#include "platform/db/error.h"
#include "platform/db/sql_params.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;
using platform::db::DbError;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Shown(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += "[" + Hex(k) + "=" + Hex(v) + "]";
  return out;
}

// A connection string that gives these pairs: "=" doubled in keys, values in double quotes.
std::string Write(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    for (char c : k) out += c == '=' ? std::string("==") : std::string(1, c);
    out += "=\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += "\";";
  }
  return out;
}

bool IsPasswordKey(const std::string& key) {
  const std::string k = platform::db::UpperAscii(key);
  return k == "PASSWORD" || k == "PWD";
}

// The settings as text, or the error.
std::string Outcome(const std::string& s, bool use_credentials) {
  try {
    const platform::db::ConnectionSettings c =
        platform::db::ReadConnectionSettings(s, "usuario", "senha", use_credentials);
    std::string out = std::to_string(static_cast<int>(c.provider)) + "|" + c.file + "|" +
                      std::to_string(c.busy_timeout_ms) + "|" + (c.create ? "1" : "0") + "|" +
                      c.search_path;
    for (const auto& [k, v] : c.pg) out += "|" + k + "=" + (k == "password" ? "*" : v);
    return out;
  } catch (const DbError& e) {
    return std::string("error: ") + e.what();
  }
}

void CheckConnectionString(const std::string& s, bool use_credentials) {
  Pairs pairs;
  try {
    pairs = platform::db::ParseConnectionString(s);
  } catch (const DbError&) {
    return;
  }
  Pairs again;
  try {
    again = platform::db::ParseConnectionString(Write(pairs));
  } catch (const DbError& e) {
    Fail(std::string("the written pairs do not parse: ") + e.what(), Shown(pairs));
  }
  if (again != pairs) Fail("written pairs parse differently", Shown(pairs) + " -> " + Shown(again));

  Pairs masked = pairs;
  bool any = false;
  for (auto& [k, v] : masked) {
    // An empty password is no password: the driver is not given one.
    if (!IsPasswordKey(k) || v.empty()) continue;
    v = v == "outra" ? "mais outra" : "outra";
    any = true;
  }
  if (!any) {
    (void)Outcome(s, use_credentials);
    return;
  }
  const std::string plain = Outcome(Write(pairs), use_credentials);
  if (plain != Outcome(Write(masked), use_credentials)) {
    Fail("the outcome depends on a password value", plain);
  }
}

void CheckSql(const std::string& sql) {
  const platform::db::ParsedSql parsed = platform::db::ParseSqlParams(sql);
  if (parsed.pieces.size() != parsed.name_of.size() + 1) Fail("pieces and names", Hex(sql));
  std::string back = parsed.pieces[0];
  for (std::size_t k = 0; k < parsed.name_of.size(); ++k) {
    const int n = parsed.name_of[k];
    if (n < 0 || static_cast<std::size_t>(n) >= parsed.names.size()) Fail("name index", Hex(sql));
    back += ":" + parsed.names[static_cast<std::size_t>(n)] + parsed.pieces[k + 1];
  }
  if (platform::db::UpperAscii(back) != platform::db::UpperAscii(sql)) {
    Fail("the pieces do not give the statement back", Hex(sql) + " -> " + Hex(back));
  }
  for (std::size_t a = 0; a < parsed.names.size(); ++a) {
    if (parsed.names[a].empty()) Fail("an empty name", Hex(sql));
    for (std::size_t b = a + 1; b < parsed.names.size(); ++b) {
      if (platform::db::UpperAscii(parsed.names[a]) == platform::db::UpperAscii(parsed.names[b])) {
        Fail("a name listed twice", Hex(sql));
      }
    }
  }
  for (platform::db::PlaceholderStyle style : {platform::db::PlaceholderStyle::kQuestionNumber,
                                               platform::db::PlaceholderStyle::kDollarNumber}) {
    const std::string rendered = platform::db::RenderSql(parsed, style);
    if (!platform::db::ParseSqlParams(rendered).names.empty()) {
      Fail("a rendered statement holds a parameter", Hex(sql) + " -> " + Hex(rendered));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool use_credentials = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();
  CheckConnectionString(text, use_credentials);
  CheckSql(text);
  return 0;
}

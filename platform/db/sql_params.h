// Finding the :name parameters of a statement and writing them in a driver's placeholder form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/db/backend.h"

namespace platform::db {

struct ParsedSql {
  // Distinct parameter names, as first written, in order of first use.
  std::vector<std::string> names;
  // The text cut at each parameter: pieces[0] name_of[0] pieces[1] name_of[1] ... pieces[n].
  std::vector<std::string> pieces;
  std::vector<int> name_of;  // index into names for each occurrence
};

// Quoted literals ('...' with '' inside), quoted identifiers ("..." and [...]), -- and /* */
// comments are skipped; "::" is left as it is; a name matches earlier ones without regard to case.
ParsedSql ParseSqlParams(std::string_view sql);
std::string RenderSql(const ParsedSql& parsed, PlaceholderStyle style);
// ASCII upper case, for identifiers and parameter names.
std::string UpperAscii(std::string_view s);

}  // namespace platform::db

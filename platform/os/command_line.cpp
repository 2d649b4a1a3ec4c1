/*
 * Splits a command-line string into argv and writes argv back as such a string. The splitter reads
 * the program item by a looser rule, with no escapes, and each later item by the backslash and
 * quote rules. The writers mirror the two readers: QuoteProgram matches ReadProgram and
 * QuoteArgument matches ReadArgument. That is why BuildCommandLine uses the first for argv[0] and
 * the second for the rest, so each item splits back unchanged.
 */
#include "platform/os/command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program item: up to the first blank outside quotes; quotes removed, backslashes plain.
std::size_t ReadProgram(std::string_view s, std::size_t i, std::string* out) {
  bool quoted = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    *out += c;
  }
  return i;
}

// Reads one later item starting at i and returns the index of the blank, or the end, that stopped
// it. Example: a\\\"b has n = 3 backslashes before the quote, giving one backslash and a literal
// quote: a\"b.
std::size_t ReadArgument(std::string_view s, std::size_t i, std::string* out) {
  bool quoted = false;
  while (i < s.size()) {
    char c = s[i];
    if (!quoted && IsBlank(c)) break;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < s.size() && s[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        out->append(n / 2, '\\');
        if (n % 2 == 1) {
          *out += '"';
          ++i;
        }
        // An even count leaves the quote to the next pass, where it opens or closes a run.
      } else {
        out->append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside a run, a doubled quote is one literal quote and the run stays open. Outside a run,
      // the second quote would open a new run instead.
      if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
        *out += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    *out += c;
    ++i;
  }
  return i;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  // Empty or blank-only input gives an empty vector, not one empty program item.
  if (i == s.size()) return argv;
  std::string program;
  i = ReadProgram(s, i, &program);
  argv.push_back(std::move(program));
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    std::string arg;
    i = ReadArgument(s, i, &arg);
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::string QuoteArgument(std::string_view arg) {
  // An empty argument needs quotes or it would vanish between separators. Backslashes alone never
  // force quoting, because they are plain unless a quote follows.
  bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos;
  if (plain) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote. Example: two
      // backslashes then a quote become five backslashes then a quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out += '"';
  return out;
}

std::optional<std::string> QuoteProgram(std::string_view program) {
  // The program reader has no escape for a quote, so a name holding one has no spelling.
  if (program.find('"') != std::string_view::npos) return std::nullopt;
  if (!program.empty() && program.find_first_of(" \t") == std::string_view::npos) {
    return std::string(program);
  }
  std::string quoted(1, '"');
  quoted.append(program);
  quoted += '"';
  return quoted;
}

std::optional<std::string> BuildCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::optional<std::string> line = QuoteProgram(argv[0]);
  if (!line) return std::nullopt;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    *line += ' ';
    *line += QuoteArgument(argv[i]);
  }
  return line;
}

}  // namespace platform

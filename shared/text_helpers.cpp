/*
 * Splits texts into numbered fields, counts and repeats them, trims blanks, and replaces every
 * case-insensitive occurrence of a text. Matching runs on an upper-cased copy of the same length
 * as the original, so one offset addresses both.
 */
#include "shared/text_helpers.h"

#include <cctype>

#include "platform/core/text.h"

namespace shared {
namespace {

constexpr char kBlank = ' ';

// Upper-cases for matching without changing byte positions: the platform's folding when it keeps
// the length (it does for the Windows-1252 repertoire), ASCII folding otherwise.
std::string MatchForm(std::string_view s) {
  std::string upper = platform::UpperText(s);
  if (upper.size() == s.size()) return upper;
  std::string ascii(s);
  for (char& c : ascii) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ascii;
}

}  // namespace

std::string ExtractField(std::string_view S, int N, char Sep) {
  std::size_t pos = 0;
  // Leading separators are skipped only at the start of the text.
  if (!S.empty() && S[0] == Sep) {
    while (pos < S.size() && S[pos] == Sep) ++pos;
  }
  // Fields count from 1, and an N of 1 or less gives the first field. A blank separator lets a run
  // of blanks end one field, while any other separator ends a field at each occurrence, so
  // ExtractField("a;;b", 2, ';') is "" and field 3 is "b".
  for (int i = 1; i < N && pos < S.size(); ++i) {
    while (pos < S.size() && S[pos] != Sep) ++pos;
    if (Sep == kBlank) {
      while (pos < S.size() && S[pos] == kBlank) ++pos;
    } else if (pos < S.size()) {
      ++pos;
    }
  }
  // A field past the end gives "".
  if (pos >= S.size()) return "";
  std::size_t end = S.find(Sep, pos);
  if (end == std::string_view::npos) end = S.size();
  return std::string(S.substr(pos, end - pos));
}

std::string ExtractWord(std::string_view S, int N) { return ExtractField(S, N, kBlank); }

int FieldCount(std::string_view S, char Sep) {
  // Blank-separated words are counted by extracting until one comes back empty. For other
  // separators, a text of only blanks has 0 fields, and any other text has separators plus one, so
  // "a;b;" has 3.
  if (Sep == kBlank) {
    int count = 0;
    while (!ExtractField(S, count + 1, kBlank).empty()) ++count;
    return count;
  }
  if (S.find_first_not_of(kBlank) == std::string_view::npos) return 0;
  int count = 1;
  for (char c : S) {
    if (c == Sep) ++count;
  }
  return count;
}

std::string RepeatText(std::string_view S, int Count) {
  std::string out;
  if (Count <= 0) return out;
  out.reserve(S.size() * static_cast<std::size_t>(Count));
  for (int i = 0; i < Count; ++i) out.append(S);
  return out;
}

void ReplaceAllTextInPlace(std::string& S, std::string_view Old, std::string_view New) {
  // An empty Old would match at every position, so nothing is replaced.
  if (Old.empty()) return;
  const std::string old_upper = MatchForm(Old);
  std::string upper = MatchForm(S);
  const std::string new_upper = MatchForm(New);
  // Resuming behind the inserted text always ends, even when a replacement joins with its
  // neighbours into a new occurrence.
  std::size_t from = 0;
  for (;;) {
    std::size_t at = upper.find(old_upper, from);
    if (at == std::string::npos) return;
    S.replace(at, Old.size(), New);
    upper.replace(at, Old.size(), new_upper);
    from = at + New.size();
  }
}

std::string ReplaceAllText(std::string_view S, std::string_view Old, std::string_view New) {
  std::string out(S);
  ReplaceAllTextInPlace(out, Old, New);
  return out;
}

std::string TrimRightSpaces(std::string_view S) {
  std::size_t end = S.size();
  while (end > 0 && S[end - 1] == kBlank) --end;
  return std::string(S.substr(0, end));
}

std::string TrimLeftSpaces(std::string_view S) {
  if (S.empty()) return "";
  // The loop stops before the last character, so an all-blank text keeps one blank: "   " gives "
  // ", which TrimRightSpaces then removes inside TrimSpaces.
  std::size_t start = 0;
  while (start + 1 < S.size() && S[start] == kBlank) ++start;
  return std::string(S.substr(start));
}

std::string TrimSpaces(std::string_view S) { return TrimRightSpaces(TrimLeftSpaces(S)); }

std::string SimNao(bool B) { return B ? "Sim" : "Não"; }

}  // namespace shared

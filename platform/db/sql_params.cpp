/*
 * Splits statement text at its :name parameters and writes it back with numbered placeholders.
 * ParseSqlParams walks the text once, jumping over quoted runs and comments, and cuts it into
 * pieces around each parameter. For each occurrence it records the index of its distinct name.
 * RenderSql joins the pieces with "?n" or "$n", where n is that index plus one, so a repeated name
 * reuses one placeholder and the values bound need one entry per distinct name.
 */
#include "platform/db/sql_params.h"

#include "platform/core/text.h"

namespace platform::db {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Index just past the quoted run that starts at i (the closing quote doubled inside stays in).
std::size_t SkipQuoted(std::string_view s, std::size_t i, char close) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // A doubled quote, as in 'it''s', stays inside the run; brackets have no doubling, so the
    // first "]" ends them.
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

}  // namespace

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

ParsedSql ParseSqlParams(std::string_view sql) {
  ParsedSql out;
  std::size_t i = 0;
  std::size_t run = 0;  // start of the text not yet copied into a piece
  while (i < sql.size()) {
    char c = sql[i];
    std::size_t next = i + 1;
    if (c == '\'' || c == '"' || c == '[') {
      next = SkipQuoted(sql, i, c == '[' ? ']' : c);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      next = sql.find('\n', i);
      next = next == std::string_view::npos ? sql.size() : next;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      next = sql.find("*/", i + 2);
      next = next == std::string_view::npos ? sql.size() : next + 2;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      next = i + 2;
    } else if (c == ':' && i + 1 < sql.size() && IsNameStart(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      std::string_view name = sql.substr(i + 1, end - i - 1);
      int index = -1;
      for (std::size_t k = 0; k < out.names.size(); ++k) {
        if (EqualsNoCase(out.names[k], name)) index = static_cast<int>(k);
      }
      if (index < 0) {
        index = static_cast<int>(out.names.size());
        out.names.emplace_back(name);
      }
      out.pieces.emplace_back(sql.substr(run, i - run));
      out.name_of.push_back(index);
      i = run = end;
      continue;
    }
    i = next;
  }
  out.pieces.emplace_back(sql.substr(run));
  return out;
}

std::string RenderSql(const ParsedSql& parsed, PlaceholderStyle style) {
  // pieces always has one more entry than name_of, so front() exists even for empty text.
  std::string out = parsed.pieces.front();
  for (std::size_t k = 0; k < parsed.name_of.size(); ++k) {
    switch (style) {
      case PlaceholderStyle::kQuestionNumber:
        out += '?';
        break;
      case PlaceholderStyle::kDollarNumber:
        out += '$';
        break;
    }
    out += std::to_string(parsed.name_of[k] + 1);
    out += parsed.pieces[k + 1];
  }
  return out;
}

}  // namespace platform::db

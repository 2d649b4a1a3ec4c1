#include "envmenu/config_sort.h"

#include <algorithm>

#include "envmenu/config_list.h"
#include "platform/core/text.h"
#include "platform/os/locale_format.h"

namespace envmenu {
namespace {

// Characters From to From + Count - 1 (1-based), clipped to the text.
std::string_view Piece(std::string_view s, std::size_t from, std::size_t count) {
  if (from > s.size()) return {};
  return s.substr(from - 1, count);
}

int CompareBytes(const std::string& a, const std::string& b) {
  const std::string x = platform::Utf8ToCp1252(a), y = platform::Utf8ToCp1252(b);
  const auto r = std::lexicographical_compare_three_way(
      x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<unsigned char>(p) <=> static_cast<unsigned char>(q);
      });
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

std::string SortKey(const ConfigItem& Item, int Column) {
  const std::string& text = Item.ColumnText(Column);
  if (Column == 0) return text;
  // Dates are read in the menu's own day-first form, whatever the machine's locale; any other text
  // is rearranged by position as it is.
  const auto when = platform::TextToDateTime(text);
  const std::string stamp = when ? StampText(*when) : text;
  std::string key;
  key += Piece(stamp, 7, 4);
  key += Piece(stamp, 4, 2);
  key += Piece(stamp, 1, 2);
  key += Piece(stamp, 12, 8);
  return key;
}

int CompareConfigItems(const ConfigItem& A, const ConfigItem& B, int Column, bool Descending) {
  if (A.IsDefault != B.IsDefault) return A.IsDefault ? -1 : 1;
  const int r = CompareBytes(SortKey(A, Column), SortKey(B, Column));
  return Descending ? -r : r;
}

void SortConfigItems(std::vector<ConfigItem>& Items, int Column, bool Descending) {
  std::stable_sort(Items.begin(), Items.end(), [&](const ConfigItem& a, const ConfigItem& b) {
    return CompareConfigItems(a, b, Column, Descending) < 0;
  });
}

}  // namespace envmenu

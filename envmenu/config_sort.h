// The order of the list when a column header is clicked.
#pragma once

#include <string>
#include <vector>

#include "envmenu/config_item.h"

namespace envmenu {

// The key an item is compared by in Column: the caption for column 0; for columns 1 and 2 the
// text rearranged from "dd/mm/yyyy hh:mm:ss" into year, month, day and time, so dates compare in
// time order. A text that is not such a date is rearranged all the same (by character positions).
std::string SortKey(const ConfigItem& Item, int Column);

// Negative, 0 or positive. The default environment comes first in either direction; other items
// compare by their keys' 8-bit (Windows-1252) codes, a prefix first; Descending reverses that.
int CompareConfigItems(const ConfigItem& A, const ConfigItem& B, int Column, bool Descending);

// Sorts Items in place (stable: items with equal keys keep their order).
void SortConfigItems(std::vector<ConfigItem>& Items, int Column, bool Descending);

}  // namespace envmenu

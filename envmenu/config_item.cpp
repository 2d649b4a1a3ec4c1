/*
 * Maps a column number to one of the item's three texts, and gives one shared empty string for any
 * other number.
 */
#include "envmenu/config_item.h"

namespace envmenu {

const std::string& ConfigItem::ColumnText(int Column) const {
  static const std::string kNone;
  switch (Column) {
    case 0:
      return Caption;
    case 1:
      return Modified;
    case 2:
      return Created;
    default:
      return kNone;
  }
}

}  // namespace envmenu

/*
 * Counts UTF-8 characters by their lead bytes and cuts texts to a character count through the
 * platform's prefix helper.
 */
#include "shared/short_text.h"

#include "platform/core/text.h"

namespace shared {
namespace {

// Bytes of the form 10xxxxxx continue a character.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t CharCount(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    if (!IsContinuationByte(c)) ++count;
  }
  return count;
}

std::string CutToChars(std::string_view utf8, std::size_t n) {
  return std::string(platform::Utf8Prefix(utf8, n));
}

}  // namespace shared

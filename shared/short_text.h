// A text of limited capacity: at most N characters, a longer value is cut to N when stored.
// The capacity counts characters (each is one byte in Windows-1252, the form such fields take
// when they are written out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shared {

// The first n characters of a UTF-8 text (all of it when shorter).
std::string CutToChars(std::string_view utf8, std::size_t n);
// Number of characters of a UTF-8 text.
std::size_t CharCount(std::string_view utf8);

template <std::size_t N>
class ShortText {
 public:
  static constexpr std::size_t kCapacity = N;

  ShortText() = default;
  ShortText(std::string_view value) : value_(CutToChars(value, N)) {}  // NOLINT: implicit by design
  ShortText& operator=(std::string_view value) {
    value_ = CutToChars(value, N);
    return *this;
  }

  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }  // NOLINT: reads like a text
  bool empty() const { return value_.empty(); }
  bool operator==(const ShortText&) const = default;

 private:
  std::string value_;
};

}  // namespace shared

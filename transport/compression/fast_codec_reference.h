// Frozen copies of the Fast block code, for tests and fuzz targets only: the encoder as it stood
// before its speed work, step by step and byte by byte, and a decoder that moves one byte at a
// time with the same refusals as the real one. The real codec must agree with both on every
// input. Plain and slow on purpose; do not optimise them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace transport::testing {

// Codes the first n bytes of input (n <= 32768); bytes past n are not looked at.
inline std::vector<std::uint8_t> FastEncodeReference(const std::uint8_t* input, std::uint32_t n) {
  std::array<int, 4096> table;
  table.fill(-1);
  std::vector<std::uint8_t> out(n + 16);
  const auto at = [&](std::uint32_t k) -> std::uint32_t { return k < n ? input[k] : 0; };
  const auto put_word = [&](std::uint32_t y, std::uint32_t word) {
    out[y] = static_cast<std::uint8_t>(word >> 8);
    out[y + 1] = static_cast<std::uint8_t>(word);
  };
  out[0] = 0x40;
  std::uint32_t x = 0, y = 3, z = 1, k = 0, c = 0;
  while (x < n && y <= n) {
    if (k == 16) {
      put_word(z, c & 0xFFFF);
      z = y;
      y += 2;
      k = 0;
    }
    std::uint32_t r = 1;
    while (x + r < n && r < 4095 && input[x + r] == input[x]) ++r;
    if (r >= 16) {
      out[y] = 0;
      out[y + 1] = static_cast<std::uint8_t>((r - 16) >> 8);
      out[y + 2] = static_cast<std::uint8_t>((r - 16) & 255);
      out[y + 3] = input[x];
      y += 4;
      x += r;
      c = (c * 2 + 1) & 0xFFFF;
    } else {
      const std::uint32_t h =
          (((((at(x) << 4) ^ at(x + 1)) << 4) ^ at(x + 2)) * 40543u >> 4) & 4095;
      const int p = table[h];
      table[h] = static_cast<int>(x);
      std::uint32_t m = 0;
      if (p != -1 && x - static_cast<std::uint32_t>(p) < 4096) {
        while (m < 18 && x + m < n && input[x + m] == input[static_cast<std::uint32_t>(p) + m]) {
          ++m;
        }
      }
      if (m >= 3) {
        put_word(y, (x - static_cast<std::uint32_t>(p)) * 16 + (m - 3));
        y += 2;
        x += m;
        c = (c * 2 + 1) & 0xFFFF;
      } else {
        out[y] = input[x];
        y += 1;
        x += 1;
        c = (c * 2) & 0xFFFF;
      }
    }
    ++k;
  }
  put_word(z, (c << (16 - k)) & 0xFFFF);
  if (y > n) {
    out.assign(input, input + n);
    out.insert(out.begin(), 0x80);
    return out;
  }
  out.resize(y);
  return out;
}

// Decodes a block of any content into at most capacity bytes; nullopt where the real decoder
// must refuse: an item cut short, a copy from before the output's start, output past capacity.
inline std::optional<std::vector<std::uint8_t>> FastDecodeReference(
    const std::vector<std::uint8_t>& block, std::size_t capacity) {
  using Bytes = std::vector<std::uint8_t>;
  const std::size_t l = block.size();
  if (l <= 1) return Bytes{};
  if (block[0] == 0x80) {
    if (l - 1 > capacity) return std::nullopt;
    return Bytes(block.begin() + 1, block.end());
  }
  if (l < 3) return Bytes{};
  Bytes out;
  unsigned c = (block[1] << 8) | block[2];
  int bits = 16;
  std::size_t i = 3;
  while (i < l) {
    if (bits == 0) {
      if (i + 2 >= l) return std::nullopt;
      c = (block[i] << 8) | block[i + 1];
      i += 2;
      bits = 16;
    }
    if ((c & 0x8000) == 0) {
      if (out.size() >= capacity) return std::nullopt;
      out.push_back(block[i++]);
    } else {
      if (i + 2 > l) return std::nullopt;
      const std::size_t offset = block[i] * 16u + (block[i + 1] >> 4);
      if (offset == 0) {
        if (i + 4 > l) return std::nullopt;
        const std::size_t run = (std::size_t{block[i + 1]} << 8) + block[i + 2] + 16;
        if (run > capacity - out.size()) return std::nullopt;
        out.insert(out.end(), run, block[i + 3]);
        i += 4;
      } else {
        const std::size_t copy = (block[i + 1] & 15u) + 3;
        if (offset > out.size() || copy > capacity - out.size()) return std::nullopt;
        for (std::size_t j = 0; j < copy; ++j) out.push_back(out[out.size() - offset]);
        i += 2;
      }
    }
    c <<= 1;
    --bits;
  }
  return out;
}

}  // namespace transport::testing

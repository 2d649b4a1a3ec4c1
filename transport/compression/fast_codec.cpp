#include "transport/compression/fast_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

namespace transport {

namespace {

constexpr std::uint32_t kMinMatch = 3;
constexpr std::uint32_t kMaxMatch = 18;
constexpr std::uint32_t kMaxOffset = 4095;
constexpr std::uint32_t kMinRun = 16;
constexpr std::uint32_t kMaxRun = 4095;  // what the compressor writes; a run item holds 4111
constexpr std::uint32_t kItemsPerControlWord = 16;

void PutWord(std::uint8_t* at, std::uint32_t word) {
  at[0] = static_cast<std::uint8_t>(word >> 8);
  at[1] = static_cast<std::uint8_t>(word);
}

std::uint64_t Load64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// The number of leading bytes that a and b share, at most limit; reads nothing at or past
// a + limit or b + limit. Eight bytes at a time where a whole word fits.
std::uint32_t EqualBytes(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) {
  std::uint32_t m = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; m + 8 <= limit; m += 8) {
      if (const std::uint64_t d = Load64(a + m) ^ Load64(b + m); d != 0) {
        return m + static_cast<std::uint32_t>(std::countr_zero(d)) / 8;
      }
    }
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
}

}  // namespace

TFastCodec::TFastCodec() {
  table_ = new (std::nothrow) std::array<std::int16_t, kHashSize>;
  if (table_ == nullptr) throw EFastCodecException("FastCodec : no memory for HASH table");
}

TFastCodec::~TFastCodec() { delete table_; }

TFastCodec::Match TFastCodec::GetMatch(const std::uint8_t* source, std::uint32_t x,
                                       std::uint32_t n) {
  // Bytes past the block hash as 0: no match can start there, so the result is the same.
  const std::uint32_t b0 = source[x];
  std::uint32_t b1 = 0;
  std::uint32_t b2 = 0;
  if (x + 2 < n) [[likely]] {
    b1 = source[x + 1];
    b2 = source[x + 2];
  } else if (x + 1 < n) {
    b1 = source[x + 1];
  }
  const std::uint32_t h = (((((b0 << 4) ^ b1) << 4) ^ b2) * 40543u >> 4) & (kHashSize - 1);
  const std::int16_t p = (*table_)[h];
  (*table_)[h] = static_cast<std::int16_t>(x);
  if (p == -1 || x - static_cast<std::uint32_t>(p) > kMaxOffset) return {};
  const std::uint32_t limit = std::min(kMaxMatch, n - x);
  const std::uint32_t m = EqualBytes(source + x, source + p, limit);
  if (m < kMinMatch) return {};
  return {static_cast<std::uint16_t>(m), static_cast<std::uint16_t>(p)};
}

std::uint16_t TFastCodec::CompressBlock(const std::uint8_t* source, std::uint8_t* destination,
                                        std::uint16_t count) {
  if (count > kBlockSize) {
    throw EFastCodecException("FastCodec : block of " + std::to_string(count) +
                              " bytes is longer than " + std::to_string(kBlockSize));
  }
  const std::uint32_t n = count;
  table_->fill(-1);
  destination[0] = kFlagCompressed;
  std::uint32_t x = 0;
  std::uint32_t y = 3;
  std::uint32_t z = 1;
  std::uint32_t k = 0;
  std::uint32_t c = 0;  // the control word; only its low 16 bits are stored
  while (x < n && y <= n) {
    if (k == kItemsPerControlWord) {
      PutWord(destination + z, c);
      z = y;
      y += 2;
      k = 0;
    }
    const std::uint8_t byte = source[x];
    const std::uint32_t run_limit = std::min(kMaxRun, n - x);
    std::uint32_t r = 1;
    if (r < run_limit && source[x + 1] == byte) {
      // A run may be thousands of bytes: compare the block with itself shifted by one.
      r = 1 + EqualBytes(source + x + 1, source + x, run_limit - 1);
    }
    if (r >= kMinRun) {
      destination[y] = 0;
      destination[y + 1] = static_cast<std::uint8_t>((r - kMinRun) >> 8);
      destination[y + 2] = static_cast<std::uint8_t>(r - kMinRun);
      destination[y + 3] = byte;
      y += 4;
      x += r;
      c = (c << 1) | 1;
    } else if (const Match m = GetMatch(source, x, n); m.length != 0) {
      PutWord(destination + y, (x - m.position) * 16 + (m.length - kMinMatch));
      y += 2;
      x += m.length;
      c = (c << 1) | 1;
    } else {
      destination[y] = byte;
      y += 1;
      x += 1;
      c <<= 1;
    }
    ++k;
  }
  PutWord(destination + z, k == 0 ? 0 : (c << (kItemsPerControlWord - k)));
  if (y > n) {
    destination[0] = kFlagStored;
    if (n > 0) std::memcpy(destination + 1, source, n);
    return static_cast<std::uint16_t>(n + 1);
  }
  return static_cast<std::uint16_t>(y);
}

std::optional<std::uint16_t> TFastCodec::DecompressBlock(const std::uint8_t* source,
                                                         std::uint8_t* destination,
                                                         std::uint16_t length,
                                                         std::size_t capacity) const {
  const std::size_t cap = std::min<std::size_t>(capacity, 0xFFFF);
  const std::size_t l = length;
  if (l <= 1) return 0;
  if (source[0] == kFlagStored) {
    if (l - 1 > cap) return std::nullopt;
    std::memcpy(destination, source + 1, l - 1);
    return static_cast<std::uint16_t>(l - 1);
  }
  if (l < 3) return 0;  // a control word without its second byte holds no item
  std::uint32_t c = (std::uint32_t{source[1]} << 8) | source[2];
  std::uint32_t bits = 16;
  std::size_t i = 3;
  std::size_t o = 0;
  while (i < l) {
    if (bits == 0) {
      // A control word always has an item after it.
      if (i + 2 >= l) return std::nullopt;
      c = (std::uint32_t{source[i]} << 8) | source[i + 1];
      i += 2;
      bits = 16;
    }
    if ((c & 0x8000) == 0) {
      // The literals up to the next copy or run, or to the control word's end, go at once.
      const auto zeros =
          static_cast<std::uint32_t>(std::countl_zero(static_cast<std::uint16_t>(c)));
      const std::size_t literals = std::min<std::size_t>(std::min(zeros, bits), l - i);
      if (literals > cap - o) return std::nullopt;
      if (i + 16 <= l && cap - o >= 16) {
        std::memcpy(destination + o, source + i, 16);
      } else {
        std::memcpy(destination + o, source + i, literals);
      }
      o += literals;
      i += literals;
      c <<= literals;
      bits -= static_cast<std::uint32_t>(literals);
      continue;
    }
    if (i + 2 > l) return std::nullopt;
    const std::size_t offset = source[i] * 16u + (source[i + 1] >> 4);
    if (offset == 0) {
      if (i + 4 > l) return std::nullopt;
      const std::size_t run = (std::size_t{source[i + 1]} << 8) + source[i + 2] + kMinRun;
      if (run > cap - o) return std::nullopt;
      std::memset(destination + o, source[i + 3], run);
      o += run;
      i += 4;
    } else {
      const std::size_t copy = (source[i + 1] & 15u) + kMinMatch;
      if (offset > o || copy > cap - o) return std::nullopt;
      std::uint8_t* out = destination + o;
      const std::uint8_t* from = out - offset;
      if (cap - o >= 24 && offset >= 8) {
        // Steps of 8 never read what the same step writes; the few bytes written past the
        // copy are overwritten by the items after it, or lie past the result.
        std::memcpy(out, from, 8);
        std::memcpy(out + 8, from + 8, 8);
        if (copy > 16) std::memcpy(out + 16, from + 16, 8);
      } else if (offset == 1) {
        std::memset(out, *from, copy);
      } else if (offset >= copy) {
        std::memcpy(out, from, copy);
      } else {
        // Overlapping: each byte may be one this copy has just written.
        for (std::size_t j = 0; j < copy; ++j) out[j] = from[j];
      }
      o += copy;
      i += 2;
    }
    c <<= 1;
    --bits;
  }
  return static_cast<std::uint16_t>(o);
}

}  // namespace transport

#include "transport/compression/fast_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

namespace transport {

struct TFastCodec::Tables {
  // The last position entered under each hash, plus kTableBias; 0 = empty. Reset per block.
  std::uint16_t last[4096];
  // The hash of every position of the block that lies kWideTail bytes before its end.
  std::uint16_t hashes[kBlockSize];
};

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

std::uint64_t Load16(const std::uint8_t* at) {
  std::uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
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

// What codes the next position: a literal (length 0), a run (distance 0) or a copy.
struct Item {
  std::uint32_t length = 0;
  std::uint32_t distance = 0;
};

// Table entries hold a position plus kTableBias, so that an empty entry (0) is always further
// back than any copy may reach, and one comparison decides both.
constexpr std::uint32_t kTableBias = 4096;
constexpr std::uint32_t kHashMask = 4095;
// Positions at least this far from the block's end compare and hash whole words.
constexpr std::uint32_t kWideTail = kMaxMatch;
// How far the items of one control word move without a run, and the most they store.
constexpr std::uint32_t kWordSpan = kItemsPerControlWord * kMaxMatch;
constexpr std::uint32_t kWordCode = kItemsPerControlWord * 4;

std::uint32_t Hash(std::uint32_t three_bytes) { return (three_bytes * 40543u >> 4) & kHashMask; }

// The hashes of positions 0 to end - 1, reading up to end + 1; in one pass the compiler makes
// with vector instructions, which costs less than hashing each position as it is reached. Only
// the product's bits 4 to 15 are kept, so 16 bits of it are enough.
void HashAll(const std::uint8_t* __restrict source, std::uint16_t* __restrict hashes,
             std::size_t end) {
  for (std::size_t x = 0; x < end; ++x) {
    const auto v =
        static_cast<std::uint16_t>((source[x] << 8) ^ (source[x + 1] << 4) ^ source[x + 2]);
    hashes[x] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(v * 40543u) >> 4) & kHashMask;
  }
}

// The table step at x: the candidate it holds and x entered in its place.
std::uint32_t Probe(std::uint16_t* table, std::uint32_t h, std::uint32_t x) {
  const std::uint32_t distance = x + kTableBias - table[h];
  table[h] = static_cast<std::uint16_t>(x + kTableBias);
  return distance;
}

std::uint32_t RunAt(const std::uint8_t* source, std::uint32_t x, std::uint32_t n) {
  const std::uint32_t run_limit = std::min(kMaxRun, n - x);
  // A run may be thousands of bytes: compare the block with itself shifted by one.
  return run_limit <= 1 ? 1 : 1 + EqualBytes(source + x + 1, source + x, run_limit - 1);
}

// The item at x, reading nothing at or past n; bytes past the block hash as 0, since no
// match can start there the result is the same.
Item CarefulItem(std::uint16_t* table, const std::uint8_t* source, std::uint32_t x,
                 std::uint32_t n) {
  if (const std::uint32_t r = RunAt(source, x, n); r >= kMinRun) return {r, 0};
  const std::uint32_t b0 = source[x];
  const std::uint32_t b1 = x + 1 < n ? source[x + 1] : 0;
  const std::uint32_t b2 = x + 2 < n ? source[x + 2] : 0;
  const std::uint32_t d = Probe(table, Hash((b0 << 8) ^ (b1 << 4) ^ b2), x);
  if (d > kMaxOffset) return {};
  const std::uint32_t m = EqualBytes(source + x, source + x - d, std::min(kMaxMatch, n - x));
  if (m < kMinMatch) return {};
  return {m, d};
}

// The length of the match of at least 3 bytes at from for the bytes at in, where diff is the
// difference of their first words; reads 18 bytes from each. Without a branch per word (each
// would be as hard to foresee as the match): a word that differs nowhere counts 8, and the
// last two bytes carry a difference in bit 16 as a stop.
std::uint32_t MatchLength(std::uint64_t diff, const std::uint8_t* from, const std::uint8_t* in) {
  const auto equal_in = [](std::uint64_t d) {
    // With the top bit set the count needs no test for 0 (a branch of its own).
    return (static_cast<std::uint32_t>(std::countr_zero(d | std::uint64_t{1} << 63)) +
            (d == 0 ? 1u : 0u)) /
           8;
  };
  const std::uint32_t m1 = equal_in(diff);
  const std::uint32_t m2 = equal_in(Load64(from + 8) ^ Load64(in + 8));
  const std::uint32_t m3 = equal_in((Load16(from + 16) ^ Load16(in + 16)) | std::uint64_t{1} << 16);
  const auto all = [](std::uint32_t count) { return 0u - (count == 8 ? 1u : 0u); };
  return m1 + (all(m1) & (m2 + (all(m2) & m3)));
}

// The table step at in, whose word is w, at least kWideTail bytes before the block's end: the
// candidate's distance, its place and how its first word differs from w. A candidate too far
// back is compared as in itself, with a difference forced in: whether a candidate is near
// enough is as hard to foresee as a match, so one branch decides both.
struct Candidate {
  std::uint32_t distance;
  const std::uint8_t* from;
  std::uint64_t diff;
};

Candidate ProbeWide(TFastCodec::Tables& t, const std::uint8_t* source, const std::uint8_t* in,
                    std::uint64_t w) {
  const auto at = static_cast<std::uint32_t>(in - source);
  const std::uint32_t d = Probe(t.last, t.hashes[at], at);
  const std::uint32_t too_far = d > kMaxOffset ? 1 : 0;
  const std::uint8_t* from = in - (d & (too_far - 1));
  return {d, from, (Load64(from) ^ w) | too_far};
}

// The item at x for x + kWideTail <= n, on a little-endian machine: the same choice as
// CarefulItem, from whole words.
Item WideItem(TFastCodec::Tables& t, const std::uint8_t* source, std::uint32_t x, std::uint32_t n) {
  const std::uint64_t w = Load64(source + x);
  // Unless the nine bytes from x are equal the run is shorter than 9, so no run item.
  if (w == Load64(source + x + 1)) [[unlikely]] {
    if (const std::uint32_t r = RunAt(source, x, n); r >= kMinRun) return {r, 0};
  }
  const Candidate candidate = ProbeWide(t, source, source + x, w);
  if ((candidate.diff & 0xFFFFFF) != 0) return {};
  return {MatchLength(candidate.diff, candidate.from, source + x), candidate.distance};
}

void CodeRun(std::uint8_t byte, std::uint32_t r, std::uint8_t* at) {
  at[0] = 0;
  at[1] = static_cast<std::uint8_t>((r - kMinRun) >> 8);
  at[2] = static_cast<std::uint8_t>(r - kMinRun);
  at[3] = byte;
}

// Codes the items of one control word from x, at least kWordSpan bytes before the wide
// positions end, to y, which has kWordCode bytes of room; returns the items coded: 16, or
// fewer when a run came. The same choices as WideItem, in one loop over pointers.
std::uint32_t CodeWideWord(TFastCodec::Tables& t, const std::uint8_t* source, std::uint32_t n,
                           std::uint32_t& x, std::uint8_t* destination, std::uint32_t& y,
                           std::uint32_t& c) {
  const std::uint8_t* in = source + x;
  std::uint8_t* out = destination + y;
  std::uint32_t bits = c;
  std::uint32_t k = 0;
  while (k < kItemsPerControlWord) {
    ++k;
    const std::uint64_t w = Load64(in);
    if (w == Load64(in + 1)) [[unlikely]] {
      const std::uint32_t r = RunAt(source, static_cast<std::uint32_t>(in - source), n);
      if (r >= kMinRun) {
        CodeRun(*in, r, out);
        out += 4;
        in += r;
        bits = (bits << 1) | 1;
        break;
      }
    }
    const Candidate candidate = ProbeWide(t, source, in, w);
    if ((candidate.diff & 0xFFFFFF) != 0) {
      *out++ = static_cast<std::uint8_t>(w);
      ++in;
      bits <<= 1;
      continue;
    }
    const std::uint32_t m = MatchLength(candidate.diff, candidate.from, in);
    PutWord(out, candidate.distance * 16 + (m - kMinMatch));
    out += 2;
    in += m;
    bits = (bits << 1) | 1;
  }
  x = static_cast<std::uint32_t>(in - source);
  y = static_cast<std::uint32_t>(out - destination);
  c = bits;
  return k;
}

// The leading zeros of the control word's 16 bits, 16 when all are 0; the bit below them keeps
// the count from needing a test for 0.
std::uint32_t LeadingZeros16(std::uint32_t c) {
  return static_cast<std::uint32_t>(std::countl_zero(((c & 0xFFFF) << 16) | 0x8000));
}

// What the decoder's fast path may read past an item's first byte and write past the output
// position: a whole control word of runs (64 bytes) and a 16-byte literal move after them; 16
// copies of 18 bytes and a 16-byte literal move after them.
constexpr std::size_t kWideInput = 2 + 16 * 4 + 16;
constexpr std::size_t kWideRoom = 16 * 18 + 16;

// Copies a match of copy (3 to 18) bytes from offset back to out, writing up to 24 bytes from
// out. An offset below 8 repeats a pattern the copy itself writes: its first 8 bytes go one at
// a time, and the rest in words from a whole number of periods back, at least 8.
void CopyMatch(std::uint8_t* out, std::size_t offset, std::size_t copy) {
  const std::uint8_t* from = out - offset;
  if (offset >= 8) [[likely]] {
    // Steps of 8 never read what the same step writes.
    std::memcpy(out, from, 8);
    std::memcpy(out + 8, from + 8, 8);
    std::memcpy(out + 16, from + 16, 8);
    return;
  }
  for (std::size_t j = 0; j < 8; ++j) out[j] = from[j];
  static constexpr std::uint8_t kPeriods[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  const std::size_t back = kPeriods[offset];
  std::memcpy(out + 8, out + 8 - back, 8);
  if (copy > 16) std::memcpy(out + 16, out + 16 - back, 8);
}

}  // namespace

TFastCodec::TFastCodec() {
  tables_ = new (std::nothrow) Tables;
  if (tables_ == nullptr) throw EFastCodecException("FastCodec : no memory for HASH table");
}

TFastCodec::~TFastCodec() { delete tables_; }

std::uint16_t TFastCodec::CompressBlock(const std::uint8_t* source, std::uint8_t* destination,
                                        std::uint16_t count) {
  if (count > kBlockSize) {
    throw EFastCodecException("FastCodec : block of " + std::to_string(count) +
                              " bytes is longer than " + std::to_string(kBlockSize));
  }
  const std::uint32_t n = count;
  Tables& t = *tables_;
  std::memset(t.last, 0, sizeof t.last);
  // Positions below wide_end lie at least kWideTail bytes before the end.
  const std::uint32_t wide_end =
      std::endian::native == std::endian::little && n >= kWideTail ? n - kWideTail + 1 : 0;
  HashAll(source, t.hashes, wide_end);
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
    if (k == 0 && x + kWordSpan <= wide_end && y + kWordCode <= n) {
      // A whole control word's items far from the end of both the input and the room to store
      // in: none needs the loop's tests, until a run, which may end anywhere.
      k = CodeWideWord(t, source, n, x, destination, y, c);
      continue;
    }
    ++k;
    const Item item = x < wide_end ? WideItem(t, source, x, n) : CarefulItem(t.last, source, x, n);
    if (item.length == 0) {
      destination[y] = source[x];
      y += 1;
      x += 1;
      c <<= 1;
    } else if (item.distance == 0) {
      CodeRun(source[x], item.length, destination + y);
      y += 4;
      x += item.length;
      c = (c << 1) | 1;
    } else {
      PutWord(destination + y, item.distance * 16 + (item.length - kMinMatch));
      y += 2;
      x += item.length;
      c = (c << 1) | 1;
    }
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
    if (i + kWideInput <= l && cap - o >= kWideRoom) {
      // The rest of a control word, all its items in the buffers: literals go 16 bytes at a
      // time and copies in words, and the only test per item is whether it is a run.
      if (bits == 0) {
        c = (std::uint32_t{source[i]} << 8) | source[i + 1];
        i += 2;
        bits = 16;
      }
      while (true) {
        const std::uint32_t literals = std::min(LeadingZeros16(c), bits);
        std::memcpy(destination + o, source + i, 16);
        o += literals;
        i += literals;
        c <<= literals;
        bits -= literals;
        if (bits == 0) break;
        const std::size_t offset = source[i] * 16u + (source[i + 1] >> 4);
        c <<= 1;
        --bits;
        if (offset == 0) [[unlikely]] {
          const std::size_t run = (std::size_t{source[i + 1]} << 8) + source[i + 2] + kMinRun;
          if (run > cap - o) return std::nullopt;
          std::memset(destination + o, source[i + 3], run);
          o += run;
          i += 4;
          if (cap - o < kWideRoom) break;
          continue;
        }
        if (offset > o) return std::nullopt;
        const std::size_t copy = (source[i + 1] & 15u) + kMinMatch;
        CopyMatch(destination + o, offset, copy);
        o += copy;
        i += 2;
      }
      continue;
    }
    // Near the end of either buffer: item by item, each checked against both ends.
    if (bits == 0) {
      // A control word always has an item after it.
      if (i + 2 >= l) return std::nullopt;
      c = (std::uint32_t{source[i]} << 8) | source[i + 1];
      i += 2;
      bits = 16;
    }
    if ((c & 0x8000) == 0) {
      if (o == cap) return std::nullopt;
      destination[o++] = source[i++];
    } else {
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
        // Each byte may be one this copy has just written.
        for (std::size_t j = 0; j < copy; ++j) destination[o + j] = destination[o + j - offset];
        o += copy;
        i += 2;
      }
    }
    c <<= 1;
    --bits;
  }
  return static_cast<std::uint16_t>(o);
}

}  // namespace transport

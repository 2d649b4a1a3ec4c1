/*
 * Implements Base64 encoding and decoding, the MD4 digest and DES encryption of a single 8-byte
 * block. The MD4 steps keep their progress only in the TMD4Context the caller passes: MD4Init,
 * then MD4Update as often as needed, then MD4Final. DES works through object members: DESEncrypt
 * spreads the key into des_key_, DESKeySchedule derives round_keys_, and DESEncryptBlock enciphers
 * block_ in place, so calls on one object share that state. Every DES step moves single bits
 * numbered from 1, starting at the most significant bit of the first byte, so the tables can be
 * used as written.
 */
#include "transport/http/encryption.h"

#include <cstring>

// Sections: Base64, MD4, DES (tables, key schedule, block).

namespace transport {
namespace {

// A character's index here is its 6-bit value; Base64Value is the inverse.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=', line breaks and any other character give -1; the decoder handles '=' itself and skips the
// rest.
int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// n must be 1 to 31, because n = 0 would shift by 32; the MD4 steps pass 3 to 19.
constexpr std::uint32_t RotateLeft32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Takes each bit from y where x has a 1 and from z where x has a 0.
constexpr std::uint32_t MD4F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (~x & z);
}
constexpr std::uint32_t MD4G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Each result bit is the majority of the three input bits.
  return (x & y) | (x & z) | (y & z);
}
constexpr std::uint32_t MD4H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  // Each result bit is the parity of the three input bits.
  return x ^ y ^ z;
}

// FIPS 46 tables, bit numbers counted from 1 (most significant bit of the first byte first).
constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// Entry n names the source bit of output bit n, applied after the last round.
constexpr std::uint8_t kFinalPermutation[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
// Expands 32 bits to 48; several source bits appear twice, for example 32 and 1.
constexpr std::uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries build C and the last 28 build D. No entry is a multiple of 8, so the low
// bit of each key byte is never read.
constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Selects 48 of the 56 C-then-D bits for each round key.
constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so after 16 rounds C and D have turned fully around.
constexpr std::uint8_t kKeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Eight boxes, each indexed as row * 16 + column.
constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Keeps C and D within 28 bits after a rotation.
constexpr std::uint32_t kHalfMask = 0x0FFFFFFF;  // 28 bits

}  // namespace

// ---------------------------------------------------------------- Base64

std::string TEncryption::Base64Encode(const std::string& bytes) {
  std::string out;
  // Four characters per started group of three bytes. Example: 5 bytes reserve 4 * (7 / 3) = 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which split into four 6-bit indexes from the top.
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // one "=".
  std::uint32_t v = std::uint8_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
  out += kBase64Alphabet[(v >> 18) & 63];
  out += kBase64Alphabet[(v >> 12) & 63];
  out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::string TEncryption::Base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int filled = 0;
  int first_pad = -1;  // place of the group's first "=", 0-based
  for (const char ch : text) {
    int value = 0;
    if (ch == '=') {
      if (first_pad < 0) first_pad = filled;
    } else {
      value = Base64Value(ch);
      if (value < 0) continue;  // outside the alphabet: skipped
    }
    // A '=' still shifts in six zero bits, so the group stays aligned.
    bits = (bits << 6) | std::uint32_t(value);
    if (++filled < 4) continue;
    // Example: "xx==" has its first pad at 2 and yields 1 byte; "xxx=" has it at 3 and yields 2; a
    // pad at 0 or 1 yields nothing.
    const int produced = first_pad < 0 ? 3 : (first_pad < 2 ? 0 : first_pad - 1);
    // k = 0 takes bits 23 to 16, the first byte of the group.
    for (int k = 0; k < produced; ++k) out += char((bits >> (16 - 8 * k)) & 0xFF);
    bits = 0;
    filled = 0;
    first_pad = -1;
  }
  // A final group of fewer than four characters is dropped.
  return out;
}

// ---------------------------------------------------------------- MD4

void TEncryption::MD4Init(TMD4Context& context) {
  // Zeroes the bit count and the buffer before setting the standard MD4 starting state.
  context = TMD4Context{};
  context.state = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
}

void TEncryption::MD4FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                        std::uint32_t x, int s) {
  a = RotateLeft32(a + MD4F(b, c, d) + x, s);
}
void TEncryption::MD4GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                        std::uint32_t x, int s) {
  a = RotateLeft32(a + MD4G(b, c, d) + x + 0x5A827999u, s);
}
void TEncryption::MD4HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                        std::uint32_t x, int s) {
  a = RotateLeft32(a + MD4H(b, c, d) + x + 0x6ED9EBA1u, s);
}

void TEncryption::MD4Encode(std::uint8_t* out, const std::uint32_t* in, std::size_t bytes) {
  // Writes each word little-endian: the word 0x04030201 gives the bytes 01 02 03 04.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = std::uint8_t(in[i / 4] >> (8 * (i % 4)));
}

void TEncryption::MD4Decode(std::uint32_t* out, const std::uint8_t* in, std::size_t bytes) {
  // Only whole words are read; every caller passes a multiple of 4.
  for (std::size_t i = 0; i < bytes / 4; ++i) {
    out[i] = std::uint32_t(in[4 * i]) | (std::uint32_t(in[4 * i + 1]) << 8) |
             (std::uint32_t(in[4 * i + 2]) << 16) | (std::uint32_t(in[4 * i + 3]) << 24);
  }
}

void TEncryption::MD4Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block) {
  std::uint32_t x[16];
  MD4Decode(x, block, 64);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round one takes the words in order, with shifts 3, 7, 11 and 19.
  for (int i = 0; i < 16; i += 4) {
    MD4FF(a, b, c, d, x[i], 3);
    MD4FF(d, a, b, c, x[i + 1], 7);
    MD4FF(c, d, a, b, x[i + 2], 11);
    MD4FF(b, c, d, a, x[i + 3], 19);
  }
  // Round two takes words i, i+4, i+8 and i+12, one column of the 4-by-4 layout at a time.
  for (int i = 0; i < 4; ++i) {
    MD4GG(a, b, c, d, x[i], 3);
    MD4GG(d, a, b, c, x[i + 4], 5);
    MD4GG(c, d, a, b, x[i + 8], 9);
    MD4GG(b, c, d, a, x[i + 12], 13);
  }
  // Round three visits the columns in the order 0, 2, 1, 3, and each column in the order 0, 8, 4,
  // 12.
  static constexpr int kRound3Order[4] = {0, 2, 1, 3};
  for (const int i : kRound3Order) {
    MD4HH(a, b, c, d, x[i], 3);
    MD4HH(d, a, b, c, x[i + 8], 9);
    MD4HH(c, d, a, b, x[i + 4], 11);
    MD4HH(b, c, d, a, x[i + 12], 15);
  }
  // Adding to the previous state, rather than replacing it, carries every earlier block into the
  // result.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // Clears the local copy of the message words.
  std::memset(x, 0, sizeof x);
}

void TEncryption::MD4Update(TMD4Context& context, const void* data, std::uint32_t length) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  // The number of bytes already buffered, taken from the bit count modulo 64 bytes.
  std::size_t index = (context.count[0] >> 3) & 0x3F;
  // count is a 64-bit bit count stored as two 32-bit halves, so a carry out of count[0] moves into
  // count[1].
  const std::uint64_t bits =
      ((std::uint64_t(context.count[1]) << 32) | context.count[0]) + std::uint64_t(length) * 8;
  context.count[0] = std::uint32_t(bits);
  context.count[1] = std::uint32_t(bits >> 32);

  const std::size_t part = 64 - index;
  std::size_t i = 0;
  // Example: 10 bytes buffered and length 100 give part = 54. Those 54 bytes complete the block,
  // no further full block fits, and the last 46 bytes are buffered at index 0.
  if (length >= part) {
    std::memcpy(&context.buffer[index], input, part);
    MD4Transform(context.state, context.buffer.data());
    for (i = part; i + 63 < length; i += 64) MD4Transform(context.state, &input[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&context.buffer[index], &input[i], length - i);
}

void TEncryption::MD4Final(TMD4Context& context, std::string& digest) {
  std::uint8_t bit_count[8];
  // The length is encoded before padding, because the padding's MD4Update calls advance count.
  MD4Encode(bit_count, context.count.data(), 8);
  const std::size_t index = (context.count[0] >> 3) & 0x3F;
  // Pads so the buffered bytes end at 56, leaving room for the 8-byte length. Example: index 10
  // pads 46 bytes; index 60 pads 60 bytes, spilling into a second block.
  const std::size_t pad_len = index < 56 ? 56 - index : 120 - index;
  // One 0x80 byte, then zeros.
  std::uint8_t padding[64] = {0x80};
  MD4Update(context, padding, std::uint32_t(pad_len));
  MD4Update(context, bit_count, 8);
  digest.assign(16, '\0');
  MD4Encode(reinterpret_cast<std::uint8_t*>(digest.data()), context.state.data(), 16);
  // Wipes the context, which zeroes state too, so MD4Init is needed before the next digest.
  context = TMD4Context{};
}

// ---------------------------------------------------------------- DES

bool TEncryption::DESGetBit(const std::uint8_t* bits, int n) {
  // Example: n = 9 reads the most significant bit of bits[1].
  return (bits[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1;
}

void TEncryption::DESSetBit(std::uint8_t* bits, int n, bool value) {
  const std::uint8_t mask = std::uint8_t(0x80 >> ((n - 1) % 8));
  if (value) {
    bits[(n - 1) / 8] |= mask;
  } else {
    bits[(n - 1) / 8] &= std::uint8_t(~mask);
  }
}

std::uint32_t TEncryption::DESShiftHalf(std::uint32_t half, int places) {
  // Rotates within 28 bits. Example: with bit 27 set and places = 1, that bit comes back as bit 0
  // and the mask drops the overflow.
  return ((half << places) | (half >> (28 - places))) & kHalfMask;
}

void TEncryption::DESSubKey(int round, std::uint32_t c, std::uint32_t d) {
  // The 56 bits C then D, as bit numbers 1..56 for permuted choice 2.
  std::uint8_t cd[7] = {};
  // C's bit 27 becomes bit number 1, so C fills numbers 1 to 28 and D fills 29 to 56.
  for (int n = 1; n <= 28; ++n) DESSetBit(cd, n, (c >> (28 - n)) & 1);
  for (int n = 1; n <= 28; ++n) DESSetBit(cd, 28 + n, (d >> (28 - n)) & 1);
  auto& key = round_keys_[std::size_t(round)];
  key.fill(0);
  for (int n = 1; n <= 48; ++n) DESSetBit(key.data(), n, DESGetBit(cd, kPermutedChoice2[n - 1]));
}

void TEncryption::DESKeySchedule() {
  key_c_ = 0;
  key_d_ = 0;
  for (int n = 1; n <= 28; ++n) {
    // Each half is built most significant bit first from its 28 permuted-choice-1 entries.
    key_c_ = (key_c_ << 1) | std::uint32_t(DESGetBit(des_key_.data(), kPermutedChoice1[n - 1]));
    key_d_ = (key_d_ << 1) | std::uint32_t(DESGetBit(des_key_.data(), kPermutedChoice1[27 + n]));
  }
  std::uint32_t c = key_c_, d = key_d_;
  // The rotations add up across rounds, so each round key comes from the halves after every shift
  // so far.
  for (int round = 0; round < 16; ++round) {
    c = DESShiftHalf(c, kKeyShifts[round]);
    d = DESShiftHalf(d, kKeyShifts[round]);
    DESSubKey(round, c, d);
  }
}

void TEncryption::DESRoundFunction(const std::uint8_t* right, const std::uint8_t* round_key,
                                   std::uint8_t* out) const {
  std::uint8_t expanded[6] = {};
  for (int n = 1; n <= 48; ++n) {
    // Inequality of two bits is their XOR with the round key.
    DESSetBit(expanded, n, DESGetBit(right, kExpansion[n - 1]) != DESGetBit(round_key, n));
  }
  std::uint8_t substituted[4] = {};
  for (int box = 0; box < 8; ++box) {
    int six = 0;
    for (int k = 1; k <= 6; ++k) six = (six << 1) | int(DESGetBit(expanded, box * 6 + k));
    // The outer bits pick the row and the middle four bits pick the column. Example: 0b100101
    // gives row 3, column 2 and index 50.
    const int row = ((six & 0x20) >> 4) | (six & 1);
    const int column = (six >> 1) & 0x0F;
    const int value = kSBoxes[box][row * 16 + column];
    // The 4-bit box output is stored most significant bit first at bit numbers box * 4 + 1 to box
    // * 4 + 4.
    for (int k = 0; k < 4; ++k) DESSetBit(substituted, box * 4 + k + 1, (value >> (3 - k)) & 1);
  }
  std::memset(out, 0, 4);
  for (int n = 1; n <= 32; ++n) DESSetBit(out, n, DESGetBit(substituted, kPermutationP[n - 1]));
}

void TEncryption::DESEncryptBlock() {
  std::uint8_t permuted[8] = {};
  for (int n = 1; n <= 64; ++n)
    DESSetBit(permuted, n, DESGetBit(block_.data(), kInitialPermutation[n - 1]));
  std::uint8_t left[4], right[4];
  std::memcpy(left, permuted, 4);
  std::memcpy(right, permuted + 4, 4);
  // Each round sets the new right half to left XOR f(right) and the new left half to the old
  // right.
  for (int round = 0; round < 16; ++round) {
    std::uint8_t f[4];
    DESRoundFunction(right, round_keys_[std::size_t(round)].data(), f);
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t next = std::uint8_t(left[k] ^ f[k]);
      left[k] = right[k];
      right[k] = next;
    }
  }
  // The halves are exchanged before the final permutation.
  std::uint8_t preoutput[8];
  std::memcpy(preoutput, right, 4);
  std::memcpy(preoutput + 4, left, 4);
  block_.fill(0);
  for (int n = 1; n <= 64; ++n)
    DESSetBit(block_.data(), n, DESGetBit(preoutput, kFinalPermutation[n - 1]));
}

void TEncryption::DESEncrypt(const std::string& key, const std::array<std::uint8_t, 8>& data,
                             std::string& result) {
  // Spread the 56 key bits over the upper 7 bits of 8 bytes; the parity position stays 0.
  std::uint8_t key7[7] = {};
  // Only the first 7 key bytes are used; a shorter key is padded with zero bytes.
  std::memcpy(key7, key.data(), key.size() < 7 ? key.size() : 7);
  des_key_.fill(0);
  for (int n = 1; n <= 56; ++n)
    DESSetBit(des_key_.data(), (n - 1) / 7 * 8 + (n - 1) % 7 + 1, DESGetBit(key7, n));
  DESKeySchedule();
  block_ = data;
  DESEncryptBlock();
  // The 8 result bytes can include zeros, so they are copied with an explicit length.
  result.assign(reinterpret_cast<const char*>(block_.data()), block_.size());
}

}  // namespace transport

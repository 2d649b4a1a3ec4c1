#include "transport/compression/good_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>

#include "transport/compression/good_encoder_reference.h"
#include "transport/compression/test_inputs.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::Hex;

// Callbacks over vectors, with a count of the calls the coder made.
struct Pipe {
  Pipe() = default;
  explicit Pipe(Bytes input) : in(std::move(input)) {}

  Bytes in;
  std::size_t pos = 0;
  Bytes out;
  int reads_after_end = 0;

  TGoodBlockCallback Reader() {
    return [this](std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved) {
      moved = 0;
      while (moved < count && pos < in.size()) buffer[moved++] = in[pos++];
      if (moved < count) ++reads_after_end;
    };
  }
  TGoodBlockCallback Writer() {
    return [this](std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved) {
      out.insert(out.end(), buffer, buffer + count);
      moved = count;
    };
  }
};

Bytes EncodeWith(TGoodCodec& codec, const Bytes& input, std::int64_t* count = nullptr) {
  Pipe pipe(input);
  std::int64_t n = -1;
  const std::int64_t result = codec.Encode(n, pipe.Reader(), pipe.Writer());
  EXPECT_EQ(result, n);
  if (count != nullptr) *count = n;
  return pipe.out;
}

Bytes Encode(const Bytes& input, std::int64_t* count = nullptr) {
  TGoodCodec codec;
  return EncodeWith(codec, input, count);
}

Bytes DecodeWith(TGoodCodec& codec, const Bytes& coded, std::int64_t size,
                 std::int64_t* written = nullptr) {
  Pipe pipe(coded);
  const std::int64_t n = codec.Decode(size, pipe.Reader(), pipe.Writer());
  EXPECT_EQ(static_cast<std::size_t>(n), pipe.out.size());
  if (written != nullptr) *written = n;
  return pipe.out;
}

Bytes Decode(const Bytes& coded, std::int64_t size, std::int64_t* written = nullptr) {
  TGoodCodec codec;
  return DecodeWith(codec, coded, size, written);
}

TEST(TGoodCodecTest, HundredZeroBytes) {
  const Bytes coded = Encode(Bytes(100, 0));
  EXPECT_EQ(Hex(coded), "C6 63 00 16 00 00");
  EXPECT_EQ(Decode(coded, 100), Bytes(100, 0));
}

// FNV-1a over bytes: pins long streams without spelling them out.
std::uint64_t Fnv1a(const Bytes& bytes) {
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
  return h;
}

// Reproducible filler without the standard library's generators, so the bytes are fixed.
Bytes LcgBytes(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

TEST(TGoodCodecTest, KnownStreams) {
  // Bits most significant first, the last byte filled with zeros.
  struct Case {
    const char* name;
    Bytes input;
    const char* coded;
  } cases[] = {
      // The first tree: node i's parent is 314 + i div 2, its bit i and 1; 'A' (leaf 65) goes
      // up 65, 346, 487, 557, 592, 610, 619, 623, 625: 111001101 read from the root down.
      {"one literal from the first tree", {0x41}, "E6 80"},
      // The ring starts as 4036 blanks: ten blanks are one match of 10 (symbol 263, first code
      // 10010011) at position code 0 (prefix 000, low bits 000000).
      {"match against the blank-filled ring", Bytes(10, 0x20), "93 00 00"},
      // Two literals, then a match of 3 at position code 1: the second literal's code comes
      // from the tree as updated by the first.
      {"match at position code 1", {0x41, 0x42, 0x41, 0x42, 0x41}, "E6 F3 A3 00 20"},
      // A literal repeated: its leaf has moved to node 313 after the first update.
      {"updated tree", {0x41, 0x41, 0x41, 0x42}, "E6 E2 E1 E7 00"},
      {"one literal and two matches", Bytes(100, 0), "C6 63 00 16 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes coded = Encode(c.input);
    EXPECT_EQ(Hex(coded), c.coded);
    EXPECT_EQ(Decode(coded, static_cast<std::int64_t>(c.input.size())), c.input);
  }
}

TEST(TGoodCodecTest, PositionCodesOfEveryPrefixLength) {
  // A 6-byte marker, filler, the marker again: one match of 6 whose position code falls in each
  // group of the prefix code (3 to 8 bits). The streams were worked out with a separate model
  // of the code.
  const Bytes marker = {'<', 'M', 'A', 'R', 'K', '>'};
  struct Case {
    int position_code;
    std::size_t coded_size;
    std::uint64_t hash;
  } cases[] = {
      {40, 46, 0x26DF06E59C3EFC27u},     {200, 213, 0xA15310E2CA7D09F0u},
      {700, 731, 0x0945A68B109A9121u},   {1500, 1555, 0xA2771006B41AFB07u},
      {3000, 3078, 0x017FE86D5328EABEu}, {4000, 4090, 0x8BD57276956980A1u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position_code);
    Bytes input = marker;
    const Bytes filler = LcgBytes(static_cast<std::size_t>(c.position_code) + 1 - marker.size(),
                                  static_cast<std::uint32_t>(c.position_code));
    input.insert(input.end(), filler.begin(), filler.end());
    input.insert(input.end(), marker.begin(), marker.end());
    const Bytes coded = Encode(input);
    EXPECT_EQ(coded.size(), c.coded_size);
    EXPECT_EQ(Fnv1a(coded), c.hash);
    EXPECT_EQ(Decode(coded, static_cast<std::int64_t>(input.size())), input);
  }
}

TEST(TGoodCodecTest, RebuildAtTheRootFrequencyLimitGivesKnownStream) {
  // The root starts at 314 and grows by one per symbol: the 32455th symbol finds it at 32768
  // and rebuilds the tree first. The stream, from a separate model of the code, pins the
  // rebuild's place and its halving and re-joining.
  const Bytes input = LcgBytes(40000, 99);
  const Bytes coded = Encode(input);
  EXPECT_EQ(coded.size(), 40138u);
  EXPECT_EQ(Fnv1a(coded), 0xCBF324B8B37DBCDBu);
  EXPECT_EQ(Decode(coded, 40000), input);
}

TEST(TGoodCodecTest, StringsAcrossTheRingsEndGiveKnownStream) {
  // 1000 letters of ACGT repeated 9 times: matches up to 60 bytes, and strings that start near
  // the ring's end read the bytes mirrored behind it; old strings leave the trees as the ring
  // is overwritten. The stream comes from a separate model of the code.
  Bytes period;
  for (std::uint8_t b : LcgBytes(1000, 5)) period.push_back("ACGT"[b & 3]);
  Bytes input;
  for (int i = 0; i < 9; ++i) input.insert(input.end(), period.begin(), period.end());
  const Bytes coded = Encode(input);
  EXPECT_EQ(coded.size(), 697u);
  EXPECT_EQ(Fnv1a(coded), 0x38D061DDE5B8E0ECu);
  EXPECT_EQ(Decode(coded, static_cast<std::int64_t>(input.size())), input);
}

TEST(TGoodCodecTest, EmptyInputWritesNothingAndSizeZeroReadsNothing) {
  std::int64_t count = -1;
  EXPECT_TRUE(Encode({}, &count).empty());
  EXPECT_EQ(count, 0);
  Pipe pipe(Bytes{1, 2, 3});
  TGoodCodec codec;
  EXPECT_EQ(codec.Decode(0, pipe.Reader(), pipe.Writer()), 0);
  EXPECT_EQ(codec.Decode(-5, pipe.Reader(), pipe.Writer()), 0);
  EXPECT_EQ(pipe.pos, 0u);
  EXPECT_TRUE(pipe.out.empty());
}

TEST(TGoodCodecTest, RoundTrips) {
  for (const auto& input : testing::RoundTripInputs()) {
    SCOPED_TRACE(input.name);
    std::int64_t count = -1;
    const Bytes coded = Encode(input.bytes, &count);
    EXPECT_EQ(count, static_cast<std::int64_t>(input.bytes.size()));
    ASSERT_EQ(Decode(coded, count), input.bytes);
  }
}

TEST(TGoodCodecTest, StreamsOfVariedInputsStayTheSame) {
  // The coded streams of the round-trip inputs, pinned by size and hash: the match finder's
  // choice among equal matches and the tree's updates and rebuilds must never drift.
  struct Pin {
    const char* name;
    std::size_t coded_size;
    std::uint64_t hash;
  };
  static const Pin kPins[] = {
      {"random 0", 0, 0xCBF29CE484222325u},           {"text 0", 0, 0xCBF29CE484222325u},
      {"random 1", 2, 0x0B101807B75A4105u},           {"text 1", 2, 0x0A634607B6C7D95Au},
      {"random 59", 63, 0x120FE2C28985A106u},         {"text 59", 62, 0x5942F92A386CF9DAu},
      {"random 60", 63, 0xEE9B8383CAAEE8FAu},         {"text 60", 62, 0x5942BC2A386C9233u},
      {"random 61", 64, 0x2745A0DAE91A080Eu},         {"text 61", 63, 0x18F875BDE07D520Eu},
      {"random 118", 123, 0x5FB2072C680A00CBu},       {"text 118", 110, 0x51F0BBB5DCC91EBCu},
      {"random 119", 125, 0x2CD6A692446165F8u},       {"text 119", 110, 0x51F0B1B5DCC90DBEu},
      {"random 120", 126, 0x018F28F05913E222u},       {"text 120", 111, 0x050BEE0629A2B902u},
      {"random 4095", 4175, 0xB834F5648A7D79C0u},     {"text 4095", 338, 0xE82626DF5A10F32Eu},
      {"random 4096", 4180, 0x3B8A1F6F07CF5D43u},     {"text 4096", 338, 0x023252CA4B7C0976u},
      {"random 4097", 4182, 0xE939C90181725BB2u},     {"text 4097", 337, 0x0FC44FE43195CB89u},
      {"random 32767", 32901, 0xADC03643224276A7u},   {"text 32767", 1553, 0x876A029112F22F6Fu},
      {"random 32768", 32899, 0x8DBBBE64CD0918C6u},   {"text 32768", 1553, 0xE91CA090B89C3AC9u},
      {"random 32769", 32899, 0x59205154D9FDC39Fu},   {"text 32769", 1553, 0x6775308F4CFC5057u},
      {"random 65536", 65687, 0x01B2505342702718u},   {"text 65536", 2833, 0x93BDC834EB4D3A4Bu},
      {"zeros 32768", 726, 0x6060C8A2F6430AA0u},      {"zeros 100000", 2125, 0x7F06CDDC38794A7Bu},
      {"runs 200000", 4336, 0x26CEFBF0822C4C89u},     {"text 300000", 11848, 0x55062C2B8E0CD6A4u},
      {"random 150000", 150206, 0x9A3999F461596422u}, {"words", 31273, 0x72B6B741530BAE6Bu},
      {"records", 62477, 0x6F66DB4390F406FAu},
  };
  auto inputs = testing::RoundTripInputs();
  // Word salad and digit records: many matches of equal length to choose among.
  static const char* kWords[] = {"de",      "que",      "não", "serviço",
                                 "arquivo", "servidor", "o",   "transferência",
                                 "conexão", "registro", "a",   "sessão"};
  Bytes words;
  Bytes records;
  for (std::uint8_t b : LcgBytes(30000, 21)) {
    const std::string word = kWords[b % std::size(kWords)] + std::string(b % 7 == 0 ? ". " : " ");
    words.insert(words.end(), word.begin(), word.end());
  }
  const Bytes digits = LcgBytes(60000, 22);
  for (std::size_t k = 0; k + 6 <= digits.size(); k += 6) {
    const std::string record = "ARQ" + std::to_string(digits[k] % 100) + ";" +
                               std::to_string(digits[k + 1] * 251 + digits[k + 2]) + ";0" +
                               std::to_string(digits[k + 3] % 9) + "/12/2026\r\n";
    records.insert(records.end(), record.begin(), record.end());
  }
  inputs.push_back({"words", words});
  inputs.push_back({"records", records});
  ASSERT_EQ(std::size(kPins), inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(inputs[k].name);
    const Bytes coded = Encode(inputs[k].bytes);
    EXPECT_EQ(inputs[k].name, kPins[k].name);
    EXPECT_EQ(coded.size(), kPins[k].coded_size);
    EXPECT_EQ(Fnv1a(coded), kPins[k].hash);
  }
}

TEST(TGoodCodecTest, EncoderMatchesTheFrozenReferenceOnVariedInputs) {
  // One codec object for every input: nothing of one call may leak into the next.
  TGoodCodec codec;
  for (const auto& input : testing::VariedInputs()) {
    SCOPED_TRACE(input.name);
    const Bytes coded = EncodeWith(codec, input.bytes);
    ASSERT_EQ(coded, testing::GoodEncoderReference::Encode(input.bytes));
    ASSERT_EQ(DecodeWith(codec, coded, static_cast<std::int64_t>(input.bytes.size())), input.bytes);
  }
}

TEST(TGoodCodecTest, MatchesAtEveryDistanceComeBack) {
  // A random stretch of d bytes repeated: matches of distance d, where a copy overlaps what it
  // writes (d < 60) or not, and of every length up to 60; the whole goes on past several
  // hand-overs of the decoder's output.
  TGoodCodec codec;
  for (std::size_t d : {1u,  2u,  3u,  5u,   7u,    8u,    9u,    15u,   16u,   17u,  31u,
                        59u, 60u, 61u, 200u, 4000u, 4035u, 4036u, 4037u, 4095u, 4096u}) {
    SCOPED_TRACE(d);
    Bytes input;
    std::uint32_t seed = static_cast<std::uint32_t>(d);
    while (input.size() < 40000) {
      const Bytes stretch = LcgBytes(d, seed++);
      for (int copies = 0; copies < 1 + static_cast<int>(seed % 5); ++copies) {
        input.insert(input.end(), stretch.begin(), stretch.end());
      }
      input.push_back(static_cast<std::uint8_t>(seed));
    }
    const Bytes coded = EncodeWith(codec, input);
    ASSERT_EQ(DecodeWith(codec, coded, static_cast<std::int64_t>(input.size())), input);
  }
}

TEST(TGoodCodecTest, TreeRebuildHappensAtTheSameSymbolOnBothSides) {
  // 40000 bytes with few repeats are coded mostly as literals: more than 32767 symbols, so the
  // root frequency reaches 32768 and the tree is rebuilt, more than once for the longer input.
  for (std::size_t n : {40000u, 120000u}) {
    SCOPED_TRACE(n);
    const Bytes input = testing::RandomBytes(n, 99);
    const Bytes coded = Encode(input);
    EXPECT_GT(coded.size(), n * 9 / 10);
    ASSERT_EQ(Decode(coded, static_cast<std::int64_t>(n)), input);
  }
}

TEST(TGoodCodecTest, SkewedFrequenciesMakeLongCodesThatStillDecode) {
  // Symbol counts growing like the Fibonacci numbers make the Huffman tree as deep as its
  // frequencies allow: some codes get longer than 16 bits.
  Bytes input;
  std::uint64_t a = 1, b = 1;
  for (int symbol = 0; symbol < 22; ++symbol) {
    input.insert(input.end(), a, static_cast<std::uint8_t>(symbol * 11));
    const std::uint64_t next = a + b;
    a = b;
    b = next;
  }
  // Spread the symbols so that few matches form.
  std::mt19937 gen(5);
  std::shuffle(input.begin(), input.end(), gen);
  const Bytes coded = Encode(input);
  ASSERT_EQ(Decode(coded, static_cast<std::int64_t>(input.size())), input);
}

TEST(TGoodCodecTest, DecodingStopsWhenTheInputEndsBeforeTheSize) {
  const Bytes input = testing::TextBytes(5000);
  const Bytes coded = Encode(input);
  // A size far beyond the data: decoding stops at the end of the input.
  std::int64_t written = 0;
  const Bytes out = Decode(coded, 2000000000, &written);
  EXPECT_EQ(written, 5000);
  EXPECT_EQ(out, input);
  // Data cut short: fewer bytes than the size, and what is written is the start of the input.
  const Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(coded.size() / 2));
  const Bytes partial = Decode(cut, 5000, &written);
  EXPECT_LT(written, 5000);
  EXPECT_GT(written, 0);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), input.begin()));
  // No data at all.
  EXPECT_TRUE(Decode({}, 100, &written).empty());
  EXPECT_EQ(written, 0);
}

TEST(TGoodCodecTest, DecoderReadsNoMoreThanTwoBytesAhead) {
  const Bytes input = testing::TextBytes(3000);
  Pipe pipe(Encode(input));
  pipe.in.insert(pipe.in.end(), 10, 0xEE);  // what follows the stream in a container
  TGoodCodec codec;
  ASSERT_EQ(codec.Decode(3000, pipe.Reader(), pipe.Writer()), 3000);
  EXPECT_EQ(pipe.out, input);
  EXPECT_LE(pipe.pos, pipe.in.size() - 8);
}

TEST(TGoodCodecTest, CallbackExceptionsPassThrough) {
  TGoodCodec codec;
  const TGoodBlockCallback failing = [](std::uint8_t*, std::uint16_t, std::uint16_t&) {
    throw std::runtime_error("read failed");
  };
  Pipe pipe;
  std::int64_t count = 0;
  EXPECT_THROW((void)codec.Encode(count, failing, pipe.Writer()), std::runtime_error);
  EXPECT_THROW((void)codec.Decode(10, failing, pipe.Writer()), std::runtime_error);
}

}  // namespace
}  // namespace transport

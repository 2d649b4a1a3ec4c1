#include "transport/compression/good_codec.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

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

Bytes Encode(const Bytes& input, std::int64_t* count = nullptr) {
  Pipe pipe(input);
  TGoodCodec codec;
  std::int64_t n = -1;
  const std::int64_t result = codec.Encode(n, pipe.Reader(), pipe.Writer());
  EXPECT_EQ(result, n);
  if (count != nullptr) *count = n;
  return pipe.out;
}

Bytes Decode(const Bytes& coded, std::int64_t size, std::int64_t* written = nullptr) {
  Pipe pipe(coded);
  TGoodCodec codec;
  const std::int64_t n = codec.Decode(size, pipe.Reader(), pipe.Writer());
  EXPECT_EQ(static_cast<std::size_t>(n), pipe.out.size());
  if (written != nullptr) *written = n;
  return pipe.out;
}

TEST(TGoodCodecTest, HundredZeroBytes) {
  const Bytes coded = Encode(Bytes(100, 0));
  EXPECT_EQ(Hex(coded), "C6 63 00 16 00 00");
  EXPECT_EQ(Decode(coded, 100), Bytes(100, 0));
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

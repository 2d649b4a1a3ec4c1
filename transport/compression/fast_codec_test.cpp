#include "transport/compression/fast_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "transport/compression/fast_codec_reference.h"
#include "transport/compression/test_inputs.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::Hex;

Bytes Compress(TFastCodec& codec, const Bytes& input) {
  Bytes source(input);
  source.resize(input.size() + TFastCodec::kSpare, 0xAA);
  Bytes out(input.size() + TFastCodec::kSpare);
  const std::uint16_t length =
      codec.CompressBlock(source.data(), out.data(), static_cast<std::uint16_t>(input.size()));
  out.resize(length);
  return out;
}

std::optional<Bytes> Decompress(const TFastCodec& codec, const Bytes& block,
                                std::size_t capacity = TFastCodec::kBlockSize) {
  Bytes out(capacity);
  const auto n = codec.DecompressBlock(block.data(), out.data(),
                                       static_cast<std::uint16_t>(block.size()), capacity);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

TEST(TFastCodecTest, KnownBlocks) {
  Bytes abc12;
  for (int i = 0; i < 4; ++i) abc12.insert(abc12.end(), {0x41, 0x42, 0x43});
  Bytes zeros_then_one(32768, 0);
  struct Case {
    const char* name;
    Bytes input;
    std::string block;
  } cases[] = {
      {"empty", {}, "80"},
      {"one byte", {0x41}, "80 41"},
      {"two bytes", {0x41, 0x42}, "80 41 42"},
      {"three equal bytes are stored", {0x41, 0x41, 0x41}, "80 41 41 41"},
      {"copy of offset 3 and length 9", abc12, "40 10 00 41 42 43 00 36"},
      {"run of 100", Bytes(100, 0), "40 80 00 00 00 54 00"},
      {"32768 zeros", Bytes(32768, 0),
       "40 FF 40 00 0F EF 00 00 0F EF 00 00 0F EF 00 00 0F EF 00 00 0F EF 00 00 0F EF 00 00 0F EF "
       "00 00 0F EF 00 00 00 14"},
  };
  TFastCodec codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = Compress(codec, c.input);
    EXPECT_EQ(Hex(block), c.block);
    EXPECT_EQ(Decompress(codec, block), c.input);
  }
}

TEST(TFastCodecTest, SeventeenthItemGetsASecondControlWord) {
  // "ABC" 85 times: three literals, a copy of offset 3 and length 18 (the table held position
  // 0), then thirteen copies of offset 18 (the table now holds the last copy's start). The
  // 17th item stands under a second control word written just before it; the first word is
  // 0001 1111 1111 1111, the second has one item, its 1 at the top.
  Bytes input;
  for (int i = 0; i < 85; ++i) input.insert(input.end(), {0x41, 0x42, 0x43});
  std::string expected = "40 1F FF 41 42 43 00 3F";
  for (int i = 0; i < 12; ++i) expected += " 01 2F";
  expected += " 80 00 01 2F";
  TFastCodec codec;
  const Bytes block = Compress(codec, input);
  EXPECT_EQ(Hex(block), expected);
  EXPECT_EQ(Decompress(codec, block), input);
}

TEST(TFastCodecTest, RunAndDistanceLimits) {
  auto xyz_apart = [](std::size_t zeros) {
    Bytes b = {0x58, 0x59, 0x5A};
    b.insert(b.end(), zeros, 0x00);
    b.insert(b.end(), {0x58, 0x59, 0x5A});
    return b;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::string block;
  } cases[] = {
      // 15 equal bytes are no run: a literal, then a copy of offset 1 and length 14.
      {"15 equal bytes", Bytes(15, 0x41), "40 40 00 41 00 1B"},
      {"16 equal bytes are the shortest run", Bytes(16, 0x41), "40 80 00 00 00 00 41"},
      // A run stops at 4095; the byte after it is a literal (runs leave the table empty).
      {"4096 equal bytes", Bytes(4096, 0x41), "40 80 00 00 0F EF 41 41"},
      // Runs do not enter the table, so "XYZ" is still found at position 0: 4095 back is a
      // copy (FF F0), 4096 back is too far and "XYZ" goes out as literals.
      {"copy from 4095 bytes back", xyz_apart(4092), "40 18 00 58 59 5A 00 0F EC 00 FF F0"},
      {"4096 bytes back is too far", xyz_apart(4093), "40 10 00 58 59 5A 00 0F ED 00 58 59 5A"},
  };
  TFastCodec codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = Compress(codec, c.input);
    EXPECT_EQ(Hex(block), c.block);
    EXPECT_EQ(Decompress(codec, block), c.input);
  }
}

TEST(TFastCodecTest, RoundTripsStayWithinOneByteOfTheInput) {
  TFastCodec codec;
  for (const auto& input : testing::RoundTripInputs()) {
    SCOPED_TRACE(input.name);
    for (std::size_t at = 0; at < input.bytes.size() || at == 0; at += TFastCodec::kBlockSize) {
      const std::size_t n = std::min(TFastCodec::kBlockSize, input.bytes.size() - at);
      const Bytes chunk(input.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        input.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      const Bytes block = Compress(codec, chunk);
      EXPECT_LE(block.size(), n + 1);
      ASSERT_EQ(Decompress(codec, block), chunk);
    }
  }
}

TEST(TFastCodecTest, BytesPastTheBlockDoNotChangeIt) {
  TFastCodec codec;
  const Bytes input = testing::TextBytes(1000);
  Bytes a(input), b(input);
  a.resize(input.size() + TFastCodec::kSpare, 0x00);
  b.resize(input.size() + TFastCodec::kSpare, 0xFF);
  Bytes out_a(a.size()), out_b(b.size());
  const auto la = codec.CompressBlock(a.data(), out_a.data(), 1000);
  const auto lb = codec.CompressBlock(b.data(), out_b.data(), 1000);
  ASSERT_EQ(la, lb);
  EXPECT_TRUE(std::equal(out_a.begin(), out_a.begin() + la, out_b.begin()));
}

TEST(TFastCodecTest, DamagedBlocksAreRefused) {
  TFastCodec codec;
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {
      {"copy before the start of the output", {0x40, 0x80, 0x00, 0x00, 0x10}},
      {"copy further back than the output", {0x40, 0x40, 0x00, 0x41, 0x00, 0x20}},
      {"copy cut short", {0x40, 0x80, 0x00, 0x00}},
      {"run cut short", {0x40, 0x80, 0x00, 0x00, 0x00, 0x54}},
      {"control word without an item",
       {0x40, 0x00, 0x00, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
        0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decompress(codec, c.block), std::nullopt);
  }
}

TEST(TFastCodecTest, OutputPastTheCapacityIsRefused) {
  TFastCodec codec;
  // Nine run items of 4111 bytes: 36999 bytes, more than a block holds.
  Bytes block = {0x40, 0xFF, 0x80};
  for (int i = 0; i < 9; ++i) block.insert(block.end(), {0x00, 0x0F, 0xFF, 0x07});
  EXPECT_EQ(Decompress(codec, block), std::nullopt);
  // The same block decodes where there is room for it.
  const auto decoded = Decompress(codec, block, 40000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 9u * 4111u);
  // A stored block longer than the capacity.
  Bytes stored(101, 0x33);
  stored[0] = TFastCodec::kFlagStored;
  EXPECT_EQ(Decompress(codec, stored, 99), std::nullopt);
  EXPECT_EQ(Decompress(codec, stored, 100)->size(), 100u);
}

TEST(TFastCodecTest, EncoderMatchesTheFrozenReference) {
  // Every block of the varied inputs, cut at the block size and at random lengths, with one
  // codec object for all of them: nothing of one block may reach the next. Every other block
  // is coded from a source of exactly its length, where a read past it fails under ASan.
  TFastCodec codec;
  std::mt19937 gen(5);
  int checked = 0;
  for (const auto& input : testing::VariedInputs()) {
    for (std::size_t at = 0; at < input.bytes.size() || at == 0;) {
      const std::size_t left = input.bytes.size() - at;
      const std::size_t n =
          std::min<std::size_t>(left, gen() % 2 == 0 ? TFastCodec::kBlockSize : 1 + gen() % 9000);
      SCOPED_TRACE(input.name + " at " + std::to_string(at) + " length " + std::to_string(n));
      const Bytes chunk(input.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        input.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      Bytes block;
      if (checked % 2 == 0) {
        block = Compress(codec, chunk);
      } else {
        const auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy(chunk.begin(), chunk.end(), exact.get());
        block.resize(n + TFastCodec::kSpare);
        block.resize(codec.CompressBlock(exact.get(), block.data(), static_cast<std::uint16_t>(n)));
      }
      ASSERT_EQ(block, testing::FastEncodeReference(chunk.data(), static_cast<std::uint32_t>(n)));
      ASSERT_EQ(Decompress(codec, block), chunk);
      ++checked;
      at += n;
      if (n == 0) break;
    }
  }
  EXPECT_GT(checked, 200);
}

// A compressed block of the given items (a literal is one byte, a copy two): the control words
// put in front of every 16 items, each item's bit 1 when it is a copy.
Bytes BlockOf(const std::vector<Bytes>& items) {
  Bytes block = {TFastCodec::kFlagCompressed};
  for (std::size_t first = 0; first < items.size(); first += 16) {
    const std::size_t word = block.size();
    block.insert(block.end(), {0, 0});
    std::uint32_t c = 0;
    for (std::size_t k = 0; k < 16 && first + k < items.size(); ++k) {
      const Bytes& item = items[first + k];
      if (item.size() > 1) c |= 0x8000u >> k;
      block.insert(block.end(), item.begin(), item.end());
    }
    block[word] = static_cast<std::uint8_t>(c >> 8);
    block[word + 1] = static_cast<std::uint8_t>(c);
  }
  return block;
}

TEST(TFastCodecTest, CopiesOfEveryDistanceAndLengthDecodeAsByteByByte) {
  // Thirty literals, one copy of each distance up to 24 (below 8 a copy repeats what it
  // writes) and each length, then 150 literals; decoded with room for all, and with the
  // output ending just after the copy, so that both the word-wide and the careful decoding
  // meet every copy.
  TFastCodec codec;
  std::vector<Bytes> literals;
  for (int k = 0; k < 180; ++k) literals.push_back({static_cast<std::uint8_t>(k * 37 + 1)});
  for (std::uint32_t distance = 1; distance <= 24; ++distance) {
    for (std::uint32_t length = 3; length <= 18; ++length) {
      SCOPED_TRACE("distance " + std::to_string(distance) + " length " + std::to_string(length));
      std::vector<Bytes> items(literals.begin(), literals.begin() + 30);
      const std::uint32_t code = distance * 16 + length - 3;
      items.push_back({static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
      items.insert(items.end(), literals.begin() + 30, literals.end());
      const Bytes block = BlockOf(items);
      for (std::size_t capacity : {std::size_t{TFastCodec::kBlockSize}, 30 + std::size_t{length}}) {
        const auto expected = testing::FastDecodeReference(block, capacity);
        ASSERT_EQ(Decompress(codec, block, capacity), expected);
        if (capacity > 1000) {
          ASSERT_EQ(expected->size(), 180 + length);
        }
      }
    }
  }
}

TEST(TFastCodecTest, DecoderAgreesWithTheByteByByteDecoder) {
  // Real blocks of varied content and length, whole and cut at every kind of place, with
  // single bytes flipped, decoded into room to spare and into too little room.
  TFastCodec codec;
  std::mt19937 gen(17);
  int checked = 0;
  for (const auto& input : testing::RoundTripInputs()) {
    for (std::size_t at = 0; at < input.bytes.size() && at < 70000; at += TFastCodec::kBlockSize) {
      const std::size_t n = std::min<std::size_t>(TFastCodec::kBlockSize, input.bytes.size() - at);
      const Bytes whole =
          Compress(codec, Bytes(input.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                input.bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      for (int variant = 0; variant < 12; ++variant) {
        Bytes block = whole;
        if (variant % 3 == 1 && block.size() > 1) block.resize(1 + gen() % (block.size() - 1));
        if (variant % 3 == 2 && block.size() > 1)
          block[1 + gen() % (block.size() - 1)] ^= 1u << (gen() % 8);
        for (std::size_t capacity :
             {std::size_t{TFastCodec::kBlockSize}, n, n / 2 + 1, std::size_t{20}}) {
          SCOPED_TRACE(input.name + " at " + std::to_string(at) + " variant " +
                       std::to_string(variant) + " capacity " + std::to_string(capacity));
          ASSERT_EQ(Decompress(codec, block, capacity),
                    testing::FastDecodeReference(block, capacity));
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(TFastCodecTest, ShortBlocksDecodeToNothing) {
  TFastCodec codec;
  EXPECT_EQ(Decompress(codec, {}), Bytes{});
  EXPECT_EQ(Decompress(codec, {0x40}), Bytes{});
  EXPECT_EQ(Decompress(codec, {0x40, 0x00}), Bytes{});
}

}  // namespace
}  // namespace transport

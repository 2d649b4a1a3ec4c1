// Compresses arbitrary bytes with both methods and checks that they come back unchanged; the
// Fast block code is also checked on its own (length at most n + 1, the same block as its frozen
// copy makes), and the bytes, taken as a block, must decode as the byte-by-byte decoder does.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transport/compression/fast_codec_reference.h"
#include "transport/compression/packer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using transport::TCompressMode;
  using transport::TFastCodec;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    if (transport::UnpackBytes(transport::PackBytes(input, mode)) != input) __builtin_trap();
  }

  static TFastCodec codec;
  const std::size_t n = std::min(size, TFastCodec::kBlockSize);
  std::vector<std::uint8_t> source(data, data + n);
  source.resize(n + TFastCodec::kSpare);
  std::vector<std::uint8_t> block(n + TFastCodec::kSpare);
  const std::uint16_t length =
      codec.CompressBlock(source.data(), block.data(), static_cast<std::uint16_t>(n));
  if (length > n + 1) __builtin_trap();
  const std::vector<std::uint8_t> frozen =
      transport::testing::FastEncodeReference(data, static_cast<std::uint32_t>(n));
  if (frozen.size() != length || std::memcmp(frozen.data(), block.data(), length) != 0) {
    __builtin_trap();
  }
  std::vector<std::uint8_t> back(TFastCodec::kBlockSize);
  const auto count = codec.DecompressBlock(block.data(), back.data(), length);
  if (!count || *count != n || std::memcmp(back.data(), data, n) != 0) __builtin_trap();

  // The input as a damaged block, into exactly as much room as the decoder is given.
  const std::size_t l = std::min<std::size_t>(size, 0xFFFF);
  const std::vector<std::uint8_t> damaged(data, data + l);
  const std::size_t capacity = l == 0 ? 0 : data[l - 1] * 64u;
  std::vector<std::uint8_t> into(capacity);
  const auto decoded =
      codec.DecompressBlock(damaged.data(), into.data(), static_cast<std::uint16_t>(l), capacity);
  const auto expected = transport::testing::FastDecodeReference(damaged, capacity);
  if (decoded.has_value() != expected.has_value()) __builtin_trap();
  if (decoded && (*decoded != expected->size() ||
                  (*decoded > 0 && std::memcmp(into.data(), expected->data(), *decoded) != 0))) {
    __builtin_trap();
  }
  return 0;
}

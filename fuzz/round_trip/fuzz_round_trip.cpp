// Compresses arbitrary bytes with both methods and checks that they come back unchanged; the
// Fast block code is also checked on its own (length at most n + 1).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  std::vector<std::uint8_t> back(TFastCodec::kBlockSize);
  const auto count = codec.DecompressBlock(block.data(), back.data(), length);
  if (!count || *count != n || std::memcmp(back.data(), data, n) != 0) __builtin_trap();
  return 0;
}

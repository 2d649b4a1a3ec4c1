// Feeds arbitrary bytes to the container reader with both methods and to the block decoder.
// Every outcome but a crash is fine: a damaged container must end in the packer's exception.
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/compression/packer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace transport;
  if (size == 0) return 0;
  // The data brings its own magic, or the first byte chooses one so both readers get fuzzed.
  std::string container;
  const bool has_magic = size >= 4 && (std::memcmp(data, PackedContainer::kMagicFast, 4) == 0 ||
                                       std::memcmp(data, PackedContainer::kMagicGood, 4) == 0);
  if (has_magic) {
    container.assign(reinterpret_cast<const char*>(data), size);
  } else {
    container.assign((data[0] & 1) != 0 ? "WRZL" : "!HZL", 4);
    container.append(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  try {
    (void)UnpackBytes(container);
  } catch (const transport::Exception&) {
  }

  // The block decoder on its own, into a buffer of exactly its capacity.
  static TFastCodec codec;
  const std::size_t length = std::min<std::size_t>(size, TFastCodec::kMaxBlockLength);
  std::string block(reinterpret_cast<const char*>(data), length);
  std::string decoded(TFastCodec::kBlockSize, '\0');
  const auto n = codec.DecompressBlock(reinterpret_cast<const std::uint8_t*>(block.data()),
                                       reinterpret_cast<std::uint8_t*>(decoded.data()),
                                       static_cast<std::uint16_t>(length));
  if (n && *n > TFastCodec::kBlockSize) __builtin_trap();
  return 0;
}

// Codes arbitrary bytes with the Good encoder and with the frozen copy of the encoder the tests
// keep: the two streams must be identical bit for bit, with one codec object reused for every
// input, and must decode back to the input.
#include <cstdint>
#include <vector>

#include "transport/compression/good_codec.h"
#include "transport/compression/good_encoder_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Bytes = std::vector<std::uint8_t>;
  static transport::TGoodCodec codec;
  const Bytes input(data, data + size);
  std::size_t pos = 0;
  Bytes coded;
  const transport::TGoodBlockCallback read = [&](std::uint8_t* buffer, std::uint16_t count,
                                                 std::uint16_t& moved) {
    moved = 0;
    while (moved < count && pos < input.size()) buffer[moved++] = input[pos++];
  };
  const transport::TGoodBlockCallback write = [&](std::uint8_t* buffer, std::uint16_t count,
                                                  std::uint16_t& moved) {
    coded.insert(coded.end(), buffer, buffer + count);
    moved = count;
  };
  std::int64_t count = 0;
  (void)codec.Encode(count, read, write);
  if (coded != transport::testing::GoodEncoderReference::Encode(input)) __builtin_trap();

  Bytes back;
  const transport::TGoodBlockCallback read_coded = [&, at = std::size_t{0}](
                                                       std::uint8_t* buffer, std::uint16_t n,
                                                       std::uint16_t& moved) mutable {
    moved = 0;
    while (moved < n && at < coded.size()) buffer[moved++] = coded[at++];
  };
  const transport::TGoodBlockCallback write_back = [&](std::uint8_t* buffer, std::uint16_t n,
                                                       std::uint16_t& moved) {
    back.insert(back.end(), buffer, buffer + n);
    moved = n;
  };
  (void)codec.Decode(static_cast<std::int64_t>(size), read_coded, write_back);
  if (back != input) __builtin_trap();
  return 0;
}

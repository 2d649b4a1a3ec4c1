// The Good code: LZSS over a 4096-byte ring with a 60-byte look-ahead; literals and match
// lengths go through an adaptive Huffman code, match positions through a fixed prefix code for
// their upper 6 bits followed by the lower 6 bits. Bits are packed most significant first; the
// stream has no end mark and no size of its own (the container carries the size).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "transport/exception.h"

namespace transport {

class EGoodCodecException : public Exception {
 public:
  using Exception::Exception;
};

// Moves bytes between the coder and its caller: the coder asks for (read) or hands over (write)
// count bytes at buffer; the callback sets moved to the number it actually moved. The encoder
// asks for its input 4096 bytes at a time, the decoder one byte per call (so it never reads more
// than two bytes past what it decodes); a read that sets moved to 0 means the input is
// exhausted. The decoder hands over its output in stretches of at most 16443 bytes (16384 and
// the rest of a match), the encoder one byte at a time. Exceptions thrown by a callback pass
// through the coder.
using TGoodBlockCallback =
    std::function<void(std::uint8_t* buffer, std::uint16_t count, std::uint16_t& moved)>;

// The ring, search trees and Huffman tree live as long as the codec object and are set up
// afresh by every call, so one object serves any number of calls, one at a time.
class TGoodCodec {
 public:
  // Allocates the tables; raises EGoodCodecException when memory is short.
  TGoodCodec();
  ~TGoodCodec();
  TGoodCodec(const TGoodCodec&) = delete;
  TGoodCodec& operator=(const TGoodCodec&) = delete;

  // Codes everything read delivers and returns the number of input bytes (also in count).
  // An empty input writes nothing.
  std::int64_t Encode(std::int64_t& count, const TGoodBlockCallback& read,
                      const TGoodBlockCallback& write);

  // Decodes until at least size bytes have been written (nothing for size <= 0) and returns the
  // number written. Stops early, returning fewer than size, as soon as a symbol needs bits past
  // the end of the input: damaged or cut input never makes the decoder run on zero bits.
  std::int64_t Decode(std::int64_t size, const TGoodBlockCallback& read,
                      const TGoodBlockCallback& write);

  struct Tables;

 private:
  std::unique_ptr<Tables> tables_;
};

}  // namespace transport

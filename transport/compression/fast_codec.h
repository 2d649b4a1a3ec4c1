// The Fast block code: one greedy LZ77 pass over a block of at most 32768 bytes, coding each
// position as a literal, a copy of 3 to 18 earlier bytes or a run of 16 or more equal bytes.
//
// Block: a flag byte (0x80 stored, anything else compressed), then the stored bytes or the
// compressed body (16-bit control words, high byte first, each describing the next 16 items).
// Blocks are independent: the hash table is reset for every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/exception.h"

namespace transport {

class EFastCodecException : public Exception {
 public:
  using Exception::Exception;
};

class TFastCodec {
 public:
  static constexpr std::size_t kBlockSize = 32768;
  // The longest block the compressor makes: a stored block of kBlockSize bytes and its flag.
  static constexpr std::size_t kMaxBlockLength = kBlockSize + 1;
  // Spare bytes the compressor may write past n before it decides to store the block.
  static constexpr std::size_t kSpare = 16;
  static constexpr std::uint8_t kFlagCompressed = 0x40;
  static constexpr std::uint8_t kFlagStored = 0x80;

  TFastCodec();
  ~TFastCodec();
  TFastCodec(const TFastCodec&) = delete;
  TFastCodec& operator=(const TFastCodec&) = delete;

  // Codes the n bytes (n <= 32768) at source into destination, which must hold n + kSpare bytes;
  // returns the block length, at most n + 1. Reads nothing past source[n - 1]. A larger n
  // raises EFastCodecException.
  [[nodiscard]] std::uint16_t CompressBlock(const std::uint8_t* source, std::uint8_t* destination,
                                            std::uint16_t n);

  // Decodes the block of length bytes at source into destination, which holds capacity bytes.
  // Returns the decoded count, or nullopt for a damaged block: an item cut short by the block's
  // end, a copy from before the start of the output, or more output than capacity. Never reads
  // or writes outside the two buffers; bytes of destination past the result may change.
  [[nodiscard]] std::optional<std::uint16_t> DecompressBlock(
      const std::uint8_t* source, std::uint8_t* destination, std::uint16_t length,
      std::size_t capacity = kBlockSize) const;

  // The compressor's tables, allocated once with the object; defined beside the code using them.
  struct Tables;

 private:
  Tables* tables_ = nullptr;
};

}  // namespace transport

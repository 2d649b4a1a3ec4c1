// The three messages of the NTLM (version 1) handshake the HTTP client carries in its
// Authorization and Proxy-Authorization lines, and two text routines the client uses.
//
// Every message leaves and enters as standard Base64 text, without the word "NTLM ". Names and
// passwords are given as UTF-8; on the wire they are the 8-bit (Windows-1252) bytes, and their
// UTF-16LE form is each such byte followed by a zero byte, which is what the peers of the system
// have always received. Upper-casing touches the ASCII letters only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/compression/streams.h"

namespace transport {

using TNtlmChallenge = std::array<std::uint8_t, 8>;

// The first 40 bytes of a decoded type-2 message, zero-filled when it is shorter.
struct TNtlmType2 {
  std::array<std::uint8_t, 40> bytes{};
  // The server challenge: bytes 24 to 31.
  TNtlmChallenge Challenge() const;
};

class INTLM {
 public:
  virtual ~INTLM() = default;
  virtual std::string Type1Message(const std::string& workstation, const std::string& domain) = 0;
  virtual TNtlmType2 DecodeType2(const std::string& message) = 0;
  virtual std::string Type3Message(const std::string& domain, const std::string& workstation,
                                   const std::string& user, const std::string& password,
                                   const TNtlmChallenge& challenge) = 0;
};

class TNTLM final : public INTLM {
 public:
  std::string Type1Message(const std::string& workstation, const std::string& domain) override;
  // Never fails: text that is not Base64 or too short leaves the missing bytes zero.
  TNtlmType2 DecodeType2(const std::string& message) override;
  std::string Type3Message(const std::string& domain, const std::string& workstation,
                           const std::string& user, const std::string& password,
                           const TNtlmChallenge& challenge) override;

  // Empty when `message` is a well-formed type-2 message (canonical Base64 of at least 32 bytes
  // with the signature and type 2); otherwise what is wrong with it.
  static std::string CheckType2(const std::string& message);

  // The 24-byte responses; `password` is the 8-bit form.
  static std::string LMResponse(const std::string& password, const TNtlmChallenge& challenge);
  static std::string NTResponse(const std::string& password, const TNtlmChallenge& challenge);
  // Each byte of the 8-bit text followed by one zero byte.
  static std::string ToUnicode(const std::string& text);
};

// Position (1-based) of the n-th occurrence of sub in s. n > 0 counts from the left, overlapping
// occurrences included; with fewer occurrences the result is s's length plus the number missing.
// n < 0 counts from the right; 0 when there are fewer. n = 0 (or an empty sub) gives 0.
int NthPos(std::string_view sub, std::string_view s, int n);

// One encoded line of at most 45 bytes: mode 0 UUencode (with its length character), modes 1 and 2
// Base64 padded with "=". No line terminator.
std::string EncodeLine(int mode, const std::uint8_t* data, int count);

// The stream from its start, one Base64 line per 45 bytes.
std::vector<std::string> EncodeStreamBase64(TStream& stream);

}  // namespace transport

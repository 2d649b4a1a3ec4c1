// Base64 decoding of any text, and the NTLM type-2 decoder and its check, on the challenge text a
// server sends.
//
// Properties: decode(encode(bytes)) == bytes; a text the check accepts is canonical Base64 of a
// type-2 message (encode(decode(text)) == text, at least 32 bytes, the signature, type 2) and the
// decoder keeps its first 40 bytes; the line encoder writes what the encoder writes; the type-3
// answer to any challenge is Base64 of a message whose buffers lie inside it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transport/compression/streams.h"
#include "transport/http/encryption.h"
#include "transport/http/ntlm_msgs.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;

std::uint32_t U32(const std::string& m, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k)
    v = (v << 8) | static_cast<unsigned char>(m[at + static_cast<std::size_t>(k)]);
  return v;
}
std::uint16_t U16(const std::string& m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) |
                                    (static_cast<unsigned char>(m[at + 1]) << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  transport::TEncryption enc;

  // Any text decodes; whatever it gives encodes and decodes back to itself.
  const std::string decoded = enc.Base64Decode(input);
  if (decoded.size() > input.size() / 4 * 3) Fail("decoded more than the text holds", Hex(input));
  const std::string encoded = enc.Base64Encode(input);
  if (enc.Base64Decode(encoded) != input) Fail("decode(encode(x)) != x", Hex(input));
  if (encoded.size() != (input.size() + 2) / 3 * 4) Fail("encoded length", Hex(input));

  // The line encoder of the Basic header and of the mail attachments writes the same text.
  transport::TMemoryStream stream;
  if (!input.empty() && stream.Write(input.data(), static_cast<std::int64_t>(input.size())) !=
                            static_cast<std::int64_t>(input.size())) {
    Fail("stream write");
  }
  std::string lines;
  for (const std::string& line : transport::EncodeStreamBase64(stream)) {
    if (line.size() > 60) Fail("a line longer than 45 bytes encode to", line);
    lines += enc.Base64Decode(line);
  }
  if (lines != input) Fail("the lines do not decode to the stream", Hex(input));
  if (input.size() <= 45 && transport::EncodeLine(1, data, static_cast<int>(size)) != encoded) {
    Fail("EncodeLine differs from Base64Encode", Hex(input));
  }

  // The challenge.
  transport::TNTLM ntlm;
  const std::string problem = transport::TNTLM::CheckType2(input);
  const transport::TNtlmType2 type2 = ntlm.DecodeType2(input);
  const std::size_t kept = std::min<std::size_t>(decoded.size(), type2.bytes.size());
  if (std::memcmp(type2.bytes.data(), decoded.data(), kept) != 0) Fail("type-2 bytes", Hex(input));
  for (std::size_t i = kept; i < type2.bytes.size(); ++i) {
    if (type2.bytes[i] != 0) Fail("type-2 bytes past the message are not zero", Hex(input));
  }
  if (problem.empty()) {
    if (enc.Base64Encode(decoded) != input)
      Fail("accepted a text that is not canonical", Hex(input));
    if (decoded.size() < 32 || std::memcmp(decoded.data(), "NTLMSSP\0", 8) != 0 ||
        U32(decoded, 8) != 2) {
      Fail("accepted a message that is not of type 2", Hex(decoded));
    }
  }

  // The answer: each security buffer (length, length, offset) lies inside the message.
  const std::string user(input.substr(0, std::min<std::size_t>(input.size(), 20)));
  const std::string answer = enc.Base64Decode(
      ntlm.Type3Message(pavrix_fuzz::AsUtf8(user), "ESTACAO", pavrix_fuzz::AsUtf8(user),
                        pavrix_fuzz::AsUtf8(input), type2.Challenge()));
  if (answer.size() < 64 || std::memcmp(answer.data(), "NTLMSSP\0", 8) != 0 ||
      U32(answer, 8) != 3) {
    Fail("type-3 header", Hex(answer));
  }
  for (std::size_t at : {12u, 20u, 28u, 36u, 44u}) {
    const std::size_t length = U16(answer, at), offset = U32(answer, at + 4);
    if (U16(answer, at + 2) != length || offset + length > answer.size() || offset < 64) {
      Fail("type-3 buffer at " + std::to_string(at), Hex(answer));
    }
  }
  return 0;
}

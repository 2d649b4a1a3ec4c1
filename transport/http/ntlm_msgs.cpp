/*
 * Builds and reads NTLM messages and the line-encoded text around them. Type 1 and type 3 are a
 * fixed header of security buffers (length twice, then offset, little-endian), followed by the
 * strings those buffers point at, all Base64-encoded. A type-2 text is vetted by CheckType2, then
 * decoded, and its challenge is read from offset 24. Both responses turn the password into a
 * 16-byte hash and expand it with the challenge through DES.
 */
#include "transport/http/ntlm_msgs.h"

#include <cstring>

#include "platform/core/text.h"
#include "transport/http/encryption.h"

namespace transport {
namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::uint32_t kType1Flags = 0x0000B203;
constexpr std::uint32_t kType3Flags = 0x00008201;

// "`" for 0, then the characters 33 to 95 for 1 to 63.
constexpr char kUUAlphabet[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineBytes = 45;

std::string UpperAscii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  }
  return text;
}

void PutU16(std::string& msg, std::size_t at, std::uint16_t v) {
  msg[at] = char(v & 0xFF);
  msg[at + 1] = char(v >> 8);
}

void PutU32(std::string& msg, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) msg[at + std::size_t(k)] = char((v >> (8 * k)) & 0xFF);
}

// A security buffer: length, the same again, offset.
void PutBuffer(std::string& msg, std::size_t at, std::uint16_t length, std::uint16_t offset) {
  PutU16(msg, at, length);
  PutU16(msg, at + 2, length);
  PutU32(msg, at + 4, offset);
}

// Each message starts with the 8-byte signature and the 32-bit type at offset 8; the rest stays
// zero until filled.
std::string NewHeader(std::size_t size, std::uint32_t type) {
  std::string msg(size, '\0');
  std::memcpy(msg.data(), kSignature, sizeof kSignature);
  PutU32(msg, 8, type);
  return msg;
}

// A 16-byte hash followed by 5 zero bytes, cut into three DES keys that each encrypt the challenge.
std::string ChallengeResponse(IEncryption& enc, const std::string& hash,
                              const TNtlmChallenge& challenge) {
  // 16 bytes padded to 21 give keys at 0, 7 and 14; their three 8-byte blocks make the 24-byte
  // response.
  std::string keys = hash;
  keys.resize(21, '\0');
  std::string response, part;
  for (std::size_t k = 0; k < 3; ++k) {
    enc.DESEncrypt(keys.substr(7 * k, 7), challenge, part);
    response += part;
  }
  return response;
}

}  // namespace

TNtlmChallenge TNtlmType2::Challenge() const {
  TNtlmChallenge challenge{};
  // The challenge sits at bytes 24 to 31 of the decoded message.
  std::memcpy(challenge.data(), bytes.data() + 24, challenge.size());
  return challenge;
}

std::string TNTLM::ToUnicode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    // Puts a zero after each byte, so ASCII text becomes its UTF-16LE form.
    out += ch;
    out += '\0';
  }
  return out;
}

std::string TNTLM::Type1Message(const std::string& workstation, const std::string& domain) {
  const std::string host = UpperAscii(platform::Utf8ToCp1252(workstation));
  const std::string dom = UpperAscii(platform::Utf8ToCp1252(domain));
  // The workstation goes right after the 32-byte header and the domain after it; with host "PC1",
  // the domain offset is 35.
  std::string msg = NewHeader(32, 1);
  PutU32(msg, 12, kType1Flags);
  PutBuffer(msg, 16, std::uint16_t(dom.size()), std::uint16_t(32 + host.size()));
  PutBuffer(msg, 24, std::uint16_t(host.size()), 32);
  msg += host;
  msg += dom;
  return NewEncryption()->Base64Encode(msg);
}

TNtlmType2 TNTLM::DecodeType2(const std::string& message) {
  const std::string decoded = NewEncryption()->Base64Decode(message);
  TNtlmType2 record;
  // Copies no more than the record holds; a short decode fills only its front.
  std::memcpy(record.bytes.data(), decoded.data(), std::min(decoded.size(), record.bytes.size()));
  return record;
}

std::string TNTLM::CheckType2(const std::string& message) {
  auto enc = NewEncryption();
  const std::string decoded = enc->Base64Decode(message);
  if (message.empty()) return "mensagem vazia";
  // Base64Decode skips foreign characters and leftover groups, so re-encoding must give back the
  // exact text; any stray character, missing pad or leftover makes the two differ.
  if (enc->Base64Encode(decoded) != message) return "texto Base64 inválido";
  if (decoded.size() < 32)
    return "mensagem curta demais (" + std::to_string(decoded.size()) + " bytes)";
  if (std::memcmp(decoded.data(), kSignature, sizeof kSignature) != 0) return "assinatura inválida";
  // Bytes 8 to 11 hold the type little-endian, so only 2, 0, 0, 0 passes.
  if (decoded[8] != 2 || decoded[9] != 0 || decoded[10] != 0 || decoded[11] != 0) {
    return "tipo de mensagem diferente de 2";
  }
  return {};
}

std::string TNTLM::LMResponse(const std::string& password, const TNtlmChallenge& challenge) {
  auto enc = NewEncryption();
  std::string key = UpperAscii(password);
  // After only ASCII letters are upper-cased, the password is cut or zero-padded to 14 bytes. It
  // is then split into two 7-byte keys, each encrypting the fixed 8 bytes.
  key.resize(14, '\0');
  static constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  std::string hash, half;
  enc->DESEncrypt(key.substr(0, 7), kMagic, half);
  hash = half;
  enc->DESEncrypt(key.substr(7, 7), kMagic, half);
  hash += half;
  return ChallengeResponse(*enc, hash, challenge);
}

std::string TNTLM::NTResponse(const std::string& password, const TNtlmChallenge& challenge) {
  auto enc = NewEncryption();
  const std::string unicode = ToUnicode(password);
  TMD4Context context;
  enc->MD4Init(context);
  // MD4 of the password with a zero after every byte gives the 16-byte hash.
  enc->MD4Update(context, unicode.data(), std::uint32_t(unicode.size()));
  std::string hash;
  enc->MD4Final(context, hash);
  return ChallengeResponse(*enc, hash, challenge);
}

std::string TNTLM::Type3Message(const std::string& domain, const std::string& workstation,
                                const std::string& user, const std::string& password,
                                const TNtlmChallenge& challenge) {
  const std::string dom = ToUnicode(UpperAscii(platform::Utf8ToCp1252(domain)));
  const std::string host = ToUnicode(UpperAscii(platform::Utf8ToCp1252(workstation)));
  const std::string usr = ToUnicode(platform::Utf8ToCp1252(user));
  const std::string pass = platform::Utf8ToCp1252(password);

  // The strings follow the 64-byte header as domain, user and workstation, then the two 24-byte
  // responses; "CORP" and "Joao", 8 bytes each in this form, put the user at 72 and the
  // workstation at 80.
  const auto dom_off = std::uint16_t(64);
  const auto usr_off = std::uint16_t(dom_off + dom.size());
  const auto host_off = std::uint16_t(usr_off + usr.size());
  const auto lm_off = std::uint16_t(host_off + host.size());
  const auto nt_off = std::uint16_t(lm_off + 24);
  const auto end_off = std::uint16_t(nt_off + 24);

  std::string msg = NewHeader(64, 3);
  PutBuffer(msg, 12, 24, lm_off);
  PutBuffer(msg, 20, 24, nt_off);
  PutBuffer(msg, 28, std::uint16_t(dom.size()), dom_off);
  PutBuffer(msg, 36, std::uint16_t(usr.size()), usr_off);
  PutBuffer(msg, 44, std::uint16_t(host.size()), host_off);
  // The last buffer is empty and points at the end of the message.
  PutBuffer(msg, 52, 0, end_off);
  PutU32(msg, 60, kType3Flags);
  msg += dom;
  msg += usr;
  msg += host;
  msg += LMResponse(pass, challenge);
  msg += NTResponse(pass, challenge);
  return NewEncryption()->Base64Encode(msg);
}

// Returns the 1-based position of the n-th occurrence of sub, counting from the end for negative
// n, and 0 for n of zero or an empty sub. ":" in "a:b:c" gives 4 for n = 2 and also for n = -1.
// Matches may overlap. Going forward with too few matches, the result is the length of s plus the
// missing count: n = 3 in "a:b" gives 3 + 2 = 5.
int NthPos(std::string_view sub, std::string_view s, int n) {
  if (n == 0 || sub.empty()) return 0;
  if (n > 0) {
    int found = 0;
    std::size_t from = 0;
    while (found < n) {
      const std::size_t at = s.find(sub, from);
      if (at == std::string_view::npos) return int(s.size()) + (n - found);
      if (++found == n) return int(at) + 1;
      from = at + 1;
    }
    return 0;
  }
  int found = 0;
  std::size_t before = s.size();  // search for occurrences starting below this
  while (before > 0) {
    const std::size_t at = s.rfind(sub, before - 1);
    if (at == std::string_view::npos) return 0;
    if (++found == -n) return int(at) + 1;
    before = at;
  }
  return 0;
}

std::string EncodeLine(int mode, const std::uint8_t* data, int count) {
  std::string line;
  int length = count;
  if (mode == 0) {
    // Mode 0 starts the line with a length character: 45 bytes give (44 & 63) + 33 = 77, "M".
    line += char(((count - 1) & 63) + 33);
    length = (count + 2) / 3 * 3;  // whole groups; the bytes added are zero
  }
  const char* alphabet = mode == 0 ? kUUAlphabet : kBase64Alphabet;
  // Each group emits in_group + 1 characters, so in Base64 mode 4 bytes give 4 + 2 characters,
  // padded with "==" to 8; mode 0 always has full groups.
  for (int i = 0; i < length; i += 3) {
    const int in_group = std::min(3, length - i);
    std::uint32_t v = 0;
    for (int k = 0; k < 3; ++k) {
      const bool present = k < in_group && i + k < count;
      v = (v << 8) | (present ? data[i + k] : 0u);
    }
    for (int k = 0; k <= in_group; ++k) line += alphabet[(v >> (18 - 6 * k)) & 63];
  }
  if (mode != 0) {
    while (line.size() % 4 != 0) line += '=';
  }
  return line;
}

std::vector<std::string> EncodeStreamBase64(TStream& stream) {
  std::vector<std::string> lines;
  // A stream that cannot seek to its start yields no lines.
  if (stream.Seek(0, TSeekOrigin::soBeginning) < 0) return lines;
  std::uint8_t block[kLineBytes];
  for (;;) {
    // Each read of up to 45 bytes becomes one line of at most 60 characters.
    const auto got = int(stream.Read(block, kLineBytes));
    if (got <= 0) break;
    lines.push_back(EncodeLine(1, block, got));
  }
  return lines;
}

}  // namespace transport

// The three primitives the NTLM handshake needs: Base64 text, the MD4 digest and the encryption of
// one 8-byte block with DES under a 7-byte key.
//
// Byte strings are std::string whose chars are bytes. One TEncryption serves one call at a time
// (the DES working state lives in the object); the MD4 context belongs to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace transport {

struct TMD4Context {
  std::array<std::uint32_t, 4> state{};
  std::array<std::uint32_t, 2> count{};  // bits hashed so far, low word first
  std::array<std::uint8_t, 64> buffer{};
};

class IEncryption {
 public:
  virtual ~IEncryption() = default;
  virtual void MD4Init(TMD4Context& context) = 0;
  virtual void MD4Update(TMD4Context& context, const void* data, std::uint32_t length) = 0;
  // Writes the 16-byte digest and clears the whole context to zeros.
  virtual void MD4Final(TMD4Context& context, std::string& digest) = 0;
  virtual std::string Base64Encode(const std::string& bytes) = 0;
  // Accepts any text: characters outside the alphabet and "=" are skipped, a trailing partial
  // group gives nothing.
  virtual std::string Base64Decode(const std::string& text) = 0;
  // key: at least 7 bytes (only the first 7 count); data: 8 bytes; result: the 8 encrypted bytes.
  virtual void DESEncrypt(const std::string& key, const std::array<std::uint8_t, 8>& data,
                          std::string& result) = 0;
};

class TEncryption final : public IEncryption {
 public:
  void MD4Init(TMD4Context& context) override;
  void MD4Update(TMD4Context& context, const void* data, std::uint32_t length) override;
  void MD4Final(TMD4Context& context, std::string& digest) override;
  std::string Base64Encode(const std::string& bytes) override;
  std::string Base64Decode(const std::string& text) override;
  void DESEncrypt(const std::string& key, const std::array<std::uint8_t, 8>& data,
                  std::string& result) override;

 private:
  static void MD4FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t x, int s);
  static void MD4GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t x, int s);
  static void MD4HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t x, int s);
  static void MD4Transform(std::array<std::uint32_t, 4>& state, const std::uint8_t* block);
  static void MD4Encode(std::uint8_t* out, const std::uint32_t* in, std::size_t bytes);
  static void MD4Decode(std::uint32_t* out, const std::uint8_t* in, std::size_t bytes);

  static bool DESGetBit(const std::uint8_t* bits, int n);
  static void DESSetBit(std::uint8_t* bits, int n, bool value);
  static std::uint32_t DESShiftHalf(std::uint32_t half, int places);
  void DESSubKey(int round, std::uint32_t c, std::uint32_t d);
  void DESKeySchedule();
  void DESRoundFunction(const std::uint8_t* right, const std::uint8_t* round_key,
                        std::uint8_t* out) const;
  void DESEncryptBlock();

  // DES working state of the current call.
  std::array<std::uint8_t, 8> des_key_{};                     // the 7 key bytes spread over 8
  std::uint32_t key_c_ = 0, key_d_ = 0;                       // the two 28-bit halves
  std::array<std::array<std::uint8_t, 6>, 16> round_keys_{};  // 48 bits each
  std::array<std::uint8_t, 8> block_{};
};

// A fresh helper for one message (each operation of the NTLM builder takes its own).
inline std::unique_ptr<IEncryption> NewEncryption() { return std::make_unique<TEncryption>(); }

}  // namespace transport

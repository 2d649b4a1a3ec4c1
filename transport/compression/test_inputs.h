// Inputs the compression tests share: deterministic random bytes, text and long runs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace transport::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline Bytes TextBytes(std::size_t n) {
  static const std::string kText =
      "Registro de transferência;0001;ARQUIVO.DAT;São Paulo;concluído com sucesso\r\n"
      "O serviço de monitoração verificou o servidor e não encontrou falhas. ";
  Bytes out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) {
    out.push_back(static_cast<std::uint8_t>(kText[i % kText.size()]));
    if (i % 97 == 0 && out.size() < n) out.push_back(static_cast<std::uint8_t>('0' + i % 10));
  }
  return out;
}

// Runs of random length and value, some far longer than any run item.
inline Bytes RunBytes(std::size_t n, std::uint32_t seed = 11) {
  std::mt19937 gen(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    const std::size_t run = gen() % 3 == 0 ? 5000 + gen() % 9000 : 1 + gen() % 40;
    out.insert(out.end(), std::min(run, n - out.size()), static_cast<std::uint8_t>(gen() % 4));
  }
  return out;
}

struct NamedInput {
  std::string name;
  Bytes bytes;
};

// The table of inputs every round trip runs over.
inline std::vector<NamedInput> RoundTripInputs() {
  std::vector<NamedInput> inputs;
  for (std::size_t n :
       {0, 1, 59, 60, 61, 118, 119, 120, 4095, 4096, 4097, 32767, 32768, 32769, 65536}) {
    inputs.push_back(
        {"random " + std::to_string(n), RandomBytes(n, static_cast<std::uint32_t>(n))});
    inputs.push_back({"text " + std::to_string(n), TextBytes(n)});
  }
  inputs.push_back({"zeros 32768", Bytes(32768, 0)});
  inputs.push_back({"zeros 100000", Bytes(100000, 0)});
  inputs.push_back({"runs 200000", RunBytes(200000)});
  inputs.push_back({"text 300000", TextBytes(300000)});
  inputs.push_back({"random 150000", RandomBytes(150000, 3)});
  return inputs;
}

inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace transport::testing

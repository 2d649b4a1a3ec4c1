// Inputs the compression tests share: deterministic random bytes, text and long runs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "transport/compression/sample_corpus.h"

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

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Like an executable: tables of growing little-endian words, code-like bytes from a small
// alphabet with repeats, zero padding and symbol names.
inline Bytes BinaryLike(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  static const char* kNames[] = {"_ZN9transport6TPacker8CompressEv", "memcpy", "__libc_start_main",
                                 "_ZNSt6vectorIhSaIhEE9push_backERKh", "GLIBC_2.14"};
  Bytes out;
  while (out.size() < n) {
    switch (gen() % 4) {
      case 0:
        for (std::uint32_t i = 0, base = gen(), count = 4 + gen() % 60; i < count; ++i) {
          const std::uint32_t word = base + 8 * i;
          for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
        }
        break;
      case 1:
        for (std::uint32_t i = 0, count = 16 + gen() % 400; i < count; ++i) {
          static const std::uint8_t kOps[] = {0x48, 0x89, 0x8B, 0xE8, 0x0F, 0x85, 0xC3, 0x41};
          out.push_back(gen() % 3 == 0 ? static_cast<std::uint8_t>(gen()) : kOps[gen() % 8]);
        }
        break;
      case 2:
        out.insert(out.end(), 1 + gen() % 300, 0);
        break;
      default: {
        const std::string name = kNames[gen() % std::size(kNames)];
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
      }
    }
  }
  out.resize(n);
  return out;
}

// Bytes from an alphabet of `letters` symbols: few letters make many matches of equal length.
inline Bytes SmallAlphabet(std::size_t n, unsigned letters, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + gen() % letters);
  return out;
}

// The inputs an encoder's output is checked on against its frozen copy: the round trips, the
// corpus the benchmarks use, binary-like bytes, small alphabets (many matches of equal length)
// and short inputs of many lengths.
inline std::vector<NamedInput> VariedInputs() {
  std::vector<testing::NamedInput> inputs = RoundTripInputs();
  inputs.push_back({"csv records", FromText(corpus::CsvRecords(150000))});
  inputs.push_back({"portuguese text", FromText(corpus::PortugueseText(150000))});
  inputs.push_back({"binary-like", BinaryLike(150000, 1)});
  for (unsigned letters : {1u, 2u, 3u, 5u}) {
    inputs.push_back({"alphabet of " + std::to_string(letters),
                      SmallAlphabet(20000 + letters * 1000, letters, letters)});
  }
  // Short inputs end inside the Good coder's first look-ahead, where ring bytes never written
  // take part in the comparisons; lengths around 60 and 4096 cross the look-ahead and the ring
  // (and the Fast code's longest distance).
  std::mt19937 gen(42);
  for (int k = 0; k < 120; ++k) {
    const std::size_t n = k < 80 ? gen() % 200 : 4000 + gen() % 300;
    const Bytes input = gen() % 2 == 0 ? SmallAlphabet(n, 1 + gen() % 4, gen())
                                       : BinaryLike(n, static_cast<std::uint32_t>(gen()));
    inputs.push_back({"short " + std::to_string(k) + " of " + std::to_string(n), input});
  }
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

// Generated inputs like those the system moves: records of a data export and Portuguese prose.
// Deterministic for a given size; shared by the benchmarks and the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace transport::corpus {

// Appends records until the text reaches n bytes and then cuts it to exactly n, so the last record
// is usually incomplete.
inline std::string CsvRecords(std::size_t n) {
  static const char* kCities[] = {"São Paulo",    "Rio de Janeiro", "Belo Horizonte", "Curitiba",
                                  "Porto Alegre", "Recife",         "Salvador",       "Fortaleza"};
  const auto u = [](std::uint_fast32_t v) { return static_cast<unsigned>(v); };
  // A fixed seed, so the same n yields the same text each run.
  std::mt19937 gen(1);
  std::string out;
  char line[256];
  for (unsigned id = 1; out.size() < n; ++id) {
    std::snprintf(
        line, sizeof line,
        "%08u;ARQ%08u.DAT;%02u/%02u/2026 %02u:%02u:%02u;%u;%s;C:\\Pavrix\\dados\\%04u\\%02u;%c\r\n",
        id, u(gen() % 100000000), u(1 + gen() % 28), u(1 + gen() % 12), u(gen() % 24),
        u(gen() % 60), u(gen() % 60), u(gen() % 50000000), kCities[gen() % 8], u(2020 + gen() % 7),
        u(1 + gen() % 12), "123"[gen() % 3]);
    out += line;
  }
  out.resize(n);
  return out;
}

inline std::string PortugueseText(std::size_t n) {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> words;
    std::istringstream in(
        "o a de que e do da em um para "
        "é com não uma os no se na por mais "
        "as dos como mas foi ao ele das tem à "
        "seu sua ou ser quando muito há nos já está "
        "serviço arquivo servidor monitoração transferência configuração usuário conexão "
        "exclusão período relatório informação operação sessão último também você então através "
        "após "
        "funcionários contexto registro");
    // Splitting on whitespace turns the literal into one entry per word.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }();
  // Seed 2, independent of the record generator's sequence.
  std::mt19937 gen(2);
  std::string out;
  bool start = true;
  while (out.size() < n) {
    std::string word = kWords[gen() % kWords.size()];
    // Only words starting with an ASCII letter are capitalised; a word beginning with a byte
    // outside a to z, such as the one for "é", stays as is.
    if (start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    out += word;
    // About one word in twelve ends a sentence, and about one end in four also breaks the line.
    start = gen() % 12 == 0;
    out += start ? (gen() % 4 == 0 ? ".\r\n" : ". ") : (gen() % 9 == 0 ? ", " : " ");
  }
  out.resize(n);
  return out;
}

}  // namespace transport::corpus

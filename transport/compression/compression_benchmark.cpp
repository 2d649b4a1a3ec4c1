// Throughput and ratio of the Fast and Good methods against zlib (levels 1 and 6), LZ4 and a
// memcpy baseline, on one generated corpus, in one run; prints one table at the end.
//   transport_compression_benchmark [--smoke] [benchmark flags]
// --smoke: small inputs and a few iterations, to check that everything runs.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/compression/packer.h"
#include "transport/compression/sample_corpus.h"

namespace {

using transport::TCompressMode;

// Bytes per corpus input; main lowers it for --smoke before RegisterAll first calls Corpus, which
// builds the inputs once at this size.
std::size_t g_input_size = 1 << 20;

// ---- corpus ----

struct Input {
  std::string name;
  std::string bytes;
};

// The first path that gives at least n / 2 bytes wins, so the binary input may be shorter than n;
// throws when neither path does.
std::string Executable(std::size_t n) {
  for (const char* path : {"/usr/bin/cmake", "/proc/self/exe"}) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(n, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() >= n / 2) return bytes;
  }
  throw std::runtime_error("no executable to read");
}

std::string RandomBytes(std::size_t n) {
  // A fixed seed of 3 makes every run measure the same bytes; each 32-bit output is cut to its low
  // byte.
  std::mt19937 gen(3);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Built on the first call and then shared; the registered benchmarks keep references into it, and
// Finalize walks it in the same order as RegisterAll.
const std::vector<Input>& Corpus() {
  static const std::vector<Input> corpus = {
      {"csv", transport::corpus::CsvRecords(g_input_size)},
      {"text", transport::corpus::PortugueseText(g_input_size)},
      {"binary", Executable(g_input_size)},
      {"random", RandomBytes(g_input_size)},
  };
  return corpus;
}

// ---- methods ----

struct Method {
  std::string name;
  std::function<std::string(const std::string&)> compress;
  // The original size, which the zlib and LZ4 decoders need to size their output; the other
  // methods ignore it.
  std::function<std::string(const std::string& packed, std::size_t size)> decompress;
};

std::string ZlibCompress(const std::string& input, int level) {
  // compressBound gives the worst case, so compress2 has room for any input; afterwards size holds
  // the real length.
  uLongf size = compressBound(input.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(input.data()), input.size(), level) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  out.resize(size);
  return out;
}

std::string ZlibDecompress(const std::string& packed, std::size_t n) {
  std::string out(n, '\0');
  uLongf size = n;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) {
    throw std::runtime_error("zlib decompress failed");
  }
  return out;
}

std::string Lz4Compress(const std::string& input) {
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))),
                  '\0');
  const int size = LZ4_compress_default(input.data(), out.data(), static_cast<int>(input.size()),
                                        static_cast<int>(out.size()));
  if (size <= 0) throw std::runtime_error("lz4 compress failed");
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::string Lz4Decompress(const std::string& packed, std::size_t n) {
  std::string out(n, '\0');
  if (LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()),
                          static_cast<int>(n)) != static_cast<int>(n)) {
    throw std::runtime_error("lz4 decompress failed");
  }
  return out;
}

std::string Copy(const std::string& input) {
  std::string out(input.size(), '\0');
  std::memcpy(out.data(), input.data(), input.size());
  return out;
}

const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {"memcpy", Copy, [](const std::string& p, std::size_t) { return Copy(p); }},
      {"Fast", [](const std::string& s) { return transport::PackBytes(s, TCompressMode::Fast); },
       [](const std::string& p, std::size_t) { return transport::UnpackBytes(p); }},
      {"Good", [](const std::string& s) { return transport::PackBytes(s, TCompressMode::Good); },
       [](const std::string& p, std::size_t) { return transport::UnpackBytes(p); }},
      {"zlib-1", [](const std::string& s) { return ZlibCompress(s, 1); }, ZlibDecompress},
      {"zlib-6", [](const std::string& s) { return ZlibCompress(s, 6); }, ZlibDecompress},
      {"lz4", Lz4Compress, Lz4Decompress},
  };
  return methods;
}

void RegisterAll() {
  for (const Input& input : Corpus()) {
    for (const Method& method : Methods()) {
      // Each method runs once and must restore its input before any timing, so a broken codec
      // stops the program instead of yielding a number; packed and ratio are computed here once.
      const std::string packed = method.compress(input.bytes);
      if (method.decompress(packed, input.bytes.size()) != input.bytes) {
        throw std::runtime_error(method.name + " does not restore " + input.name);
      }
      // The packed size as a percentage of the input: 1048576 bytes packed to 262144 give 25.0.
      const double ratio =
          100.0 * static_cast<double>(packed.size()) / static_cast<double>(input.bytes.size());
      benchmark::RegisterBenchmark(
          ("compress/" + input.name + "/" + method.name).c_str(),
          [&input, &method, ratio](benchmark::State& state) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(method.compress(input.bytes));
            }
            // Both directions count input bytes, so decompression speed is measured on the size it
            // restores.
            state.SetBytesProcessed(state.iterations() *
                                    static_cast<std::int64_t>(input.bytes.size()));
            state.counters["ratio"] = ratio;
          });
      benchmark::RegisterBenchmark(
          ("decompress/" + input.name + "/" + method.name).c_str(),
          [&input, &method, packed, ratio](benchmark::State& state) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(method.decompress(packed, input.bytes.size()));
            }
            state.SetBytesProcessed(state.iterations() *
                                    static_cast<std::int64_t>(input.bytes.size()));
            state.counters["ratio"] = ratio;
          });
    }
  }
}

// ---- the table ----

// Collects every run and prints one table when all have run.
class TableReporter final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        failed_ = true;
        continue;
      }
      // With repetitions the median stands for the benchmark; other aggregates are left out.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      // For "compress/csv/lz4", a is the first slash and b the second, so the outer key is "csv"
      // and the inner "lz4".
      const auto a = name.find('/');
      const auto b = name.find('/', a + 1);
      Cell& cell = cells_[name.substr(a + 1, b - a - 1)][name.substr(b + 1)];
      const bool compress = name.compare(0, a, "compress") == 0;
      bool& from_median = compress ? cell.compress_median : cell.decompress_median;
      // A median, once stored, is never overwritten by a single run; a later median, or without
      // repetitions each plain run in turn, does overwrite.
      if (from_median && !median) continue;
      from_median = median;
      // The library derives bytes_per_second from SetBytesProcessed; dividing by 1e6 gives decimal
      // MB/s.
      const double rate = run.counters.at("bytes_per_second").value / 1e6;
      (compress ? cell.compress : cell.decompress) = rate;
      cell.ratio = run.counters.at("ratio").value;
    }
  }

  void Finalize() override {
    std::printf("\n%-8s %-8s %9s %14s %16s\n", "input", "method", "ratio %", "compress MB/s",
                "decompress MB/s");
    // Walks Corpus and Methods rather than the map so rows keep registration order; operator[]
    // creates a zeroed cell for a pair that never ran.
    for (const Input& input : Corpus()) {
      for (const Method& method : Methods()) {
        const Cell& c = cells_[input.name][method.name];
        std::printf("%-8s %-8s %9.1f %14.1f %16.1f\n", input.name.c_str(), method.name.c_str(),
                    c.ratio, c.compress, c.decompress);
      }
    }
    std::printf(
        "\nspeed ratios (targets: Fast / lz4 >= 0.50 compressing, >= 0.30 decompressing; "
        "Good / zlib-6 >= 1.00 compressing, >= 0.50 decompressing; * = below target)\n");
    std::printf("%-8s %18s %20s %18s %20s\n", "input", "Fast/lz4 comp", "Fast/lz4 decomp",
                "Good/zlib-6 comp", "Good/zlib-6 decomp");
    for (const Input& input : Corpus()) {
      auto& row = cells_[input.name];
      const auto print = [](int width, double ratio, double target) {
        // The leading blank plus width - 1 digits fills the header's column width, and the mark
        // adds one character.
        std::printf(" %*.2f%c", width - 1, ratio, ratio < target ? '*' : ' ');
      };
      std::printf("%-8s", input.name.c_str());
      // For example, Fast at 300 MB/s against lz4 at 500 gives 0.60, not below 0.5, so no mark.
      print(18, row["Fast"].compress / row["lz4"].compress, 0.5);
      print(20, row["Fast"].decompress / row["lz4"].decompress, 0.3);
      print(18, row["Good"].compress / row["zlib-6"].compress, 1.0);
      print(20, row["Good"].decompress / row["zlib-6"].decompress, 0.5);
      std::printf("\n");
    }
  }

  // Set when any run reported an error; main turns it into exit code 1.
  bool failed() const { return failed_; }

 private:
  struct Cell {
    double ratio = 0;
    double compress = 0;
    double decompress = 0;
    bool compress_median = false;
    bool decompress_median = false;
  };
  std::map<std::string, std::map<std::string, Cell>> cells_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // The slot that held --smoke is given this flag instead, so the library sees a minimum time
  // rather than an option it would not recognize.
  std::string min_time = "--benchmark_min_time=0.01";
  for (auto it = args.begin() + 1; it != args.end(); ++it) {
    if (std::strcmp(*it, "--smoke") == 0) {
      g_input_size = 64 << 10;
      *it = min_time.data();
    }
  }
  // Initialize removes the flags it consumes and lowers count; anything left over ends the program
  // with 1.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  try {
    // Registration runs the round-trip checks and builds the corpus, so a codec failure or no
    // readable executable ends here with 1.
    RegisterAll();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compression benchmark: %s\n", e.what());
    return 1;
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}

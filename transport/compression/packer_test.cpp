/*
 * Exercises the packer through its public interface only, either directly or through PackBytes and
 * UnpackBytes. Most tests run in stream mode over memory streams; a fixture covers file mode and
 * checks that no descriptor or stray file outlives a run. Byte-exact containers pin the header and
 * the Fast block framing, while the damaged containers and the stub streams (short writes, sizes
 * that drift from the reads, slow reads on a manual clock) reach each error text. Advise, the
 * captions, message processing and the size formatting are each checked against worked numbers.
 */
#include "transport/compression/packer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/core/clock.h"
#include "platform/core/loop.h"
#include "platform/testing/testing.h"
#include "transport/compression/test_inputs.h"

namespace transport {
namespace {

using testing::Bytes;
using testing::Hex;

std::string ToString(const Bytes& b) { return {b.begin(), b.end()}; }

// Runs a stream-mode compression from the start of input and checks that the returned count equals
// everything written to the fresh output.
std::string Compressed(const Bytes& input, TCompressMode mode) {
  TMemoryStream in(input);
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(mode);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  const std::int64_t written = packer.Compress();
  EXPECT_EQ(written, out.Size());
  return out.AsString();
}

// Restores a container the same way; written, when given, receives Decompress's own return so
// callers can compare it with the expected length.
std::string Decompressed(const std::string& container, std::int64_t* written = nullptr) {
  TMemoryStream in(container);
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  const std::int64_t n = packer.Decompress();
  if (written != nullptr) *written = n;
  EXPECT_EQ(n, out.Size());
  return out.AsString();
}

// The exception text of fn, or "" when it does not throw EPackerException.
template <typename Fn>
std::string PackerError(Fn fn) {
  // Any other exception type escapes and fails the calling test, so an empty result means only
  // that no EPackerException was thrown.
  try {
    fn();
  } catch (const EPackerException& e) {
    return e.what();
  }
  return "";
}

Bytes Container(const std::string& bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(TPackerTest, KnownContainers) {
  // Empty input in Fast mode: magic, a zero size, then only a last block whose length 01 00 is one
  // byte.
  EXPECT_EQ(Hex(Container(Compressed({}, TCompressMode::Fast))),
            "57 52 5A 4C 00 00 00 00 01 00 80");
  // One input byte 0x41: size 1, and the last block grows to two bytes with the literal byte after
  // the one seen for empty input.
  EXPECT_EQ(Hex(Container(Compressed({0x41}, TCompressMode::Fast))),
            "57 52 5A 4C 01 00 00 00 02 00 80 41");
  // Good mode writes no bit-stream bytes at all for empty input, so the container is the bare
  // 8-byte header.
  EXPECT_EQ(Hex(Container(Compressed({}, TCompressMode::Good))), "21 48 5A 4C 00 00 00 00");
  // 100 zero bytes: the size field reads 0x64 = 100, followed by a six-byte bit stream.
  EXPECT_EQ(Hex(Container(Compressed(Bytes(100, 0), TCompressMode::Good))),
            "21 48 5A 4C 64 00 00 00 C6 63 00 16 00 00");

  // 32768 bytes: one full block, then the empty last block 01 00 80.
  const std::string full = Compressed(Bytes(32768, 0), TCompressMode::Fast);
  // 8 header bytes, the 2-byte length of the full block, its 38 coded bytes, then the 3-byte empty
  // last block: 51 bytes.
  ASSERT_EQ(full.size(), 8u + 2u + 38u + 3u);
  // Bytes 4 to 9: the size 00 80 00 00 is 32768, then the block length 26 00 is 38.
  EXPECT_EQ(Hex(Container(full.substr(4, 6))), "00 80 00 00 26 00");
  EXPECT_EQ(Hex(Container(full.substr(full.size() - 3))), "01 00 80");
  // 32769 bytes: a full block and a last block for one byte.
  Bytes one_more(32769, 0);
  one_more.back() = 0x41;
  const std::string longer = Compressed(one_more, TCompressMode::Fast);
  // 32769 bytes leave exactly one byte after the full block, so the last block has length 2 and
  // ends with that 0x41.
  EXPECT_EQ(Hex(Container(longer.substr(longer.size() - 4))), "02 00 80 41");
}

TEST(TPackerTest, HandMadeContainersAreRead) {
  // Containers put together byte by byte: the size little-endian, each Fast block behind its
  // 16-bit little-endian length, the Good stream straight after the header.
  const std::string zeros_block(
      "\x40\xFF\x40"
      "\x00\x0F\xEF\x00\x00\x0F\xEF\x00\x00\x0F\xEF\x00\x00\x0F\xEF\x00"
      "\x00\x0F\xEF\x00\x00\x0F\xEF\x00\x00\x0F\xEF\x00\x00\x0F\xEF\x00"
      "\x00\x00\x14",
      38);
  // 32768 zeros plus 'A' is 32769 bytes, which the first case's header 01 80 00 00 announces.
  std::string zeros_then_a(32768, '\0');
  zeros_then_a += 'A';
  struct Case {
    const char* name;
    std::string container;
    std::string content;
  } cases[] = {
      {"fast, a full block and a last one",
       std::string("WRZL\x01\x80\x00\x00\x26\x00", 10) + zeros_block +
           std::string("\x02\x00\x80\x41", 4),
       zeros_then_a},
      {"fast, stored last block of three bytes",
       std::string("WRZL\x03\x00\x00\x00\x04\x00\x80xyz", 14), "xyz"},
      {"good, one literal", std::string("!HZL\x01\x00\x00\x00\xE6\x80", 10), "A"},
      {"good, two literals and a match",
       std::string("!HZL\x05\x00\x00\x00\xE6\xF3\xA3\x00\x20", 13), "ABABA"},
  };
  // UnpackBytes must reproduce exactly the content each case was built for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnpackBytes(c.container), c.content);
  }
  // The Good header carries all four size bytes, low byte first.
  EXPECT_EQ(Hex(Container(Compressed(Bytes(70000, 0x20), TCompressMode::Good).substr(0, 8))),
            "21 48 5A 4C 70 11 01 00");
}

TEST(TPackerTest, EmptyFastContainerDecompressesToNothing) {
  TMemoryStream in(std::string("WRZL\0\0\0\0\1\0\x80", 11));
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  EXPECT_EQ(packer.Decompress(), 0);
  EXPECT_EQ(out.Size(), 0);
}

TEST(TPackerTest, RoundTripsBothMethods) {
  // Each input is coded with both methods, and the restored bytes and Decompress's count must both
  // equal the input.
  for (const auto& input : testing::RoundTripInputs()) {
    for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
      SCOPED_TRACE(input.name + (mode == TCompressMode::Fast ? " fast" : " good"));
      const std::string container = PackBytes(ToString(input.bytes), mode);
      std::int64_t written = -1;
      ASSERT_EQ(Decompressed(container, &written), ToString(input.bytes));
      EXPECT_EQ(written, static_cast<std::int64_t>(input.bytes.size()));
    }
  }
}

TEST(TPackerTest, HeaderRecordsWhatWasCodedFromTheStreamPosition) {
  const Bytes input = testing::TextBytes(1000);
  TMemoryStream in(input);
  // Compression reads from the stream's current position, here 400 of 1000 bytes.
  ASSERT_EQ(in.Seek(400, TSeekOrigin::soBeginning), 400);
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(TCompressMode::Fast);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  (void)packer.Compress();
  // 58 02 00 00 is 600, the bytes from position 400 to the end, not the stream's whole size.
  EXPECT_EQ(Hex(Container(out.AsString().substr(4, 4))), "58 02 00 00");  // 600
  // Only those 600 bytes come back on restore.
  EXPECT_EQ(Decompressed(out.AsString()), ToString(Bytes(input.begin() + 400, input.end())));
}

TEST(TPackerTest, OutputIsWrittenFromTheStreamPosition) {
  TMemoryStream in(Bytes{1, 2, 3});
  TMemoryStream out(std::string("keep"));
  // The output is positioned after "keep" so the container must be appended there rather than
  // written from offset 0.
  ASSERT_EQ(out.Seek(0, TSeekOrigin::soEnd), 4);
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(TCompressMode::Fast);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  // 14 = 8 header bytes, a 2-byte length and a 4-byte last block for three bytes; the four bytes
  // already present are not counted.
  EXPECT_EQ(packer.Compress(), 14);
  EXPECT_EQ(out.AsString().substr(0, 8), "keepWRZL");
}

TEST(TPackerTest, DamagedContainersEndInTheirTexts) {
  // 70000 bytes give three Fast blocks: two full ones and a last one.
  const std::string fast = Compressed(testing::TextBytes(70000), TCompressMode::Fast);
  const std::string good = Compressed(testing::TextBytes(70000), TCompressMode::Good);
  const std::string read = "(cmp/dsc) : Erro lendo stream de entrada !";
  const std::string fast_size =
      "Compactador (decompressão Rápida) : Tamanhos original and comprimido não conferem !";
  const std::string good_size =
      "Compactador (decompressão Boa) : Tamanhos original e comprimido não conferem !";
  // Overwrites the four size bytes at offset 4, low byte first, leaving the coded data untouched.
  auto with_size = [](std::string c, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) c[4 + i] = static_cast<char>(size >> (8 * i));
    return c;
  };
  struct Case {
    const char* name;
    std::string container;
    std::string error;
  } cases[] = {
      {"empty stream", "", read},
      {"shorter than the magic", "WRZ", read},
      {"magic without a size", "!HZL\1\0", read},
      {"wrong magic", "WRZX" + fast.substr(4),
       "Compactador descompressão : Stream de entrada não contém header válido !"},
      {"fast cut inside a block", fast.substr(0, fast.size() / 2), read},
      {"fast cut before the last block", fast.substr(0, fast.size() - 3), read},
      {"fast block length above the limit",
       fast.substr(0, 8) + std::string("\x02\x80", 2) + std::string(32770, '\0'), fast_size},
      {"fast copy before the output",
       fast.substr(0, 8) + std::string("\x05\x00\x40\x80\x00\x00\x10", 7), fast_size},
      {"fast size larger than the blocks", with_size(fast, 70001), fast_size},
      {"fast size smaller than the blocks", with_size(fast, 69999), fast_size},
      {"fast negative size", with_size(fast, 0xFFFFFFFF), fast_size},
      {"good cut short", good.substr(0, good.size() / 2), good_size},
      {"good size far beyond the data", with_size(good, 2000000000), good_size},
      {"good size smaller than the data", with_size(good, 69999), good_size},
      {"good negative size", with_size(good, 0x80000000), good_size},
  };
  // Each damaged container must raise its expected text: truncations before or inside Fast blocks
  // surface as read errors, while a length over 32768, a bad back-reference or any size
  // disagreement, including sizes that read as negative in 32-bit, surface as size mismatches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackerError([&] { (void)UnpackBytes(c.container); }), c.error);
  }
}

// Neither stream is set at first; only the input is assigned before the first calls.
TEST(TPackerTest, StreamSetupFailures) {
  TMemoryStream in(Bytes{1});
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetInputStream(&in);
  // With the output missing, Compress and Decompress report the output stream, whatever the state
  // of the input.
  EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
            "Compactador descompressão : Falha ao inicializar o stream de saída !");
  EXPECT_EQ(PackerError([&] { (void)packer.Decompress(); }),
            "Compactador descompressão : Falha ao inicializar o stream de saída !");
  // With only the output set, Compress fails while measuring the input and Decompress fails
  // setting it up.
  packer.SetInputStream(nullptr);
  packer.SetOutputStream(&out);
  EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
            "Compactador compressão : Falha ao obter o tamanho do stream de entrada !");
  EXPECT_EQ(PackerError([&] { (void)packer.Decompress(); }),
            "Compactador descompressão : Falha ao inicializar o stream de entrada !");
}

// A stream whose writes fail after a number of bytes, like a full disk.
class FullStream final : public TStream {
 public:
  // room is the number of bytes the stream still accepts before every write comes back short.
  explicit FullStream(std::int64_t room) : room_(room) {}
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t count) override {
    // A write past the room returns fewer bytes than asked and then 0, never an error code.
    const std::int64_t n = std::min(count, room_);
    room_ -= n;
    return n;
  }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  std::int64_t Size() override { return 0; }

 private:
  std::int64_t room_;
};

TEST(TPackerTest, ShortWritesFail) {
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    // room 0 fails at the first header write, 6 inside the header, and 100 inside the coded data,
    // since 50000 random bytes code to far more.
    for (std::int64_t room : {0, 6, 100}) {
      SCOPED_TRACE(room);
      TMemoryStream in(testing::RandomBytes(50000));
      FullStream out(room);
      TPacker packer;
      packer.SetUseStream(true);
      packer.SetCompressMode(mode);
      packer.SetInputStream(&in);
      packer.SetOutputStream(&out);
      EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
                "(cmp/dsc) : Erro gravando stream saída !");
    }
  }
}

// A stream whose size says one thing while its reads deliver another, like a file that another
// program is writing to.
class DriftingStream final : public TStream {
 public:
  // claimed is what Size reports, independent of the bytes actually readable.
  DriftingStream(Bytes bytes, std::int64_t claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    return bytes_.Read(buffer, count);
  }
  // Writes always fail, so this stream can serve only as input.
  std::int64_t Write(const void*, std::int64_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return bytes_.Seek(offset, origin);
  }
  std::int64_t Size() override { return claimed_; }

 private:
  TMemoryStream bytes_;
  std::int64_t claimed_;
};

TEST(TPackerTest, TheHeaderAlwaysMatchesWhatWasCoded) {
  const Bytes input = testing::TextBytes(70000);
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    const bool fast = mode == TCompressMode::Fast;
    SCOPED_TRACE(fast ? "fast" : "good");
    // Fewer bytes than announced: the run fails instead of writing a container that lies.
    {
      // 90000 claimed but 70000 readable: the header would promise more than exists, so the run
      // must fail with a read error whose suffix, " (*)" or " (+)", tells the method.
      DriftingStream in(input, 90000);
      TMemoryStream out;
      TPacker packer;
      packer.SetUseStream(true);
      packer.SetCompressMode(mode);
      packer.SetInputStream(&in);
      packer.SetOutputStream(&out);
      EXPECT_EQ(
          PackerError([&] { (void)packer.Compress(); }),
          std::string("(cmp/dsc) : Erro lendo stream de entrada !") + (fast ? " (*)" : " (+)"));
    }
    // More bytes than announced: only the announced bytes are coded.
    {
      // 40000 claimed of 70000: the rest is ignored, and the header and data agree on 40000.
      DriftingStream in(input, 40000);
      TMemoryStream out;
      TPacker packer;
      packer.SetUseStream(true);
      packer.SetCompressMode(mode);
      packer.SetInputStream(&in);
      packer.SetOutputStream(&out);
      (void)packer.Compress();
      EXPECT_EQ(UnpackBytes(out.AsString()), ToString(Bytes(input.begin(), input.begin() + 40000)));
    }
  }
}

TEST(TPackerTest, CaptionsAfterSuccess) {
  const Bytes input = testing::TextBytes(100000);
  TMemoryStream in(input);
  TMemoryStream packed;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(TCompressMode::Fast);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&packed);
  // Compressing 100000 bytes: the caption gives the output as an integer percent of the input,
  // written * 100 / 100000 with the fraction dropped.
  const std::int64_t written = packer.Compress();
  EXPECT_EQ(packer.Caption(), "Compactador : Stream de entrada comprimido com sucesso a " +
                                  std::to_string(written * 100 / 100000) + "%");

  // The packed stream was left at its end by the write and must be rewound, as the component never
  // rewinds.
  ASSERT_EQ(packed.Seek(0, TSeekOrigin::soBeginning), 0);
  TMemoryStream restored;
  packer.SetInputStream(&packed);
  packer.SetOutputStream(&restored);
  // Decompression's caption gives the inverse ratio, input size * 100 / container size.
  EXPECT_EQ(packer.Decompress(), 100000);
  EXPECT_EQ(packer.Caption(), "Compactador : Stream de entrada comprimido com sucess a " +
                                  std::to_string(100000 * 100 / written) + "%");

  // An invisible component keeps its caption.
  TPacker hidden;
  // With Visible false no caption is set during or after the run.
  hidden.SetVisible(false);
  hidden.SetUseStream(true);
  TMemoryStream in2(input), out2;
  hidden.SetInputStream(&in2);
  hidden.SetOutputStream(&out2);
  (void)hidden.Compress();
  EXPECT_EQ(hidden.Caption(), "");
}

TEST(TPackerTest, AdviseSmallAndSampledInputs) {
  struct Case {
    const char* name;
    Bytes input;
    TCompressMode result;
    std::string caption;
  } cases[] = {
      {"98303 bytes are small", Bytes(98303, 0), TCompressMode::Good,
       "Compactador recomenda método Bom :  arquivo pequeno !!"},
      {"98304 zero bytes compress well", Bytes(98304, 0), TCompressMode::Fast,
       "Compactador recomenda método Rápido : 0%."},
      {"random bytes do not", testing::RandomBytes(200000), TCompressMode::Good,
       "Compactador recomenda método Bom : 100%."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream in(c.input);
    // Positioned at 5 first and then back to 0, so Advise sees the whole input and must restore
    // position 0.
    ASSERT_EQ(in.Seek(5, TSeekOrigin::soBeginning), 5);
    TPacker packer;
    packer.SetUseStream(true);
    packer.SetCompressMode(TCompressMode::Fast);
    packer.SetInputStream(&in);
    // The sampled size counts from the position: step back to make it the whole input.
    ASSERT_EQ(in.Seek(0, TSeekOrigin::soBeginning), 0);
    EXPECT_EQ(packer.Advise(), c.result);
    EXPECT_EQ(packer.Caption(), c.caption);
    EXPECT_EQ(in.Position(), 0);
    // CompressMode is forced to Good only for small inputs; sampled inputs keep the Fast set
    // before the call even when Good is advised.
    const bool small = c.input.size() < 98304;
    EXPECT_EQ(packer.CompressMode(), small ? TCompressMode::Good : TCompressMode::Fast);
  }
}

TEST(TPackerTest, AdviseSamplesAtThirdsLoweredToBlocks) {
  // 98304 bytes: samples at 32768 and 65536. Only the first block is random, so both samples
  // see zeros.
  Bytes input(98304, 0);
  const Bytes noise = testing::RandomBytes(32768);
  std::copy(noise.begin(), noise.end(), input.begin());
  TMemoryStream in(input);
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetInputStream(&in);
  ASSERT_EQ(in.Seek(1234, TSeekOrigin::soBeginning), 1234);
  packer.SetInputStream(&in);
  // From position 1234 the input is 97070 bytes: small.
  EXPECT_EQ(packer.Advise(), TCompressMode::Good);
  EXPECT_EQ(in.Position(), 1234);
  ASSERT_EQ(in.Seek(0, TSeekOrigin::soBeginning), 0);
  // From 0 the input is 98304 bytes, both samples are zeros, and Fast is advised.
  EXPECT_EQ(packer.Advise(), TCompressMode::Fast);
  EXPECT_EQ(in.Position(), 0);
}

TEST(TPackerTest, AutoModeStaysAuto) {
  TMemoryStream in(Bytes(200000, 7));
  TMemoryStream out;
  TPacker packer;
  packer.SetUseStream(true);
  packer.SetCompressMode(TCompressMode::Auto);
  packer.SetInputStream(&in);
  packer.SetOutputStream(&out);
  (void)packer.Compress();
  // Auto chooses a method per run without writing it back: the property stays Auto while the magic
  // shows Fast was used.
  EXPECT_EQ(packer.CompressMode(), TCompressMode::Auto);
  EXPECT_EQ(out.AsString().substr(0, 4), "WRZL");
  EXPECT_EQ(Decompressed(out.AsString()), ToString(Bytes(200000, 7)));
}

class TPackerFileTest : public ::testing::Test {
 protected:
  // Touching the loop first opens its descriptors before the count is taken, so TearDown sees only
  // the files a test left open.
  void SetUp() override {
    (void)platform::MessageLoop::Current();  // the thread's loop keeps its descriptors open
    fds_ = pavrix_testing::OpenFdCount();
  }
  void TearDown() override { EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_); }

  // The names in the folder, temporary files included.
  std::vector<std::string> Names() const;

  pavrix_testing::TempDir dir_;
  int fds_ = 0;
};

// Sorted so a test can compare the folder against a fixed list; any temporary file left behind
// would appear here.
std::vector<std::string> TPackerFileTest::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TPackerFileTest, FileAndStreamGiveTheSameBytes) {
  const Bytes input = testing::TextBytes(100000);
  pavrix_testing::WriteFileBytes(dir_.File("in.dat"), ToString(input));
  for (TCompressMode mode : {TCompressMode::Fast, TCompressMode::Good}) {
    TPacker packer;
    packer.SetInputFile(dir_.File("in.dat"));
    packer.SetOutputFile(dir_.File("out.pvz"));
    packer.SetCompressMode(mode);
    const std::int64_t written = packer.Compress();
    const std::string file = pavrix_testing::ReadFileBytes(dir_.File("out.pvz"));
    // File mode must write the same container bytes as stream mode over the same input.
    EXPECT_EQ(file, Compressed(input, mode));
    EXPECT_EQ(written, static_cast<std::int64_t>(file.size()));
    // In file mode the caption is prefixed with the input path and worded differently from stream
    // mode.
    EXPECT_EQ(packer.Caption(), dir_.File("in.dat") + " : Compactador : Comprimido com sucesso a " +
                                    std::to_string(written * 100 / 100000) + "%");

    TPacker back;
    back.SetInputFile(dir_.File("out.pvz"));
    back.SetOutputFile(dir_.File("back.dat"));
    EXPECT_EQ(back.Decompress(), 100000);
    EXPECT_EQ(pavrix_testing::ReadFileBytes(dir_.File("back.dat")), ToString(input));
    EXPECT_EQ(back.Caption(), dir_.File("out.pvz") +
                                  " : Compactador : Descompressão com sucesso a " +
                                  std::to_string(100000 * 100 / written) + "%");
  }
  // Only the three named files remain, so both runs cleaned up whatever they created alongside.
  EXPECT_EQ(Names(), (std::vector<std::string>{"back.dat", "in.dat", "out.pvz"}));
}

TEST_F(TPackerFileTest, FailedRunsKeepAnExistingOutputAndLeaveNoTemporaryFile) {
  // "XXXX" followed by a zero size fails the magic check before any output is produced.
  pavrix_testing::WriteFileBytes(dir_.File("bad.pvz"), "XXXX\0\0\0\0");
  pavrix_testing::WriteFileBytes(dir_.File("out.dat"), "previous");
  TPacker packer;
  packer.SetInputFile(dir_.File("bad.pvz"));
  packer.SetOutputFile(dir_.File("out.dat"));
  EXPECT_EQ(
      PackerError([&] { (void)packer.Decompress(); }),
      dir_.File("bad.pvz") + " : Compactador decompressão : Este arquivo não tem header válido !");
  // The failed run leaves the earlier contents of out.dat in place.
  EXPECT_EQ(pavrix_testing::ReadFileBytes(dir_.File("out.dat")), "previous");
  // Without an earlier output file, none exists afterwards.
  packer.SetOutputFile(dir_.File("new.dat"));
  EXPECT_NE(PackerError([&] { (void)packer.Decompress(); }), "");
  // new.dat was not created, and no temporary file is left in the folder.
  EXPECT_EQ(Names(), (std::vector<std::string>{"bad.pvz", "out.dat"}));
}

TEST_F(TPackerFileTest, FileErrors) {
  const std::string missing = dir_.File("missing.dat");
  const std::string in = dir_.File("in.dat");
  pavrix_testing::WriteFileBytes(in, "some bytes");
  {
    TPacker packer;
    packer.SetInputFile(missing);
    packer.SetOutputFile(dir_.File("out"));
    // A missing input is reported by each operation in its own words: Compress and Advise while
    // taking its size, Decompress while opening it.
    EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
              "Compactador compressão : Falha ao obter o tamanho de : " + missing);
    EXPECT_EQ(PackerError([&] { (void)packer.Decompress(); }),
              "Compactador descompressão : Falha ao abrir arquivo de entrada : " + missing);
    EXPECT_EQ(PackerError([&] { (void)packer.Advise(); }),
              "Compactador advise : Não pôde obter o tamanho de : " + missing);
  }
  {
    TPacker packer;
    packer.SetInputFile(in);
    packer.SetOutputFile(dir_.File("no/such/folder/out"));
    // An output in a folder that does not exist fails at opening, and no file is created.
    EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
              "Compactador descompressão : Falha ao abrir arquivo de saída : " +
                  dir_.File("no/such/folder/out"));
  }
  {
    // Writing over the input would destroy it: refused, and the input is unchanged.
    TPacker packer;
    packer.SetInputFile(in);
    // "/./" names the input through a different spelling, so the refusal cannot rest on comparing
    // the path strings.
    packer.SetOutputFile(dir_.path() + "/./in.dat");
    EXPECT_EQ(PackerError([&] { (void)packer.Compress(); }),
              "Compactador descompressão : Falha ao abrir arquivo de saída : " + dir_.path() +
                  "/./in.dat");
    EXPECT_EQ(pavrix_testing::ReadFileBytes(in), "some bytes");
  }
  {
    // Only the magic is present; the size field is missing, which is a read error naming the file.
    pavrix_testing::WriteFileBytes(dir_.File("short.pvz"), "WRZL");
    TPacker packer;
    packer.SetInputFile(dir_.File("short.pvz"));
    packer.SetOutputFile(dir_.File("out"));
    EXPECT_EQ(PackerError([&] { (void)packer.Decompress(); }),
              "(cmp/dsc) : Erro lendo arquivo de entrada: " + dir_.File("short.pvz"));
  }
  // None of these failed runs left an "out" file or anything else behind.
  EXPECT_EQ(Names(), (std::vector<std::string>{"in.dat", "short.pvz"}));
}

TEST_F(TPackerFileTest, ReplacedOutputKeepsItsMode) {
  pavrix_testing::WriteFileBytes(dir_.File("in.dat"), "abc");
  pavrix_testing::WriteFileBytes(dir_.File("out.pvz"), "old");
  // The existing output gets mode 0640, which must survive being replaced by the new container.
  ASSERT_EQ(::chmod(dir_.File("out.pvz").c_str(), 0640), 0);
  TPacker packer;
  packer.SetInputFile(dir_.File("in.dat"));
  packer.SetOutputFile(dir_.File("out.pvz"));
  packer.SetCompressMode(TCompressMode::Fast);
  // 14 bytes, as for any three-byte Fast input: header, length and a 4-byte last block.
  EXPECT_EQ(packer.Compress(), 14);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("out.pvz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An input whose every read takes 50 ms of the manual clock and notes the caption shown then.
class SlowStream final : public TStream {
 public:
  SlowStream(Bytes bytes, platform::ManualClock& clock) : bytes_(std::move(bytes)), clock_(clock) {}
  // The clock advances before the caption is recorded, so each entry is the caption shown when
  // this read began.
  std::int64_t Read(void* buffer, std::int64_t count) override {
    clock_.Advance(50);
    if (packer != nullptr) captions.push_back(packer->Caption());
    return bytes_.Read(buffer, count);
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    return bytes_.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return bytes_.Seek(offset, origin);
  }
  std::int64_t Size() override { return bytes_.Size(); }

  // Set after the packer exists; while null, reads record nothing.
  const TPacker* packer = nullptr;
  std::vector<std::string> captions;

 private:
  TMemoryStream bytes_;
  platform::ManualClock& clock_;
};

// Posted work that counts its runs and posts itself again a bounded number of times.
struct Ticker {
  struct State {
    int runs = 0;
    int left = 100;
  };
  // Shared so the copy posted at each rerun counts into the same state as the test's own Ticker.
  std::shared_ptr<State> state = std::make_shared<State>();
  void operator()() const {
    ++state->runs;
    // Reposts itself until 100 runs, so work stays queued however often messages are processed.
    if (--state->left > 0) platform::MessageLoop::Current().Post(*this);
  }
};

TEST(TPackerMessagesTest, MessagesAreProcessedAtTheStartAndUnderBrIntervalDuringTheRun) {
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  for (TBlockRespondEvent mode : {TBlockRespondEvent::brYes, TBlockRespondEvent::brInterval}) {
    SCOPED_TRACE(mode == TBlockRespondEvent::brYes ? "brYes" : "brInterval");
    SlowStream in(testing::RandomBytes(300000), clock);
    TMemoryStream out;
    TPacker packer;
    packer.SetUseStream(true);
    packer.SetCompressMode(TCompressMode::Fast);
    packer.SetBlockRespondEvent(mode);
    // Each read costs 50 ms, more than the 30 ms interval, so under brInterval every block passes
    // the interval and processes messages.
    packer.SetIntervalRespondEvent(30);
    packer.SetInputStream(&in);
    packer.SetOutputStream(&out);
    in.packer = &packer;
    Ticker ticker;
    platform::MessageLoop::Current().Post(ticker);
    (void)packer.Compress();
    const int runs = ticker.state->runs;
    while (ticker.state->left > 0) platform::ProcessMessages();
    if (mode == TBlockRespondEvent::brYes) {
      // brYes processes messages only once, at the start, so just one or two ticks run during the
      // whole call.
      EXPECT_LE(runs, 2);  // the one pass at the start
    } else {
      // 300000 bytes make ten blocks (nine full ones of 32768 and a rest), hence at least ten
      // runs.
      EXPECT_GE(runs, 10);  // and once per block
    }
    // The progress caption after the first block, shown at the next read.
    EXPECT_NE(std::find(in.captions.begin(), in.captions.end(),
                        "(*)  Lidos: 32.0 KB Gravados: 32.0 KB (10.9% concluído...)"),
              in.captions.end());
  }
}

TEST(TPackerTest, SizeToText) {
  struct Case {
    std::int64_t count;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {12 * 1048576 + 52429, "12.1 MB"},
      {std::int64_t{3} << 30, "3.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(SizeToText(c.count), c.text);
  }
  EXPECT_EQ(FloatToStr1Dec(0.5), "0.5");
  // 0.04 rounds to the nearest tenth, 0.0, and keeps its one decimal.
  EXPECT_EQ(FloatToStr1Dec(0.04), "0.0");
  EXPECT_EQ(FloatToStr1Dec(12), "12.0");
}

}  // namespace
}  // namespace transport

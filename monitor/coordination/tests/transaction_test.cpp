// Each file, program, folder and configuration transaction over the wire: main paths, errors
// and the exact reply payloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

#include "monitor/coordination/tests/coordination_fixture.h"
#include "platform/os/sys_calls.h"
#include "platform/testing/testing.h"

namespace monitor_test {
namespace {

using pavrix_testing::ReadFileBytes;
using pavrix_testing::WriteFileBytes;

class TransactionTest : public CoordinationTest {
 protected:
  void SetUp() override {
    MonitorSetup setup;
    setup.extra_ini_lines = {"[Restart]",
                             "Executa=SIM",
                             "ReiniciarErroUpload=sim",
                             "[ParvenkomCliente]",
                             "IntervaloExecRotinaServidor=7",
                             "SenhaLogon=segredo"};
    StartMonitor(setup);
  }

  static std::vector<std::uint8_t> WriteBlock(const std::string& name, std::int32_t offset,
                                              const std::string& data, std::int32_t count) {
    PayloadBuilder p(8456);
    p.I32(0, offset).Text(4, name).I32(260, count);
    p.Bytes(264, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return p.bytes;
  }
  static std::vector<std::uint8_t> ReadBlock(const std::string& name, std::int32_t offset) {
    return PayloadBuilder(260).I32(0, offset).Text(4, name).bytes;
  }
  static std::vector<std::uint8_t> Name(const std::string& name) {
    return PayloadBuilder(256).Text(0, name).bytes;
  }
  std::int32_t Open(const std::string& name, std::int32_t mode) {
    const ClientReply r = Transact(2059, PayloadBuilder(272).Text(0, name).I32(256, mode).bytes);
    if (r.status != '1' || r.payload.size() != 4) return -1;
    return I32At(r.payload, 0);
  }
  static void ExpectError(const ClientReply& r, std::uint16_t code, int error,
                          const std::string& text) {
    ASSERT_TRUE(r.arrived);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.status, 'E');
    EXPECT_EQ(r.payload.size(), 258u);
    EXPECT_EQ(r.ErrorCode(), error);
    EXPECT_EQ(r.Text(), text);
  }
};

TEST_F(TransactionTest, WriteBlockCreatesOnlyAMissingFileAtOffsetZero) {
  const std::string f = File("new.bin");
  ClientReply r = Transact(2044, WriteBlock(f, 100, "abc", 3));
  ExpectError(r, 2044, 54, "Erro - Transferência arquivo (Ioresult=2)");
  EXPECT_FALSE(std::filesystem::exists(f));

  r = Transact(2044, WriteBlock(f, 0, "hello", 5));
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.status, '1');
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(ReadFileBytes(f), "hello");

  // An existing file keeps its length beyond the block and is never emptied.
  EXPECT_EQ(Transact(2044, WriteBlock(f, 0, "J", 1)).status, '1');
  EXPECT_EQ(ReadFileBytes(f), "Jello");
}

TEST_F(TransactionTest, WriteBlockOfAShortPayloadWritesZerosForTheMissingBytes) {
  const std::string f = File("short.bin");
  std::vector<std::uint8_t> p = WriteBlock(f, 0, "wxyz", 10);
  p.resize(268);
  EXPECT_EQ(Transact(2044, p).status, '1');
  EXPECT_EQ(ReadFileBytes(f), std::string("wxyz") + std::string(6, '\0'));
}

TEST_F(TransactionTest, CountsOutsideTheDataAreaAreRefused) {
  const std::string f = File("counts.bin");
  WriteFileBytes(f, "0123456789");
  for (std::int32_t count : {-1, 8193, 1 << 30}) {
    SCOPED_TRACE(count);
    ExpectError(Transact(2044, WriteBlock(f, 0, "x", count)), 2044, 54,
                "Erro - Transferência arquivo (Ioresult=87)");
  }
  const std::int32_t h = Open(f, 2);
  ASSERT_GT(h, 0);
  ExpectError(Transact(2062, PayloadBuilder(8204).I32(0, h).I32(8, 9000).bytes), 2062, 54,
              "Erro - Transferência arquivo (BU2-Fw,I/O=0)");
  ExpectError(Transact(2063, PayloadBuilder(12).I32(0, h).I32(4, -2).bytes), 2063, 54,
              "Erro - Transferência arquivo (BD2,Fr I/O=-1)");
  EXPECT_EQ(ReadFileBytes(f), "0123456789");
}

TEST_F(TransactionTest, ReadBlockAnswersPositionFlagCountAndData) {
  const std::string f = File("10000.bin");
  std::string content(10000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFileBytes(f, content);

  ClientReply r = Transact(2045, ReadBlock(f, 0));
  ASSERT_EQ(r.status, '1');
  ASSERT_EQ(r.payload.size(), 8201u);
  EXPECT_EQ(I32At(r.payload, 0), 8192);
  EXPECT_EQ(r.payload[4], 1);
  EXPECT_EQ(I32At(r.payload, 5), 8192);
  EXPECT_EQ(std::string(r.payload.begin() + 9, r.payload.end()), content.substr(0, 8192));

  r = Transact(2045, ReadBlock(f, 8192));
  ASSERT_EQ(r.payload.size(), 8201u);
  EXPECT_EQ(I32At(r.payload, 0), 10000);
  EXPECT_EQ(r.payload[4], 0);
  EXPECT_EQ(I32At(r.payload, 5), 1808);
  EXPECT_EQ(std::string(r.payload.begin() + 9, r.payload.begin() + 9 + 1808), content.substr(8192));
  EXPECT_TRUE(std::all_of(r.payload.begin() + 9 + 1808, r.payload.end(),
                          [](std::uint8_t b) { return b == 0; }));

  r = Transact(2045, ReadBlock(f, 10000));
  ASSERT_EQ(r.status, '1');
  EXPECT_EQ(I32At(r.payload, 0), 10000);
  EXPECT_EQ(r.payload[4], 0);
  EXPECT_EQ(I32At(r.payload, 5), 0);

  ExpectError(Transact(2045, ReadBlock(File("missing"), 0)), 2045, 54,
              "Erro - Transferência arquivo (Ioresult=2)");
  ExpectError(Transact(2045, ReadBlock(File("nofolder/x"), 0)), 2045, 54,
              "Erro - Transferência arquivo (Ioresult=3)");
  ExpectError(Transact(2045, ReadBlock(dir_.path(), 0)), 2045, 54,
              "Erro - Transferência arquivo (Ioresult=5)");
}

TEST_F(TransactionTest, FileWrittenBlockByBlockReadsBackEqual) {
  const std::string f = File("copy.bin");
  std::string content(3 * 8192 + 1234, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 31) ^ (i >> 8));
  for (std::size_t at = 0; at < content.size(); at += 8192) {
    const std::string part = content.substr(at, 8192);
    ASSERT_EQ(Transact(2044, WriteBlock(f, static_cast<std::int32_t>(at), part,
                                        static_cast<std::int32_t>(part.size())))
                  .status,
              '1');
  }
  std::string back;
  std::int32_t position = 0;
  for (int guard = 0; guard < 10; ++guard) {
    const ClientReply r = Transact(2045, ReadBlock(f, position));
    ASSERT_EQ(r.status, '1');
    const std::int32_t n = I32At(r.payload, 5);
    back.append(r.payload.begin() + 9, r.payload.begin() + 9 + n);
    position = I32At(r.payload, 0);
    if (r.payload[4] == 0) break;
  }
  EXPECT_EQ(back, content);
}

TEST_F(TransactionTest, HandlesOpenWriteReadAndClose) {
  const std::string f = File("byhandle.bin");
  // Mode 2 on a missing file creates nothing.
  ExpectError(Transact(2059, PayloadBuilder(272).Text(0, f).I32(256, 2).bytes), 2059, 54,
              "Erro - Transferência arquivo (Abre,I/O=-1)");
  EXPECT_FALSE(std::filesystem::exists(f));
  const std::int32_t h = Open(f, 1);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(std::filesystem::exists(f));

  const std::string data = "0123456789ABCDEFGHIJ";
  PayloadBuilder w(8204);
  w.I32(0, h).I32(4, 0).I32(8, static_cast<std::int32_t>(data.size()));
  w.Bytes(12, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ClientReply r = Transact(2062, w.bytes);
  EXPECT_EQ(r.status, '1');
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(ReadFileBytes(f), data);

  // The raw write carries its request as it is.
  std::vector<std::uint8_t> raw = PayloadBuilder(12 + 3).I32(0, h).I32(4, 20).I32(8, 3).bytes;
  raw[12] = 'x';
  raw[13] = 'y';
  raw[14] = 'z';
  EXPECT_EQ(Transact(2060, raw, /*raw_request=*/true).status, '1');
  EXPECT_EQ(ReadFileBytes(f), data + "xyz");

  // The created file is shared with nobody until its handle is closed.
  ExpectError(Transact(2059, PayloadBuilder(272).Text(0, f).I32(256, 0).bytes), 2059, 54,
              "Erro - Transferência arquivo (Abre,I/O=-1)");
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  const std::int32_t h2 = Open(f, 0);
  ASSERT_GT(h2, 0);
  EXPECT_NE(h2, h);
  // 100 bytes asked 10 before the end: flag 0, n = 10, 15 bytes of payload.
  r = Transact(2063, PayloadBuilder(12).I32(0, h2).I32(4, 100).I32(8, 13).bytes);
  ASSERT_EQ(r.status, '1');
  ASSERT_EQ(r.payload.size(), 15u);
  EXPECT_EQ(r.payload[0], 0);
  EXPECT_EQ(I32At(r.payload, 1), 10);
  EXPECT_EQ(std::string(r.payload.begin() + 5, r.payload.end()), "DEFGHIJxyz");

  // The raw read answers uncompressed; a whole read sets the flag.
  r = Transact(2061, PayloadBuilder(12).I32(0, h2).I32(4, 4).I32(8, 0).bytes, false,
               /*raw_reply=*/true);
  ASSERT_EQ(r.status, '1');
  EXPECT_EQ(r.wire_length, 9u);
  EXPECT_EQ(r.payload[0], 1);
  EXPECT_EQ(std::string(r.payload.begin() + 5, r.payload.end()), "0123");
  ExpectError(Transact(2063, PayloadBuilder(12).I32(0, h2).I32(4, 1).I32(8, -1).bytes), 2063, 54,
              "Erro - Transferência arquivo (BD1,Fs I/O=-1)");

  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h2).bytes).status, '1');
  // A closed or unknown id is no file of the monitor's.
  ExpectError(Transact(2063, PayloadBuilder(12).I32(0, h2).I32(4, 1).bytes), 2063, 54,
              "Erro - Transferência arquivo (BD1,Fs I/O=-1)");
  ExpectError(Transact(2062, PayloadBuilder(8204).I32(0, 0).I32(8, 1).bytes), 2062, 54,
              "Erro - Transferência arquivo (BU1-Fs,I/O=-1)");
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, 999999).bytes).status, '1');
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  EXPECT_EQ(server().OpenFiles(), 0u);
}

TEST_F(TransactionTest, OpenModesAndCreationNeverEmptyAFile) {
  const std::string f = File("modes.bin");
  WriteFileBytes(f, "keep");
  struct Case {
    std::int32_t mode;
    bool opens;
  } cases[] = {{0x00, true}, {0x01, true},  {0x02, true},  {0x12, true},
               {0x42, true}, {0x03, false}, {0x50, false}, {0x51, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::int32_t h = Open(f, c.mode);
    EXPECT_EQ(h > 0, c.opens);
    if (h > 0) {
      EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
    }
  }
  EXPECT_EQ(ReadFileBytes(f), "keep");
  EXPECT_LT(Open(dir_.path(), 0), 0);
}

// While a handle is open, a second open of the same file (by any of its names) goes ahead only
// when each open lets the other do what it asked for; closing the first lets it through.
TEST_F(TransactionTest, OpenSharingIsHeldUntilTheHandleIsClosed) {
  const std::string f = File("shared.bin");
  const std::string link = File("shared-link.bin");
  WriteFileBytes(f, "keep");
  ASSERT_EQ(::link(f.c_str(), link.c_str()), 0);
  struct Case {
    std::int32_t first, second;
    bool opens;
    bool by_link = false;
  } cases[] = {
      {0x12, 0x40, false}, {0x02, 0x40, false},       {0x00, 0x00, false}, {0x10, 0x41, false},
      {0x20, 0x41, false}, {0x20, 0x42, false},       {0x20, 0x00, false}, {0x41, 0x20, false},
      {0x30, 0x30, false}, {0x12, 0x40, false, true}, {0x40, 0x40, true},  {0x42, 0x42, true},
      {0x20, 0x20, true},  {0x20, 0x40, true},        {0x31, 0x41, true},  {0x40, 0x40, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.first << " then 0x" << c.second
                                      << (c.by_link ? " by the other name" : ""));
    std::int32_t first = Open(f, c.first);
    ASSERT_GT(first, 0);
    const std::string second_name = c.by_link ? link : f;
    const ClientReply r =
        Transact(2059, PayloadBuilder(272).Text(0, second_name).I32(256, c.second).bytes);
    std::int32_t second = -1;
    if (c.opens) {
      ASSERT_EQ(r.status, '1') << r.Text();
      second = I32At(r.payload, 0);
    } else {
      ExpectError(r, 2059, 54, "Erro - Transferência arquivo (Abre,I/O=-1)");
      EXPECT_EQ(server().OpenFiles(), 1u);
      EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, first).bytes).status, '1');
      // Once the first handle is closed nothing holds the file.
      second = Open(second_name, c.second);
      EXPECT_GT(second, 0);
      first = -1;
    }
    for (const std::int32_t h : {first, second}) {
      if (h > 0) {
        EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
      }
    }
    EXPECT_EQ(server().OpenFiles(), 0u);
    EXPECT_EQ(ReadFileBytes(f), "keep");
  }
}

// The by-name transactions obey the handles held on a file, by either of its names: a read needs
// them to let the others read, a write to let them write, and nothing held is deleted or moved.
// Once the handle is closed each goes ahead.
TEST_F(TransactionTest, ByNameTransactionsObeyTheHeldHandles) {
  const struct {
    std::int32_t mode;
    bool reads, writes;
  } cases[] = {{0x02, false, false},
               {0x00, false, false},
               {0x20, true, false},
               {0x31, false, true},
               {0x42, true, true}};
  const std::string refused_io = "Erro - Transferência arquivo (Ioresult=32)";
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "held with 0x" << std::hex << c.mode);
    const std::string dir = File("row" + std::to_string(row++));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string a = dir + "/a.txt", b = dir + "/b.txt", moved = dir + "/c.txt";
    WriteFileBytes(a, "keep");
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    const std::int32_t h = Open(a, c.mode);
    ASSERT_GT(h, 0);
    std::string content = "keep";
    for (const std::string& name : {a, b}) {
      SCOPED_TRACE(name);
      const ClientReply read = Transact(2045, ReadBlock(name, 0));
      if (c.reads) {
        ASSERT_EQ(read.status, '1') << read.Text();
        EXPECT_EQ(std::string(read.payload.begin() + 9, read.payload.begin() + 13), content);
      } else {
        ExpectError(read, 2045, 54, refused_io);
      }
      const ClientReply write = Transact(2044, WriteBlock(name, 0, name == a ? "A" : "B", 1));
      if (c.writes) {
        EXPECT_EQ(write.status, '1') << write.Text();
        content[0] = name == a ? 'A' : 'B';
      } else {
        ExpectError(write, 2044, 54, refused_io);
      }
      EXPECT_EQ(ReadFileBytes(a), content);
      ExpectError(Transact(2056, Name(name)), 2056, 61,
                  "Erro ao tentar suprimir arquivo(Ioresult=32)");
      ExpectError(Transact(2066, PayloadBuilder(512).Text(0, name).Text(256, moved).bytes), 2066,
                  62, "Erro ao tentar renomear arquivo");
      EXPECT_TRUE(std::filesystem::exists(name));
      EXPECT_FALSE(std::filesystem::exists(moved));
    }
    EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
    EXPECT_EQ(Transact(2045, ReadBlock(b, 0)).status, '1');
    EXPECT_EQ(Transact(2044, WriteBlock(b, 0, "Z", 1)).status, '1');
    EXPECT_EQ(Transact(2066, PayloadBuilder(512).Text(0, b).Text(256, moved).bytes).status, '0');
    EXPECT_EQ(Transact(2056, Name(a)).status, '1');
    EXPECT_EQ(ReadFileBytes(moved), "Z" + content.substr(1));
  }
}

// A folder that holds a file a handle has open, at any depth, is not moved, as the file itself is
// not: the file would go away from under the handle. Both stay, the handle still reads, a folder
// beside them still moves, and once the handle is closed the same move goes ahead.
TEST_F(TransactionTest, AFolderHoldingAHeldFileIsNotMoved) {
  const struct {
    const char* what;
    const char* folder;  // the one moved, under the row's folder
  } cases[] = {{"its folder", "outer/inner"}, {"the folder above", "outer"}};
  int row = 0;
  for (const std::int32_t mode : {0x02, 0x42}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << ", held with 0x" << std::hex << mode);
      const std::string top = File("folders" + std::to_string(row++));
      for (const std::string sub : {"", "/outer", "/outer/inner", "/beside"}) {
        ASSERT_EQ(::mkdir((top + sub).c_str(), 0755), 0);
      }
      const std::string file = top + "/outer/inner/a.txt";
      WriteFileBytes(file, "keep");
      const std::int32_t h = Open(file, mode);
      ASSERT_GT(h, 0);
      const std::string from = top + "/" + c.folder, to = top + "/moved";
      const std::vector<std::uint8_t> move = PayloadBuilder(512).Text(0, from).Text(256, to).bytes;

      ExpectError(Transact(2066, move), 2066, 62, "Erro ao tentar renomear arquivo");
      EXPECT_TRUE(std::filesystem::is_directory(from));
      EXPECT_FALSE(std::filesystem::exists(to));
      EXPECT_EQ(ReadFileBytes(file), "keep");
      const ClientReply read =
          Transact(2063, PayloadBuilder(12).I32(0, h).I32(4, 4).I32(8, 0).bytes);
      ASSERT_EQ(read.status, '1') << read.Text();
      EXPECT_EQ(std::string(read.payload.begin() + 5, read.payload.end()), "keep");
      EXPECT_EQ(
          Transact(2066,
                   PayloadBuilder(512).Text(0, top + "/beside").Text(256, top + "/gone").bytes)
              .status,
          '0');

      EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
      EXPECT_EQ(Transact(2066, move).status, '0');
      EXPECT_FALSE(std::filesystem::exists(from));
      EXPECT_TRUE(std::filesystem::is_directory(to));
    }
  }
}

// A move looks at the handles beneath the folder by the system's names for both: a folder whose
// name only begins like the held one's is moved, and any name that reaches the held folder (doubled
// or trailing separators, the peer's backslashes, "..", a link on the way) is refused, as is a
// folder a handle reached through a link. A link to the held folder moves no file: it is moved.
TEST_F(TransactionTest, AFolderMoveLooksAtTheHandlesBeneathIt) {
  auto move = [&](const std::string& from, const std::string& to) {
    return Transact(2066, PayloadBuilder(512).Text(0, from).Text(256, to).bytes).status;
  };
  const struct {
    const char* held;   // the folder of the held file, under the row's folder
    const char* moved;  // the folder moved
    char status;
  } siblings[] = {
      {"b", "bc", '0'}, {"bc", "b", '0'}, {"b-", "b", '0'}, {"b0", "b", '0'}, {"b/c", "b", 'E'},
  };
  int row = 0;
  for (const auto& c : siblings) {
    SCOPED_TRACE(::testing::Message() << "held in " << c.held << ", moving " << c.moved);
    const std::string top = File("prefix" + std::to_string(row++));
    std::filesystem::create_directories(top + "/" + c.held);
    std::filesystem::create_directories(top + "/" + c.moved);
    WriteFileBytes(top + "/" + c.held + "/a.txt", "keep");
    const std::int32_t h = Open(top + "/" + c.held + "/a.txt", 0x00);
    ASSERT_GT(h, 0);
    EXPECT_EQ(move(top + "/" + c.moved, top + "/moved"), c.status);
    EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  }

  const std::string top = File("names");
  std::filesystem::create_directories(top + "/outer/inner");
  std::filesystem::create_directories(top + "/beside");
  std::filesystem::create_directory_symlink("outer", top + "/link");
  const std::string file = top + "/outer/inner/a.txt";
  WriteFileBytes(file, "keep");
  for (const char* opened_by :
       {"/outer/inner/a.txt", "//outer/./inner/a.txt", "/link/inner/a.txt"}) {
    SCOPED_TRACE(::testing::Message() << "opened by " << opened_by);
    const std::int32_t h = Open(top + opened_by, 0x00);
    ASSERT_GT(h, 0);
    for (const std::string& name :
         {top + "/outer", top + "//outer", top + "/outer/", top + "\\outer",
          top + "/beside/../outer", top + "/link/inner", top + "/outer/inner"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(move(name, top + "/moved"), 'E');
      EXPECT_EQ(ReadFileBytes(file), "keep");
    }
    EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  }
  const std::int32_t h = Open(file, 0x00);
  ASSERT_GT(h, 0);
  EXPECT_EQ(move(top + "/link", top + "/link2"), '0');
  EXPECT_TRUE(std::filesystem::is_symlink(top + "/link2"));
  EXPECT_EQ(move(top + "/outer", top + "/moved"), 'E');
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, h).bytes).status, '1');
  EXPECT_EQ(move(top + "/outer", top + "/moved"), '0');
}

// A held file that another program moves or removes no longer holds its old folder; once seen
// under its new name, it holds the folder it now lies in.
TEST_F(TransactionTest, AHeldFileMovedOrRemovedByAnotherProgramLeavesItsOldFolder) {
  auto move = [&](const std::string& from, const std::string& to) {
    return Transact(2066, PayloadBuilder(512).Text(0, from).Text(256, to).bytes).status;
  };
  const std::string top = File("others");
  for (const char* sub : {"/old", "/new", "/removed"}) {
    std::filesystem::create_directories(top + sub);
  }
  WriteFileBytes(top + "/old/a.txt", "keep");
  WriteFileBytes(top + "/removed/b.txt", "gone");
  const std::int32_t moved = Open(top + "/old/a.txt", 0x00);
  const std::int32_t removed = Open(top + "/removed/b.txt", 0x00);
  ASSERT_GT(moved, 0);
  ASSERT_GT(removed, 0);
  std::filesystem::rename(top + "/old/a.txt", top + "/new/a.txt");
  std::filesystem::remove(top + "/removed/b.txt");

  EXPECT_EQ(move(top + "/old", top + "/old2"), '0');
  EXPECT_EQ(move(top + "/new", top + "/new2"), 'E');
  EXPECT_EQ(ReadFileBytes(top + "/new/a.txt"), "keep");
  EXPECT_EQ(move(top + "/removed", top + "/removed2"), '0');
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, moved).bytes).status, '1');
  EXPECT_EQ(Transact(2064, PayloadBuilder(4).I32(0, removed).bytes).status, '1');
  EXPECT_EQ(move(top + "/new", top + "/new2"), '0');
}

TEST_F(TransactionTest, DeleteAndMove) {
  const std::string a = File("a.txt"), b = File("b.txt"), c = File("c.txt");
  WriteFileBytes(a, "A");
  WriteFileBytes(b, "B");
  std::vector<std::uint8_t> move = PayloadBuilder(512).Text(0, a).Text(256, b).bytes;
  // Onto an existing file: refused with the table's text alone, nothing replaced.
  ExpectError(Transact(2066, move), 2066, 62, "Erro ao tentar renomear arquivo");
  EXPECT_EQ(ReadFileBytes(b), "B");

  move = PayloadBuilder(512).Text(0, a).Text(256, c).bytes;
  ClientReply r = Transact(2066, move);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.status, '0');
  EXPECT_TRUE(r.payload.empty());
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(ReadFileBytes(c), "A");

  r = Transact(2056, Name(c));
  EXPECT_EQ(r.status, '1');
  EXPECT_FALSE(std::filesystem::exists(c));
  ExpectError(Transact(2056, Name(c)), 2056, 61, "Erro ao tentar suprimir arquivo(Ioresult=2)");
}

// The system calls of a move in order: each rename ("rename <target>") and each flush of a
// folder ("flush <folder>"); a flush of g_failing_folder fails with EIO.
std::vector<std::string> g_changes;
std::map<int, std::string> g_open_folders;
std::string g_failing_folder;
int RenameRecorded(const char* from, const char* to) {
  g_changes.push_back(std::string("rename ") + to);
  return platform::RealSysCalls().rename_noreplace(from, to);
}
int OpenRecordingFolders(const char* path, int flags, mode_t mode) {
  const int fd = platform::RealSysCalls().open(path, flags, mode);
  if (fd >= 0 && (flags & O_DIRECTORY) != 0) g_open_folders[fd] = path;
  return fd;
}
int FsyncRecordingFolders(int fd) {
  const auto it = g_open_folders.find(fd);
  if (it == g_open_folders.end()) return platform::RealSysCalls().fsync(fd);
  const std::string folder = it->second;
  g_open_folders.erase(it);
  g_changes.push_back("flush " + folder);
  if (folder == g_failing_folder) {
    errno = EIO;
    return -1;
  }
  return platform::RealSysCalls().fsync(fd);
}

// A move is answered only once the new name's folder is on disk; a folder that cannot be
// flushed makes it a failed move.
TEST_F(TransactionTest, MoveFlushesTheNewNamesFolderBeforeItsReply) {
  ASSERT_EQ(::mkdir(File("to").c_str(), 0755), 0);
  platform::SysCalls calls = platform::RealSysCalls();
  calls.rename_noreplace = &RenameRecorded;
  calls.open = &OpenRecordingFolders;
  calls.fsync = &FsyncRecordingFolders;
  const struct {
    const char* name;
    bool flush_fails;
  } cases[] = {{"a.txt", false}, {"b.txt", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = File(c.name), to = File(std::string("to/") + c.name);
    WriteFileBytes(from, "data");
    g_changes.clear();
    g_open_folders.clear();
    g_failing_folder = c.flush_fails ? File("to") : "";
    ClientReply r;
    {
      platform::ScopedSysCalls scope(calls);
      r = Transact(2066, PayloadBuilder(512).Text(0, from).Text(256, to).bytes);
    }
    const auto renamed = std::find(g_changes.begin(), g_changes.end(), "rename " + to);
    ASSERT_NE(renamed, g_changes.end());
    ASSERT_NE(renamed + 1, g_changes.end());
    EXPECT_EQ(*(renamed + 1), "flush " + File("to"));
    if (c.flush_fails) {
      ExpectError(r, 2066, 62, "Erro ao tentar renomear arquivo");
    } else {
      EXPECT_EQ(r.status, '0');
    }
    EXPECT_EQ(ReadFileBytes(to), "data");
  }
}

int OpenPathOutOfDescriptors(const char* path, int flags, mode_t mode) {
  if ((flags & O_PATH) != 0) {
    errno = EMFILE;
    return -1;
  }
  return platform::RealSysCalls().open(path, flags, mode);
}

// A folder whose name the check cannot take is not moved: whether a handle holds a file inside it
// cannot be told.
TEST_F(TransactionTest, AFolderThatCannotBeLookedAtIsNotMoved) {
  ASSERT_EQ(::mkdir(File("empty").c_str(), 0755), 0);
  platform::SysCalls calls = platform::RealSysCalls();
  calls.open = &OpenPathOutOfDescriptors;
  ClientReply r;
  {
    platform::ScopedSysCalls scope(calls);
    r = Transact(2066, PayloadBuilder(512).Text(0, File("empty")).Text(256, File("moved")).bytes);
  }
  ExpectError(r, 2066, 62, "Erro ao tentar renomear arquivo");
  EXPECT_TRUE(std::filesystem::is_directory(File("empty")));
  EXPECT_FALSE(std::filesystem::exists(File("moved")));
}

TEST_F(TransactionTest, RunProgramStartsFromItsArgvWithoutAShell) {
  const std::string marker = File("ran; touch injected");
  const ClientReply r =
      Transact(2046, PayloadBuilder(256).Text(0, "/usr/bin/touch \"" + marker + "\"").bytes);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(r.status, '1');
  EXPECT_TRUE(RunLoopUntil([&] { return std::filesystem::exists(marker); }));
  EXPECT_FALSE(std::filesystem::exists("injected"));

  const std::string missing = File("no-such-program") + " -x";
  ExpectError(Transact(2046, PayloadBuilder(256).Text(0, missing).bytes), 2046, 55,
              "Erro - ExecProg(Result=2) >>> " + missing);
  ExpectError(Transact(2046, {}), 2046, 55, "Erro - ExecProg(Result=2) >>> ");
}

TEST_F(TransactionTest, ReloadAnswersFlagsAndNumbersWithZeroTextSlots) {
  const ClientReply r = Transact(2103, {});
  ASSERT_EQ(r.status, '1');
  ASSERT_EQ(r.payload.size(), 100u);
  EXPECT_EQ(r.payload[13], 1);  // Executa
  EXPECT_EQ(r.payload[21], 1);  // ReiniciarErroUpload ("sim" reads as "SIM")
  EXPECT_EQ(r.payload[20], 0);
  EXPECT_EQ(I32At(r.payload, 60), 7);
  for (std::size_t slot : {0, 8, 16, 36, 40, 44, 48, 56, 76, 80, 84, 88, 92, 96}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(I32At(r.payload, slot), 0);
  }
  const std::string audit = AuditText();
  EXPECT_NE(audit.find("Transação 2103 de 127.0.0.1: 1"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("segredo"), std::string::npos);
  EXPECT_EQ(LogText().find("segredo"), std::string::npos);
}

// The audit trail holds what changes something and every refusal and error, each once; the
// monitor's log (which the alert mails) holds none of it.
TEST_F(TransactionTest, AuditTrailHoldsChangingTransactionsAndEveryErrorOnly) {
  const std::string file = File("audited.txt");
  const struct {
    std::uint16_t code;
    std::vector<std::uint8_t> payload;
    const char* audited;  // nullptr: no line
  } cases[] = {
      {2044, WriteBlock(file, 0, "abc", 3), "Transação 2044 de 127.0.0.1: 1"},
      {2045, ReadBlock(file, 0), nullptr},
      {2052, {}, nullptr},
      {2047, {}, nullptr},
      {2066, PayloadBuilder(512).Text(0, file).Text(256, file + ".moved").bytes,
       "Transação 2066 de 127.0.0.1: 0"},
      {2056, Name(file + ".moved"), "Transação 2056 de 127.0.0.1: 1"},
      {2045, ReadBlock(File("missing.txt"), 0), "Transação 2045 de 127.0.0.1: erro 54"},
      {2040, {}, "Transação 2040 de 127.0.0.1: erro 3"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(Transact(c.code, c.payload).arrived);
    const std::string audit = AuditText();
    if (c.audited != nullptr) {
      ++lines;
      EXPECT_NE(audit.find(c.audited), std::string::npos) << audit;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(audit.begin(), audit.end(), '\n')), lines);
  }
  const std::string log = LogText();
  EXPECT_EQ(log.find("Transação 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Transação inválida (2040)"), std::string::npos) << log;
}

}  // namespace
}  // namespace monitor_test

#include "platform/os/version.h"

#include <gtest/gtest.h>

#include "platform/os/paths.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

constexpr FileVersion kProject{PAVRIX_VERSION_MAJOR, PAVRIX_VERSION_MINOR, PAVRIX_VERSION_RELEASE,
                               PAVRIX_VERSION_BUILD};

// Builds one record as 13 32-bit words, each written low byte first, giving 52 bytes; the ms/ls
// pair appears twice, and only the signature, structure version, pair and mask vary between tests.
std::string Record(std::uint32_t signature, std::uint32_t struct_version, std::uint32_t ms,
                   std::uint32_t ls, std::uint32_t mask = 0x3F) {
  std::uint32_t words[13] = {signature, struct_version, ms, ls, ms, ls, mask, 0, 0, 1, 0, 0, 0};
  std::string out;
  for (std::uint32_t w : words) {
    // Little-endian packing: 0x00020005 becomes the bytes 05 00 02 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((w >> (8 * i)) & 0xFF);
  }
  return out;
}

TEST(VersionTest, OurExecutableCarriesTheProjectVersion) {
  FileVersion v;
  ASSERT_TRUE(ReadFileVersion(AppExeName(), &v).ok());
  EXPECT_EQ(v, kProject) << FormatFileVersion(v);
  EXPECT_EQ(BuildVersion(), kProject);
  EXPECT_NE(FormatFileVersion(v), "0.0.0.0");
}

TEST(VersionTest, FilesWithoutARecordReadZero) {
  pavrix_testing::TempDir dir;
  // The signature alone, or followed by the wrong structure version or flags, is no record.
  const std::string fakes =
      Record(kVersionRecordSignature, 0x00020000, 0x00050006, 0x00070008) +
      Record(kVersionRecordSignature, kVersionRecordStructVersion, 0x00050006, 0x00070008, 0xFFFF);
  pavrix_testing::WriteFileBytes(dir.File("plain.txt"), "no record here " + fakes);
  // Preset to nonzero values so that the zeros read back prove ReadFileVersion overwrote them.
  FileVersion v{9, 9, 9, 9};
  ASSERT_TRUE(ReadFileVersion(dir.File("plain.txt"), &v).ok());
  EXPECT_EQ(FormatFileVersion(v), "0.0.0.0");
  pavrix_testing::WriteFileBytes(dir.File("empty"), "");
  ASSERT_TRUE(ReadFileVersion(dir.File("empty"), &v).ok());
  EXPECT_EQ(v, FileVersion{});
  v = {9, 9, 9, 9};
  // A missing file is the one case that fails here, yet the next check shows it still clears the
  // output.
  EXPECT_EQ(ReadFileVersion(dir.File("missing"), &v).code(), kErrorFileNotFound);
  EXPECT_EQ(v, FileVersion{});
}

TEST(VersionTest, ARecordIsFoundAnywhereAlsoAcrossReadChunks) {
  pavrix_testing::TempDir dir;
  const std::string record =
      Record(kVersionRecordSignature, kVersionRecordStructVersion, 0x00020005, 0x00030075);
  // Offset 65536 - 20 puts the 52-byte record across byte 65536, and 200001 lies well past it, so
  // a record split between reads must still be matched.
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{65536 - 20},
                             std::size_t{65536}, std::size_t{200001}}) {
    SCOPED_TRACE(offset);
    pavrix_testing::WriteFileBytes(dir.File("f.dll"), std::string(offset, 'M') + record + "tail");
    FileVersion v;
    ASSERT_TRUE(ReadFileVersion(dir.File("f.dll"), &v).ok());
    // The high and low 16 bits of each word give the fields: 0x00020005 gives 2.5 and 0x00030075
    // gives 3.117.
    EXPECT_EQ(FormatFileVersion(v), "2.5.3.117");
  }
}

}  // namespace
}  // namespace platform

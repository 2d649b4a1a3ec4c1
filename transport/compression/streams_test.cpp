/*
 * Tests the memory stream's positions and growth, the file stream's open modes and error results,
 * and the rule that a replacement changes its target only on Commit and leaves no temporary file
 * behind.
 */
#include "transport/compression/streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testing/testing.h"

namespace transport {
namespace {

TEST(TMemoryStreamTest, ReadWriteSeek) {
  TMemoryStream s;
  EXPECT_EQ(s.Write("hello", 5), 5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soEnd), 3);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(s.Read(buf, 8), 0);
  // A target before the start fails and leaves the position at 5.
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soBeginning), -1);
  EXPECT_EQ(s.Position(), 5);
  // Writing past the end fills the gap with zeros.
  EXPECT_EQ(s.Seek(7, TSeekOrigin::soBeginning), 7);
  EXPECT_EQ(s.Write("!", 1), 1);
  EXPECT_EQ(s.AsString(), std::string("hello\0\0!", 8));
  // The position is 8 after the write, so the shrink clamps it to the new size of 2.
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.AsString(), "he");
}

TEST(TFileStreamTest, OpenModesAndErrors) {
  pavrix_testing::TempDir dir;
  platform::Status status;
  EXPECT_EQ(TFileStream::Open(dir.File("none"), TFileStream::Mode::kRead, status), nullptr);
  EXPECT_EQ(status.code(), platform::kErrorFileNotFound);
  // The directory opens read-only but is rejected by the fstat check in Open.
  EXPECT_EQ(TFileStream::Open(dir.path(), TFileStream::Mode::kRead, status), nullptr);
  EXPECT_FALSE(status.ok());
  {
    auto f = TFileStream::Open(dir.File("a"), TFileStream::Mode::kCreate, status);
    ASSERT_NE(f, nullptr) << status.message();
    EXPECT_EQ(f->Write("abcdef", 6), 6);
    EXPECT_EQ(f->Size(), 6);
    EXPECT_EQ(f->Seek(2, TSeekOrigin::soBeginning), 2);
    char buf[4];
    EXPECT_EQ(f->Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
  }
  // The stream's scope has ended, so its descriptor is closed; the size comes from the directory
  // entry.
  EXPECT_EQ(GetFileSize64(dir.File("a")), 6);
  EXPECT_EQ(GetFileSize64(dir.File("none")), -1);
  auto r = TFileStream::Open(dir.File("a"), TFileStream::Mode::kRead, status);
  ASSERT_NE(r, nullptr);
  // Writing on a read-only descriptor fails; the check accepts either 0 or -1.
  EXPECT_LT(r->Write("x", 1), 1);
}

TEST(TReplacingFileStreamTest, CommitReplacesAndAbandonLeavesTheTarget) {
  pavrix_testing::TempDir dir;
  const std::string target = dir.File("t.dat");
  pavrix_testing::WriteFileBytes(target, "old");
  platform::Status status;
  {
    auto f = TReplacingFileStream::Create(target, status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Write("new", 3), 3);
    // Bytes written before Commit go to the temporary file, so the target still holds its old
    // bytes.
    EXPECT_EQ(pavrix_testing::ReadFileBytes(target), "old");
  }
  // The stream was destroyed without Commit, so the target is unchanged.
  EXPECT_EQ(pavrix_testing::ReadFileBytes(target), "old");
  {
    auto f = TReplacingFileStream::Create(target, status);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Write("new", 3), 3);
    ASSERT_TRUE(f->Commit().ok());
  }
  EXPECT_EQ(pavrix_testing::ReadFileBytes(target), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only the target remains, so neither run left its temporary file behind.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace transport

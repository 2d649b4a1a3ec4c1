// The libpq loader: a library that is missing or lacks a function is a DbError naming it; the
// installed libpq fills every entry of the table.
#include "platform/db/libpq_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/db/error.h"
#include "platform/testing/testing.h"

namespace platform::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string LoadError(const std::string& library) {
  try {
    (void)detail::LoadLibpq(library.c_str());
  } catch (const DbError& e) {
    return e.what();
  }
  return "loaded";
}

TEST(LibpqLoader, MissingLibraryIsAnErrorNamingIt) {
  pavrix_testing::TempDir dir;
  std::string path = dir.File("libpq.so.5");  // an empty folder: nothing to load
  std::string error = LoadError(path);
  std::string says = "PostgreSQL client library " + path + " not available: ";
  EXPECT_THAT(error, StartsWith(says));
  EXPECT_GT(error.size(), says.size());  // followed by the loader's reason
}

TEST(LibpqLoader, LibraryWithoutTheFunctionsIsAnErrorNamingTheFirstMissing) {
  std::string error = LoadError("libc.so.6");
  EXPECT_THAT(error, StartsWith("PostgreSQL client library libc.so.6 not available: "));
  EXPECT_THAT(error, HasSubstr("PQcancel"));
}

TEST(LibpqLoader, InstalledLibpqFillsTheWholeTable) {
  Libpq pq = detail::LoadLibpq("libpq.so.5");
#define PAVRIX_EXPECT_LOADED(name) EXPECT_NE(pq.name, nullptr) << #name;
  PAVRIX_LIBPQ_FUNCTIONS(PAVRIX_EXPECT_LOADED)
#undef PAVRIX_EXPECT_LOADED
  // The entries are libpq's own: a null connection is reported as bad, not dereferenced.
  EXPECT_EQ(pq.PQstatus(nullptr), CONNECTION_BAD);
  EXPECT_EQ(LoadedLibpq().PQstatus, pq.PQstatus);  // the same library, loaded once
}

}  // namespace
}  // namespace platform::db

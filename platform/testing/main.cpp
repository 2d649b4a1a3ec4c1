/*
 * Test entry point: parses gtest flags, installs per-test isolation, runs every test, then removes
 * the process folder.
 */
#include <gtest/gtest.h>

#include "platform/testing/isolation.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pavrix_testing::internal::InstallIsolation();
  const int rc = RUN_ALL_TESTS();
  pavrix_testing::internal::RemoveProcessRoot();
  return rc;
}

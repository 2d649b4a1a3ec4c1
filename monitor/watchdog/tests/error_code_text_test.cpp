#include <gtest/gtest.h>

#include "monitor/watchdog/watchdog_window.h"
#include "shared/error_table.h"

namespace {

TEST(WatchdogErrorCodeText, CodesWithTheirTableTextOrUnknown) {
  const std::string e5(*shared::ErrorMessageText(5));
  const std::string e174(*shared::ErrorMessageText(174));
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {5, "005 - " + e5},
      {174, "174 - " + e174},
      {175, "175 - Erro desconhecido"},
      {999, "999 - Erro desconhecido"},
      {0, "000 - Erro desconhecido"},
      {1234, "234 - Erro desconhecido"},
      // Code + 1000 from its second character on: the table is never read outside its entries.
      {-3, "97 - Erro desconhecido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(monitor::ErrorCodeText(c.code), c.want);
  }
}

}  // namespace

// The fixture of the client's tests: a client linked to a socket component on this thread's loop,
// its traces recorded, a watchdog that aborts a request that hangs, and a check that no descriptor
// is left open.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/loop.h"
#include "platform/testing/testing.h"
#include "transport/http/qel_http.h"
#include "transport/http/test_http_server.h"

namespace transport::testing {

inline HttpReply Status(const std::string& status, const std::vector<std::string>& headers,
                        const std::string& body = "") {
  return {TestHttpServer::Reply(status, headers, body), false};
}
inline HttpReply Ok(const std::string& body, const std::vector<std::string>& headers = {}) {
  return Status("200 OK", headers, body);
}

class HttpClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_at_start = pavrix_testing::OpenFdCount();
    http.Name = "Http1";
    http.SetCompSocketLink(&link);
    http.OnTrace = [this](TComponent&, const std::string& s, TTraceLevel level) {
      if (level == tt_proto_request) requests.push_back(s);
      if (level == tt_proto_answer) answers.push_back(s);
      all_traces += s + "\n";
    };
    watchdog.SetInterval(10000);
    watchdog.OnTimer = [this] {
      http.Abort = true;
      ADD_FAILURE() << "request still running after 10 s";
    };
    watchdog.SetEnabled(true);
  }

  void TearDown() override {
    http.Disconnect();
    http.SetCompSocketLink(nullptr);
    EXPECT_EQ(pavrix_testing::OpenFdCount(), fds_at_start) << "a descriptor was left open";
  }

  std::string Body() { return http.ReplyBody.AsString(); }

  TSocketLink link;
  TQelHTTP http;
  platform::Timer watchdog;
  std::vector<std::string> requests;  // traced request lines
  std::vector<std::string> answers;   // traced reply lines
  std::string all_traces;
  int fds_at_start = 0;
};

}  // namespace transport::testing

// The HTTP client against a real HTTP server on 127.0.0.1 (the test's own, in a thread).
#include "transport/http/qel_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "transport/http/http_client_fixture.h"

namespace transport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using ::testing::Not;
using testing::Ok;
using testing::TestHttpServer;

using HttpClientTest = testing::HttpClientFixture;

TEST_F(HttpClientTest, GetSendsTheRequestLinesAndReadsTheReply) {
  TestHttpServer server([](const HttpRequest&, int) {
    return Ok("hello", {"Content-Type: text/plain", "Via: 1.1 cache"});
  });
  http.URL = server.Address() + "/dir/a.htm";
  http.Agent = "Agente/1.0";
  http.Sender = "ops@example.com";
  http.Reference = "http://ref/";
  http.NoCache = true;
  ASSERT_TRUE(http.Execute());

  EXPECT_EQ(http.URL, "http://" + server.Address() + "/dir/a.htm");
  EXPECT_EQ(http.StatusCode, 200);
  EXPECT_EQ(http.StatusText, "OK");
  EXPECT_EQ(http.ContentLength, 5);
  EXPECT_EQ(http.ContentType, "text/plain");
  EXPECT_EQ(http.Via, "1.1 cache");
  EXPECT_EQ(Body(), "hello");
  EXPECT_THAT(requests,
              ElementsAre("GET /dir/a.htm HTTP/1.1", "Host: " + server.Address(),
                          "From: ops@example.com", "Referer: http://ref/", "User-Agent: Agente/1.0",
                          "Pragma: no-cache", "Connection: close"));
  EXPECT_THAT(answers, ElementsAre("HTTP/1.1 200 OK", "Content-Type: text/plain", "Via: 1.1 cache",
                                   "Content-Length: 5"));
  EXPECT_THAT(all_traces, ::testing::ContainsRegex("\nSent [0-9]+ bytes on socket ID [0-9]+\n"));
  EXPECT_THAT(all_traces,
              ::testing::ContainsRegex("\nReceived [0-9]+ bytes on socket ID [0-9]+\n"));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].request_line, "GET /dir/a.htm HTTP/1.1");
}

TEST_F(HttpClientTest, UserInformationIsNeverSent) {
  TestHttpServer server([](const HttpRequest&, int) { return Ok(""); });
  http.URL = "joao:secret@" + server.Address() + "/a";
  ASSERT_TRUE(http.Execute());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].request_line, "GET /a HTTP/1.1");
  EXPECT_EQ(server.Requests()[0].Header("Host"), server.Address());
  EXPECT_THAT(all_traces, Not(HasSubstr("secret")));
}

TEST_F(HttpClientTest, ConnectionLineByVersionAndPersistence) {
  struct Case {
    const char* version;
    bool persistent;
    const char* line;  // "" for none
    const char* request_version;
  };
  const Case cases[] = {{"1.1", false, "Connection: close", "HTTP/1.1"},
                        {"1.1", true, "Connection: Keep-Alive", "HTTP/1.1"},
                        {"1.0", false, "", "HTTP/1.0"},
                        {"1.0", true, "Connection: Keep-Alive", "HTTP/1.0"},
                        {"2.0", false, "Connection: close", "HTTP/1.1"}};
  TestHttpServer server([](const HttpRequest&, int) { return Ok("", {"Connection: close"}); });
  http.URL = server.Address() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.persistent ? " persistent" : ""));
    http.HttpVersion = c.version;
    http.PersistentConnection = c.persistent;
    ASSERT_TRUE(http.Execute());
    const HttpRequest last = server.Requests().back();
    EXPECT_EQ(last.Header("Connection"), std::string(c.line).substr(c.line[0] ? 12 : 0));
    EXPECT_THAT(last.request_line, ::testing::EndsWith(c.request_version));
  }
}

TEST_F(HttpClientTest, LargePostGoesOutPortionByPortion) {
  constexpr int kPortion = 64 * 1024;
  constexpr int kTotal = 4 * 1024 * 1024;
  TestHttpServer server([](const HttpRequest& r, int) {
    std::size_t sum = 0;
    for (const char ch : r.body) sum += std::uint8_t(ch);
    return Ok(std::to_string(r.body.size()) + " " + std::to_string(sum));
  });
  http.URL = server.Address() + "/upload";
  http.HttpMetod = mPost;
  http.PostBodySizeToRequest = kTotal;
  std::size_t expected_sum = 0;
  int portions = 0;
  http.OnTraceBodyRequest = [&](TComponent&, int remaining) {
    const std::string portion(std::size_t(std::min(remaining, kPortion)),
                              char('A' + portions++ % 26));
    for (const char ch : portion) expected_sum += std::uint8_t(ch);
    WriteStrToStream(http.PostBody, portion);
  };
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), std::to_string(kTotal) + " " + std::to_string(expected_sum));
  EXPECT_EQ(portions, kTotal / kPortion);
}

TEST_F(HttpClientTest, ReplyFormsAndWhenTheyCountAsComplete) {
  struct Case {
    const char* name;
    THttpMetod method;
    std::string reply;
    bool close_after;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {"length", mGet, TestHttpServer::Reply("200 OK", {}, "abc"), false, true, "abc"},
      {"no length, server closes", mGet, TestHttpServer::Reply("200 OK", {}, "until close", false),
       true, true, "until close"},
      {"chunked", mGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nWiki\r\n6;ext=1\r\npedia \r\nD\r\nin\r\n\r\nchunks.\r\n0\r\nX-Trailer: 1\r\n\r\n",
       false, true, "Wikipedia in\r\n\r\nchunks."},
      {"HEAD with a length", mHead, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", false, true,
       ""},
      {"204 without body", mGet, "HTTP/1.1 204 No Content\r\n\r\n", false, true, ""},
      {"304 without body", mGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false,
       true, ""},
      {"100 first, then the reply", mGet,
       "HTTP/1.1 100 Continue\r\n\r\n" + TestHttpServer::Reply("200 OK", {}, "final"), false, true,
       "final"},
      {"LF-only lines", mGet, "HTTP/1.1 200 OK\nContent-Length:    2\n\nok", false, true, "ok"},
      {"closed mid-body", mGet, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", true,
       false, "only ten.."},
      {"closed mid-chunk", mGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort",
       true, false, "short"},
      {"closed before the last chunk", mGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true, false, "ab"},
      {"closed inside the header", mGet, "HTTP/1.1 200 OK\r\nContent-Le", true, false, ""},
      {"closed before any reply", mGet, "", true, false, ""},
      {"bad chunk size", mGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true,
       false, ""},
      {"status code not a number", mGet, "HTTP/1.1 2x0 OK\r\n\r\n", true, false, ""},
      {"length beyond 32 bits, closed early", mGet,
       "HTTP/1.1 200 OK\r\nContent-Length: 3000000005\r\n\r\nabc", true, false, "abc"},
      {"length beyond 64 bits", mGet,
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&, int) {
      return HttpReply{c.reply, c.close_after};
    });
    http.URL = server.Address() + "/x";
    http.HttpMetod = c.method;
    EXPECT_EQ(http.Execute(), c.ok);
    EXPECT_EQ(Body(), c.body);
    EXPECT_FALSE(link.Connected());  // Connection: close
  }
}

TEST_F(HttpClientTest, ContentLengthIsTheNumberTheServerSent) {
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    bool ok;
    int content_length;
    std::string body;
    bool kept;  // the persistent connection is still open afterwards
  };
  const Case cases[] = {
      // -1 is what the reply says when it has no length: the body runs until the server closes.
      {"-1, body until close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nuntil close", true,
       true, -1, "until close", false},
      {"-1 with blanks", "HTTP/1.1 200 OK\r\nContent-Length:   -1  \r\n\r\nrest", true, true, -1,
       "rest", false},
      // Below -1 no body is counted, and the end of the reply is unknown: not kept.
      {"-5", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, true, -5, "", false},
      {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false, true, 0, "", true},
      // Read in full: a 32-bit reading would cut it and pass a cut body as complete.
      {"beyond 32 bits, closed early", "HTTP/1.1 200 OK\r\nContent-Length: 3000000005\r\n\r\nabc",
       true, false, std::numeric_limits<int>::max(), "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&, int) {
      return HttpReply{c.reply, c.close_after};
    });
    http.PersistentConnection = true;
    http.URL = server.Address() + "/x";
    EXPECT_EQ(http.Execute(), c.ok);
    EXPECT_EQ(http.ContentLength, c.content_length);
    EXPECT_EQ(Body(), c.body);
    EXPECT_EQ(link.Connected(), c.kept);
    http.Disconnect();
  }
}

// A reply that does not begin as HTTP/1.0 or HTTP/1.1 with a code from 100 gives no status: it
// is not taken for a success (a status of 0 or 50 would otherwise pass as "below 400").
TEST_F(HttpClientTest, ReplyWithoutARecognisedStatusLineFails) {
  const std::string cases[] = {"HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok",
                               "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok",
                               "ICY 200 OK\r\n\r\nstream",
                               "Content-Length: 2\r\n\r\nok",
                               "HTTP/1.1 050 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok",
                               "HTTP/1.1 000 OK\r\nContent-Length: 2\r\n\r\nok"};
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    TestHttpServer server([&](const HttpRequest&, int) { return HttpReply{reply, false}; });
    http.PersistentConnection = true;
    http.URL = server.Address() + "/x";
    EXPECT_FALSE(http.Execute());
    EXPECT_EQ(http.StatusCode, 0);
    EXPECT_FALSE(link.Connected());  // where this reply ends is unknown
  }
}

TEST_F(HttpClientTest, BodyPortionsGoToOnTraceBodyAnswer) {
  const std::string big(100000, 'z');
  TestHttpServer server([&](const HttpRequest& r, int) {
    return Ok(r.request_line.find("/empty") != std::string::npos ? "" : big);
  });
  std::string collected;
  int calls = 0;
  http.OnTraceBodyAnswer = [&](TComponent&) {
    ++calls;
    collected += http.ReplyBody.AsString();
    EXPECT_LE(http.ReplyBody.Size(), TQelHTTP::kIoBufferSize);
  };
  http.URL = server.Address() + "/big";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(collected, big);
  EXPECT_EQ(http.ReplyBody.Size(), 0);

  calls = 0;
  http.URL = server.Address() + "/empty";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(calls, 1);  // a content length of 0 still gives one call
}

TEST_F(HttpClientTest, PostSendsTheBodyAndAsksForMore) {
  TestHttpServer server([](const HttpRequest& r, int) { return Ok("got " + r.body); });
  http.URL = server.Address() + "/post";
  http.HttpMetod = mPost;
  WriteStrToStream(http.PostBody, "0123456789");
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "got 0123456789");
  EXPECT_THAT(requests, ::testing::Contains("Content-Length: 10"));
  EXPECT_THAT(requests, ::testing::Contains("Content-Type: application/x-www-form-urlencoded"));

  // 90 more bytes come from OnTraceBodyRequest once the first 10 are sent.
  std::vector<int> asked;
  http.PostBodySizeToRequest = 90;
  http.OnTraceBodyRequest = [&](TComponent&, int remaining) {
    asked.push_back(remaining);
    WriteStrToStream(http.PostBody, std::string(45, char('a' + asked.size())));
  };
  http.PostBody.Clear();
  WriteStrToStream(http.PostBody, "0123456789");
  requests.clear();
  ASSERT_TRUE(http.Execute());
  EXPECT_THAT(requests, ::testing::Contains("Content-Length: 100"));
  EXPECT_THAT(asked, ElementsAre(90, 45));
  EXPECT_EQ(server.Requests().back().body,
            "0123456789" + std::string(45, 'b') + std::string(45, 'c'));
}

TEST_F(HttpClientTest, PostNeverSendsMoreThanItAnnounced) {
  TestHttpServer server([](const HttpRequest& r, int) { return Ok("got " + r.body); });
  http.PersistentConnection = true;
  http.URL = server.Address() + "/post";
  http.HttpMetod = mPost;
  WriteStrToStream(http.PostBody, "01234");
  http.PostBodySizeToRequest = 5;
  http.OnTraceBodyRequest = [&](TComponent&, int) {
    WriteStrToStream(http.PostBody, "abcdefghij0123456789");  // more than the 5 asked for
  };
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "got 01234abcde");
  http.HttpMetod = mGet;
  ASSERT_TRUE(http.Execute());
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].request_line, "GET /post HTTP/1.1");
}

TEST_F(HttpClientTest, PostWithoutRefillFails) {
  TestHttpServer server([](const HttpRequest&, int) { return Ok(""); });
  http.URL = server.Address() + "/post";
  http.HttpMetod = mPost;
  http.PostBodySizeToRequest = 5;
  std::vector<std::string> failures;
  http.OnTrace = [&](TComponent&, const std::string& line, TTraceLevel level) {
    if (level == tt_proto_answer && line.rfind("Request failed: ", 0) == 0)
      failures.push_back(line);
  };
  EXPECT_FALSE(http.Execute());  // no OnTraceBodyRequest to supply the 5 bytes
  http.OnTraceBodyRequest = [](TComponent&, int) {};
  EXPECT_FALSE(http.Execute());  // the handler supplied nothing
  // Each failure names its reason in the trace.
  EXPECT_THAT(failures,
              ElementsAre("Request failed: Não definiu evento para tratar requisição de blocos a "
                          "transmitir",
                          "Request failed: Erro de leitura no arquivo de entrada"));
}

TEST_F(HttpClientTest, KeepAliveReusesTheConnection) {
  TestHttpServer server(
      [](const HttpRequest& r, int i) { return Ok(std::to_string(i) + r.request_line); });
  http.PersistentConnection = true;
  http.URL = server.Address() + "/one";
  ASSERT_TRUE(http.Execute());
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(http.NextBlockLength(), 0);  // nothing queued on an open connection
  http.URL = server.Address() + "/two";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "1GET /two HTTP/1.1");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_THAT(requests, ::testing::Contains("Connection: Keep-Alive"));

  // HTTP/1.0 never keeps it, even when asked.
  http.HttpVersion = "1.0";
  ASSERT_TRUE(http.Execute());
  EXPECT_FALSE(link.Connected());
  EXPECT_EQ(server.Connections(), 2);
}

// Waits, at most 2 s, until the peer's close has reached fd.
bool PeerCloseArrived(int fd) {
  for (int i = 0; i < 400; ++i) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 5) > 0) return true;
  }
  return false;
}

// The "Sent" traces: one per write that went out whole.
std::vector<int> SentCounts(const std::string& traces) {
  std::vector<int> counts;
  const std::string mark = "\nSent ";
  for (std::size_t at = traces.find(mark); at != std::string::npos;
       at = traces.find(mark, at + 1)) {
    counts.push_back(std::stoi(traces.substr(at + mark.size())));
  }
  return counts;
}

TEST_F(HttpClientTest, RequestHeadGoesOutInOneWriteWithoutDelay) {
  TestHttpServer server([](const HttpRequest&, int) { return Ok("x"); });
  http.PersistentConnection = true;
  http.URL = server.Address() + "/a";
  http.Agent = "Agente";
  http.UseRange = true;
  http.Cookie = "c=1";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new connection" : "kept connection");
    requests.clear();
    all_traces = "\n";
    ASSERT_TRUE(http.Execute());
    std::size_t head_size = 2;  // the empty line
    for (const std::string& line : requests) head_size += line.size() + 2;
    EXPECT_THAT(SentCounts(all_traces), ElementsAre(int(head_size)));
    EXPECT_THAT(requests, ::testing::Contains("Range: bytes=0-0"));
    // A POST body follows its head without waiting for the server's acknowledgement.
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(link.CurrentSocket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "c=1");

  // A POST: the head in one write, then the body.
  http.HttpMetod = mPost;
  WriteStrToStream(http.PostBody, "0123456789");
  all_traces = "\n";
  ASSERT_TRUE(http.Execute());
  ASSERT_EQ(SentCounts(all_traces).size(), 2u);
  EXPECT_EQ(SentCounts(all_traces)[1], 10);
  EXPECT_EQ(server.Requests().back().body, "0123456789");
}

TEST_F(HttpClientTest, AbortOrAClosedConnectionEndsAPostThePeerDoesNotRead) {
  struct Case {
    const char* name;
    bool abort;  // else the peer ends the connection
    testing::SilentPeer::Ending ending;
  };
  const Case cases[] = {{"Abort", true, testing::SilentPeer::Ending::kReset},
                        {"peer shuts down", false, testing::SilentPeer::Ending::kShutdown},
                        {"peer resets", false, testing::SilentPeer::Ending::kReset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SilentPeer peer;
    link.OnErrorOccurred = [](TComponent&, int, int, const std::string&) {};
    http.URL = peer.Address() + "/upload";
    http.HttpMetod = mPost;
    http.PostBody.Clear();
    http.PostBodySizeToRequest = 1 << 30;
    int portions = 0;
    http.OnTraceBodyRequest = [&](TComponent&, int remaining) {
      ++portions;
      WriteStrToStream(http.PostBody, std::string(std::size_t(std::min(remaining, 1 << 16)), 'p'));
    };
    // The owner's timer acts once the body has filled every buffer up to the peer.
    bool acted = false;
    platform::Timer owner;
    owner.SetInterval(5);
    owner.OnTimer = [&] {
      if (acted || portions == 0 || link.CurrentSocket == -1) return;
      pollfd p{link.CurrentSocket, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 0) return;  // still room to send
      acted = true;
      if (c.abort) {
        http.Abort = true;
      } else {
        peer.End(c.ending);
      }
    };
    owner.SetEnabled(true);
    EXPECT_FALSE(http.Execute());
    EXPECT_TRUE(acted);
    EXPECT_FALSE(peer.GaveUp()) << "the send went on until the peer gave up";
    EXPECT_FALSE(link.Connected());
  }
}

TEST_F(HttpClientTest, BytesOnAnIdleKeptConnectionAreNotTakenForTheNextReply) {
  struct Case {
    const char* name;
    std::string first;  // the first reply, with what the server sends after it
    std::string later;
    bool close_after;
  };
  const Case cases[] = {
      {"time-out reply, then close", TestHttpServer::Reply("200 OK", {}, "first"),
       "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", true},
      {"more than announced",
       TestHttpServer::Reply("200 OK", {"Content-Length: 5"}, "firstEXTRA", false), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&, int i) {
      return i == 0 ? HttpReply{c.first, c.close_after, c.later} : Ok("second");
    });
    http.PersistentConnection = true;
    http.URL = server.Address() + "/a";
    ASSERT_TRUE(http.Execute());
    EXPECT_EQ(Body(), "first");
    if (!c.later.empty()) {
      for (int i = 0; i < 400 && server.LaterSent() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(server.LaterSent(), 1);
      ASSERT_TRUE(PeerCloseArrived(link.CurrentSocket));
    }
    ASSERT_TRUE(http.Execute());
    EXPECT_EQ(Body(), "second");
    EXPECT_EQ(server.Connections(), 2);
    http.Disconnect();
  }
}

TEST_F(HttpClientTest, ServerThatSaysCloseIsNotReused) {
  TestHttpServer server([](const HttpRequest&, int) { return Ok("x", {"Connection: close"}); });
  http.PersistentConnection = true;
  http.URL = server.Address() + "/a";
  ASSERT_TRUE(http.Execute());
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HttpClientTest, ProxyGetsTheWholeUrlWithoutUserInformation) {
  TestHttpServer proxy([](const HttpRequest&, int) { return Ok("via proxy"); });
  http.ProxyHttp = proxy.Address();
  http.URL = "http://user:secret@origin.example:8081";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].request_line, "GET http://origin.example:8081/ HTTP/1.1");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "origin.example:8081");
  EXPECT_THAT(all_traces, Not(HasSubstr("secret")));
}

TEST_F(HttpClientTest, KeptConnectionIsNotReusedWhenTheProxyChanges) {
  TestHttpServer origin([](const HttpRequest&, int) { return Ok("origin"); });
  TestHttpServer proxy([](const HttpRequest&, int) { return Ok("proxy"); });
  http.PersistentConnection = true;
  http.URL = origin.Address() + "/x";
  http.ProxyHttp = proxy.Address();
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "proxy");
  http.ProxyHttp.clear();
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "origin");
  EXPECT_EQ(proxy.Requests().size(), 1u);
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].request_line, "GET /x HTTP/1.1");
}

TEST_F(HttpClientTest, RangeLines) {
  struct Case {
    int first, last;
    const char* line;
  };
  const Case cases[] = {
      {100, -1, "Range: bytes=100-"}, {-1, 499, "Range: bytes=-499"}, {0, 0, "Range: bytes=0-0"}};
  TestHttpServer server([](const HttpRequest&, int) {
    return HttpReply{TestHttpServer::Reply("206 Partial Content", {}, "p"), false};
  });
  http.URL = server.Address() + "/r";
  http.UseRange = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    http.UseRangeByteInicial = c.first;
    http.UseRangeByteFinal = c.last;
    requests.clear();
    ASSERT_TRUE(http.Execute());
    EXPECT_THAT(requests, ::testing::Contains(c.line));
    EXPECT_TRUE(http.UseRangeAccepted());
  }
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=0-0");
}

TEST_F(HttpClientTest, HttpErrorStatusRaisesOrGoesToTheHandler) {
  TestHttpServer server([](const HttpRequest&, int) {
    return HttpReply{TestHttpServer::Reply("404 Not Found", {}, "none"), false};
  });
  http.URL = server.Address() + "/missing";
  try {
    (void)http.Execute();
    FAIL() << "no EProtocolError";
  } catch (const EProtocolError& e) {
    EXPECT_STREQ(e.what(), "Not Found");
    EXPECT_EQ(e.ErrorCode, 404);
    EXPECT_EQ(e.Protocol, "HTTP");
  }
  int handled = 0;
  http.OnErrorOccurred = [&](TComponent&, int, int error, const std::string& msg) {
    ++handled;
    EXPECT_EQ(error, 404);
    EXPECT_EQ(msg, "Not Found");
  };
  EXPECT_FALSE(http.Execute());
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpClientTest, WithoutSocketComponentExecuteRaises) {
  TQelHTTP lonely;
  lonely.Name = "HttpSolto";
  try {
    (void)lonely.Execute();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Não instanciou o componente HttpSolto!");
  }
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
  int port = 0;
  {
    TestHttpServer gone([](const HttpRequest&, int) { return Ok(""); });
    port = gone.port();
  }
  link.OnErrorOccurred = [](TComponent&, int, int, const std::string&) {};
  http.URL = "127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_FALSE(http.Execute());
}

TEST_F(HttpClientTest, CookiesGoBackOnlyToTheHostThatSetThem) {
  TestHttpServer server([](const HttpRequest&, int i) {
    return i == 0 ? Ok("", {"Set-Cookie: id=7; path=/"}) : Ok("");
  });
  http.URL = server.Address() + "/login";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(http.Cookie, "id=7");
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(server.Requests()[1].Header("Cookie"), "id=7");
  http.URL = "localhost:" + std::to_string(server.port()) + "/other";
  ASSERT_TRUE(http.Execute());
  EXPECT_FALSE(server.Requests()[2].HasHeader("Cookie"));
  // A cookie the program sets itself is sent as given.
  http.Cookie = "mine=1";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(server.Requests()[3].Header("Cookie"), "mine=1");
}

TEST_F(HttpClientTest, LocationIsRecordedButNotFollowed) {
  TestHttpServer server([](const HttpRequest&, int) {
    return HttpReply{TestHttpServer::Reply("302 Found", {"Location: /new"}, ""), false};
  });
  http.URL = server.Address() + "/old";
  ASSERT_TRUE(http.Execute());
  EXPECT_TRUE(http.Redirect());
  EXPECT_EQ(http.URLToRedirect(), server.Address() + "/new");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpClientTest, BlockThatCannotBeKeptFailsTheRequest) {
  TestHttpServer server([](const HttpRequest&, int) { return Ok("body"); });
  http.URL = server.Address() + "/";
  TQelHTTP::SetMemoryProbe([]() -> std::int64_t { return 0; });
  const bool ok = http.Execute();
  TQelHTTP::SetMemoryProbe(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(http.ReceiveLost());
}

TEST_F(HttpClientTest, ReceiveQueueOnItsOwn) {
  int count = 0;
  std::uint8_t block[TQelHTTP::kReceiveBufferSize];
  EXPECT_EQ(http.NextBlockLength(), -1);  // not connected
  http.TakeBlock(block, count);
  EXPECT_EQ(count, -1);
  const std::string data(20000, 'q');
  http.QueueBlock(reinterpret_cast<const std::uint8_t*>(data.data()), 20000);  // cut to 16384
  http.QueueBlock(reinterpret_cast<const std::uint8_t*>(data.data()), 0);      // dropped
  http.QueueBlock(reinterpret_cast<const std::uint8_t*>(data.data()), 7);
  EXPECT_TRUE(http.HasQueuedBlocks());
  EXPECT_EQ(http.NextBlockLength(), TQelHTTP::kReceiveBufferSize);
  http.TakeBlock(block, count);
  EXPECT_EQ(count, TQelHTTP::kReceiveBufferSize);
  EXPECT_EQ(http.NextBlockLength(), 7);
  http.ClearQueue();
  EXPECT_FALSE(http.HasQueuedBlocks());
}

TEST_F(HttpClientTest, BurstIsQueuedInBlocksOfTheReceiveLength) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  link.MaximumReceiveLength = 8192;
  link.IPAddr = "127.0.0.1";
  link.Port = std::to_string(ntohs(addr.sin_port));
  link.SConnect();
  for (int i = 0; i < 200 && !link.Connected(); ++i) (void)link.Loop().RunOnce(10);
  ASSERT_TRUE(link.Connected());
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  const std::string burst(20000, 'b');
  ASSERT_EQ(::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL), 20000);
  // The whole burst waits on the socket before the read notification is handled.
  int waiting = 0;
  for (int i = 0; i < 400 && waiting < 20000; ++i) {
    ASSERT_EQ(::ioctl(link.CurrentSocket, FIONREAD, &waiting), 0);
    if (waiting < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(waiting, 20000);
  for (int i = 0; i < 200 && !http.HasQueuedBlocks(); ++i) (void)link.Loop().RunOnce(10);

  std::vector<int> sizes;
  std::vector<std::uint8_t> block(TQelHTTP::kReceiveBufferSize);
  for (int count = 0; http.HasQueuedBlocks();) {
    http.TakeBlock(block.data(), count);
    sizes.push_back(count);
  }
  EXPECT_THAT(sizes, ElementsAre(8192, 8192, 3616));
  ::close(peer);
  ::close(listener);
}

TEST_F(HttpClientTest, CarriageReturnInsideAReplyLineIsDropped) {
  TestHttpServer server([](const HttpRequest&, int) {
    return HttpReply{
        "HTTP/1.1 200 OK\r\nContent-Type: te\rxt/plain\r\nContent-Le\rngth: 2\r\n\r\nok", true};
  });
  http.URL = server.Address() + "/cr";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(http.ContentType, "text/plain");
  EXPECT_EQ(http.ContentLength, 2);
  EXPECT_EQ(Body(), "ok");
  EXPECT_THAT(answers, ::testing::Contains("Content-Type: text/plain"));
}

// A reply line the server never ends fails the request once it passes the bound, naming why; the
// client leaves long before the server has sent all it would. A line at the bound is taken.
TEST_F(HttpClientTest, AReplyLineBeyondTheBoundFailsAtOnce) {
  using testing::EndlessReplyPeer;
  const struct {
    const char* what;
    std::string head;
    const char* filler;
  } cases[] = {
      {"status line", "HTTP/1.1 200 ", "O"},
      {"header line", "HTTP/1.1 200 OK\r\nX-Filler: ", "x"},
      {"carriage returns only", "HTTP/1.1 200 OK\r\n", "\r"},
      {"chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0"},
      {"trailer line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessReplyPeer peer(c.head, c.filler);
    std::vector<std::string> failures;
    http.OnTrace = [&](TComponent&, const std::string& line, TTraceLevel level) {
      if (level == tt_proto_answer && line.rfind("Request failed: ", 0) == 0)
        failures.push_back(line);
    };
    http.URL = peer.Address() + "/endless";
    EXPECT_FALSE(http.Execute());
    EXPECT_THAT(failures, ElementsAre("Request failed: Linha da resposta com mais de 65536 bytes"));
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(peer.ClientLeft());
    EXPECT_LT(peer.Sent(), EndlessReplyPeer::kCapBytes);
  }

  const std::string longest = "X-Filler: " + std::string(TQelHTTP::kMaxLineBytes - 10, 'x');
  TestHttpServer server([&](const HttpRequest&, int) { return Ok("fits", {longest}); });
  http.URL = server.Address() + "/longest";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(Body(), "fits");
}

// Short lines that never end the head, or replies that never end in a final one, fail the request
// once they pass a bound of the reply's, naming it; the client leaves long before the server has
// sent all it would.
TEST_F(HttpClientTest, AReplyPastTheBoundsOfItsHeadFailsAtOnce) {
  using testing::EndlessReplyPeer;
  const std::string head_bound =
      "Cabeçalho da resposta com mais de " + std::to_string(TQelHTTP::kMaxHeadBytes) + " bytes";
  const std::string realm = "realm=\"" + std::string(1000, 'r') + "\"\r\n";
  const struct {
    const char* what;
    std::string head;
    std::string unit;
    std::string error;
  } cases[] = {
      {"1 KB challenge lines", "HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Basic " + realm,
       "Resposta com mais de 16 linhas WWW-Authenticate"},
      {"1 KB proxy challenge lines", "HTTP/1.1 407 Proxy Authentication Required\r\n",
       "Proxy-Authenticate: Basic " + realm, "Resposta com mais de 16 linhas Proxy-Authenticate"},
      {"8-byte header lines", "HTTP/1.1 200 OK\r\n", "X-A: 1\r\n", head_bound},
      {"8-byte trailer lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       "X-T: 1\r\n", head_bound},
      {"endless 100 Continue", "", "HTTP/1.1 100 Continue\r\n\r\n",
       "Mais de 16 respostas informativas antes da resposta final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessReplyPeer peer(c.head, c.unit);
    std::vector<std::string> failures;
    http.OnTrace = [&](TComponent&, const std::string& line, TTraceLevel level) {
      if (level == tt_proto_answer && line.rfind("Request failed: ", 0) == 0)
        failures.push_back(line);
    };
    http.OnTraceAuthRequest = [](TComponent&, std::string&, std::string&, std::string&,
                                 const std::string&, bool, bool& ok) { ok = true; };
    http.URL = peer.Address() + "/flood";
    EXPECT_FALSE(http.Execute());
    EXPECT_THAT(failures, ElementsAre("Request failed: " + c.error));
    EXPECT_FALSE(link.Connected());
    EXPECT_TRUE(peer.ClientLeft());
    EXPECT_LT(peer.Sent(), EndlessReplyPeer::kCapBytes);
  }
}

// A reply at every bound of its head is taken whole: the most informational replies, the most
// challenge lines of both kinds, and header lines that fill the head to its last byte. One byte
// more fails the request with the head's bound.
TEST_F(HttpClientTest, AReplyAtTheBoundsOfItsHeadIsTaken) {
  std::string head;
  for (int i = 0; i < TQelHTTP::kMaxInformationalReplies; ++i) {
    head += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  head += "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
  for (std::size_t i = 0; i < TQelHTTP::kMaxChallengeLines; ++i) {
    head += "WWW-Authenticate: Basic realm=\"a\"\r\nProxy-Authenticate: Basic realm=\"p\"\r\n";
  }
  const std::string filler_start = "X-Filler: ";
  while (std::int64_t(head.size()) + 2 < TQelHTTP::kMaxHeadBytes) {
    const std::int64_t room = TQelHTTP::kMaxHeadBytes - 2 - std::int64_t(head.size());
    const std::int64_t line = std::min<std::int64_t>(room, 60000);
    // A line of fewer bytes than its name and end would take is made by lengthening the last one.
    if (line < std::int64_t(filler_start.size()) + 2) {
      head.insert(head.size() - 2, std::string(std::size_t(line), 'y'));
      continue;
    }
    head += filler_start + std::string(std::size_t(line) - filler_start.size() - 2, 'x') + "\r\n";
  }
  head += "\r\n";
  ASSERT_EQ(std::int64_t(head.size()), TQelHTTP::kMaxHeadBytes);

  for (const bool one_more : {false, true}) {
    SCOPED_TRACE(one_more ? "one byte more" : "at the bounds");
    std::string reply = head;
    if (one_more) reply.insert(reply.size() - 4, "z");
    TestHttpServer server([&](const HttpRequest&, int) { return HttpReply{reply + "fits", true}; });
    std::vector<std::string> failures;
    http.OnTrace = [&](TComponent&, const std::string& line, TTraceLevel level) {
      if (level == tt_proto_answer && line.rfind("Request failed: ", 0) == 0)
        failures.push_back(line);
    };
    http.URL = server.Address() + "/bounds";
    if (!one_more) {
      EXPECT_TRUE(http.Execute());
      EXPECT_EQ(http.StatusCode, 200);
      EXPECT_EQ(Body(), "fits");
      EXPECT_THAT(failures, ::testing::IsEmpty());
    } else {
      EXPECT_FALSE(http.Execute());
      EXPECT_THAT(failures, ElementsAre("Request failed: Cabeçalho da resposta com mais de " +
                                        std::to_string(TQelHTTP::kMaxHeadBytes) + " bytes"));
      EXPECT_FALSE(link.Connected());
    }
  }
}

// A server that sends faster than the client reads leaves the rest in the socket: the queue never
// holds more than its bound, and the body still comes whole and in order.
TEST_F(HttpClientTest, TheReceiveQueueReadsNoFurtherAheadThanItsBound) {
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7919) % 26);
  TestHttpServer server([&](const HttpRequest&, int) { return Ok(body); });
  link.MaximumReceiveLength = TQelHTTP::kReceiveBufferSize;
  std::int64_t most_queued = 0;
  std::string received;
  http.OnTraceBodyAnswer = [&](TComponent&) {
    most_queued = std::max(most_queued, http.QueuedBytes());
    received += http.ReplyBody.AsString();
  };
  http.URL = server.Address() + "/large";
  ASSERT_TRUE(http.Execute());
  EXPECT_GT(most_queued, 0);
  EXPECT_LE(most_queued, TQelHTTP::kMaxReadAheadBytes);
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

TEST(ParseUrlTest, SplitsTheParts) {
  struct Case {
    const char* url;
    const char *scheme, *user, *password, *host, *port, *path;
  };
  const Case cases[] = {
      {"host/dir/a.htm", "", "", "", "host", "", "/dir/a.htm"},
      {"http://host:8081/x", "http", "", "", "host", "8081", "/x"},
      {"http://u:p@host/x", "http", "u", "p", "host", "", "/x"},
      {"ftp://u@host:21", "ftp", "u", "", "host", "21", ""},
      {"MAILTO:a@b", "mailto", "a", "", "b", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string scheme, user, password, host, port, path;
    TQelHTTP::ParseURL(c.url, scheme, user, password, host, port, path);
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
}  // namespace transport

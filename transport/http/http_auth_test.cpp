// The client's authentication rounds against the test server: Basic, NTLM and a proxy's 407.
#include <cstring>

#include "transport/http/encryption.h"
#include "transport/http/http_client_fixture.h"
#include "transport/http/ntlm_msgs.h"

namespace transport {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using ::testing::Not;
using testing::Ok;
using testing::TestHttpServer;

// The server's challenge, from which the test recomputes the expected responses.
constexpr TNtlmChallenge kChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

HttpReply Status(const std::string& status, const std::vector<std::string>& headers) {
  return testing::Status(status, headers, "denied");
}

// Uses a fresh helper per call, since each TEncryption holds its own DES state.
std::string Base64(const std::string& bytes) { return TEncryption().Base64Encode(bytes); }
std::string Unbase64(const std::string& text) { return TEncryption().Base64Decode(text); }

// A type-2 message carrying kChallenge, as a server builds it: target name "TESTDOM" at 40.
std::string Type2Text() {
  // A 40-byte header of zeros, with the target name appended right after it at offset 40.
  std::string msg(40, '\0');
  std::memcpy(msg.data(), "NTLMSSP", 8);
  msg[8] = 2;                              // type
  // Written as PutBuffer lays a buffer out: length 7 at 12 and again at 14, offset 40 at 16.
  msg[12] = 7, msg[14] = 7, msg[16] = 40;  // target name buffer
  msg[20] = 0x01, msg[21] = char(0x82);    // flags
  // Offset 24 is where TNtlmType2::Challenge reads the 8 challenge bytes.
  std::memcpy(msg.data() + 24, kChallenge.data(), 8);
  return Base64(msg + "TESTDOM");
}

class HttpAuthTest : public testing::HttpClientFixture {
 protected:
  void SetUp() override {
    HttpClientFixture::SetUp();
    http.PersistentConnection = true;  // the rounds need the connection kept
    // Records each request for credentials, supplies fixed ones and grants or refuses according to
    // grant, so cases can switch it.
    http.OnTraceAuthRequest = [this](TComponent&, std::string& user, std::string& password,
                                     std::string& domain, const std::string& resource,
                                     bool is_proxy, bool& ok) {
      asks.push_back({resource, is_proxy});
      user = "Joao";
      password = "S3nh@Forte";
      domain = "corp";
      ok = grant;
    };
  }
  void TearDown() override {
    HttpClientFixture::TearDown();
    // Credentials never reach a trace.
    EXPECT_THAT(all_traces, Not(HasSubstr("S3nh@Forte")));
    // The Basic value is the Base64 of "user:password", so the encoded pair is searched for as
    // well as the password.
    EXPECT_THAT(all_traces, Not(HasSubstr(Base64("Joao:S3nh@Forte"))));
    EXPECT_THAT(all_traces, Not(HasSubstr("TlRMTVNTUAAB")));  // a type-1 message
    EXPECT_THAT(all_traces, Not(HasSubstr("TlRMTVNTUAAD")));  // a type-3 message
  }

  struct Ask {
    std::string resource;
    bool is_proxy;
  };
  // One entry for each call of OnTraceAuthRequest.
  std::vector<Ask> asks;
  bool grant = true;
};

// Round 0 takes Basic from the challenge, and the retry succeeds on the same connection after one
// request for credentials.
TEST_F(HttpAuthTest, BasicAfterA401) {
  TestHttpServer server([](const HttpRequest& r, int) {
    if (r.Header("Authorization") == "Basic " + Base64("Joao:S3nh@Forte")) return Ok("welcome");
    return Status("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""});
  });
  http.URL = server.Address() + "/private";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(http.ReplyBody.AsString(), "welcome");
  EXPECT_EQ(server.Connections(), 1);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].resource, "http");
  EXPECT_FALSE(asks[0].is_proxy);
  EXPECT_THAT(requests, ::testing::Contains("Authorization: Basic"));
}

TEST_F(HttpAuthTest, RefusalsEndInTheChallengesProtocolError) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool grant;
  };
  // The cases fail at different checks: a second 401 after Basic hits the NTLM-only round 1, a
  // refusal hits the ok check, and unknown schemes leave ChooseAuthScheme with nothing. Each still
  // ends with the 401 and its status text.
  const Case cases[] = {
      {"credentials refused again", {"WWW-Authenticate: Basic realm=\"x\""}, true},
      {"owner gives none", {"WWW-Authenticate: Basic realm=\"x\""}, false},
      {"only unknown schemes",
       {"WWW-Authenticate: Negotiate", "WWW-Authenticate: Digest a=1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(
        [&](const HttpRequest&, int) { return Status("401 Unauthorized", c.offered); });
    http.URL = server.Address() + "/private";
    grant = c.grant;
    try {
      (void)http.Execute();
      ADD_FAILURE() << "no EProtocolError";
    } catch (const EProtocolError& e) {
      EXPECT_EQ(e.ErrorCode, 401);
      EXPECT_STREQ(e.what(), "Unauthorized");
    }
  }
}

TEST_F(HttpAuthTest, SchemeChoiceFollowsTheOfferedOrder) {
  struct Case {
    std::vector<std::string> offered;
    const char* sent;
  };
  // Negotiate is unknown and skipped; when Basic comes first it wins even though NTLM is offered
  // too.
  const Case cases[] = {
      {{"WWW-Authenticate: Negotiate", "WWW-Authenticate: NTLM"}, "Authorization: NTLM"},
      {{"WWW-Authenticate: Basic realm=\"r\"", "WWW-Authenticate: NTLM"}, "Authorization: Basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TestHttpServer server([&](const HttpRequest& r, int) {
      return r.HasHeader("Authorization") ? Ok("in") : Status("401 Unauthorized", c.offered);
    });
    http.URL = server.Address() + "/";
    requests.clear();
    ASSERT_TRUE(http.Execute());
    EXPECT_THAT(requests, ::testing::Contains(c.sent));
  }
}

TEST_F(HttpAuthTest, NtlmInTwoRoundsOnOneConnection) {
  std::string type1, type3;
  // Serves three requests: one without a header gets a bare NTLM offer, a type 1 (byte 8 is 1)
  // gets Type2Text, and anything else is taken as type 3 and accepted.
  TestHttpServer server([&](const HttpRequest& r, int) {
    const std::string auth = r.Header("Authorization");
    if (auth.empty()) return Status("401 Unauthorized", {"WWW-Authenticate: NTLM"});
    const std::string msg = Unbase64(auth.substr(5));
    if (msg.size() > 8 && msg[8] == 1) {
      type1 = msg;
      return Status("401 Unauthorized", {"WWW-Authenticate: NTLM " + Type2Text()});
    }
    type3 = msg;
    return Ok("ntlm ok");
  });
  http.URL = server.Address() + "/ntlm";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(http.ReplyBody.AsString(), "ntlm ok");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(asks.size(), 1u);

  // Type 1 names the upper-cased domain; type 3 answers the server's challenge for Joao.
  ASSERT_GE(type1.size(), 32u);
  // Type1Message appends the domain after the workstation, so the domain ends the message.
  EXPECT_EQ(type1.substr(type1.size() - 4), "CORP");
  ASSERT_EQ(type3.substr(0, 8), std::string("NTLMSSP\0", 8));
  // Reads the little-endian 16-bit length or offset of a type-3 security buffer.
  const auto u16 = [&](std::size_t at) {
    return std::size_t(std::uint8_t(type3[at])) | (std::size_t(std::uint8_t(type3[at + 1])) << 8);
  };
  // As Type3Message lays them out: the user buffer at 36 with its offset at 40, the domain at 28
  // and 32, NT at 20 and 24, LM at 12 and 16; both responses are 24 bytes.
  EXPECT_EQ(type3.substr(u16(40), u16(36)), TNTLM::ToUnicode("Joao"));
  EXPECT_EQ(type3.substr(u16(32), u16(28)), TNTLM::ToUnicode("CORP"));
  EXPECT_EQ(type3.substr(u16(24), 24), TNTLM::NTResponse("S3nh@Forte", kChallenge));
  EXPECT_EQ(type3.substr(u16(16), 24), TNTLM::LMResponse("S3nh@Forte", kChallenge));
  EXPECT_THAT(requests, ::testing::Contains("Authorization: NTLM"));
}

TEST_F(HttpAuthTest, NtlmRoundsThatGoWrongFail) {
  struct Case {
    const char* name;
    std::vector<std::string> second_challenge;
  };
  // The first request always gets a bare NTLM offer. Later ones get the case's second_challenge,
  // or the type 2 again when that is empty, which drives the client into a third round and
  // AuthenticateStep's default branch.
  const Case cases[] = {
      {"two lines after type 1",
       {"WWW-Authenticate: NTLM " + Type2Text(), "WWW-Authenticate: Basic"}},
      {"another scheme after type 1", {"WWW-Authenticate: Basic realm=\"x\""}},
      {"malformed challenge", {"WWW-Authenticate: NTLM bm90IGEgY2hhbGxlbmdl"}},
      {"challenge missing", {"WWW-Authenticate: NTLM"}},
      {"a third round", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest& r, int i) {
      if (i == 0) return Status("401 Unauthorized", {"WWW-Authenticate: NTLM"});
      if (c.second_challenge.empty()) {
        return Status("401 Unauthorized", {"WWW-Authenticate: NTLM " + Type2Text()});
      }
      (void)r;
      return Status("401 Unauthorized", c.second_challenge);
    });
    http.URL = server.Address() + "/ntlm";
    EXPECT_THROW((void)http.Execute(), EProtocolError);
  }
}

// A second 401 without a challenge header gives AuthenticateStep empty lines, so it returns false
// instead of failing.
TEST_F(HttpAuthTest, NoChallengeAfterTheFirstRoundEndsWithFalse) {
  TestHttpServer server([](const HttpRequest&, int i) {
    return i == 0 ? Status("401 Unauthorized", {"WWW-Authenticate: NTLM"})
                  : Status("401 Unauthorized", {});
  });
  http.URL = server.Address() + "/ntlm";
  EXPECT_FALSE(http.Execute());
}

// Expects Execute to return false, with only the first request made, when the server closes after
// its 401.
TEST_F(HttpAuthTest, ServerThatClosesAfterItsChallengeGetsNoSecondPass) {
  TestHttpServer server([](const HttpRequest&, int) {
    HttpReply reply = Status("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""});
    reply.close_after = true;
    return reply;
  });
  http.URL = server.Address() + "/private";
  EXPECT_FALSE(http.Execute());
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The 407 is answered with Proxy-Authorization, and the callback learns is_proxy and the proxy
// host; the forwarded request keeps the absolute URL and carries no Authorization for the origin.
TEST_F(HttpAuthTest, ProxyAuthenticationAfterA407) {
  TestHttpServer proxy([](const HttpRequest& r, int) {
    if (r.Header("Proxy-Authorization") == "Basic " + Base64("Joao:S3nh@Forte")) {
      return Ok("through");
    }
    return Status("407 Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"p\""});
  });
  http.ProxyHttp = proxy.Address();
  http.URL = "http://origin.example/doc";
  ASSERT_TRUE(http.Execute());
  EXPECT_EQ(http.ReplyBody.AsString(), "through");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].is_proxy);
  EXPECT_EQ(asks[0].resource, "127.0.0.1");
  EXPECT_THAT(requests, ::testing::Contains("Proxy-Authorization: Basic"));
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[1].request_line, "GET http://origin.example/doc HTTP/1.1");
  EXPECT_FALSE(proxy.Requests()[1].HasHeader("Authorization"));
}

// "Joao:" plus 60 bytes is 65 bytes, which EncodeStreamBase64 cuts into 45 and 20. As 45 is a
// multiple of 3, only the last piece can be padded, so the joined pieces equal the Base64 of the
// whole.
TEST_F(HttpAuthTest, LongBasicPairIsEncodedWhole) {
  const std::string password(60, 'p');
  TestHttpServer server([&](const HttpRequest& r, int) {
    if (r.Header("Authorization") == "Basic " + Base64("Joao:" + password)) return Ok("long");
    return Status("401 Unauthorized", {"WWW-Authenticate: Basic"});
  });
  http.OnTraceAuthRequest = [&](TComponent&, std::string& user, std::string& pass, std::string&,
                                const std::string&, bool, bool& ok) {
    user = "Joao";
    pass = password;
    ok = true;
  };
  http.URL = server.Address() + "/";
  ASSERT_TRUE(http.Execute());
  EXPECT_THAT(all_traces, Not(HasSubstr(password)));
}

}  // namespace
}  // namespace transport

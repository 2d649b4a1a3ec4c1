// The HTTP client's reply side, without a network: the reply goes into the client's receive queue
// in blocks of any size and the real reader takes it from there (status line, headers,
// Content-Length, chunked bodies, challenges and their NTLM type-2 messages). Half the inputs are
// any bytes; the other half build a well-formed reply from the input.
//
// Properties: the reader ends, with a result or the client's own exceptions; a successful reply
// with a Content-Length has a body of that length; a well-formed reply reads as what was built
// (status, length, body), and an error status raises its protocol error.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transport/http/qel_http.h"

namespace {

using pavrix_fuzz::Fail;
using pavrix_fuzz::Hex;

constexpr const char* kHeaderNames[] = {"Content-Type", "Via",           "Location",
                                        "Set-Cookie",   "Accept-Ranges", "Server",
                                        "Connection",   "X-Outro",       "WWW-Authenticate"};

struct Client {
  transport::TSocketLink link;  // never connected: the queue is all there is
  transport::TQelHTTP http;
  Client() {
    http.Name = "Http1";
    http.SetCompSocketLink(&link);
    http.OnTraceAuthRequest = [](transport::TComponent&, std::string& user, std::string& password,
                                 std::string& domain, const std::string&, bool, bool& ok) {
      user = "usuario";
      password = "senha";
      domain = "DOMINIO";
      ok = true;
    };
  }
  ~Client() { http.SetCompSocketLink(nullptr); }

  void Queue(FuzzedDataProvider& in, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min(
          bytes.size() - at,
          in.ConsumeIntegralInRange<std::size_t>(1, transport::TQelHTTP::kReceiveBufferSize));
      http.QueueBlock(reinterpret_cast<const std::uint8_t*>(bytes.data() + at),
                      static_cast<int>(n));
      at += n;
    }
  }
};

std::string Line(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

void AnyBytes(FuzzedDataProvider& in) {
  Client c;
  const std::string reply = in.ConsumeRandomLengthString(1 << 20);
  c.Queue(in, reply);
  bool ok = false;
  try {
    ok = c.http.ReadQueuedReply();
  } catch (const transport::Exception&) {
    return;
  }
  if (!ok) return;
  if (c.http.StatusCode < 100 || c.http.StatusCode >= 400) {
    Fail("success with status " + std::to_string(c.http.StatusCode), Hex(reply));
  }
  const std::int64_t body = c.http.ReplyBody.Size();
  if (c.http.ContentLength >= 0 && body != c.http.ContentLength && c.http.StatusCode != 204 &&
      c.http.StatusCode != 304 && reply.find("hunked") == std::string::npos) {
    Fail("a body of " + std::to_string(body) + " bytes for Content-Length " +
             std::to_string(c.http.ContentLength),
         Hex(reply));
  }
}

void WellFormed(FuzzedDataProvider& in) {
  const int status = in.ConsumeIntegralInRange(200, 599);
  if (status == 204 || status == 304 || status == 401 || status == 407) return;
  const int framing = in.ConsumeIntegralInRange(0, 2);  // length, chunked, until the close
  std::string reply;
  if (in.ConsumeBool()) reply += "HTTP/1.1 100 Continue\r\n\r\n";
  reply += std::string(in.ConsumeBool() ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) +
           " " + Line(in, 40) + "\r\n";
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    reply += std::string(in.PickValueInArray(kHeaderNames)) + ": " + Line(in, 80) + "\r\n";
  }
  const std::string body = in.ConsumeRandomLengthString(70000);
  if (framing == 0) {
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (framing == 1) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0;
    while (at < body.size()) {
      const std::size_t n =
          std::min(body.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 40000));
      char size[32];
      std::snprintf(size, sizeof size, in.ConsumeBool() ? "%zx" : "%zX", n);
      reply += size + std::string(in.ConsumeBool() ? ";ext=1" : "") + "\r\n" + body.substr(at, n) +
               "\r\n";
      at += n;
    }
    reply += "0\r\n";
    if (in.ConsumeBool()) reply += "Trailer: " + Line(in, 20) + "\r\n";
    reply += "\r\n";
  } else {
    reply += "\r\n" + body;
  }

  Client c;
  c.Queue(in, reply);
  bool ok = false;
  try {
    ok = c.http.ReadQueuedReply();
  } catch (const transport::EProtocolError& e) {
    if (status < 400 || e.ErrorCode != status) {
      Fail(
          "protocol error " + std::to_string(e.ErrorCode) + " for status " + std::to_string(status),
          Hex(reply));
    }
    return;
  } catch (const transport::Exception& e) {
    Fail(std::string("a well-formed reply raised: ") + e.what(), Hex(reply));
  }
  if (status >= 400) Fail("no protocol error for status " + std::to_string(status), Hex(reply));
  if (!ok) Fail("a well-formed reply failed", Hex(reply));
  if (c.http.StatusCode != status) Fail("status " + std::to_string(c.http.StatusCode), Hex(reply));
  if (c.http.ReplyBody.AsString() != body) Fail("the body differs", Hex(reply));
  if (framing == 0 && c.http.ContentLength != static_cast<int>(body.size())) {
    Fail("Content-Length " + std::to_string(c.http.ContentLength), Hex(reply));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    AnyBytes(in);
  } else {
    WellFormed(in);
  }
  return 0;
}

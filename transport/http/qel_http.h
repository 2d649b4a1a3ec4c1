// TQelHTTP: one HTTP/1.0 or HTTP/1.1 request at a time (GET, POST or HEAD) over a linked socket
// component, directly or through an HTTP proxy, with Range, Cookie and keep-alive handling, and
// the server's or the proxy's Basic or NTLM challenges answered by sending the request again.
//
// Threads: everything runs on the thread of the linked socket component's loop. The waits run that
// loop, so the owner's other events (and a second Execute) can run in the middle of a request;
// nothing guards against that re-entry.
//
// Results: Execute is true for a complete final reply with a status below 400 (whether or not the
// server closed afterwards). HEAD, 204 and 304 replies have no body; a chunked body is decoded. A
// reply that ends before its header or its announced body is complete, or whose received bytes
// could not all be kept, fails the request; so does one past a bound below (a line, the head, the
// informational replies, the challenge lines), at once and with the connection closed.
//
// Texts are UTF-8; header lines travel as Windows-1252. Bodies are bytes.
// Traces never carry credentials: the authorization lines are traced with their scheme word only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transport/compression/streams.h"
#include "transport/exception.h"
#include "transport/http/ntlm_msgs.h"
#include "transport/socket/component.h"
#include "transport/socket/socket_link.h"

namespace shared {
class Event;
}

namespace transport {

class ETcpIpError : public Exception {
 public:
  explicit ETcpIpError(const std::string& message) : Exception(message) {}
};

// An HTTP error status; the message is the reply's reason phrase.
class EProtocolError : public ETcpIpError {
 public:
  EProtocolError(std::string protocol, const std::string& msg, std::uint16_t error_code)
      : ETcpIpError(msg), ErrorCode(error_code), Protocol(std::move(protocol)) {}
  std::uint16_t ErrorCode;
  std::string Protocol;  // always "HTTP"
};

enum THttpMetod { mGet = 0, mPost = 1, mHead = 2 };

enum TTraceLevel {
  tt_proto_request = 0,
  tt_proto_answer = 1,
  tt_socket = 2,
  tt_body_request = 3,
  tt_body_answer = 4,
  tt_Auth_Request = 5,
};

using TTraceProc = std::function<void(TComponent& Sender, const std::string& s, TTraceLevel level)>;
// A part of the reply body is in ReplyBody (which is cleared after the call).
using TTraceBodyAnswer = std::function<void(TComponent& Sender)>;
// PostBody is used up; refill it. BytesToSend is what remains to be sent.
using TTraceBodyRequest = std::function<void(TComponent& Sender, int BytesToSend)>;
// Credentials for a challenge; set Ok to go on. The handler may change User, Password, Domain.
using TTraceAuthRequest =
    std::function<void(TComponent& Sender, std::string& User, std::string& Password,
                       std::string& Domain, const std::string& Resource, bool IsProxy, bool& Ok)>;

struct TLoginRecord {
  std::string User;
  std::string Password;
  std::string Domain;
};

// Writes the bytes of text to the stream.
void WriteStrToStream(TStream& stream, const std::string& text);

class TQelHTTP : public TComponent, public SocketLinkClient {
 public:
  TQelHTTP();
  ~TQelHTTP() override;

  // ---- Published properties ----
  std::string URL;        // "http://" is put in front when it has no scheme
  std::string ProxyHttp;  // host[:port]; when set every request goes through it
  std::string Sender;     // "From: "
  std::string Agent;      // "User-Agent: "
  std::string Reference;  // "Referer: "
  // "Cookie: "; replaced by a reply's set-cookie, and then sent only to the host that set it.
  std::string Cookie;
  bool NoCache = false;
  std::string ContentTypePost = "application/x-www-form-urlencoded";
  bool UseRange = false;
  int UseRangeByteInicial = 0;  // negative: left out
  int UseRangeByteFinal = 0;    // negative: left out
  THttpMetod HttpMetod = mGet;
  std::string HttpVersion = "1.1";  // "1.0" or "1.1"; anything else becomes "1.1"
  bool PersistentConnection = false;
  int PostBodySizeToRequest = 0;  // POST bytes beyond PostBody that OnTraceBodyRequest supplies

  TTraceProc OnTrace;
  TTraceBodyAnswer OnTraceBodyAnswer;
  TTraceBodyRequest OnTraceBodyRequest;
  TTraceAuthRequest OnTraceAuthRequest;
  TErrorOccurred OnErrorOccurred;

  bool Redirect() const { return redirect_; }
  const std::string& URLToRedirect() const { return url_to_redirect_; }
  bool UseRangeAccepted() const { return use_range_accepted_; }

  // The linked socket component; throws "Não instanciou o componente <Name>!" when none.
  TSocketLink& GetCompSocketLink() const;
  TSocketLink* LinkedSocketLink() const override { return comp_socket_link_; }
  void SetCompSocketLink(TSocketLink* link) override;

  // ---- Public state ----
  TMemoryStream PostBody;
  TMemoryStream ReplyBody;  // after Execute: the reply body, positioned at its start
  int StatusCode = 0;
  std::string StatusText;
  // The reply's length as sent, a negative one included; -1 also when it had none (the body then
  // runs until the server closes). A length beyond the int range reads as the nearest int.
  int ContentLength = -1;
  std::string ContentType;
  std::string Via;
  bool Abort = false;  // ends every wait and loop of the request at its next test

  // ---- Operations ----
  // Performs the request. Throws EProtocolError for an HTTP error status when OnErrorOccurred is
  // unassigned, and the link error when no socket component is linked.
  [[nodiscard]] virtual bool Execute();
  [[nodiscard]] virtual bool Connect();
  virtual void Disconnect();
  static void ParseURL(const std::string& url, std::string& scheme, std::string& user,
                       std::string& password, std::string& host, std::string& port,
                       std::string& path);

  // ---- Socket side (called by the linked TSocketLink) ----
  void SocketConnected(TSocketLink& Sender, int Socket) override;
  void SocketDataNeeded(TSocketLink& Sender, int Socket) override;
  void SocketDataAvailable(TSocketLink& Sender, int Socket) override;
  void SocketError(TSocketLink& Sender, int Socket, int Error, const std::string& Msg) override;
  void SocketClosed(TSocketLink& Sender, int Socket) override;

  // ---- Receive queue (exposed for the owner's diagnostics and tests) ----
  // Appends a copy of at most kReceiveBufferSize bytes; a block that cannot be kept is dropped
  // and fails the request in progress. The socket side queues no more than kMaxReadAheadBytes.
  void QueueBlock(const std::uint8_t* data, int count);
  void DropBlock();
  // Copies the head block into destination (at least kReceiveBufferSize bytes) and drops it;
  // count -1 on an empty queue.
  void TakeBlock(std::uint8_t* destination, int& count);
  // The head's length; on an empty queue 0 while connected and -1 when not.
  [[nodiscard]] int NextBlockLength() const;
  void ClearQueue();
  [[nodiscard]] bool HasQueuedBlocks() const { return !receive_queue_.empty(); }
  [[nodiscard]] std::int64_t QueuedBytes() const { return queued_bytes_; }
  // True when a received block was dropped since the request began.
  bool ReceiveLost() const { return receive_lost_; }

  // The reply side on its own, for tests and fuzzing: reads the reply in the queued blocks as
  // Execute does once its request is out (informational replies, and a challenge answered by the
  // next reply in line, included). The connection counts as closed when the queue runs dry.
  // Execute's result for that reply; its exceptions are the reply parser's.
  [[nodiscard]] bool ReadQueuedReply();

  // Test seam: the free-memory probe QueueBlock consults (nullptr: the system's).
  static void SetMemoryProbe(std::int64_t (*probe)());

  static constexpr int kIoBufferSize = 32512;
  static constexpr int kReceiveBufferSize = 16384;
  // The longest reply line (status, header, chunk size or trailer) taken, its line end aside; a
  // longer one fails the request at once.
  static constexpr int kMaxLineBytes = 65536;
  // The most bytes, line ends included, that the header lines answering one request take: the
  // informational replies', the final reply's and a chunked body's trailer together.
  static constexpr std::int64_t kMaxHeadBytes = std::int64_t(1) << 20;
  // Informational replies taken before the final one.
  static constexpr int kMaxInformationalReplies = 16;
  // WWW-Authenticate lines kept of one reply, and as many Proxy-Authenticate lines.
  static constexpr std::size_t kMaxChallengeLines = 16;
  // How far the socket side reads ahead of the reply reader; the rest waits in the socket.
  static constexpr std::int64_t kMaxReadAheadBytes = 65536;

 protected:
  virtual void SendCommand(const std::string& line);

 private:
  enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

  void DoGet();
  void DoPost();
  void DoHead();
  void SendRequestHeader(const std::string& method, const std::string& version);
  void SendText(const std::string& text);
  void SendData(const std::uint8_t* buffer, int count);
  // Waits up to ms for room to send, running the loop; ends early on Abort, a close or an error.
  void WaitForRoom(std::uint32_t ms);
  [[nodiscard]] bool ReadReply();
  void ParseHeaderLine(const std::string& line, bool& informational);
  void ReadBody(BodyKind kind);
  void ReadChunkedBody();
  void KeepBodyBytes(const std::uint8_t* data, int count);
  // The bounds of the replies to one request start afresh.
  void StartReplyBounds();
  // In the head or the trailer, the line's bytes are taken from what head_bytes_left_ allows.
  std::string ReadLine(bool head_line = false);
  void ReadData(std::uint8_t* buffer, int count, int& got);
  [[nodiscard]] bool IsDisconnected() const;
  [[noreturn]] void ProtocolError(const std::string& protocol, const std::string& msg, int code);
  void Trace(const std::string& s, TTraceLevel level);
  void TraceSocket(const char* verb, int count);
  // Runs the socket component's loop once; wait: up to a short slice for something to happen.
  void PumpMessages(bool wait);
  void ComputeHostHeader();
  void ReceiveAvailable(TSocketLink& link, int socket);
  bool CookieGoesTo(const std::string& host) const;

  // Authentication rounds.
  [[nodiscard]] bool AuthenticateStep(std::vector<std::string>& lines, std::string& scheme,
                                      TLoginRecord& login, int& step_count, std::string& auth_value,
                                      const std::string& resource);
  static bool ChooseAuthScheme(const std::vector<std::string>& lines, std::string& scheme);
  std::string BasicAuthHeader(const std::string& user, const std::string& password);
  std::string NtlmType1Header(const std::string& domain);
  std::string NtlmType3Header(const std::string& challenge, const std::string& user,
                              const std::string& password, const std::string& domain);

  TSocketLink* comp_socket_link_ = nullptr;

  std::string request_uri_;
  std::string host_header_;
  std::string connect_host_;
  std::string connect_port_;
  std::string url_host_;           // the host of URL, lower case
  std::string cookie_host_;        // the host whose reply set Cookie
  std::string cookie_from_reply_;  // the value that reply set

  bool redirect_ = false;
  std::string url_to_redirect_;
  bool use_range_accepted_ = false;

  bool write_ready_ = false;
  bool socket_failed_ = false;
  std::shared_ptr<shared::Event> send_wait_event_;  // only during a wait of SendData
  std::string* head_ = nullptr;  // while the request head is assembled: where SendText puts it
  std::vector<std::uint8_t> io_buffer_;

  // Authentication state, once for the server and once for the proxy.
  std::vector<std::string> authenticate_lines_, proxy_authenticate_lines_;
  std::string auth_scheme_, proxy_auth_scheme_;  // "basic" or "ntlm"; empty before the first step
  int auth_step_count_ = 0, proxy_auth_step_count_ = 0;
  std::string authorization_value_, proxy_authorization_value_;
  TLoginRecord server_login_, proxy_login_;
  TNTLM ntlm_;

  // Receive state.
  std::vector<std::uint8_t> receive_buffer_;
  std::list<std::string> receive_queue_;
  std::string current_block_;
  std::size_t current_pos_ = 0;
  bool receive_lost_ = false;
  std::int64_t queued_bytes_ = 0;  // in receive_queue_
  // The socket had more when the queue was at its bound; no read notification comes for it.
  bool read_held_back_ = false;

  // The reply being read.
  bool reply_complete_ = false;  // header and body read to their end
  bool line_closed_ = false;     // the last ReadLine ended because the connection closed
  bool auth_gave_up_ = false;    // a challenge round ended the request without an error
  bool server_closes_ = false;   // the reply said "Connection: close"
  bool chunked_ = false;
  std::int64_t body_length_ = -1;  // the reply's content-length in full; -1: none
  std::int64_t head_bytes_left_ = kMaxHeadBytes;
  int informational_replies_ = 0;
};

}  // namespace transport

#include "transport/http/qel_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/core/clock.h"
#include "platform/core/text.h"
#include "shared/dialogs.h"
#include "shared/system_helpers.h"
#include "shared/text_helpers.h"

// Sections: construction and link, the request driver, URL parsing, sending, the reply parser,
// reading, connection, socket events.

namespace transport {
namespace {

// How long one wait of the request runs the loop before it tests its conditions again.
constexpr int kWaitSliceMs = 50;
// How long a send that found no room waits for the write notification before it tries again.
constexpr std::uint32_t kSendWaitMs = 100;

std::string LowerAscii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  return text;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The authorization lines are traced with the header name and the scheme word only.
std::string TraceableLine(const std::string& line) {
  for (const char* name : {"Authorization: ", "Proxy-Authorization: "}) {
    if (!StartsWith(line, name)) continue;
    const std::size_t scheme_start = std::strlen(name);
    const std::size_t blank = line.find(' ', scheme_start);
    return blank == std::string::npos ? line : line.substr(0, blank);
  }
  return line;
}

// The trimmed value as a number, a negative one included; 0 when it is not a number. A length
// too large to count is refused rather than read as 0, which would pass a cut body as complete.
std::int64_t ContentLengthValue(const std::string& value) {
  const std::string trimmed = shared::TrimSpaces(value);
  std::int64_t number = 0;
  const char* end = trimmed.data() + trimmed.size();
  const auto [ptr, ec] = std::from_chars(trimmed.data(), end, number);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    throw ETcpIpError("Content-Length inválido na resposta: " + trimmed);
  }
  if (ec != std::errc() || ptr != end) return 0;
  return number;
}

}  // namespace

// ---------------------------------------------------------------- construction and link

TQelHTTP::TQelHTTP() : io_buffer_(kIoBufferSize), receive_buffer_(kReceiveBufferSize) {}

TQelHTTP::~TQelHTTP() {
  OnTraceBodyAnswer = nullptr;
  OnTraceBodyRequest = nullptr;
  OnTraceAuthRequest = nullptr;
  OnTrace = nullptr;
  // The socket component must not call into a freed client.
  SetCompSocketLink(nullptr);
  ClearQueue();
}

TSocketLink& TQelHTTP::GetCompSocketLink() const {
  if (comp_socket_link_ == nullptr) throw Exception("Não instanciou o componente " + Name + "!");
  return *comp_socket_link_;
}

void TQelHTTP::SetCompSocketLink(TSocketLink* link) {
  if (link == comp_socket_link_) return;
  if (comp_socket_link_ != nullptr) {
    TSocketLink* old = comp_socket_link_;
    comp_socket_link_ = nullptr;
    if (old->CompQELHTTP() == this) old->SetCompQELHTTP(nullptr);
  }
  if (link == nullptr) return;
  comp_socket_link_ = link;
  link->SetCompQELHTTP(this);
}

void WriteStrToStream(TStream& stream, const std::string& text) {
  if (text.empty()) return;
  if (stream.Write(text.data(), std::int64_t(text.size())) != std::int64_t(text.size())) {
    throw ETcpIpError("Erro de gravação em memória");
  }
}

// ---------------------------------------------------------------- the request driver

void TQelHTTP::ComputeHostHeader() {
  std::string scheme, user, password, host, port, path;
  ParseURL(URL, scheme, user, password, host, port, path);
  if (scheme.empty()) URL = "http://" + URL;
  host_header_ = port.empty() ? host : host + ":" + port;
  url_host_ = LowerAscii(host);
}

bool TQelHTTP::Execute() {
  TSocketLink& link = GetCompSocketLink();
  Abort = false;
  const std::string remembered_host = host_header_;
  ComputeHostHeader();
  const bool host_changed = host_header_ != remembered_host;

  authenticate_lines_.clear();
  proxy_authenticate_lines_.clear();
  auth_step_count_ = proxy_auth_step_count_ = 0;
  auth_scheme_.clear();
  proxy_auth_scheme_.clear();
  authorization_value_.clear();
  proxy_authorization_value_.clear();
  StatusCode = 0;
  StatusText.clear();
  socket_failed_ = false;
  receive_lost_ = false;
  auth_gave_up_ = false;
  reply_complete_ = false;

  std::string scheme, user, password, host, port, path;
  ParseURL(URL, scheme, user, password, host, port, path);
  if (!ProxyHttp.empty()) {
    request_uri_ =
        scheme + "://" + (port.empty() ? host : host + ":" + port) + (path.empty() ? "/" : path);
    std::string p_scheme, p_user, p_password, p_path;
    ParseURL(ProxyHttp, p_scheme, p_user, p_password, host, port, p_path);
    if (port.empty()) port = "8080";
  } else {
    request_uri_ = path.empty() ? "/" : path;
    if (port.empty()) port = "80";
  }
  if (HttpVersion != "1.0" && HttpVersion != "1.1") HttpVersion = "1.1";
  PumpMessages(false);  // a close the server sent meanwhile is seen before the connection is reused
  // Bytes that came on an idle connection (a server's time-out reply before it closes, or more
  // than the last reply announced) answer no request of ours: that connection is not reused.
  const bool stale_bytes =
      HasQueuedBlocks() || current_pos_ < current_block_.size() || read_held_back_;
  ClearQueue();
  connect_host_ = host;
  connect_port_ = shared::TrimSpaces(port);
  // A kept connection serves only the place it goes to: a proxy set, changed or removed under
  // the same Host value needs a new one.
  const bool target_changed = link.IPAddr != connect_host_ || link.Port != connect_port_;
  if (link.Connected() && (HttpVersion == "1.0" || !PersistentConnection || host_changed ||
                           target_changed || stale_bytes)) {
    Disconnect();
  }

  bool result = false;
  auto closing_step = [&] {
    // A connection is kept only for a complete reply that leaves it in a known state.
    if (HttpVersion == "1.0" || !PersistentConnection || Abort || !reply_complete_ ||
        server_closes_ || socket_failed_) {
      Disconnect();
    }
  };
  try {
    for (;;) {
      if (IsDisconnected() && !Connect()) break;
      switch (HttpMetod) {
        case mGet:
          DoGet();
          break;
        case mPost:
          DoPost();
          break;
        case mHead:
          DoHead();
          break;
      }
      reply_complete_ = false;
      StartReplyBounds();
      while (!ReadReply() && !Abort && !IsDisconnected()) {
      }
      if (auth_gave_up_) break;
      // Only an answered 401 or 407 comes back with a status of 400 or more: send again.
      if (StatusCode >= 400 && !Abort && !IsDisconnected() && reply_complete_) continue;
      result = StatusCode > 0 && StatusCode < 400 && !Abort && reply_complete_ && !receive_lost_;
      break;
    }
  } catch (const EProtocolError&) {
    closing_step();
    throw;
  } catch (const std::exception& e) {
    // Execute ends with false; the trace keeps the reason.
    reply_complete_ = false;
    Trace(std::string("Request failed: ") + e.what(), tt_proto_answer);
    try {
      closing_step();
    } catch (const std::exception& close_error) {
      Trace(std::string("Disconnect failed: ") + close_error.what(), tt_socket);
    }
    return false;
  }
  closing_step();
  return result;
}

bool TQelHTTP::ReadQueuedReply() {
  (void)GetCompSocketLink();
  const auto bytes_left = [this] {
    return HasQueuedBlocks() || current_pos_ < current_block_.size();
  };
  Abort = false;
  StatusCode = 0;
  StatusText.clear();
  socket_failed_ = false;
  receive_lost_ = false;
  auth_gave_up_ = false;
  for (;;) {
    reply_complete_ = false;
    StartReplyBounds();
    while (!ReadReply() && !Abort && bytes_left()) {
    }
    if (auth_gave_up_) break;
    if (StatusCode >= 400 && !Abort && bytes_left() && reply_complete_) continue;
    break;
  }
  return StatusCode > 0 && StatusCode < 400 && !Abort && reply_complete_ && !receive_lost_;
}

// ---------------------------------------------------------------- URL parsing

void TQelHTTP::ParseURL(const std::string& url, std::string& scheme, std::string& user,
                        std::string& password, std::string& host, std::string& port,
                        std::string& path) {
  scheme.clear();
  user.clear();
  password.clear();
  host.clear();
  port.clear();
  path.clear();
  std::string rest = url;
  const std::size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  } else if (LowerAscii(url.substr(0, 7)) == "mailto:") {
    scheme = "mailto";
    rest = url.substr(url.find(':') + 1);
  }
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) path = rest.substr(slash);
  const std::string authority = rest.substr(0, slash);

  const int colon = NthPos(":", authority, -1);  // 1-based, 0: none
  const int at = NthPos("@", authority, -1);
  if (colon == 0 && at == 0) {
    host = authority;
  } else if (colon > at) {
    port = authority.substr(std::size_t(colon));
    host = authority.substr(std::size_t(at), std::size_t(colon - at - 1));
  } else {
    host = authority.substr(std::size_t(at));
  }
  if (at == 0) return;
  const std::string userinfo = authority.substr(0, std::size_t(at - 1));
  const std::size_t split = userinfo.find(':');
  user = userinfo.substr(0, split);
  if (split != std::string::npos) password = userinfo.substr(split + 1);
}

// ---------------------------------------------------------------- sending

void TQelHTTP::DoGet() { SendRequestHeader("GET", HttpVersion); }
void TQelHTTP::DoHead() { SendRequestHeader("HEAD", HttpVersion); }

void TQelHTTP::DoPost() {
  SendRequestHeader("POST", HttpVersion);
  // A failed connection takes no more of the body: every portion would only be dropped.
  if (Abort || IsDisconnected() || socket_failed_) return;
  (void)PostBody.Seek(0, TSeekOrigin::soBeginning);
  std::int64_t remaining = PostBody.Size() + std::max(0, PostBodySizeToRequest);
  while (remaining > 0 && !Abort && !IsDisconnected() && !socket_failed_) {
    if (PostBody.Position() == PostBody.Size()) {
      if (!OnTraceBodyRequest) {
        throw ETcpIpError("Não definiu evento para tratar requisição de blocos a transmitir");
      }
      PostBody.Clear();
      OnTraceBodyRequest(*this, int(remaining));
      if (PostBody.Size() == 0) throw ETcpIpError("Erro de leitura no arquivo de entrada");
      (void)PostBody.Seek(0, TSeekOrigin::soBeginning);
    }
    for (;;) {
      if (Abort || IsDisconnected() || socket_failed_) break;
      // Never more than announced: extra bytes would reach the server as the start of a request.
      const std::int64_t want = std::min<std::int64_t>(kIoBufferSize, remaining);
      if (want <= 0) break;
      const std::int64_t got = PostBody.Read(io_buffer_.data(), want);
      if (got <= 0) break;
      SendData(io_buffer_.data(), int(got));
      remaining -= got;
    }
  }
}

void TQelHTTP::SendRequestHeader(const std::string& method, const std::string& version) {
  while (!write_ready_ && !IsDisconnected() && !Abort) PumpMessages(true);
  if (IsDisconnected() || Abort) return;

  // The head goes out in one write: sent line by line, each request on a kept connection would
  // wait for the server's delayed acknowledgement. The lines are traced as they are added.
  std::string head;
  head_ = &head;
  struct StopCollecting {
    std::string*& slot;
    ~StopCollecting() { slot = nullptr; }
  } stop_collecting{head_};
  SendCommand(method + " " + request_uri_ + " HTTP/" + version);
  SendCommand("Host: " + host_header_);
  if (!Sender.empty()) SendCommand("From: " + Sender);
  if (!Reference.empty()) SendCommand("Referer: " + Reference);
  if (!Agent.empty()) SendCommand("User-Agent: " + Agent);
  if (NoCache) SendCommand("Pragma: no-cache");
  if (method == "POST") {
    const std::int64_t size = PostBody.Size() + std::max(0, PostBodySizeToRequest);
    SendCommand("Content-Length: " + std::to_string(size));
    if (!ContentTypePost.empty()) SendCommand("Content-Type: " + ContentTypePost);
  }
  if (!authorization_value_.empty()) SendCommand("Authorization: " + authorization_value_);
  if (!proxy_authorization_value_.empty()) {
    SendCommand("Proxy-Authorization: " + proxy_authorization_value_);
  }
  if (UseRange) {
    std::string range = "-";
    if (UseRangeByteInicial >= 0) range = std::to_string(UseRangeByteInicial) + range;
    if (UseRangeByteFinal >= 0) range += std::to_string(UseRangeByteFinal);
    const std::string line = "Range: bytes=" + range;
    SendText(line + "\r\n");
    Trace(line, tt_proto_request);
  }
  if (!Cookie.empty() && CookieGoesTo(url_host_)) SendCommand("Cookie: " + Cookie);
  if (PersistentConnection) {
    SendCommand("Connection: Keep-Alive");
  } else if (HttpVersion == "1.1") {
    SendCommand("Connection: close");
  }
  SendText("\r\n");
  head_ = nullptr;
  SendData(reinterpret_cast<const std::uint8_t*>(head.data()), int(head.size()));
}

bool TQelHTTP::CookieGoesTo(const std::string& host) const {
  // A cookie the program set itself goes wherever the program sends it.
  if (cookie_host_.empty() || Cookie != cookie_from_reply_) return true;
  return cookie_host_ == host;
}

void TQelHTTP::SendCommand(const std::string& line) {
  SendText(line + "\r\n");
  Trace(TraceableLine(line), tt_proto_request);
}

void TQelHTTP::SendText(const std::string& text) {
  const std::string bytes = platform::Utf8ToCp1252(text);
  if (head_ != nullptr) {
    *head_ += bytes;
    return;
  }
  SendData(reinterpret_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
}

void TQelHTTP::SendData(const std::uint8_t* buffer, int count) {
  TSocketLink& link = GetCompSocketLink();
  int sent = 0;
  while (sent < count && !IsDisconnected() && !Abort && !socket_failed_) {
    int len = count - sent;
    const int result = link.SSend(link.CurrentSocket, buffer + sent, len);
    if (result > 0) sent += result;
    if (sent < count && !IsDisconnected()) WaitForRoom(kSendWaitMs);
  }
  if (sent == count) TraceSocket("Sent ", count);
}

void TQelHTTP::WaitForRoom(std::uint32_t ms) {
  // The loop runs meanwhile: the write notification that ends the wait arrives through it, and
  // so do the owner's timers (which may set Abort) and the close of the connection.
  send_wait_event_ = shared::NewEvent();
  const std::uint32_t start = platform::CurrentClock().TickCount();
  while (!Abort && !IsDisconnected() && !socket_failed_ &&
         shared::WaitEvent(send_wait_event_, 0) != shared::WaitResult::kSignaled &&
         platform::CurrentClock().TickCount() - start < ms) {
    PumpMessages(true);
  }
  send_wait_event_.reset();
}

// ---------------------------------------------------------------- the reply parser

bool TQelHTTP::ReadReply() {
  authenticate_lines_.clear();
  proxy_authenticate_lines_.clear();
  redirect_ = false;
  use_range_accepted_ = false;
  StatusCode = 0;
  StatusText.clear();
  ContentType.clear();
  ContentLength = -1;
  body_length_ = -1;
  ReplyBody.Clear();
  server_closes_ = false;
  chunked_ = false;
  reply_complete_ = false;

  bool informational = false;
  for (;;) {
    const std::string line = ReadLine(true);
    const bool closed = line_closed_;
    if (!line.empty()) {
      Trace(line, tt_proto_answer);
      ParseHeaderLine(line, informational);
    }
    if (closed || Abort) return true;  // the header never ended: an incomplete reply
    if (line.empty()) break;
  }
  if (StatusCode == 0) return true;  // no status line
  if (informational) {
    if (++informational_replies_ > kMaxInformationalReplies) {
      throw ETcpIpError("Mais de " + std::to_string(kMaxInformationalReplies) +
                        " respostas informativas antes da resposta final");
    }
    return false;
  }

  // A length of -1 means none: the body runs until the server closes. A length below that counts
  // no body, and leaves no way to tell where the reply ends, so the connection is not kept.
  const bool length_unusable = body_length_ < -1;
  BodyKind kind = BodyKind::kUntilClose;
  if (HttpMetod == mHead || StatusCode == 204 || StatusCode == 304) {
    kind = BodyKind::kNone;
  } else if (chunked_) {
    kind = BodyKind::kChunked;
  } else if (body_length_ >= 0) {
    kind = BodyKind::kLength;
  } else if (length_unusable) {
    kind = BodyKind::kNone;
  }
  ReadBody(kind);
  if (ContentLength == 0 && OnTraceBodyAnswer) {
    OnTraceBodyAnswer(*this);
    ReplyBody.Clear();
  }
  (void)ReplyBody.Seek(0, TSeekOrigin::soBeginning);

  if (StatusCode == 401 || StatusCode == 407) {
    if (!reply_complete_) return true;
    const bool ok =
        StatusCode == 401
            ? AuthenticateStep(authenticate_lines_, auth_scheme_, server_login_, auth_step_count_,
                               authorization_value_, URL)
            : AuthenticateStep(proxy_authenticate_lines_, proxy_auth_scheme_, proxy_login_,
                               proxy_auth_step_count_, proxy_authorization_value_, ProxyHttp);
    if (!ok) auth_gave_up_ = true;
  } else if (StatusCode >= 400) {
    ProtocolError("HTTP", StatusText, StatusCode);
  }
  if (kind == BodyKind::kUntilClose || server_closes_ || length_unusable) Disconnect();
  return true;
}

void TQelHTTP::ParseHeaderLine(const std::string& line, bool& informational) {
  if (StartsWith(line, "HTTP/1.0") || StartsWith(line, "HTTP/1.1")) {
    const std::string code = line.size() >= 12 ? line.substr(9, 3) : std::string();
    // Codes run from 100: a "0xx" is no status, and would pass as a success below 400.
    if (code.size() != 3 || code[0] == '0' ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw ETcpIpError("Linha de status inválida na resposta: " + line);
    }
    StatusCode = std::stoi(code);
    StatusText = line.size() > 13 ? line.substr(13) : std::string();
    if (StatusCode == 302) redirect_ = true;
    if (StatusCode == 206) use_range_accepted_ = true;
    if (StatusCode >= 100 && StatusCode <= 199) informational = true;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = LowerAscii(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);

  if (name == "location") {
    redirect_ = true;
    url_to_redirect_ = !value.empty() && value[0] == '/' ? host_header_ + value : value;
    if (!ProxyHttp.empty()) {
      request_uri_ = value;
      return;
    }
    std::string scheme, user, password, host, port, path;
    ParseURL(value, scheme, user, password, host, port, path);
    if (!host.empty()) connect_host_ = host;  // a relative location keeps the host
    request_uri_ = path.empty() ? "/" : path;
    if (!port.empty()) connect_port_ = shared::TrimSpaces(port);
  } else if (name == "via") {
    Via = value;
  } else if (name == "content-length") {
    body_length_ = ContentLengthValue(value);
    ContentLength = int(std::clamp<std::int64_t>(body_length_, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max()));
  } else if (name == "content-type") {
    ContentType = value;
  } else if (name == "www-authenticate" || name == "proxy-authenticate") {
    const bool proxy = name == "proxy-authenticate";
    std::vector<std::string>& lines = proxy ? proxy_authenticate_lines_ : authenticate_lines_;
    if (lines.size() == kMaxChallengeLines) {
      throw ETcpIpError("Resposta com mais de " + std::to_string(kMaxChallengeLines) +
                        (proxy ? " linhas Proxy-Authenticate" : " linhas WWW-Authenticate"));
    }
    lines.push_back(value);
  } else if (name == "accept-ranges") {
    if (value == "bytes") use_range_accepted_ = true;
  } else if (name == "set-cookie") {
    Cookie = shared::ExtractField(value, 1, ';');
    cookie_from_reply_ = Cookie;
    cookie_host_ = url_host_;
  } else if (name == "transfer-encoding") {
    if (LowerAscii(value).find("chunked") != std::string::npos) chunked_ = true;
  } else if (name == "connection") {
    if (LowerAscii(value).find("close") != std::string::npos) server_closes_ = true;
  }
}

void TQelHTTP::KeepBodyBytes(const std::uint8_t* data, int count) {
  if (ReplyBody.Write(data, count) != count) throw ETcpIpError("Erro de gravação em memória");
  if (!OnTraceBodyAnswer) return;
  OnTraceBodyAnswer(*this);
  ReplyBody.Clear();
}

void TQelHTTP::ReadBody(BodyKind kind) {
  switch (kind) {
    case BodyKind::kNone:
      reply_complete_ = true;
      return;
    case BodyKind::kChunked:
      ReadChunkedBody();
      return;
    case BodyKind::kLength:
    case BodyKind::kUntilClose:
      break;
  }
  std::int64_t total = 0;
  int got = 0;
  while ((kind == BodyKind::kUntilClose || body_length_ > total) && got != -1 && !Abort) {
    int want = kIoBufferSize;
    if (kind == BodyKind::kLength) want = int(std::min<std::int64_t>(want, body_length_ - total));
    ReadData(io_buffer_.data(), want, got);
    if (got <= 0) continue;
    total += got;
    KeepBodyBytes(io_buffer_.data(), got);
  }
  if (Abort) return;
  // A body without a length ends with a clean close of the connection, not with a failure.
  reply_complete_ = kind == BodyKind::kLength ? total >= body_length_ : !socket_failed_;
}

void TQelHTTP::ReadChunkedBody() {
  for (;;) {
    const std::string size_line = ReadLine();
    if (line_closed_ || Abort) return;
    const std::string digits = shared::TrimSpaces(size_line.substr(0, size_line.find(';')));
    std::int64_t size = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, size, 16);
    if (digits.empty() || ec != std::errc() || ptr != end || size < 0) {
      throw ETcpIpError("Tamanho de bloco inválido na resposta: " + size_line);
    }
    if (size == 0) break;
    while (size > 0) {
      int got = 0;
      ReadData(io_buffer_.data(), int(std::min<std::int64_t>(size, kIoBufferSize)), got);
      if (got == -1 || Abort) return;
      if (got == 0) continue;
      size -= got;
      KeepBodyBytes(io_buffer_.data(), got);
    }
    const std::string chunk_end = ReadLine();
    if (line_closed_ || Abort) return;
    if (!chunk_end.empty()) throw ETcpIpError("Bloco sem fim de linha na resposta");
  }
  for (;;) {  // trailer lines up to the empty line
    const std::string line = ReadLine(true);
    if (line_closed_ || Abort) return;
    if (line.empty()) break;
    Trace(line, tt_proto_answer);
  }
  reply_complete_ = true;
}

// ---------------------------------------------------------------- reading

void TQelHTTP::StartReplyBounds() {
  head_bytes_left_ = kMaxHeadBytes;
  informational_replies_ = 0;
}

std::string TQelHTTP::ReadLine(bool head_line) {
  line_closed_ = false;
  // Single bytes are not traced: the whole line is, once.
  struct TraceAside {
    TTraceProc& slot;
    TTraceProc saved;
    explicit TraceAside(TTraceProc& s) : slot(s), saved(std::move(s)) { slot = nullptr; }
    ~TraceAside() { slot = std::move(saved); }
  };
  std::string raw;
  int counted = 0;
  {
    TraceAside aside(OnTrace);
    for (;;) {
      std::uint8_t byte = 0;
      int got = 0;
      ReadData(&byte, 1, got);
      if (got == -1) {
        line_closed_ = true;
        break;
      }
      if (got == 1) {
        ++counted;
        // Nor may a head of short lines go on without end.
        if (head_line && counted > head_bytes_left_) {
          throw ETcpIpError("Cabeçalho da resposta com mais de " + std::to_string(kMaxHeadBytes) +
                            " bytes");
        }
        if (byte == '\n') break;
        // A server that never ends a line must not grow the client without end; one CR may
        // still come before the LF.
        if (counted > kMaxLineBytes + 1) {
          throw ETcpIpError("Linha da resposta com mais de " + std::to_string(kMaxLineBytes) +
                            " bytes");
        }
        if (byte != '\r') raw += char(byte);
      }
      if (Abort) break;
    }
  }
  if (head_line) head_bytes_left_ -= counted;
  if (counted > 0) TraceSocket("Received ", counted);
  return platform::Cp1252ToUtf8(raw);
}

void TQelHTTP::ReadData(std::uint8_t* buffer, int count, int& got) {
  if (current_pos_ >= current_block_.size()) {
    if (read_held_back_ && receive_queue_.empty()) {
      read_held_back_ = false;
      TSocketLink& link = GetCompSocketLink();
      if (link.DataPending()) ReceiveAvailable(link, link.CurrentSocket);
    }
    int next = NextBlockLength();
    // A reported socket error ends the reply as a close would (a reset is not notified as one);
    // so does a lost block, after which the reply can never be whole.
    if (next == 0 && (socket_failed_ || receive_lost_)) next = -1;
    if (next == 0) {
      PumpMessages(true);
      got = 0;
      return;
    }
    if (next < 0) {
      got = -1;
      return;
    }
    current_block_ = std::move(receive_queue_.front());
    queued_bytes_ -= std::int64_t(current_block_.size());
    receive_queue_.pop_front();
    current_pos_ = 0;
  }
  got = int(std::min<std::size_t>(std::size_t(count), current_block_.size() - current_pos_));
  std::memcpy(buffer, current_block_.data() + current_pos_, std::size_t(got));
  current_pos_ += std::size_t(got);
  if (got > 0) TraceSocket("Received ", got);
}

void TQelHTTP::Trace(const std::string& s, TTraceLevel level) {
  if (OnTrace) OnTrace(*this, s, level);
}

void TQelHTTP::TraceSocket(const char* verb, int count) {
  if (!OnTrace) return;
  Trace(verb + std::to_string(count) + " bytes on socket ID " +
            std::to_string(GetCompSocketLink().CurrentSocket.load()),
        tt_socket);
}

void TQelHTTP::PumpMessages(bool wait) {
  platform::MessageLoop& loop = GetCompSocketLink().Loop();
  if (wait) {
    (void)loop.RunOnce(kWaitSliceMs);
  } else {
    loop.ProcessMessages();
  }
}

// ---------------------------------------------------------------- connection

bool TQelHTTP::IsDisconnected() const { return !GetCompSocketLink().Connected(); }

bool TQelHTTP::Connect() {
  TSocketLink& link = GetCompSocketLink();
  if (link.Connected() || link.CurrentSocket != -1) Disconnect();
  // A new connection starts with nothing of the old one in line.
  ClearQueue();
  current_block_.clear();
  current_pos_ = 0;
  link.IPAddr = connect_host_;
  link.Port = connect_port_;
  Abort = false;
  socket_failed_ = false;
  write_ready_ = false;
  read_held_back_ = false;
  link.SConnect();
  while (!link.Connected() && !Abort && !socket_failed_) PumpMessages(true);
  return link.Connected();
}

void TQelHTTP::Disconnect() {
  // Also a connection the peer has closed: its descriptor is still held.
  if (comp_socket_link_ == nullptr || comp_socket_link_->CurrentSocket == -1) return;
  comp_socket_link_->Disconnect();
  write_ready_ = false;
  read_held_back_ = false;
  current_block_.clear();
  current_pos_ = 0;
}

void TQelHTTP::ProtocolError(const std::string& protocol, const std::string& msg, int code) {
  if (OnErrorOccurred) {
    OnErrorOccurred(*this, GetCompSocketLink().CurrentSocket, StatusCode, StatusText);
    throw Exception(msg);
  }
  throw EProtocolError(protocol, msg, std::uint16_t(code));
}

// ---------------------------------------------------------------- socket events

void TQelHTTP::SocketConnected(TSocketLink& Sender, int Socket) {
  // A POST body follows its head in further writes; held back until the server acknowledges the
  // head, it would wait for the server's delayed acknowledgement. Without the option a request
  // still works, only slower.
  const int on = 1;
  (void)::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ComputeHostHeader();
  if (Sender.OnSessionConnected) Sender.OnSessionConnected(Sender, Socket);
}

void TQelHTTP::SocketDataNeeded(TSocketLink& Sender, int Socket) {
  write_ready_ = true;
  if (send_wait_event_) shared::SetEvent(send_wait_event_);
  if (Sender.OnDataNeeded) Sender.OnDataNeeded(Sender, Socket);
}

void TQelHTTP::SocketError(TSocketLink& Sender, int Socket, int Error, const std::string& Msg) {
  socket_failed_ = true;
  if (Sender.OnErrorOccurred) Sender.OnErrorOccurred(Sender, Socket, Error, Msg);
}

void TQelHTTP::SocketClosed(TSocketLink& Sender, int Socket) {
  write_ready_ = false;
  // Bytes that came with the close are still the reply's.
  try {
    Sender.CurrentSocket = Socket;
    if (Sender.DataPending()) ReceiveAvailable(Sender, Socket);
  } catch (...) {
    shared::BeepDefault();
  }
  if (Sender.OnSessionClosed) Sender.OnSessionClosed(Sender, Socket);
}

}  // namespace transport

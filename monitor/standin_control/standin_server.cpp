// A stand-in for the product's server, for the monitor's tests and the demo: a service under the
// platform's dispatcher that keeps files in memory and answers the stand-in control on
// 127.0.0.1. Options (its installed arguments):
//   --port-file FILE   where the listening port is written once the service runs
//   --log FILE         appends "start" and "stop" lines, so tests can count restarts
//   --refuse-open N    every session opening is answered with code N
// Requests, one per line: OPEN ctx\tuser\tpass, ADD name\torig\tdest\tsize + bytes,
// QUERY dest\torig\tname, GET id, REMOVE id, CLOSE; replies "code [value]".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/service_dispatcher.h"

namespace {

// Filled by main from the installed arguments before the dispatcher is started, and only read
// after that. With no --refuse-open, refuse_open stays 0, so every OPEN is answered "0".
struct Options {
  std::string port_file, log;
  int refuse_open = 0;
} options;

// One file stored by ADD. QUERY matches on name, origin and target; GET sends back name and data.
struct StoredFile {
  std::string name, origin, target, data;
};

// Guards stop_requested, files and next_id. Serve holds it for the whole of each request,
// including ADD's byte read and every Send, so sessions take turns one request at a time.
std::mutex mutex;
std::condition_variable stopped_cv;
bool stop_requested = false;
std::map<int, StoredFile> files;
// Ids start at 1, so QUERY can use 0 for "none". A GET or REMOVE of empty or non-numeric text goes
// through atoi to 0 and finds nothing.
int next_id = 1;
platform::ServiceStatusHandle handle = 0;

// Opens, appends and closes for each line, so a test counting "start" and "stop" lines sees each
// one as soon as it is logged. Without --log nothing is written.
void Log(const std::string& line) {
  if (options.log.empty()) return;
  std::ofstream(options.log, std::ios::app) << line << "\n";
}

// Stop is offered as a control only in the running state; every other state accepts none. A
// failing SetServiceStatus is ignored.
void Report(platform::ServiceState state) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted =
      state == platform::ServiceState::kRunning ? platform::kServiceAcceptStop : 0;
  (void)platform::SetServiceStatus(handle, status);
}

// Empty fields are kept: "a\t\tb" gives "a", "", "b", and "" gives one empty part, so args[0]
// always exists. On the last part tab is npos, and npos - start as a count takes the rest.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = s.find('\t', start);
    parts.push_back(s.substr(start, tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

// Reads one byte per recv so no byte after the newline is consumed; ADD's data that follows is
// left for ReadExact. The newline is not kept. False at end of stream, on error, or once the line
// passes 4096 characters, which ends the session.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return true;
    *line += c;
    if (line->size() > 4096) return false;
  }
  return false;
}

// Asks recv for no more than what is still missing, so nothing past the n bytes is taken from the
// next request. False when the peer closes or fails first.
bool ReadExact(int fd, std::string* out, std::size_t n) {
  out->clear();
  char buf[8192];
  while (out->size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a departed peer into an error result, not SIGPIPE; the result is
// discarded.
void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

void Serve(int fd) {
  std::string line;
  while (ReadLine(fd, &line)) {
    // The verb is everything before the first space; a line with no space is all verb, and its
    // args are one empty string.
    const std::size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::vector<std::string> args =
        Split(blank == std::string::npos ? "" : line.substr(blank + 1));
    std::lock_guard lock(mutex);
    if (verb == "OPEN") {
      Send(fd, std::to_string(options.refuse_open) + "\n");
    } else if (verb == "ADD" && args.size() == 4) {
      std::string data;
      // The size is the fourth field through atoll. If fewer bytes arrive, the session ends with
      // no reply and nothing is stored.
      if (!ReadExact(fd, &data, static_cast<std::size_t>(std::atoll(args[3].c_str())))) break;
      files[next_id++] = {args[0], args[1], args[2], data};
      Send(fd, "0\n");
    } else if (verb == "QUERY" && args.size() == 3) {
      int found = 0;
      // The map is ordered by id, so with several matches the last, highest id wins.
      for (const auto& [id, f] : files) {
        if (f.target == args[0] && f.origin == args[1] && f.name == args[2]) found = id;
      }
      Send(fd, found != 0 ? "0 " + std::to_string(found) + "\n" : "20\n");
    } else if (verb == "GET") {
      auto it = files.find(std::atoi(args[0].c_str()));
      if (it == files.end()) {
        Send(fd, "17\n");
      } else {
        // For a 3-byte file named x the reply is "0 x\t3\n" followed by the three bytes, with no
        // newline after them.
        Send(fd, "0 " + it->second.name + "\t" + std::to_string(it->second.data.size()) + "\n" +
                     it->second.data);
      }
    } else if (verb == "REMOVE") {
      // erase returns how many entries went: 1 for a stored id, else 0 and code 17.
      Send(fd, files.erase(std::atoi(args[0].c_str())) == 1 ? "0\n" : "17\n");
    } else if (verb == "CLOSE") {
      Send(fd, "0\n");
      break;
    } else {
      // Also reached by ADD or QUERY with the wrong number of fields.
      Send(fd, "1\n");
    }
  }
  ::close(fd);
}

void ServiceMain(const std::vector<std::string>& args) {
  if (!platform::RegisterServiceCtrlHandler(
           args[0],
           [](std::uint32_t control) {
             if (control != platform::kServiceControlStop &&
                 control != platform::kServiceControlShutdown) {
               return;
             }
             // StopPending is reported before the wait in ServiceMain is woken, so it always
             // precedes the final kStopped.
             Report(platform::ServiceState::kStopPending);
             std::lock_guard lock(mutex);
             // Set under the mutex, so the predicate wait in ServiceMain cannot miss it between
             // its check and its sleep.
             stop_requested = true;
             stopped_cv.notify_all();
           },
           &handle)
           .ok()) {
    return;
  }
  Report(platform::ServiceState::kStartPending);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves sin_port 0, so bind takes a free port; getsockname then writes the chosen one
  // back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Report(platform::ServiceState::kStopped);
    return;
  }
  if (!options.port_file.empty()) {
    // Written under another name, then renamed, so a test polling the port file never reads a
    // half-written number.
    const std::string tmp = options.port_file + ".tmp";
    std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
    std::rename(tmp.c_str(), options.port_file.c_str());
  }
  Log("start");
  Report(platform::ServiceState::kRunning);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done.load()) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms timeout lets the loop see done within about that long after a stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Each connection gets a detached thread of its own. These threads are not joined at stop.
      if (fd >= 0) std::thread(Serve, fd).detach();
    }
  });
  {
    std::unique_lock lock(mutex);
    stopped_cv.wait(lock, [] { return stop_requested; });
  }
  // Set before join, or the acceptor would never leave its loop.
  done = true;
  acceptor.join();
  ::close(listener);
  Log("stop");
  Report(platform::ServiceState::kStopped);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument by advancing i. A flag given last gets "", which atoi makes 0.
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port-file") options.port_file = value();
    if (a == "--log") options.log = value();
    if (a == "--refuse-open") options.refuse_open = std::atoi(value().c_str());
  }
  const platform::Status s =
      platform::StartServiceCtrlDispatcher({{"ParvenkomStandIn", ServiceMain}});
  if (!s.ok()) {
    std::fprintf(stderr, "dispatcher failed: %d: %s\n", s.code(), s.message().c_str());
    // Exit code 3 tells a caller that the dispatcher itself failed, as distinct from the service.
    return 3;
  }
  return 0;
}

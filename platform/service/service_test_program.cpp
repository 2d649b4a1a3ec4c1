// A service for the tests: it runs under the dispatcher, reports a start sequence with check
// points and wait hints, takes stop, pause, continue, interrogate and shutdown, and can be told
// to misbehave. Options (its installed arguments):
//   --gate DIR       wait for DIR/go1 and DIR/go2 before the second start report and running
//   --log FILE       append what happens, with the thread of each step
//   --accept WHAT    none | stop | all (default all)
//   --fail-start N   report stopped with exit code N instead of running
//   --stuck-stop     a stop is taken, reported pending, and the service goes back to running
//   --die-by SIGNAL  once running, end by SIGNAL (its default action) when DIR/die appears (the
//                    file is removed first), without a stopped report
//   --register-class before it connects to the manager, write a class into the class registry
//                    (as a program that registers its component at load) and end with 2 when it
//                    cannot
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/registry.h"
#include "platform/service/service_dispatcher.h"

namespace {

struct Options {
  std::string gate, log, accept = "all";
  int fail_start = 0;
  int die_by = 0;
  bool stuck_stop = false;
  bool register_class = false;
} options;

std::mutex mutex;
std::condition_variable stop_requested_cv;
bool stop_requested = false;
platform::ServiceStatusHandle handle = 0;
platform::ServiceStatus status;

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

void Log(const std::string& line) {
  if (options.log.empty()) return;
  std::ofstream out(options.log, std::ios::app);
  out << line << " tid=" << ThreadId() << " pid=" << ::getpid() << "\n";
}

void Report(platform::ServiceState state, std::uint32_t check_point, std::uint32_t wait_hint,
            std::uint32_t exit_code = 0) {
  status.current_state = state;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  status.win32_exit_code = exit_code;
  if (state == platform::ServiceState::kStartPending) {
    status.controls_accepted = 0;
  } else if (options.accept == "none") {
    status.controls_accepted = 0;
  } else if (options.accept == "stop") {
    status.controls_accepted = platform::kServiceAcceptStop;
  } else {
    status.controls_accepted = platform::kServiceAcceptStop |
                               platform::kServiceAcceptPauseContinue |
                               platform::kServiceAcceptShutdown;
  }
  platform::Status s = platform::SetServiceStatus(handle, status);
  Log("report " + std::to_string(static_cast<int>(state)) +
      (s.ok() ? "" : " failed: " + s.message()));
}

void Gate(const std::string& name) {
  if (options.gate.empty()) return;
  const std::string path = options.gate + "/" + name;
  for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Handler(std::uint32_t control) {
  std::lock_guard lock(mutex);
  Log("control " + std::to_string(control));
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      Report(platform::ServiceState::kStopPending, 1, 2000);
      if (options.stuck_stop) {
        Report(platform::ServiceState::kRunning, 0, 0);
        return;
      }
      stop_requested = true;
      stop_requested_cv.notify_all();
      return;
    case platform::kServiceControlPause:
      Report(platform::ServiceState::kPausePending, 1, 1000);
      Report(platform::ServiceState::kPaused, 0, 0);
      return;
    case platform::kServiceControlContinue:
      Report(platform::ServiceState::kContinuePending, 1, 1000);
      Report(platform::ServiceState::kRunning, 0, 0);
      return;
    default:
      Report(status.current_state, status.check_point, status.wait_hint, status.win32_exit_code);
      return;
  }
}

void ServiceMain(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : ",") + a;
  Log("main args=" + joined);
  if (platform::Status s = platform::RegisterServiceCtrlHandler(args[0], Handler, &handle);
      !s.ok()) {
    Log("register failed: " + s.message());
    return;
  }
  {
    std::lock_guard lock(mutex);
    Report(platform::ServiceState::kStartPending, 1, 3000);
  }
  Gate("go1");
  {
    std::lock_guard lock(mutex);
    Report(platform::ServiceState::kStartPending, 2, 3000);
  }
  Gate("go2");
  std::unique_lock lock(mutex);
  if (options.fail_start != 0) {
    Report(platform::ServiceState::kStopped, 0, 0, static_cast<std::uint32_t>(options.fail_start));
    return;
  }
  Report(platform::ServiceState::kRunning, 0, 0);
  const std::string die = options.gate + "/die";
  while (!stop_requested_cv.wait_for(lock, std::chrono::milliseconds(5),
                                     [] { return stop_requested; })) {
    if (options.die_by == 0 || ::unlink(die.c_str()) != 0) continue;
    Log("dies by signal " + std::to_string(options.die_by));
    std::signal(options.die_by, SIG_DFL);
    std::raise(options.die_by);
  }
  Report(platform::ServiceState::kStopped, 0, 0);
  Log("main returns");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--gate") options.gate = value();
    if (a == "--log") options.log = value();
    if (a == "--accept") options.accept = value();
    if (a == "--die-by") options.die_by = std::atoi(value().c_str());
    if (a == "--fail-start") options.fail_start = std::atoi(value().c_str());
    if (a == "--stuck-stop") options.stuck_stop = true;
    if (a == "--register-class") options.register_class = true;
  }
  if (options.register_class) {
    const platform::Status s = platform::RegistryWriteString(
        platform::RegistryRoot::kClassesRoot, "CLSID\\{PAVRIX-TEST-SERVICE}", "", "test");
    if (!s.ok()) {
      std::fprintf(stderr, "class registry: %s\n", s.message().c_str());
      return 2;
    }
  }
  platform::Status s = platform::StartServiceCtrlDispatcher({{"PavrixTestService", ServiceMain}});
  if (!s.ok()) {
    std::fprintf(stderr, "dispatcher failed: %d: %s\n", s.code(), s.message().c_str());
    return 3;
  }
  Log("dispatcher returns");
  return 0;
}

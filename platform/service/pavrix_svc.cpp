// pavrix-svc: the administrator's tool over the service manager.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/stop_signals.h"
#include "platform/service/service_boot.h"
#include "platform/service/service_manager.h"

namespace {

using platform::Service;
using platform::ServiceConfig;
using platform::ServiceState;
using platform::ServiceStatus;
using platform::Status;

// Exit codes.
constexpr int kOk = 0;
// Fail maps a missing service to 4 and already running or not active to 5. A failed
// OpenServiceManager gives 3, argument errors give 2.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoManager = 3;
constexpr int kNotInstalled = 4;
constexpr int kWrongState = 5;

// WaitWhile's bound: after 120 seconds in a pending state, the command reports the state it saw
// last.
constexpr int kPendingLimitSeconds = 120;

const char kUsageText[] =
    "usage:\n"
    "  pavrix-svc list\n"
    "  pavrix-svc install NAME [--display TEXT] [--start auto|demand|disabled]\n"
    "                     [--account USER] [--password-stdin] [--restart-on-failure]\n"
    "                     -- PROGRAM [ARGUMENT...]\n"
    "  pavrix-svc remove NAME\n"
    "  pavrix-svc start NAME [ARGUMENT...]\n"
    "  pavrix-svc stop NAME\n"
    "  pavrix-svc pause NAME\n"
    "  pavrix-svc continue NAME\n"
    "  pavrix-svc interrogate NAME\n"
    "  pavrix-svc status NAME\n"
    "  pavrix-svc boot       (start every service of start type auto)\n"
    "  pavrix-svc shutdown   (end every running service, the shutdown control first)\n"
    "Under systemd a service is the unit NAME.service; --restart-on-failure has systemd start it\n"
    "again when its process fails. Elsewhere the registry lives in $PAVRIX_PLATFORM_DIR/services\n"
    "($PAVRIX_SERVICE_MANAGER=systemd or file chooses). Exit codes: 0 done, 1 failed,\n"
    "2 usage, 3 service manager not available, 4 service not installed, 5 already running or\n"
    "not running.\n";

// Prints the reason when there is one, then the full usage text to standard error, and yields exit
// code 2.
int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "pavrix-svc: " << why << "\n";
  std::cerr << kUsageText;
  return kUsage;
}

// Reports the message with its numeric code and picks the exit code from it; every code other than
// the three named ones becomes 1.
int Fail(const Status& s) {
  std::cerr << "pavrix-svc: " << s.message() << " (error " << s.code() << ")\n";
  switch (s.code()) {
    case platform::kErrorServiceDoesNotExist:
      return kNotInstalled;
    case platform::kErrorServiceAlreadyRunning:
    case platform::kErrorServiceNotActive:
      return kWrongState;
    default:
      return kFailed;
  }
}

// Lists accepted controls in fixed order, separated by commas: stop plus shutdown gives "stop,
// shutdown", and no bits give "none".
std::string AcceptedText(std::uint32_t accepted) {
  std::string text;
  auto add = [&](const char* what) { text += (text.empty() ? "" : ", ") + std::string(what); };
  if (accepted & platform::kServiceAcceptStop) add("stop");
  if (accepted & platform::kServiceAcceptPauseContinue) add("pause/continue");
  if (accepted & platform::kServiceAcceptShutdown) add("shutdown");
  return text.empty() ? "none" : text;
}

void PrintStatus(const ServiceConfig& c, const ServiceStatus& s) {
  std::cout << "SERVICE_NAME: " << c.name << "\n"
            << "DISPLAY_NAME: " << c.display_name << "\n"
            << "TYPE: " << s.service_type << "\n"
            << "STATE: " << static_cast<std::uint32_t>(s.current_state) << " "
            << platform::ServiceStateName(s.current_state) << "\n"
            << "CONTROLS_ACCEPTED: " << AcceptedText(s.controls_accepted) << "\n"
            << "WIN32_EXIT_CODE: " << s.win32_exit_code << "\n"
            << "SERVICE_EXIT_CODE: " << s.service_specific_exit_code << "\n"
            << "CHECKPOINT: " << s.check_point << "\n"
            << "WAIT_HINT: " << s.wait_hint << "\n"
            << "START_TYPE: " << platform::ServiceStartTypeName(c.start_type) << "\n"
            << "RESTART_ON_FAILURE: " << (c.restart_on_failure ? "yes" : "no") << "\n"
            << "BINARY_PATH: " << c.binary_path;
  // The arguments follow the program on one line, separated by single spaces without quoting.
  for (const auto& a : c.arguments) std::cout << " " << a;
  std::cout << "\n"
            << "ACCOUNT: " << (c.account.empty() ? "(the starting user)" : c.account) << "\n";
}

// Waits while the service stays in `pending`; the state it ends in.
ServiceStatus WaitWhile(Service& svc, ServiceState pending) {
  ServiceStatus s;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPendingLimitSeconds);
  // Polls every 50 ms while the state is still pending and the deadline has not passed. A failed
  // query also ends the wait, and then the status last filled in, or a default one, is returned.
  while (svc.QueryStatus(&s).ok() && s.current_state == pending &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

// Holds the manager and the opened service together. Members are destroyed in reverse order, so
// the service goes before the manager it came from.
struct Session {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<Service> service;
};

int List(platform::ServiceManager& m) {
  std::vector<ServiceConfig> all;
  std::vector<std::string> problems;
  // Entries in problems do not stop the listing: the configs still print, each problem goes to
  // standard error, and any problem makes the exit code 1.
  if (Status s = m.ListServices(&all, &problems); !s.ok()) return Fail(s);
  for (const auto& c : all) {
    std::unique_ptr<Service> svc;
    ServiceStatus st;
    std::string state = "unknown";
    // A service that cannot be opened or queried is listed as "unknown" rather than ending the
    // listing.
    if (m.OpenService(c.name, &svc).ok() && svc->QueryStatus(&st).ok()) {
      state = platform::ServiceStateName(st.current_state);
    }
    std::printf("%-24s %-17s %s\n", c.name.c_str(), state.c_str(), c.display_name.c_str());
  }
  for (const auto& p : problems) std::cerr << "pavrix-svc: " << p << "\n";
  return problems.empty() ? kOk : kFailed;
}

int Install(platform::ServiceManager& m, const std::vector<std::string>& args) {
  if (args.empty()) return Usage("install needs a service name");
  ServiceConfig c;
  c.name = args[0];
  bool password_stdin = false;
  std::size_t i = 1;
  // Options end at "--" or at the last argument. i stays on the "--", so the program is args[i +
  // 1].
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    // Moves i onto the option's value. At the end of the arguments it returns nullptr, and the
    // option falls through to the unknown-option error.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* v = nullptr;
    if (a == "--display" && (v = value())) {
      c.display_name = *v;
    } else if (a == "--start" && (v = value())) {
      if (*v == "auto")
        c.start_type = platform::ServiceStartType::kAutomatic;
      else if (*v == "demand")
        c.start_type = platform::ServiceStartType::kOnDemand;
      else if (*v == "disabled")
        c.start_type = platform::ServiceStartType::kDisabled;
      else
        return Usage("unknown start type \"" + *v + "\"");
    } else if (a == "--account" && (v = value())) {
      c.account = *v;
    } else if (a == "--password-stdin") {
      password_stdin = true;
    } else if (a == "--restart-on-failure") {
      c.restart_on_failure = true;
    } else {
      return Usage("unknown install option \"" + a + "\"");
    }
  }
  // This also catches a missing "--", because i then equals args.size().
  if (i + 1 >= args.size()) return Usage("install needs \"--\" and the program");
  std::error_code ec;
  // The program path is stored absolute and normalised against the current directory, so the
  // record does not depend on where the tool was run.
  c.binary_path = std::filesystem::absolute(args[i + 1], ec).lexically_normal().string();
  c.arguments.assign(args.begin() + static_cast<long>(i) + 2, args.end());
  if (c.display_name.empty()) c.display_name = c.name;
  // Only the first line of standard input becomes the password, without its newline.
  if (password_stdin && !std::getline(std::cin, c.password)) {
    return Usage("--password-stdin: no password on standard input");
  }
  // No handle is wanted back, so out is null.
  if (Status s = m.CreateService(c, nullptr); !s.ok()) return Fail(s);
  std::cout << "service " << c.name << " installed\n";
  return kOk;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("");
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsageText;
    return kOk;
  }
  // Commands are checked before the manager is opened, so a typo gives exit code 2 even where no
  // manager is available.
  static const std::vector<std::string> kCommands = {"list",   "install", "remove",   "start",
                                                     "stop",   "pause",   "continue", "interrogate",
                                                     "status", "boot",    "shutdown"};
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
    return Usage("unknown command \"" + command + "\"");
  }
  Session session;
  if (Status s = platform::OpenServiceManager(&session.manager); !s.ok()) {
    std::cerr << "pavrix-svc: " << s.message() << " (error " << s.code() << ")\n";
    return kNoManager;
  }
  platform::ServiceManager& m = *session.manager;
  if (command == "list") return rest.empty() ? List(m) : Usage("list takes no arguments");
  if (command == "boot" || command == "shutdown") {
    if (!rest.empty()) return Usage(command + " takes no arguments");
    // Progress lines go to standard output and failures to standard error with the tool's prefix.
    // endl flushes, so each line shows as the work happens.
    auto progress = [](const std::string& line, bool failure) {
      (failure ? std::cerr : std::cout) << (failure ? "pavrix-svc: " : "") << line << std::endl;
    };
    bool ok = command == "boot" ? platform::StartAutomaticServices(m, progress)
                                : platform::ShutdownServices(m, progress);
    return ok ? kOk : kFailed;
  }
  if (command == "install") return Install(m, rest);
  // Every command below takes the service name first.
  if (rest.empty()) return Usage(command + " needs a service name");
  const std::string& name = rest[0];
  if (command == "remove") {
    if (rest.size() != 1) return Usage("remove takes one service name");
    // Removal goes through the manager by name, without opening a handle first.
    if (Status s = m.DeleteService(name); !s.ok()) return Fail(s);
    std::cout << "service " << name << " removed\n";
    return kOk;
  }
  if (Status s = m.OpenService(name, &session.service); !s.ok()) return Fail(s);
  Service& svc = *session.service;
  if (command == "start") {
    std::vector<std::string> start_args(rest.begin() + 1, rest.end());
    if (Status s = svc.Start(start_args); !s.ok()) return Fail(s);
    // Start only asks the service to start; the command succeeds only if the service leaves
    // start-pending as running. WhyStartEnded is asked only when the service ended stopped.
    ServiceStatus st = WaitWhile(svc, ServiceState::kStartPending);
    if (st.current_state != ServiceState::kRunning) {
      const std::string why =
          st.current_state == ServiceState::kStopped ? svc.WhyStartEnded() : std::string();
      std::cerr << "pavrix-svc: service " << svc.Name() << " did not start: it is "
                << platform::ServiceStateName(st.current_state) << ", exit code "
                << st.win32_exit_code << (why.empty() ? "" : "; " + why) << "\n";
      return kFailed;
    }
    std::cout << "service " << svc.Name() << " running\n";
    return kOk;
  }
  // Each control verb names the control to send, the pending state to wait through and the state
  // that counts as success; continue ends in running.
  struct Verb {
    const char* name;
    std::uint32_t control;
    ServiceState pending, done;
  };
  static const Verb kControlVerbs[] = {
      {"stop", platform::kServiceControlStop, ServiceState::kStopPending, ServiceState::kStopped},
      {"pause", platform::kServiceControlPause, ServiceState::kPausePending, ServiceState::kPaused},
      {"continue", platform::kServiceControlContinue, ServiceState::kContinuePending,
       ServiceState::kRunning},
  };
  for (const Verb& v : kControlVerbs) {
    if (command != v.name) continue;
    if (rest.size() != 1) return Usage(command + " takes one service name");
    ServiceStatus st;
    if (Status s = svc.Control(v.control, &st); !s.ok()) return Fail(s);
    // The status Control filled in is replaced: WaitWhile queries afresh.
    st = WaitWhile(svc, v.pending);
    if (st.current_state != v.done) {
      std::cerr << "pavrix-svc: service " << svc.Name() << " did not " << command << ": it is "
                << platform::ServiceStateName(st.current_state) << "\n";
      return kFailed;
    }
    std::cout << "service " << svc.Name() << " " << platform::ServiceStateName(v.done) << "\n";
    return kOk;
  }
  // What is left is interrogate and status, which both print the stored configuration beside a
  // status.
  if (rest.size() != 1) return Usage(command + " takes one service name");
  ServiceConfig c;
  ServiceStatus st;
  if (Status s = svc.QueryConfig(&c); !s.ok()) return Fail(s);
  // Interrogate asks the service itself; status reads what it last published.
  if (command == "interrogate") {
    if (Status s = svc.Interrogate(&st); !s.ok()) return Fail(s);
    PrintStatus(c, st);
    return kOk;
  }
  // status
  if (Status s = svc.QueryStatus(&st); !s.ok()) return Fail(s);
  PrintStatus(c, st);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A false return is reported through perror but does not stop the tool.
  if (!platform::SetProcessSignalPolicy()) std::perror("pavrix-svc: signal policy");
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}

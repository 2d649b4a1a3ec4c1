// TParvenMon: the monitor's service and its application form. In every mode the coordination
// window does the work; this is what runs it.
//
// Service mode: the dispatcher runs on a thread of its own, the service main creates the window
// in the service thread and runs that thread's loop until a stop, looking at the service's
// requests at least every 10 ms; the
// main thread runs its own loop (work handed over by Synchronize). Pause takes effect at a safe
// point of that loop: the service thread then waits, with the window frozen, until continue or
// stop. Application modes ("/RUN", "/EXEC"): everything on the main thread.
#pragma once

#include <string>
#include <vector>

namespace platform {
class MessageLoop;
}

namespace monitor {

inline constexpr const char* kServiceClassName = "TParvenMon";
inline constexpr const char* kServiceDisplayName = "Parvenkom Monitor";
inline constexpr const char* kApplicationTitle = "Parvenkom Monitor do Serviço";
inline constexpr unsigned kServiceWaitHintMs = 5000;
// The longest the service thread's loop waits before it looks at the service's requests again.
inline constexpr unsigned kServiceSliceMs = 10;

// The service name: the class name without its first character ("ParvenMon").
std::string MonitorServiceName();

// Values of "/ACCOUNT:" and "/PASSWORD:", kept for the installation.
struct ServiceAccountData {
  std::string ServiceAccount;
  std::string ServicePassword;
};
ServiceAccountData& ServiceAccount();

class ServiceControlState;
// The service thread's execute loop: the thread's events as they come, the pending service
// requests (pause, stop) at least every kServiceSliceMs, until a stop.
void RunServiceLoop(platform::MessageLoop& loop, ServiceControlState& ctl,
                    unsigned slice_ms = kServiceSliceMs);

class TParvenMon {
 public:
  explicit TParvenMon(std::vector<std::string> args);

  // Runs the coordination window until the end of the service or of the application; the exit
  // code of the process.
  int RunMonitor(bool AsApplication);
  int RunAsApplication();
  // The service framework's part: install, uninstall, or hand the table to the dispatcher.
  int RunServiceApplication();

  // The account the service is installed with (".\" in front of a user without domain).
  static void ServiceBeforeInstall(std::string& account, std::string& password);

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int RunDispatcher();
  void ServiceMain();

  std::vector<std::string> args_;
};

}  // namespace monitor

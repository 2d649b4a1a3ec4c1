#include "platform/service/service_dispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/text.h"
#include "platform/os/event_log.h"
#include "platform/os/stop_signals.h"
#include "platform/os/sys_calls.h"
#include "platform/service/control_channel.h"
#include "platform/service/service_registry.h"
#include "platform/service/state_files.h"
#include "platform/service/systemd_service_manager.h"
#include "platform/service/systemd_units.h"
#include "platform/service/unix_address.h"

namespace platform {
namespace {

using service_internal::ControlReply;
using service_internal::ControlRequest;
using service_internal::kControlMagic;

constexpr ServiceStatusHandle kTheStatusHandle = 1;  // one service per process
constexpr int kRequestReadTimeoutMs = 2000;

// The one dispatcher of the process. `mutex` guards everything but the descriptors, which only
// the dispatcher's thread touches (wake_fd is also written by SetServiceStatus).
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string name;
  service_internal::ServicePaths paths;
  ServiceControlHandler handler;
  ServiceStatus status;
  bool stopped = false;
  bool main_returned = false;
  int wake_fd = -1;
  // Run by systemd: the status goes to sd_notify as well, and is readable by every user.
  bool under_systemd = false;
  // The system asked the process to end (SIGTERM) and the service has not been told yet.
  bool termination_pending = false;
  std::optional<bool> shutting_down;  // asked once, on the first request
};

// Written by the SIGTERM and SIGINT handler, read by the dispatcher's thread.
std::atomic<bool> g_terminate_requested{false};
// Written by the SIGHUP handler: logged by the dispatcher's thread; the service runs on.
std::atomic<bool> g_hangup_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<int> g_terminate_wake_fd{-1};

void OnTerminate(int signal) {
  const int saved = errno;
  (signal == SIGHUP ? g_hangup_received : g_terminate_requested) = true;
  const int fd = g_terminate_wake_fd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

void Wake(int fd) {
  std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

std::vector<std::string> StartArguments(const std::string& name) {
  std::vector<std::string> args{name};
  const char* count = std::getenv("PAVRIX_SERVICE_ARGC");
  int n = count ? std::atoi(count) : 0;
  for (int i = 0; i < n; ++i) {
    const char* v = std::getenv(("PAVRIX_SERVICE_ARG" + std::to_string(i)).c_str());
    args.push_back(v ? v : "");
  }
  return args;
}

Status NotStartedByManager(const std::string& why) {
  return Status(kErrorFailedServiceControllerConnect,
                "the service dispatcher cannot connect to the service manager: " + why);
}

void Reply(int fd, int code) {
  ControlReply reply;
  reply.code = code;
  {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    service_internal::StatusToFields(d.status, reply.fields);
  }
  (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

// One control: from the same user or root only; the handler runs here, on the dispatcher's thread.
void ServeConnection(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    Reply(fd, kErrorAccessDenied);
    ::close(fd);
    return;
  }
  pollfd p{fd, POLLIN, 0};
  ControlRequest req;
  if (::poll(&p, 1, kRequestReadTimeoutMs) != 1 ||
      ::recv(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req) ||
      req.magic != kControlMagic) {
    ::close(fd);
    return;
  }
  Dispatcher& d = TheDispatcher();
  ServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    handler = d.handler;
  }
  if (!handler) {
    Reply(fd, kErrorServiceCannotAcceptCtrl);
  } else {
    handler(req.control);
    Reply(fd, 0);
  }
  ::close(fd);
}

Status BindControlSocket(const std::string& path, int* out) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::FromErrno("control socket", errno);
  service_internal::UnixAddress addr;
  if (Status s = addr.Set(path); !s.ok()) {
    ::close(fd);
    return s;
  }
  platform::Sys().unlink(path.c_str());
  if (::bind(fd, addr.addr(), addr.size()) != 0 || platform::Sys().chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return Status::FromErrno("bind control socket " + path, err);
  }
  *out = fd;
  return Status::Ok();
}

const ServiceTableEntry* ChooseEntry(const std::vector<ServiceTableEntry>& table,
                                     const std::string& name) {
  for (const auto& e : table) {
    if (EqualsNoCase(e.name, name)) return &e;
  }
  // A program of one service serves under whatever name it was installed.
  return table.size() == 1 ? &table[0] : nullptr;
}

// The service the manager started this process for.
struct ServiceToRun {
  std::string name;
  const ServiceTableEntry* entry = nullptr;
  service_internal::ServicePaths paths;
};

// The manager names the service and its folder in the environment; the service must be one of
// the table's and installed.
Status FindServiceToRun(const std::vector<ServiceTableEntry>& table, ServiceToRun* out) {
  const char* name_var = std::getenv(kServiceNameVariable);
  const char* dir_var = std::getenv(kServiceDirVariable);
  if (name_var == nullptr || dir_var == nullptr) {
    return NotStartedByManager("the program was not started by the service manager");
  }
  out->name = name_var;
  out->entry = ChooseEntry(table, out->name);
  if (out->entry == nullptr || !out->entry->main) {
    return NotStartedByManager("this program has no service " + out->name);
  }
  out->paths = service_internal::PathsOf(dir_var, out->name);
  struct stat st {};
  if (!service_internal::ValidateServiceName(out->name).ok() ||
      platform::Sys().stat(out->paths.config.c_str(), &st) != 0) {
    return NotStartedByManager("service " + out->name + " is not installed");
  }
  return Status::Ok();
}

// A unit of the systemd back end names its service and systemd gives the notify socket and the
// runtime folder, where the control socket and the reported status live.
Status FindUnitToRun(const std::vector<ServiceTableEntry>& table, ServiceToRun* out) {
  const char* name_var = std::getenv(kServiceNameVariable);
  out->name = name_var;
  out->entry = ChooseEntry(table, out->name);
  if (out->entry == nullptr || !out->entry->main) {
    return NotStartedByManager("this program has no service " + out->name);
  }
  if (!service_internal::ValidateServiceName(out->name).ok()) {
    return NotStartedByManager("\"" + out->name + "\" is not a service name");
  }
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  const std::string folder =
      runtime && *runtime == '/'
          ? std::string(runtime)
          : std::string(service_internal::kSystemdRuntimeRoot) + "/" + out->name;
  out->paths = service_internal::ServicePaths{};
  out->paths.run = folder;
  out->paths.status = folder + "/status";
  out->paths.control = folder + "/control";
  if (Status s = service_internal::EnsureFolder(folder); !s.ok())
    return NotStartedByManager(s.message());
  return Status::Ok();
}

bool RunByUnit() {
  return std::getenv(kServiceNameVariable) != nullptr &&
         std::getenv(kServiceDirVariable) == nullptr && std::getenv("NOTIFY_SOCKET") != nullptr;
}

unsigned StatusFileMode() { return TheDispatcher().under_systemd ? 0644 : 0600; }

void Notify(const ServiceStatus& status) {
  if (!TheDispatcher().under_systemd) return;
  (void)sd_notify(0, service_internal::NotifyMessage(status).c_str());
}

// The dispatcher serves the service from start pending on; false when it already serves one.
bool Activate(const ServiceToRun& service) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.active) return false;
  d.active = true;
  d.name = service.name;
  d.paths = service.paths;
  d.handler = nullptr;
  d.status = ServiceStatus{};
  d.status.current_state = ServiceState::kStartPending;
  d.stopped = false;
  d.main_returned = false;
  d.under_systemd = RunByUnit();
  d.termination_pending = false;
  d.shutting_down.reset();
  return true;
}

void Deactivate() {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.active = false;
  d.handler = nullptr;
}

// The control socket and the wake descriptor, then the first status with this process as its
// writer, which tells the manager the dispatcher is here. On failure nothing stays open.
Status OpenControlChannel(const service_internal::ServicePaths& paths, int* listen_fd,
                          int* wake_fd) {
  if (Status s = BindControlSocket(paths.control, listen_fd); !s.ok()) {
    return NotStartedByManager(s.message());
  }
  *wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (*wake_fd < 0) {
    int err = errno;
    ::close(*listen_fd);
    return Status::FromErrno("service dispatcher", err);
  }
  Dispatcher& d = TheDispatcher();
  ServiceStatus first;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wake_fd = *wake_fd;
    first = d.status;
  }
  if (Status s = service_internal::ReplaceFile(
          paths.status, service_internal::FormatStatus(first, ::getpid()), StatusFileMode());
      !s.ok()) {
    ::close(*listen_fd);
    ::close(*wake_fd);
    return NotStartedByManager(s.message());
  }
  Notify(first);
  return Status::Ok();
}

// The control a termination request becomes: shutdown while the system is going down, else
// stop; the other one when the service takes only that. None while the service takes neither
// (it is starting, say): the request waits for its next status.
std::optional<std::uint32_t> TerminationControl(bool shutting_down, std::uint32_t accepted) {
  const bool stop = (accepted & kServiceAcceptStop) != 0;
  const bool shutdown = (accepted & kServiceAcceptShutdown) != 0;
  if (shutting_down && shutdown) return kServiceControlShutdown;
  if (stop) return kServiceControlStop;
  if (shutdown) return kServiceControlShutdown;
  return std::nullopt;
}

// On the dispatcher's thread: hands a pending termination to the handler once it can take it.
void DeliverTermination() {
  Dispatcher& d = TheDispatcher();
  bool ask;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ask = d.termination_pending && !d.shutting_down;
  }
  if (ask) {
    const bool shutting_down = service_internal::SystemIsShuttingDown();  // a call to systemd
    std::lock_guard<std::mutex> lock(d.mutex);
    d.shutting_down = shutting_down;
  }
  ServiceControlHandler handler;
  std::optional<std::uint32_t> control;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.termination_pending || !d.handler) return;
    const ServiceState state = d.status.current_state;
    if (state == ServiceState::kStopPending || state == ServiceState::kStopped) {
      d.termination_pending = false;  // it is ending already
      return;
    }
    if (state == ServiceState::kStartPending) return;
    control = TerminationControl(d.shutting_down.value_or(false), d.status.controls_accepted);
    if (!control) return;
    d.termination_pending = false;
    handler = d.handler;
  }
  handler(*control);
}

// A hangup is no stop: only the stop control (or SIGTERM, SIGINT) ends a service.
void LogHangup() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    name = TheDispatcher().name;
  }
  EventLogEntry entry;
  entry.source = name;
  entry.type = EventType::kInformation;
  entry.strings = {"service " + name + ": SIGHUP received and ignored; the service keeps running"};
  if (Status s = ReportEvent(entry); !s.ok()) {
    std::cerr << entry.strings.front() << " (the event log: " << s.message() << ")" << std::endl;
  }
}

// Serves controls until the service reports itself stopped (or poll fails).
void ServeControls(int listen_fd, int wake_fd) {
  Dispatcher& d = TheDispatcher();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.stopped) return;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)::read(wake_fd, &count, sizeof count);
    }
    if (g_hangup_received.exchange(false)) LogHangup();
    if (g_terminate_requested.exchange(false)) {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.termination_pending = true;
    }
    DeliverTermination();
    if (fds[0].revents & POLLIN) ServeConnection(listen_fd);
  }
}

}  // namespace

bool StartedByServiceManager() { return std::getenv(kServiceNameVariable) != nullptr; }

// Steps: find the service the manager started, activate the dispatcher, open its control
// channel, run the service's main on a thread of its own while this thread serves the controls,
// then close everything once the service has stopped.
Status StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  ServiceToRun service;
  if (Status s = RunByUnit() ? FindUnitToRun(table, &service) : FindServiceToRun(table, &service);
      !s.ok()) {
    return s;
  }
  if (!Activate(service)) {
    return Status(kErrorServiceAlreadyRunning, "the service dispatcher already runs");
  }
  int listen_fd = -1;
  int wake_fd = -1;
  if (Status s = OpenControlChannel(service.paths, &listen_fd, &wake_fd); !s.ok()) {
    Deactivate();
    return s;
  }

  // The system's request to end (systemd's stop, the end of the boot unit) and Ctrl-C reach the
  // service as a control, on this thread; a hangup is logged and ends nothing. A write to a peer
  // that has gone is an error, never the end of the process.
  (void)SetProcessSignalPolicy();
  g_terminate_requested = false;
  g_hangup_received = false;
  g_terminate_wake_fd = wake_fd;
  struct sigaction on_terminate {};
  on_terminate.sa_handler = OnTerminate;
  sigemptyset(&on_terminate.sa_mask);
  on_terminate.sa_flags = SA_RESTART;
  constexpr int kCaught[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction before[3] = {};
  bool caught[3] = {};
  for (int i = 0; i < 3; ++i) caught[i] = ::sigaction(kCaught[i], &on_terminate, &before[i]) == 0;

  Dispatcher& d = TheDispatcher();
  std::thread service_thread(
      [&d, entry = service.entry, args = StartArguments(service.name), wake_fd] {
        entry->main(args);
        {
          std::lock_guard<std::mutex> lock(d.mutex);
          d.main_returned = true;
        }
        Wake(wake_fd);
      });
  ServeControls(listen_fd, wake_fd);

  for (int i = 0; i < 3; ++i) {
    if (caught[i]) (void)::sigaction(kCaught[i], &before[i], nullptr);
  }
  g_terminate_wake_fd = -1;
  ::close(listen_fd);
  platform::Sys().unlink(service.paths.control.c_str());
  service_thread.join();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wake_fd = -1;
  }
  ::close(wake_fd);
  Deactivate();
  return Status::Ok();
}

Status RegisterServiceCtrlHandler(const std::string& name, ServiceControlHandler handler,
                                  ServiceStatusHandle* out) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.active || !EqualsNoCase(d.name, name)) {
    return Status(kErrorServiceDoesNotExist, "this process does not run service " + name);
  }
  d.handler = std::move(handler);
  *out = kTheStatusHandle;
  return Status::Ok();
}

Status SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (handle != kTheStatusHandle || !d.active) {
    return Status(kErrorInvalidHandle, "invalid service status handle");
  }
  if (Status s = service_internal::ReplaceFile(
          d.paths.status, service_internal::FormatStatus(status, ::getpid()), StatusFileMode());
      !s.ok()) {
    return Status(s.code(), "report the status of service " + d.name + ": " + s.message());
  }
  d.status = status;
  Notify(status);
  if (status.current_state == ServiceState::kStopped) d.stopped = true;
  // A waiting termination may be taken now.
  if ((d.stopped || d.termination_pending) && d.wake_fd >= 0) Wake(d.wake_fd);
  return Status::Ok();
}

}  // namespace platform

// Sections: the service object (status, config, start, control, delete), removal, the manager.
#include "platform/service/file_service_manager.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/service/account_access.h"
#include "platform/service/control_channel.h"
#include "platform/service/detached_spawn.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_preconditions.h"
#include "platform/service/service_registry.h"
#include "platform/service/state_files.h"

namespace platform::service_internal {
namespace {

// The record of `name`: kErrorServiceDoesNotExist when there is none.
Status LoadConfig(const ServicePaths& paths, const std::string& name, ServiceConfig* out) {
  // A missing record file or a missing folder both mean not installed; other read errors pass
  // through unchanged.
  std::string text;
  Status read = ReadWholeFile(paths.config, &text);
  if (read.code() == kErrorFileNotFound || read.code() == kErrorPathNotFound)
    return NotInstalled(name);
  if (!read.ok()) return read;
  return ParseConfig(text, paths.config, out);
}

// Stop is sendable only when its accepted bit is set and no start or stop is pending.
bool IsStopAccepted(const ServiceStatus& s) {
  return (s.controls_accepted & kServiceAcceptStop) != 0 &&
         s.current_state != ServiceState::kStartPending &&
         s.current_state != ServiceState::kStopPending;
}

// The user a service runs as. Empty or the system account: whoever starts it.
Status ResolveAccount(const ServiceConfig& config, DetachedProgram* program) {
  std::string account = config.account;
  if (auto slash = account.rfind('\\'); slash != std::string::npos)
    account = account.substr(slash + 1);
  // The name after any "DOMAIN\" prefix is compared; empty or "LocalSystem" in any case leaves uid
  // unset, so the program runs as the caller.
  if (account.empty() || EqualsNoCase(account, "LocalSystem")) return Status::Ok();
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Status(kErrorServiceLogonFailed,
                  "service " + config.name + ": account \"" + config.account + "\" does not exist");
  }
  // The caller is already that user, so no switch is needed, even without root.
  if (found->pw_uid == ::geteuid()) return Status::Ok();
  if (::geteuid() != 0) {
    return Status(
        kErrorServiceLogonFailed,
        "service " + config.name + ": only root can start it as \"" + config.account + "\"");
  }
  program->uid = found->pw_uid;
  program->gid = found->pw_gid;
  program->user_name = found->pw_name;
  return Status::Ok();
}

Status CheckProgram(const ServiceConfig& config) {
  struct stat st {};
  if (platform::Sys().stat(config.binary_path.c_str(), &st) != 0) {
    int err = errno;
    return Status(WinErrorFromErrno(err), "service " + config.name + ": program " +
                                              config.binary_path + ": " + std::strerror(err));
  }
  // A directory or a file the caller cannot execute is refused before any state is changed.
  if (!S_ISREG(st.st_mode) || platform::Sys().access(config.binary_path.c_str(), X_OK) != 0) {
    return Status(kErrorAccessDenied, "service " + config.name + ": program " + config.binary_path +
                                          " is not executable");
  }
  return Status::Ok();
}

// The service's own folder belongs to the account it runs as; for another account the folders
// above it must let that account pass (search only, no listing).
Status PrepareRunFolder(const std::string& services_dir, const ServicePaths& paths,
                        const DetachedProgram& program) {
  if (Status s = EnsureFolder(paths.run); !s.ok()) return s;
  // Running as the caller, the run folder needs no change of owner.
  if (!program.uid) return Status::Ok();
  if (platform::Sys().chown(paths.run.c_str(), *program.uid, program.gid.value_or(0)) != 0) {
    return Status::FromErrno("chown " + paths.run, errno);
  }
  // The service's folder, the services folder and its parent each gain search-for-others if they
  // lack it, so the account can pass through without listing them.
  for (const std::string& folder :
       {paths.folder, services_dir, std::filesystem::path(services_dir).parent_path().string()}) {
    struct stat st {};
    if (platform::Sys().stat(folder.c_str(), &st) != 0)
      return Status::FromErrno("stat " + folder, errno);
    if ((st.st_mode & S_IXOTH) != 0) continue;
    // Keeps the special and permission bits and adds only o+x: 0700 becomes 0701.
    if (platform::Sys().chmod(folder.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
      return Status::FromErrno("chmod " + folder, errno);
    }
  }
  return Status::Ok();
}

// Writes a default status carrying exit_code; a write failure is ignored.
void PublishStopped(const ServicePaths& paths, std::uint32_t exit_code) {
  ServiceStatus stopped;
  stopped.win32_exit_code = exit_code;
  (void)ReplaceFile(paths.status, FormatStatus(stopped, 0), 0600);
}

// A service whose state lives in files under its own folder. Each query reloads the record, so a
// service deleted in the meantime reads as not installed.
class FileService final : public Service {
 public:
  FileService(std::string dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)), paths_(PathsOf(dir_, name_)) {}

  const std::string& Name() const override { return name_; }

  Status QueryStatus(ServiceStatus* out) override {
    ServiceConfig config;
    // The record is loaded only to prove the service is installed; the config itself is discarded.
    if (Status s = LoadConfig(paths_, name_, &config); !s.ok()) return s;
    *out = EffectiveStatus(paths_);
    return Status::Ok();
  }

  Status QueryConfig(ServiceConfig* out) override { return LoadConfig(paths_, name_, out); }

  // Every service this manager knows was registered through it.
  Status CheckRegisteredHere() const override { return Status::Ok(); }

  Status Start(const std::vector<std::string>& args) override {
    FileLock lock;
    // The service's lock serializes starts with removals; when the lock fails because the folder
    // is gone, the error becomes not installed.
    if (Status s = lock.Acquire(paths_.lock); !s.ok()) return NotInstalledOr(s);
    ServiceConfig config;
    if (Status s = LoadConfig(paths_, name_, &config); !s.ok()) return s;
    if (Status s = CheckStart(name_, EffectiveStatus(paths_), config.start_type); !s.ok()) return s;
    if (Status s = CheckProgram(config); !s.ok()) return s;

    DetachedProgram program;
    if (Status s = ResolveAccount(config, &program); !s.ok()) return s;
    program.path = config.binary_path;
    program.argv.push_back(config.binary_path);
    program.argv.insert(program.argv.end(), config.arguments.begin(), config.arguments.end());
    program.output_path = paths_.output;
    program.extra_env.push_back(std::string(kServiceNameVariable) + "=" + config.name);
    program.extra_env.push_back(std::string(kServiceDirVariable) + "=" + dir_);
    // The machine's state is the one its manager uses, whatever the account's own default.
    program.extra_env.push_back("PAVRIX_PLATFORM_DIR=" + PlatformDir());
    // Start arguments go through the environment, not argv: {"-v", "x"} gives
    // PAVRIX_SERVICE_ARGC=2, PAVRIX_SERVICE_ARG0=-v and PAVRIX_SERVICE_ARG1=x.
    program.extra_env.push_back("PAVRIX_SERVICE_ARGC=" + std::to_string(args.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
      program.extra_env.push_back("PAVRIX_SERVICE_ARG" + std::to_string(i) + "=" + args[i]);
    }

    if (Status s = PrepareRunFolder(dir_, paths_, program); !s.ok()) {
      return Status(s.code(), "cannot start service " + name_ + ": " + s.message());
    }
    // The previous run's socket and process file are removed first, so readers cannot mistake them
    // for the new process's.
    platform::Sys().unlink(paths_.control.c_str());
    platform::Sys().unlink(paths_.process.c_str());
    ServiceStatus starting;
    starting.current_state = ServiceState::kStartPending;
    // Start pending is published before the spawn, so status readers see a start in progress.
    if (Status s = ReplaceFile(paths_.status, FormatStatus(starting, 0), 0600); !s.ok()) return s;

    ProcessIdentity child;
    if (Status s = StartDaemon(program, &child); !s.ok()) {
      // The spawn's error code becomes the published exit code.
      PublishStopped(paths_, static_cast<std::uint32_t>(s.code()));
      return Status(s.code(), "cannot start service " + name_ + ": " + s.message());
    }
    if (Status s = ReplaceFile(paths_.process, child.Format() + "\n", 0600); !s.ok()) {
      ::kill(child.pid, SIGKILL);
      PublishStopped(paths_, static_cast<std::uint32_t>(s.code()));
      return s;
    }
    Status connected = AwaitDispatcher(child);
    // For a service that switches to another account, a failed start gains the shared folder that
    // account cannot use, if there is one.
    if (!connected.ok() && program.uid) return WithClosedFolder(connected, program);
    return connected;
  }

  Status Control(std::uint32_t control, ServiceStatus* out) override {
    ServiceConfig config;
    if (Status s = LoadConfig(paths_, name_, &config); !s.ok()) return s;
    std::optional<ProcessIdentity> process;
    ServiceStatus now = EffectiveStatus(paths_, &process);
    // The current status is passed out before any check, so callers get it even when the control
    // is refused.
    if (out) *out = now;
    if (!process) return NotRunning(name_);
    if (Status s = CheckControlNow(name_, control, now); !s.ok()) return s;
    Status sent = SendControl(paths_.control, name_, process->pid, control, kControlTimeoutMs, out);
    // A failed send to a service that is now stopped is reported as not running, with the
    // refreshed status.
    if (!sent.ok() && EffectiveStatus(paths_).current_state == ServiceState::kStopped) {
      if (out) *out = EffectiveStatus(paths_);
      return NotRunning(name_);
    }
    return sent;
  }

  Status Delete() override { return RemoveServiceRecord(dir_, name_); }

 private:
  Status NotInstalledOr(const Status& s) const {
    struct stat st {};
    if (platform::Sys().stat(paths_.folder.c_str(), &st) != 0) return NotInstalled(name_);
    return s;
  }

  // The start is done once the program's dispatcher has published its first status.
  Status AwaitDispatcher(const ProcessIdentity& child) {
    // Set by the predicate when the child has gone, so the result below can tell an early death
    // from a connection.
    bool ended = false;
    bool connected = WaitUntil(
        [&] {
          std::string text;
          ServiceStatus s;
          pid_t writer = 0;
          // Only a status written by the child's own pid counts; a status left by an earlier
          // process does not.
          if (ReadPublishedStatus(paths_, &text) && ParseStatus(text, &s, &writer) &&
              writer == child.pid) {
            return true;
          }
          ended = !IsAlive(child);
          return ended;
        },
        kConnectTimeoutMs);
    // WaitUntil also returns true when the child ended, so success requires that the process did
    // not end.
    if (connected && !ended) return Status::Ok();
    // A process that is still alive after the timeout is killed.
    if (!ended) ::kill(child.pid, SIGKILL);
    return Status(kErrorServiceRequestTimeout,
                  "service " + name_ + ": its process " + std::to_string(child.pid) +
                      (ended ? " ended before connecting to the service manager"
                             : " did not connect to the service manager in time and was ended") +
                      " (its output: " + paths_.output + ")");
  }

  // A service of another account that did not come up may have been kept out of the machine's
  // state that every service shares (the class registry, the window messages): say so.
  Status WithClosedFolder(const Status& failed, const DetachedProgram& program) const {
    const std::string cause = ClosedFolder(program.user_name);
    return cause.empty() ? failed : Status(failed.code(), failed.message() + "; " + cause);
  }

  std::string WhyStartEnded() const override {
    ServiceConfig config;
    DetachedProgram program;
    // Empty unless the record loads and the service switches to another account.
    if (!LoadConfig(paths_, name_, &config).ok() || !ResolveAccount(config, &program).ok() ||
        !program.uid)
      return {};
    return ClosedFolder(program.user_name);
  }

  // The first folder of the shared state that the account `user` cannot enter, read and write,
  // named with the account; "" when there is none.
  std::string ClosedFolder(const std::string& user) const {
    ServiceAccount who;
    // An account that cannot be looked up yields no cause.
    if (!LookUpServiceAccount(name_, user, &who).ok()) return {};
    const std::string platform = PlatformDir();
    const std::pair<std::string, const char*> shared[] = {
        {platform + "/registry", "the class registry"},
        {platform + "/windows", "the window messages between processes"}};
    for (const auto& [folder, what] : shared) {
      struct stat st {};
      // A shared folder that does not exist yet is skipped.
      if (platform::Sys().stat(folder.c_str(), &st) != 0) continue;
      const Status closed = CheckAccountReaches(who, folder, R_OK | W_OK | X_OK, name_, what);
      if (closed.ok()) continue;
      const std::string prefix = "service " + name_ + ": ";
      std::string cause = closed.message();
      // Drops the "service name: " prefix, since the caller's message already names the service.
      if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
      return cause;
    }
    return {};
  }

  std::string dir_;
  std::string name_;
  // Built from dir_ and name_ in the constructor, which works because members initialise in
  // declaration order and those two are declared first.
  ServicePaths paths_;
};

}  // namespace

namespace {

// Stops the process of a service that is being removed: the stop control, then signals.
Status EndProcessForRemoval(const ServicePaths& paths, const std::string& name) {
  std::optional<ProcessIdentity> process;
  ServiceStatus now = EffectiveStatus(paths, &process);
  // No known process: nothing to end.
  if (!process) return Status::Ok();
  if (IsStopAccepted(now)) {
    ServiceStatus ignored;
    (void)SendControl(paths.control, name, process->pid, kServiceControlStop, kControlTimeoutMs,
                      &ignored);
  }
  // Escalates: the stop control gets kRemoveStopTimeoutMs, then SIGTERM and SIGKILL get 5000 ms
  // each.
  auto gone = [&] { return !IsAlive(*process); };
  if (WaitUntil(gone, kRemoveStopTimeoutMs)) return Status::Ok();
  ::kill(process->pid, SIGTERM);
  if (WaitUntil(gone, 5000)) return Status::Ok();
  ::kill(process->pid, SIGKILL);
  if (WaitUntil(gone, 5000)) return Status::Ok();
  return Status(kErrorServiceMarkedForDelete, "service " + name + ": its process " +
                                                  std::to_string(process->pid) +
                                                  " does not end; the service was not removed");
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  // Something other than a folder at the path counts as no folder.
  return platform::Sys().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status RemoveServiceRecord(const std::string& services_dir, const std::string& name) {
  if (Status s = ValidateServiceName(name); !s.ok()) return s;
  ServicePaths paths = PathsOf(services_dir, name);
  if (!FolderExists(paths.folder)) return NotInstalled(name);
  // Held to the end, so that no start slips in between the stop and the removal. Lock order:
  // the service's lock, then the registry's.
  FileLock lock;
  // The folder is checked again once the lock is held, since a removal that held the lock first
  // may have finished it.
  if (Status s = lock.Acquire(paths.lock); !s.ok() || !FolderExists(paths.folder)) {
    return FolderExists(paths.folder) ? s : NotInstalled(name);
  }
  // The record goes only once its process has: a service left running without a record could
  // never be stopped through the manager again.
  if (Status s = EndProcessForRemoval(paths, name); !s.ok()) return s;
  FileLock registry;
  // Taken after the service's lock, matching the lock order stated above.
  if (Status s = registry.Acquire(services_dir + "/lock"); !s.ok()) return s;
  static std::atomic<unsigned> counter{0};
  // The process id and a counter make the name unique across processes and calls, such as
  // ".removed-<key>-1234-0".
  const std::string doomed = ".removed-" + ServiceKey(name) + "-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter.fetch_add(1));
  const std::string moved = services_dir + "/" + doomed;
  // One rename takes the service out of sight, since ListServices skips entries that begin with a
  // dot.
  if (Sys().rename(paths.folder.c_str(), moved.c_str()) != 0) {
    return Status::FromErrno("remove service " + name, errno);
  }
  // The service is already gone at this point; only the moved folder stays behind on failure.
  if (Status s = RemoveFromStateFolder(services_dir, doomed); !s.ok()) {
    return Status(s.code(), "remove service " + name + ": removed, but its folder stays at " +
                                moved + ": " + s.message());
  }
  return Status::Ok();
}

Status FileServiceManager::OpenService(const std::string& name, std::unique_ptr<Service>* out) {
  if (Status s = ValidateServiceName(name); !s.ok()) return s;
  ServiceConfig config;
  if (Status s = LoadConfig(PathsOf(dir_, name), name, &config); !s.ok()) return s;
  *out = std::make_unique<FileService>(dir_, config.name);
  return Status::Ok();
}

Status FileServiceManager::CreateService(const ServiceConfig& config,
                                         std::unique_ptr<Service>* out) {
  if (Status s = ValidateServiceConfig(config); !s.ok()) return s;
  if (Status s = CheckAccountExists(config); !s.ok()) return s;
  FileLock registry;
  // The registry lock serializes creations, so the existence test and the writes below cannot
  // interleave with another install.
  if (Status s = registry.Acquire(dir_ + "/lock"); !s.ok()) return s;
  ServicePaths paths = PathsOf(dir_, config.name);
  struct stat st {};
  if (platform::Sys().stat(paths.config.c_str(), &st) == 0) {
    return Status(kErrorServiceExists, "service " + config.name + " already exists");
  }
  std::vector<ServiceConfig> others;
  if (Status s = ListServices(&others, nullptr); !s.ok()) return s;
  // Checked against every installed service.
  if (Status s = CheckNewService(config, others); !s.ok()) return s;
  // A folder without a record is what a failed earlier install left: start it afresh.
  const std::string key = ServiceKey(config.name);
  if (Status s = RemoveFromStateFolder(dir_, key); !s.ok()) {
    return Status(s.code(), "install service " + config.name + ": " + s.message());
  }
  auto fail = [&](const Status& s) {
    std::string message = "install service " + config.name + ": " + s.message();
    // The cleanup's own failure is added to the message rather than hiding the first error.
    if (Status left = RemoveFromStateFolder(dir_, key); !left.ok())
      message += "; what was made stays: " + left.message();
    return Status(s.code(), message);
  };
  if (Status s = EnsureFolder(paths.folder); !s.ok()) return fail(s);
  if (Status s = EnsureFolder(paths.run); !s.ok()) return fail(s);
  if (!config.password.empty()) {
    if (Status s = ReplaceFile(paths.password, config.password, 0600); !s.ok()) return fail(s);
  }
  // The status file is written before the record, so an installed service always has a status to
  // read.
  PublishStopped(paths, 0);
  // The record is written last: its presence is what makes the service installed.
  if (Status s = ReplaceFile(paths.config, FormatConfig(config), 0600); !s.ok()) return fail(s);
  if (out) *out = std::make_unique<FileService>(dir_, config.name);
  return Status::Ok();
}

Status FileServiceManager::DeleteService(const std::string& name) {
  return RemoveServiceRecord(dir_, name);
}

Status FileServiceManager::ListServices(std::vector<ServiceConfig>* out,
                                        std::vector<std::string>* problems) {
  out->clear();
  std::error_code ec;
  std::vector<std::string> keys;
  // Iteration stops at the first error, which is reported after the loop.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string key = it->path().filename().string();
    // Dotted names are folders being removed, and plain files are not services.
    if (key.empty() || key[0] == '.' || !it->is_directory()) continue;
    keys.push_back(key);
  }
  if (ec) return Status(WinErrorFromErrno(ec.value()), "list " + dir_ + ": " + ec.message());
  // Sorted so that the listing order does not depend on the file system.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    ServicePaths paths = PathsOf(dir_, key);
    std::string text;
    if (!ReadWholeFile(paths.config, &text).ok()) continue;  // an install in progress or left over
    ServiceConfig config;
    Status s = ParseConfig(text, paths.config, &config);
    // A record whose name maps to a different key than its folder's is reported as corrupt.
    if (s.ok() && ServiceKey(config.name) != key) {
      s = Status(kErrorServiceDatabaseCorrupt,
                 "service record " + paths.config + " names service " + config.name);
    }
    // A bad record goes into problems when that list is given and is skipped; the listing as a
    // whole still succeeds.
    if (!s.ok()) {
      if (problems) problems->push_back(s.message());
      continue;
    }
    out->push_back(std::move(config));
  }
  return Status::Ok();
}

}  // namespace platform::service_internal

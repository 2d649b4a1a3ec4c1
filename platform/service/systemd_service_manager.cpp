// Sections: the bus (calls, errors, unit properties), unit files, the service object (status,
// config, start, control, delete), the manager.
#include "platform/service/systemd_service_manager.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/service/account_access.h"
#include "platform/service/control_channel.h"
#include "platform/service/service_preconditions.h"
#include "platform/service/service_registry.h"
#include "platform/service/state_files.h"
#include "platform/service/systemd_units.h"

namespace platform::service_internal {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// ---- The bus ----

// One connection to the system bus; sd-bus objects are used by one thread at a time.
class Bus {
 public:
  // Takes ownership of the sd_bus connection. The destructor flushes any queued messages, then
  // closes and unreferences it, so a Bus must outlive every call made through it.
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  ~Bus() { sd_bus_flush_close_unref(bus_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs f with the raw connection while holding mutex_, so the manager and every service sharing
  // one Bus never use the connection concurrently. Whatever f returns is passed back unchanged,
  // typically the int result of an sd-bus call.
  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mutex_);
    return f(bus_);
  }

 private:
  std::mutex mutex_;
  sd_bus* bus_;
};

// Owns an sd_bus_error filled by a failed call. It starts as SD_BUS_ERROR_NULL, so the
// destructor's free also works when no call ever set it.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  bool Is(const char* name) const { return sd_bus_error_has_name(&e, name); }
};

// Holds a call's reply message and unreferences it at scope exit. Strings read from the message
// point into it, so they must be copied before the Reply goes away.
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

// A failed call as the layer's error: systemd's refusal of an unprivileged caller is
// kErrorAccessDenied and says that root is needed.
Status FromBus(const std::string& what, int r, const BusError& err) {
  // sd-bus returns negative errno values, so -r is the errno used when systemd sent no error
  // message of its own.
  std::string why = err.e.message ? err.e.message : std::strerror(-r);
  // Access is checked first, so a refusal reported either as a D-Bus error name or as
  // -EACCES/-EPERM always becomes kErrorAccessDenied, whatever else the error says.
  if (err.Is(SD_BUS_ERROR_ACCESS_DENIED) ||
      err.Is(SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) || r == -EACCES || r == -EPERM) {
    return Status(kErrorAccessDenied, what + ": systemd refused (" + why +
                                          "): only root may install, start, stop or remove units");
  }
  if (err.Is("org.freedesktop.systemd1.NoSuchUnit")) {
    return Status(kErrorServiceDoesNotExist, what + ": " + why);
  }
  // A masked unit, or one that may only be pulled in by another unit, is reported as disabled
  // rather than as missing.
  if (err.Is("org.freedesktop.systemd1.OnlyByDependency") ||
      err.Is("org.freedesktop.systemd1.UnitMasked")) {
    return Status(kErrorServiceDisabled, what + ": the unit is disabled (" + why + ")");
  }
  // Every failure not matched above becomes kErrorServiceRequestTimeout, carrying systemd's text.
  return Status(kErrorServiceRequestTimeout, what + ": systemd: " + why);
}

// The unit's object path (LoadUnit: a unit that is not loaded yet is loaded, one that does not
// exist reads as LoadState not-found).
Status UnitPath(Bus& bus, const std::string& unit, std::string* out) {
  BusError err;
  Reply reply;
  int r = bus.With([&](sd_bus* b) {
    // LoadUnit returns the object path even for a unit with no file; the caller must then check
    // LoadState for "not-found".
    return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, "LoadUnit", &err.e,
                              &reply.m, "s", unit.c_str());
  });
  if (r < 0) return FromBus("unit " + unit, r, err);
  const char* path = nullptr;
  // The reply holds one object path ("o"). It points into reply.m, so it is copied into *out
  // before the Reply is released at scope exit.
  if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0) {
    return Status::FromErrno("unit " + unit + ": read the reply of systemd", -r);
  }
  *out = path;
  return Status::Ok();
}

// Reads one a{sv} of properties into `out`; properties of other types are skipped.
int ReadPropertyArray(sd_bus_message* m, UnitProperties* out, std::uint32_t* job_id) {
  // Enters the array; each element is a dict entry of a property name and a variant value.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // enter_container returns 0 at the end of the array, which ends the loop normally; a negative
  // value ends it as an error, checked after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const char* contents = nullptr;
    // Peeks at the variant's inner signature without consuming it, for example "s" for LoadState.
    // A property of an unexpected type then falls through to the skip branch instead of failing
    // the read.
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
    const std::string k = key;
    // Picks the field a property fills by its key. At most one of text, u32 and i32 is set for any
    // key; all are null for keys handled separately or not at all.
    std::string* text = k == "LoadState"       ? &out->load_state
                        : k == "ActiveState"   ? &out->active_state
                        : k == "SubState"      ? &out->sub_state
                        : k == "Result"        ? &out->result
                        : k == "UnitFileState" ? &out->unit_file_state
                        : k == "Restart"       ? &out->restart
                                               : nullptr;
    std::uint32_t* u32 = k == "MainPID"       ? &out->main_pid
                         : k == "ExecMainPID" ? &out->exec_main_pid
                                              : nullptr;
    std::int32_t* i32 = k == "ExecMainCode"     ? &out->exec_main_code
                        : k == "ExecMainStatus" ? &out->exec_main_status
                                                : nullptr;
    if (text && std::strcmp(contents, "s") == 0) {
      const char* v = nullptr;
      r = sd_bus_message_read(m, "v", "s", &v);
      // v points into the message, so the assignment copies it into the string field.
      if (r >= 0) *text = v;
    } else if (u32 && std::strcmp(contents, "u") == 0) {
      r = sd_bus_message_read(m, "v", "u", u32);
    } else if (i32 && std::strcmp(contents, "i") == 0) {
      r = sd_bus_message_read(m, "v", "i", i32);
    } else if (k == "RefuseManualStart" && std::strcmp(contents, "b") == 0) {
      int v = 0;
      // sd-bus reads a D-Bus boolean into an int, which is then narrowed to the bool field.
      r = sd_bus_message_read(m, "v", "b", &v);
      out->refuse_manual_start = v != 0;
    } else if (k == "Job" && std::strcmp(contents, "(uo)") == 0) {
      const char* path = nullptr;
      // Job is a struct of a job id and a job path. Only the id is kept; systemd reports id 0 when
      // the unit has no queued job.
      r = sd_bus_message_read(m, "v", "(uo)", job_id, &path);
    } else {
      // Every other property is skipped, so the read position moves past its variant and the next
      // entry can be entered.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  // Returns a negative result from entering the next entry; on success the array itself is left.
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Every property of the unit in one call, so that its state and its process agree.
Status ReadUnit(Bus& bus, const std::string& unit, const std::string& path, UnitProperties* out,
                std::uint32_t* job_id = nullptr) {
  // Collects the Job id across both reads and hands it to the caller only when both succeed.
  std::uint32_t job = 0;
  // Two GetAll calls, first the Unit interface and then the Service interface, fill the same out.
  // A key reported by both would keep the value from the second call.
  for (const char* iface : {"org.freedesktop.systemd1.Unit", "org.freedesktop.systemd1.Service"}) {
    BusError err;
    Reply reply;
    int r = bus.With([&](sd_bus* b) {
      return sd_bus_call_method(b, kDestination, path.c_str(), "org.freedesktop.DBus.Properties",
                                "GetAll", &err.e, &reply.m, "s", iface);
    });
    if (r < 0) return FromBus("unit " + unit + ": status", r, err);
    if ((r = ReadPropertyArray(reply.m, out, &job)) < 0) {
      return Status::FromErrno("unit " + unit + ": read the status systemd gave", -r);
    }
  }
  if (job_id) *job_id = job;
  return Status::Ok();
}

// A manager method on one unit that answers with a job (StartUnit, StopUnit).
Status UnitJob(Bus& bus, const char* method, const std::string& unit, const std::string& what) {
  BusError err;
  Reply reply;
  int r = bus.With([&](sd_bus* b) {
    return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, method, &err.e,
                              &reply.m, "ss", unit.c_str(), "replace");
  });
  return r < 0 ? FromBus(what, r, err) : Status::Ok();
}

// daemon-reload: systemd rereads unit files. It is needed after a unit file is written or removed,
// so systemd acts on the folder's current contents.
Status ReloadSystemd(Bus& bus, const std::string& what) {
  BusError err;
  int r = bus.With([&](sd_bus* b) {
    return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, "Reload", &err.e,
                              nullptr, nullptr);
  });
  return r < 0 ? FromBus(what + ": daemon-reload", r, err) : Status::Ok();
}

Status EnableUnit(Bus& bus, const std::string& unit, bool enable) {
  BusError err;
  Reply reply;
  int r = bus.With([&](sd_bus* b) {
    if (enable) {
      return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, "EnableUnitFiles",
                                &err.e, &reply.m, "asbb", 1, unit.c_str(), 0, 0);
    }
    return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, "DisableUnitFiles",
                              &err.e, &reply.m, "asb", 1, unit.c_str(), 0);
  });
  return r < 0 ? FromBus((enable ? "enable unit " : "disable unit ") + unit, r, err) : Status::Ok();
}

// Clears the unit's failed state and start-limit counter. Any error is ignored, since the caller
// has already removed the unit.
void ResetFailed(Bus& bus, const std::string& unit) {
  BusError err;
  (void)bus.With([&](sd_bus* b) {
    return sd_bus_call_method(b, kDestination, kManagerPath, kManagerInterface, "ResetFailedUnit",
                              &err.e, nullptr, "s", unit.c_str());
  });
}

// ---- Unit files ----

struct OwnUnit {
  // The file name as found in the unit folder, for example "x.service".
  std::string unit;  // file name
  std::string path;
  // Filled only when the parse read the whole file.
  ServiceConfig config;  // only its name when `unreadable`
  std::vector<std::string> environment;
  // Ok when the whole file parsed; otherwise why it failed.
  Status unreadable;  // why the rest of the file could not be read
};

// The unit file `unit` in the unit folder: nullopt when there is none or it is not ours. A unit
// with the marker is ours even when the rest cannot be read (`unreadable` says why), so that it
// can still be found and removed.
Status ReadOwnUnit(const std::string& dir, const std::string& unit, std::optional<OwnUnit>* out) {
  // Cleared first, so on every early return the caller sees nullopt unless the unit was both ours
  // and named.
  out->reset();
  OwnUnit u;
  u.unit = unit;
  u.path = dir + "/" + unit;
  std::string text;
  Status read = ReadWholeFile(u.path, &text);
  // A missing file is not an error: the result is Ok with out left empty.
  if (read.code() == kErrorFileNotFound || read.code() == kErrorPathNotFound) return Status::Ok();
  if (!read.ok()) return read;
  bool own = false;
  // ParseUnit sets own when the marker is present, even if the rest of the file fails to parse.
  // Its status is kept in unreadable rather than returned.
  u.unreadable = ParseUnit(text, u.path, &own, &u.config, &u.environment);
  // A file without the marker leaves out empty and passes on whatever status the parse gave.
  if (!own) return u.unreadable;
  if (u.config.name.empty()) return u.unreadable;  // a marker that names no service
  *out = std::move(u);
  return Status::Ok();
}

bool UnitFileExists(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink counts as an existing file even when its target is
  // missing.
  return platform::Sys().lstat(path.c_str(), &st) == 0;
}

// Every unit of this layer in the folder, in name order, the unreadable ones included; files that
// cannot be read at all named in `problems`.
std::vector<OwnUnit> ListOwnUnits(const std::string& dir, std::vector<std::string>* problems) {
  // Collects only names that end in ".service" with at least one character before the suffix.
  // "a.service" (9 characters) passes; ".service" alone does not.
  std::vector<std::string> files;
  // A folder that cannot be opened yields an empty list and adds nothing to problems.
  if (DIR* d = platform::Sys().opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".service") == 0) files.push_back(n);
    }
    ::closedir(d);
  }
  std::vector<OwnUnit> units;
  for (const auto& f : files) {
    std::optional<OwnUnit> u;
    // A file that cannot be read at all is reported in problems and skipped. A file of ours that
    // fails to parse is still listed, with unreadable set.
    if (Status s = ReadOwnUnit(dir, f, &u); !s.ok()) {
      if (problems) problems->push_back(s.message());
      continue;
    }
    if (u) units.push_back(std::move(*u));
  }
  // Orders by the service's key, not by file name, so the order follows service names.
  std::sort(units.begin(), units.end(), [](const OwnUnit& a, const OwnUnit& b) {
    return ServiceKey(a.config.name) < ServiceKey(b.config.name);
  });
  return units;
}

std::string RuntimeFolder(const std::string& name) {
  return std::string(kSystemdRuntimeRoot) + "/" + name;
}

// The status report the service's own process wrote in its runtime folder. Invalid data is logged
// once per message. Any read or parse failure gives nullopt, so the state then comes from systemd
// alone.
std::optional<ReportedStatus> ReadReport(const std::string& name) {
  std::string text;
  ReportedStatus r;
  const Status read = ReadReportFile(RuntimeFolder(name) + "/status", &text);
  if (read.code() == kErrorInvalidData) {
    LogOnce("service " + name + ": status report " + read.message() +
            "; its state comes from systemd alone");
  }
  if (!read.ok() || !ParseStatus(text, &r.status, &r.writer)) return std::nullopt;
  return r;
}

std::string EnvironmentValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    // Compares name.size()+1 characters against "NAME=", so asking for FOO does not match
    // FOOBAR=x. The first matching entry wins, and a missing variable returns "", the same as an
    // empty value.
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  }
  return "";
}

Status CheckWritable(const std::string& dir, const std::string& what) {
  // access tests against the real user and group IDs. When it fails, errno is read right away in
  // the message, before any other call can change it.
  if (platform::Sys().access(dir.c_str(), W_OK) == 0) return Status::Ok();
  return Status(kErrorAccessDenied, what + ": the unit folder " + dir +
                                        " cannot be written: only root may install " +
                                        "or remove units (" + std::strerror(errno) + ")");
}

// What the account of a unit needs to reach before systemd starts it: the program, its folder
// (the ini files and logs beside it) and the platform folder.
Status CheckAccountNeeds(const OwnUnit& u) {
  const std::string user = UnitUser(u.config.account);
  // Runs only when the unit names a user and this process runs as root. In every other case
  // nothing is checked and Ok is returned.
  if (user.empty() || ::geteuid() != 0) return Status::Ok();
  const std::string& name = u.config.name;
  ServiceAccount who;
  if (Status s = LookUpServiceAccount(name, user, &who); !s.ok()) return s;
  const std::string program = u.config.binary_path;
  // The program's parent folder, for example /opt/app/bin for /opt/app/bin/svc. It must be
  // readable and searchable before the program itself is checked for execute.
  const std::string folder = std::filesystem::path(program).parent_path().string();
  if (Status s = CheckAccountReaches(who, folder, R_OK | X_OK, name, "the program's folder");
      !s.ok()) {
    return s;
  }
  if (Status s = CheckAccountReaches(who, program, X_OK, name, "the service's program"); !s.ok()) {
    return s;
  }
  const std::string platform = EnvironmentValue(u.environment, "PAVRIX_PLATFORM_DIR");
  struct stat st {};
  // The platform folder is checked only when the unit's environment names it and that path exists.
  // Otherwise no further check is made.
  if (!platform.empty() && platform::Sys().stat(platform.c_str(), &st) == 0) {
    return CheckAccountReaches(who, platform, R_OK | X_OK, name,
                               "the platform folder, with the class registry and the windows");
  }
  return Status::Ok();
}

// ---- The service ----

class SystemdService final : public Service {
 public:
  // own is true only when the unit was found among this layer's unit files. It decides whether the
  // status report, the control channel and deletion are used.
  SystemdService(std::shared_ptr<Bus> bus, std::string dir, std::string name, std::string unit,
                 bool own)
      : bus_(std::move(bus)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        unit_(std::move(unit)),
        own_(own) {}

  const std::string& Name() const override { return name_; }

  Status CheckRegisteredHere() const override {
    // Only units carrying the marker count as registered here; any other unit gets
    // kErrorAccessDenied.
    if (own_) return Status::Ok();
    return Status(kErrorAccessDenied,
                  "the unit " + unit_ + " was not registered through this layer (it carries no " +
                      kUnitMarkerKey + "=); register it with pavrix-svc install");
  }

  Status QueryStatus(ServiceStatus* out) override {
    // Status comes from systemd's properties, merged with the service's own report for units of
    // this layer.
    UnitProperties p;
    if (Status s = Read(&p); !s.ok()) return s;
    *out = Map(p);
    return Status::Ok();
  }

  Status QueryConfig(ServiceConfig* out) override {
    // The file is reread on every call, so edits on disk show. Its config is the base, and
    // systemd's current reading of the unit is applied over it.
    if (own_) {
      std::optional<OwnUnit> u;
      if (Status s = ReadOwnUnit(dir_, unit_, &u); !s.ok()) return s;
      if (!u) return NotInstalled(name_);
      if (!u->unreadable.ok()) return u->unreadable;
      UnitProperties p;
      if (Status s = Read(&p); !s.ok()) return s;
      *out = u->config;
      ApplyUnitReading(p, out);
      return Status::Ok();
    }
    return ForeignConfig(out);
  }

  Status Start(const std::vector<std::string>& args) override {
    if (!args.empty()) {
      return Status(kErrorInvalidParameter,
                    "service " + name_ + ": a systemd unit takes no start arguments");
    }
    UnitProperties p;
    // The unit is read before its file, so a unit unknown to systemd fails as not installed.
    // p.exec_main_pid also records the previous run's process for AwaitStart.
    if (Status s = Read(&p); !s.ok()) return s;
    std::optional<OwnUnit> u;
    if (own_) {
      if (Status s = ReadOwnUnit(dir_, unit_, &u); !s.ok()) return s;
      if (!u) return NotInstalled(name_);
    }
    // Disabled as systemd reads the unit, whatever its file said when written.
    ServiceConfig reading;
    // Only systemd's reading fills this otherwise default config, so the start type checked is
    // systemd's view of the unit, not the file's.
    ApplyUnitReading(p, &reading);
    if (Status s = CheckStart(name_, Map(p), reading.start_type); !s.ok()) return s;
    // The account's access is checked only for a unit of ours whose file parsed fully.
    if (u && u->unreadable.ok()) {
      if (Status s = CheckAccountNeeds(*u); !s.ok()) return s;
    }
    if (Status s = UnitJob(*bus_, "StartUnit", unit_, "start unit " + unit_); !s.ok()) return s;
    // Passes the main process ID from before the start, so AwaitStart can tell whether a new
    // process ever ran.
    return AwaitStart(p.exec_main_pid);
  }

  Status Control(std::uint32_t control, ServiceStatus* out) override {
    UnitProperties p;
    if (Status s = Read(&p); !s.ok()) return s;
    ServiceStatus now = Map(p);
    // out receives the status read before the control is checked, so the caller sees it even when
    // the control is refused.
    if (out) *out = now;
    if (Status s = CheckControlNow(name_, control, now); !s.ok()) return s;
    // Stop goes through systemd for every unit, ours or not.
    if (control == kServiceControlStop) return StopAndAwaitDeactivating(out);
    if (!own_) {
      // For a unit of someone else only interrogate is answered, using the status already placed
      // in out.
      if (control == kServiceControlInterrogate) return Status::Ok();
      return Status(kErrorInvalidServiceControl, "service " + name_ + " does not accept control " +
                                                     std::to_string(control) +
                                                     " (a unit not installed by this layer)");
    }
    // Other controls go through the control channel in the service's runtime folder, addressed to
    // systemd's MainPID, and must complete within kSystemdControlTimeoutMs.
    Status sent =
        SendControl(RuntimeFolder(name_) + "/control", name_, static_cast<pid_t>(p.main_pid),
                    control, kSystemdControlTimeoutMs, out);
    // When sending fails and a fresh read shows the unit stopped, the failure is reported as not
    // running instead, with out updated to that fresh status.
    if (!sent.ok() && Read(&p).ok() && Map(p).current_state == ServiceState::kStopped) {
      if (out) *out = Map(p);
      return NotRunning(name_);
    }
    return sent;
  }

  Status Delete() override {
    const std::string what = "remove service " + name_;
    if (!own_) {
      return Status(kErrorAccessDenied, what + ": unit " + unit_ +
                                            " was not installed by this layer and is left alone");
    }
    // The folder's writability is checked before anything is stopped, so a non-root caller is
    // refused while the service is still untouched.
    if (Status s = CheckWritable(dir_, what); !s.ok()) return s;
    if (Status s = StopForRemoval(); !s.ok()) return s;
    // Disabled while its file still exists; the file is removed only afterwards.
    if (Status s = EnableUnit(*bus_, unit_, false); !s.ok()) return s;
    // ENOENT is tolerated, so a file that is already gone does not stop the removal.
    if (platform::Sys().unlink((dir_ + "/" + unit_).c_str()) != 0 && errno != ENOENT) {
      return Status::FromErrno(what + ": " + dir_ + "/" + unit_, errno);
    }
    // After the reload systemd no longer loads the unit from the removed file.
    if (Status s = ReloadSystemd(*bus_, what); !s.ok()) return s;
    ResetFailed(*bus_, unit_);
    // Failure here comes after the unit is gone, so the message says the removal happened.
    if (Status s = RemoveFromStateFolder(kSystemdRuntimeRoot, name_); !s.ok()) {
      return Status(s.code(), what + ": removed, but its runtime folder stays: " + s.message());
    }
    return Status::Ok();
  }

 private:
  // LoadUnit gives the path, then both property sets are read. A unit systemd cannot find reads as
  // LoadState "not-found" and becomes NotInstalled. job receives the pending job id, 0 when there
  // is none.
  Status Read(UnitProperties* p, std::uint32_t* job = nullptr) {
    std::string path;
    if (Status s = UnitPath(*bus_, unit_, &path); !s.ok()) return s;
    if (Status s = ReadUnit(*bus_, unit_, path, p, job); !s.ok()) return s;
    if (p->load_state == "not-found") return NotInstalled(name_);
    return Status::Ok();
  }

  ServiceStatus Map(const UnitProperties& p) const {
    // Only units of this layer read the status report; for others the state comes from systemd
    // alone.
    return MapUnitStatus(p, own_ ? ReadReport(name_) : std::nullopt, own_);
  }

  std::string HowItEnded(const UnitProperties& p) const {
    // A one-line summary for error messages: active state, result, main-process exit code and
    // status, and the journalctl command for the unit.
    return "systemd: " + p.active_state + ", result " + p.result + ", exit " +
           std::to_string(p.exec_main_code) + "/" + std::to_string(p.exec_main_status) +
           "; journalctl -u " + unit_;
  }

  // Done once the service's dispatcher has reported (or, for a unit not of this layer, once its
  // process runs); a unit whose job ended with it stopped did not start.
  Status AwaitStart(std::uint32_t last_main_pid) {
    // p keeps the last state read, for the messages after the wait.
    UnitProperties p;
    bool ended = false;
    Status failure;
    bool done = WaitUntil(
        [&] {
          std::uint32_t job = 0;
          // Reset before each poll, so no field survives from the previous read.
          p = UnitProperties{};
          // A read failure stops the wait at once and is returned.
          if (Status s = Read(&p, &job); !s.ok()) {
            failure = s;
            return true;
          }
          if (p.active_state == "active" || p.active_state == "reloading") return true;
          // While activating with a main process, a unit of someone else counts as started. One of
          // ours counts only once the report was written by that same process ID, not by an
          // earlier run.
          if (p.active_state == "activating" && p.main_pid != 0) {
            if (!own_) return true;
            std::optional<ReportedStatus> r = ReadReport(name_);
            if (r && r->writer == static_cast<pid_t>(p.main_pid)) return true;
          }
          // Stopped with no job pending means the start job has finished and the unit did not stay
          // up. The job check keeps the state seen before the job ran from being taken as the end.
          if ((p.active_state == "inactive" || p.active_state == "failed") && job == 0) {
            ended = true;
            return true;
          }
          return false;
        },
        kSystemdStartTimeoutMs);
    if (!failure.ok()) return failure;
    // done is false when WaitUntil timed out; true without ended means the unit started.
    if (done && !ended) return Status::Ok();
    if (ended && !own_ && p.result == "success") return Status::Ok();  // a one-shot unit
    // A start that failed without a process of its own was refused by systemd before it ran
    // anything: its start limit ("Start request repeated too quickly"), whose result systemd
    // reports only when the run before it succeeded.
    if (ended && (p.result == "start-limit-hit" ||
                  (p.active_state == "failed" && p.exec_main_pid == last_main_pid))) {
      return Status(kErrorServiceRequestTimeout,
                    "service " + name_ + ": systemd refuses to start unit " + unit_ +
                        ": it was started too often in a short time (its start limit, " +
                        HowItEnded(p) + "); once the cause is mended, systemctl reset-failed " +
                        unit_ + " lets it start again");
    }
    // Only on a timeout is the still-starting unit stopped; the stop's own result is ignored.
    if (!ended) (void)UnitJob(*bus_, "StopUnit", unit_, "stop unit " + unit_);
    return Status(kErrorServiceRequestTimeout,
                  "service " + name_ + ": its process " +
                      (ended ? "ended before connecting to the service manager"
                             : "did not connect to the service manager in time and was stopped") +
                      " (" + HowItEnded(p) + ")");
  }

  // systemd's stop: SIGTERM, which the service's dispatcher turns into the stop control. Returns
  // once the unit has left running (stop pending or stopped), as a stop control returns once the
  // handler ran.
  Status StopAndAwaitDeactivating(ServiceStatus* out) {
    // Returns as soon as the job is queued if nothing fails; the loop below then waits for the
    // state to change.
    if (Status s = UnitJob(*bus_, "StopUnit", unit_, "stop unit " + unit_); !s.ok()) return s;
    UnitProperties p;
    Status failure;
    (void)WaitUntil(
        [&] {
          p = UnitProperties{};
          if (Status s = Read(&p); !s.ok()) {
            failure = s;
            return true;
          }
          // Any state other than active or reloading ends the wait; "deactivating" is enough. A
          // timeout is not an error here: out then receives the last status read.
          return p.active_state != "active" && p.active_state != "reloading";
        },
        kSystemdControlTimeoutMs);
    if (!failure.ok()) return failure;
    if (out) *out = Map(p);
    return Status::Ok();
  }

  Status StopForRemoval() {
    UnitProperties p;
    // A unit systemd no longer knows counts as already stopped. The default Status is the ok one,
    // as the checks on failure elsewhere show.
    if (Status s = Read(&p); !s.ok()) return s.code() == kErrorServiceDoesNotExist ? Status() : s;
    auto stopped = [&] {
      p = UnitProperties{};
      // A read error counts as not stopped, so the loop keeps polling until the timeout.
      return Read(&p).ok() && (p.active_state == "inactive" || p.active_state == "failed");
    };
    if (stopped()) return Status::Ok();
    if (Status s = UnitJob(*bus_, "StopUnit", unit_, "stop unit " + unit_); !s.ok()) return s;
    // When the unit does not stop in time, kErrorServiceMarkedForDelete is returned and the caller
    // leaves the unit file in place.
    if (WaitUntil(stopped, kSystemdRemoveStopTimeoutMs)) return Status::Ok();
    return Status(kErrorServiceMarkedForDelete, "service " + name_ + ": unit " + unit_ +
                                                    " does not stop; the service was not removed");
  }

  // The configuration of a unit of someone else, as systemd tells it.
  Status ForeignConfig(ServiceConfig* out) {
    std::string path;
    if (Status s = UnitPath(*bus_, unit_, &path); !s.ok()) return s;
    UnitProperties p;
    if (Status s = ReadUnit(*bus_, unit_, path, &p); !s.ok()) return s;
    if (p.load_state == "not-found") return NotInstalled(name_);
    ServiceConfig c;
    c.name = name_;
    ApplyUnitReading(p, &c);
    // Reads one string property. Any failure gives "", and the string sd-bus allocated is freed in
    // every case.
    auto text = [&](const char* iface, const char* prop) {
      BusError err;
      char* v = nullptr;
      int r = bus_->With([&](sd_bus* b) {
        return sd_bus_get_property_string(b, kDestination, path.c_str(), iface, prop, &err.e, &v);
      });
      std::string result = r >= 0 && v ? v : "";
      std::free(v);
      return result;
    };
    // Description and User stand in for the display name and the account.
    c.display_name = text("org.freedesktop.systemd1.Unit", "Description");
    c.account = text("org.freedesktop.systemd1.Service", "User");
    BusError err;
    Reply reply;
    int r = bus_->With([&](sd_bus* b) {
      return sd_bus_get_property(b, kDestination, path.c_str(), "org.freedesktop.systemd1.Service",
                                 "ExecStart", &err.e, &reply.m, "a(sasbttttuii)");
    });
    // The reply stands inside the property's variant already.
    if (r >= 0 && sd_bus_message_enter_container(reply.m, 'a', "(sasbttttuii)") > 0 &&
        sd_bus_message_enter_container(reply.m, 'r', "sasbttttuii") > 0) {
      // Only the first ExecStart entry is read: its program path and its argv.
      const char* program = nullptr;
      char** argv = nullptr;
      if (sd_bus_message_read(reply.m, "s", &program) >= 0 &&
          sd_bus_message_read_strv(reply.m, &argv) >= 0) {
        c.binary_path = program ? program : "";
        // argv[0] is not copied into arguments; every element is freed, including the first, and
        // then the array itself.
        for (char** a = argv; a && *a; ++a) {
          if (a != argv) c.arguments.push_back(*a);
          std::free(*a);
        }
        std::free(argv);
      }
    }
    *out = std::move(c);
    return Status::Ok();
  }

  std::shared_ptr<Bus> bus_;
  std::string dir_;
  std::string name_;
  std::string unit_;
  bool own_;
};

// ---- The manager ----

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(std::shared_ptr<Bus> bus, std::string dir)
      : bus_(std::move(bus)), dir_(std::move(dir)) {}

  // Own units are looked up first, comparing names without regard to case. The service then takes
  // the name as written in its file, not as the caller spelled it.
  Status OpenService(const std::string& name, std::unique_ptr<Service>* out) override {
    if (name.empty()) return Status(kErrorInvalidName, "service name is empty");
    if (Status s = RefuseOptionLikeName(name); !s.ok()) return s;
    // A service of this layer is found without regard to case, as the file-backed one.
    for (auto& u : ListOwnUnits(dir_, nullptr)) {
      if (EqualsNoCase(u.config.name, name)) {
        *out = std::make_unique<SystemdService>(bus_, dir_, u.config.name, u.unit, true);
        return Status::Ok();
      }
    }
    // Any other name is mapped to a unit name and accepted only when systemd can load it. The
    // service is marked as not ours.
    const std::string unit = UnitNameOf(name);
    std::string path;
    if (Status s = UnitPath(*bus_, unit, &path); !s.ok()) return s;
    UnitProperties p;
    if (Status s = ReadUnit(*bus_, unit, path, &p); !s.ok()) return s;
    if (p.load_state == "not-found") return NotInstalled(name);
    *out = std::make_unique<SystemdService>(bus_, dir_, name, unit, false);
    return Status::Ok();
  }

  Status CreateService(const ServiceConfig& config, std::unique_ptr<Service>* out) override {
    if (Status s = ValidateServiceConfig(config); !s.ok()) return s;
    const std::string what = "install service " + config.name;
    // The account's user must be made only of letters, digits, '_', '-' and '.'. For example
    // "svc.user-1" passes and "a b" fails at the space; an empty user skips the loop.
    for (char c : UnitUser(config.account)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
        return Status(kErrorInvalidParameter,
                      what + ": account \"" + config.account + "\" is not a user name");
      }
    }
    if (Status s = CheckAccountExists(config); !s.ok()) return s;
    if (Status s = CheckWritable(dir_, what); !s.ok()) return s;
    std::vector<ServiceConfig> installed;
    // Existing units of ours, including ones whose files failed to parse, are passed to the
    // conflict check.
    for (auto& u : ListOwnUnits(dir_, nullptr)) installed.push_back(std::move(u.config));
    if (Status s = CheckNewService(config, installed); !s.ok()) return s;
    const std::string unit = UnitNameOf(config.name);
    const std::string file = dir_ + "/" + unit;
    std::string path;
    UnitProperties p;
    if (Status s = UnitPath(*bus_, unit, &path); !s.ok()) return s;
    if (Status s = ReadUnit(*bus_, unit, path, &p); !s.ok()) return s;
    // A file already in the folder, or a unit systemd loads from anywhere else, blocks the
    // install. Either way it was not installed by this layer, since its own units were checked
    // against installed above.
    if (UnitFileExists(file) || p.load_state != "not-found") {
      return Status(kErrorServiceExists, "service " + config.name + " already exists: unit " +
                                             unit + " was not installed by this layer");
    }
    // The caller's environment becomes lines of the unit: checked as the configuration is.
    std::vector<std::pair<std::string, std::string>> inherited{
        {"PAVRIX_PLATFORM_DIR", PlatformDir()}};
    if (const char* log = std::getenv("PAVRIX_EVENTLOG_FILE"); log && *log) {
      inherited.emplace_back("PAVRIX_EVENTLOG_FILE", log);
    }
    std::vector<std::string> environment;
    for (const auto& [variable, value] : inherited) {
      // TextFault returns the reason a value is rejected, or "" when the value is accepted.
      if (std::string why = TextFault(value, false); !why.empty()) {
        return Status(kErrorInvalidParameter, what + ": " + variable + " " + why);
      }
      if (!value.starts_with('/')) {
        return Status(kErrorInvalidParameter,
                      what + ": " + variable + " \"" + value + "\" is not an absolute path");
      }
      environment.push_back(variable + "=" + value);
    }
    // Written with mode 0644. From here on, any failure removes the file again through undo.
    if (Status s = ReplaceFile(file, FormatUnit(config, environment), 0644); !s.ok()) {
      return Status(s.code(), what + ": " + s.message());
    }
    // Removes the new file and reloads systemd. It returns the status it was given; the reload's
    // own result is ignored.
    auto undo = [&](const Status& s) {
      platform::Sys().unlink(file.c_str());
      (void)ReloadSystemd(*bus_, what);
      return s;
    };
    if (Status s = ReloadSystemd(*bus_, what); !s.ok()) return undo(s);
    // Only services started automatically are enabled; others stay installed but not enabled.
    if (config.start_type == ServiceStartType::kAutomatic) {
      if (Status s = EnableUnit(*bus_, unit, true); !s.ok()) return undo(s);
    }
    if (out) *out = std::make_unique<SystemdService>(bus_, dir_, config.name, unit, true);
    return Status::Ok();
  }

  // Foreign units pass OpenService, but their Delete refuses them.
  Status DeleteService(const std::string& name) override {
    std::unique_ptr<Service> svc;
    if (Status s = OpenService(name, &svc); !s.ok()) return s;
    return svc->Delete();
  }

  Status ListServices(std::vector<ServiceConfig>* out,
                      std::vector<std::string>* problems) override {
    out->clear();
    // Units that failed to parse are reported in problems and left out of out. The call returns Ok
    // even when problems were found.
    for (auto& u : ListOwnUnits(dir_, problems)) {
      if (!u.unreadable.ok()) {
        if (problems) problems->push_back(u.unreadable.message());
        continue;
      }
      out->push_back(std::move(u.config));
    }
    return Status::Ok();
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string dir_;
};

}  // namespace

std::string SystemdUnitDir() {
  // A non-empty environment variable overrides the default unit folder.
  const char* dir = std::getenv("PAVRIX_SYSTEMD_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

// sd_booted returns a positive value only when systemd booted the machine; errors count as no.
bool SystemdRunsTheMachine() { return sd_booted() > 0; }

bool SystemIsShuttingDown() {
  if (!SystemdRunsTheMachine()) return false;
  // Uses its own short-lived connection rather than a Bus, closed before returning. Any failure on
  // the way answers false.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  BusError err;
  char* state = nullptr;
  const int r = sd_bus_get_property_string(bus, kDestination, kManagerPath, kManagerInterface,
                                           "SystemState", &err.e, &state);
  // Only the manager state "stopping" counts as shutting down.
  const bool stopping = r >= 0 && state != nullptr && std::strcmp(state, "stopping") == 0;
  std::free(state);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

Status OpenSystemdServiceManager(std::unique_ptr<ServiceManager>* out) {
  if (!SystemdRunsTheMachine()) {
    return Status(kErrorNotSupported,
                  "cannot open the service manager: systemd does not run this machine "
                  "(PAVRIX_SERVICE_MANAGER=file uses the file-backed one)");
  }
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    return Status::FromErrno("cannot open the service manager: systemd's bus", -r);
  }
  *out = std::make_unique<SystemdServiceManager>(std::make_shared<Bus>(bus), SystemdUnitDir());
  return Status::Ok();
}

}  // namespace platform::service_internal

/*
 * Validates service names and configurations, maps a name to the files kept for it, and reads and
 * writes two text formats: a key=value config record and a one-line status report. Names map to
 * folders case-insensitively through ServiceKey. ParseConfig reports any bad record as corrupt,
 * while ParseStatus just returns false. EffectiveStatus joins the published status with whether
 * the recorded process is alive, so a service that died without reporting still reads as stopped.
 */
#include "platform/service/service_registry.h"

#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "platform/core/text.h"
#include "platform/service/state_files.h"

namespace platform::service_internal {
namespace {

Status Corrupt(const std::string& where, const std::string& why) {
  return Status(kErrorServiceDatabaseCorrupt, "service record " + where + " is corrupt: " + why);
}

// Only a whole run of decimal digits that fits 32 bits passes; a sign, trailing text or overflow
// gives false, so "12x" fails because parsing ends before the x.
bool ParseU32(const std::string& text, std::uint32_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ReadPublishedStatus(const ServicePaths& paths, std::string* text) {
  const Status read = ReadReportFile(paths.status, text);
  // Only invalid data is logged; a report that is missing or fails otherwise just returns false.
  if (read.code() == kErrorInvalidData) {
    LogOnce("service record " + paths.folder + ": status report " + read.message() +
            "; its state comes from the service manager alone");
  }
  return read.ok();
}

Status RefuseOptionLikeName(const std::string& name) {
  if (!name.starts_with('-')) return Status::Ok();
  return Status(kErrorInvalidName, "service name \"" + name +
                                       "\" starts with \"-\" (systemctl and journalctl would "
                                       "take it for an option)");
}

Status ValidateServiceName(const std::string& name) {
  if (name.empty()) return Status(kErrorInvalidName, "service name is empty");
  if (name.size() > kMaxServiceNameLength) {
    return Status(kErrorInvalidName, "service name \"" + name + "\" is longer than " +
                                         std::to_string(kMaxServiceNameLength) + " characters");
  }
  // Without this, a name of "." or ".." would make PathsOf point at the services directory itself
  // or at its parent.
  if (name[0] == '.')
    return Status(kErrorInvalidName, "service name \"" + name + "\" starts with \".\"");
  if (Status s = RefuseOptionLikeName(name); !s.ok()) return s;
  // Each byte goes through unsigned char so that isalnum never receives a negative value.
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') {
      return Status(
          kErrorInvalidName,
          "service name \"" + name + "\" may hold only letters, digits, \"_\", \"-\" and \".\"");
    }
  }
  return Status::Ok();
}

// Returns empty text when the value is fine, otherwise a phrase that callers append after the
// field's name. Positions are 1-based, so a control character at index 4 is reported as byte 5.
std::string TextFault(const std::string& value, bool joins) {
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(value, i, cp);
    if (n == 0) return "is not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
    // Rejects C0 controls, DEL and the C1 range 0x80 to 0x9f, judged on decoded code points rather
    // than on raw bytes.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      return "holds a control character (byte " + std::to_string(i + 1) + ")";
    }
    i += n;
  }
  if (joins && value.ends_with('\\')) {
    return "ends in \"\\\" (the next line of a unit would be joined onto it)";
  }
  return "";
}

Status ValidateServiceConfig(const ServiceConfig& c) {
  if (Status s = ValidateServiceName(c.name); !s.ok()) return s;
  auto bad = [&](const std::string& why) {
    return Status(kErrorInvalidParameter, "service " + c.name + ": " + why);
  };
  // The length 3 puts the NUL into the set; a plain literal would end at the NUL and miss embedded
  // NULs.
  auto has_break = [](const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
  };
  if (c.display_name.empty()) return bad("display name is empty");
  if (has_break(c.display_name)) return bad("display name holds a line break");
  // An empty path fails here before binary_path[0] is read.
  if (c.binary_path.empty() || c.binary_path[0] != '/') {
    return bad("program path \"" + c.binary_path + "\" is not absolute");
  }
  // The password is checked only for breaks and is never passed through TextFault.
  if (has_break(c.binary_path) || has_break(c.account) || has_break(c.password)) {
    return bad("a line break in the program path, account or password");
  }
  for (const auto& a : c.arguments) {
    if (has_break(a)) return bad("argument \"" + a + "\" holds a line break");
  }
  // What is written unquoted into a unit must not end in "\"; arguments are quoted there.
  struct Text {
    const char* what;
    const std::string& value;
    bool unquoted;
  };
  for (const Text& t :
       {Text{"the display name", c.display_name, true},
        Text{"the program path", c.binary_path, false}, Text{"the account", c.account, true}}) {
    if (std::string why = TextFault(t.value, t.unquoted); !why.empty()) {
      return bad(std::string(t.what) + " " + why);
    }
  }
  for (std::size_t i = 0; i < c.arguments.size(); ++i) {
    if (std::string why = TextFault(c.arguments[i], false); !why.empty()) {
      return bad("argument " + std::to_string(i + 1) + " " + why);
    }
  }
  // A cast can put any number into start_type; only these three pass, and any other number is
  // named in the message.
  if (c.start_type != ServiceStartType::kAutomatic && c.start_type != ServiceStartType::kOnDemand &&
      c.start_type != ServiceStartType::kDisabled) {
    return bad("unknown start type " + std::to_string(static_cast<std::uint32_t>(c.start_type)));
  }
  // The interactive bit is masked off, so kServiceWin32OwnProcess passes alone or together with
  // kServiceInteractiveProcess, and any other bit fails.
  if ((c.service_type & ~kServiceInteractiveProcess) != kServiceWin32OwnProcess) {
    return bad("only services of their own process are supported");
  }
  return Status::Ok();
}

// "MySvc" and "mysvc" give the same key and so the same folder, which is why callers compare names
// without regard to case.
std::string ServiceKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Only composes strings: status and control sit in the run subfolder, and nothing is created or
// checked here.
ServicePaths PathsOf(const std::string& services_dir, const std::string& name) {
  ServicePaths p;
  p.folder = services_dir + "/" + ServiceKey(name);
  p.config = p.folder + "/service.conf";
  p.password = p.folder + "/password";
  p.process = p.folder + "/process";
  p.output = p.folder + "/output.log";
  p.lock = p.folder + "/lock";
  p.run = p.folder + "/run";
  p.status = p.run + "/status";
  p.control = p.run + "/control";
  return p;
}

// ParseConfig requires the format=1 line. restart_on_failure is written only when true, and each
// argument gets its own arg line in order. Values are written raw, which is why line breaks are
// refused; the password is never written here.
std::string FormatConfig(const ServiceConfig& c) {
  std::ostringstream out;
  out << "format=1\n"
      << "name=" << c.name << "\n"
      << "display_name=" << c.display_name << "\n"
      << "binary_path=" << c.binary_path << "\n"
      << "start_type=" << static_cast<std::uint32_t>(c.start_type) << "\n"
      << "service_type=" << c.service_type << "\n"
      << "account=" << c.account << "\n";
  if (c.restart_on_failure) out << "restart_on_failure=1\n";
  for (const auto& a : c.arguments) out << "arg=" << a << "\n";
  return out.str();
}

// Keys may come in any order and may repeat, the last value winning except for arg, which
// accumulates. account and restart_on_failure are optional. out is written only when the whole
// record passes.
Status ParseConfig(const std::string& text, const std::string& where, ServiceConfig* out) {
  ServiceConfig c;
  bool seen_format = false, seen_name = false, seen_display = false, seen_binary = false,
       seen_start = false, seen_type = false;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto eq = line.find('=');
    if (eq == std::string::npos)
      return Corrupt(where, "line " + std::to_string(number) + " has no \"=\"");
    // Only the first "=" splits, so "arg=a=b" gives the argument "a=b".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    std::uint32_t n = 0;
    if (key == "format") {
      if (value != "1") return Corrupt(where, "unknown format \"" + value + "\"");
      seen_format = true;
    } else if (key == "name") {
      c.name = value;
      seen_name = true;
    } else if (key == "display_name") {
      c.display_name = value;
      seen_display = true;
    } else if (key == "binary_path") {
      c.binary_path = value;
      seen_binary = true;
    } else if (key == "start_type") {
      if (!ParseU32(value, &n) || n < 2 || n > 4)
        return Corrupt(where, "bad start_type \"" + value + "\"");
      c.start_type = static_cast<ServiceStartType>(n);
      seen_start = true;
    } else if (key == "service_type") {
      if (!ParseU32(value, &n)) return Corrupt(where, "bad service_type \"" + value + "\"");
      c.service_type = n;
      seen_type = true;
    } else if (key == "account") {
      c.account = value;
    } else if (key == "restart_on_failure") {
      if (value != "0" && value != "1") {
        return Corrupt(where, "bad restart_on_failure \"" + value + "\"");
      }
      c.restart_on_failure = value == "1";
    } else if (key == "arg") {
      c.arguments.push_back(value);
    } else {
      return Corrupt(where, "unknown key \"" + key + "\" on line " + std::to_string(number));
    }
  }
  if (!seen_format) return Corrupt(where, "no format line");
  if (!seen_name || !seen_display || !seen_binary || !seen_start || !seen_type) {
    return Corrupt(where, "a required key is missing");
  }
  // Only the name is checked again; the other fields are taken as written.
  if (!ValidateServiceName(c.name).ok())
    return Corrupt(where, "bad service name \"" + c.name + "\"");
  *out = std::move(c);
  return Status::Ok();
}

// Writes eight decimal fields on one line, ending with the writer's pid, in the order ParseStatus
// reads them back.
std::string FormatStatus(const ServiceStatus& s, pid_t writer) {
  std::ostringstream out;
  out << s.service_type << ' ' << static_cast<std::uint32_t>(s.current_state) << ' '
      << s.controls_accepted << ' ' << s.win32_exit_code << ' ' << s.service_specific_exit_code
      << ' ' << s.check_point << ' ' << s.wait_hint << ' ' << writer << '\n';
  return out.str();
}

// Exactly eight unsigned numbers are needed, with the state in 1 to 7. The outputs are written
// only after every check passes, so on false they are untouched.
bool ParseStatus(const std::string& text, ServiceStatus* status, pid_t* writer) {
  std::istringstream in(text);
  std::vector<std::string> f;
  std::string word;
  while (in >> word) f.push_back(word);
  if (f.size() != 8) return false;
  std::uint32_t v[8];
  for (int i = 0; i < 8; ++i) {
    if (!ParseU32(f[i], &v[i])) return false;
  }
  if (v[1] < 1 || v[1] > 7) return false;
  status->service_type = v[0];
  status->current_state = static_cast<ServiceState>(v[1]);
  status->controls_accepted = v[2];
  status->win32_exit_code = v[3];
  status->service_specific_exit_code = v[4];
  status->check_point = v[5];
  status->wait_hint = v[6];
  *writer = static_cast<pid_t>(v[7]);
  return true;
}

// The process file decides liveness. While the recorded process lives, the published status is
// returned, or start-pending when none parses; otherwise the service reads as stopped.
ServiceStatus EffectiveStatus(const ServicePaths& paths,
                              std::optional<ProcessIdentity>* process_out) {
  ServiceStatus published;
  pid_t writer = 0;
  std::string text;
  bool have_status = ReadPublishedStatus(paths, &text) && ParseStatus(text, &published, &writer);

  std::optional<ProcessIdentity> process;
  if (ReadWholeFile(paths.process, &text).ok()) process = ProcessIdentity::Parse(text);
  bool alive = process && IsAlive(*process);
  // Callers get nullopt for a process that is dead or was never recorded.
  if (process_out) *process_out = alive ? process : std::nullopt;

  if (alive) {
    if (have_status) return published;
    ServiceStatus starting;
    starting.current_state = ServiceState::kStartPending;
    return starting;
  }
  ServiceStatus stopped;
  // With no parsable status, the type falls back to kServiceWin32OwnProcess.
  stopped.service_type = have_status ? published.service_type : kServiceWin32OwnProcess;
  stopped.current_state = ServiceState::kStopped;
  // The exit codes are kept only when the service itself published a stopped state. With no
  // process file, both codes keep their defaults.
  if (have_status && published.current_state == ServiceState::kStopped) {
    stopped.win32_exit_code = published.win32_exit_code;
    stopped.service_specific_exit_code = published.service_specific_exit_code;
  } else if (process) {
    // It was started and is gone without saying it stopped.
    stopped.win32_exit_code = kErrorProcessAborted;
  }
  return stopped;
}

}  // namespace platform::service_internal

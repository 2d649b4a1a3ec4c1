/*
 * Builds and reads systemd unit files for services without talking to systemd, and translates
 * between systemd's unit state and the service status fields. UnitNameOf turns a service name into
 * a unit name, FormatUnit writes a unit whose [Unit] section carries a marker key naming the
 * service, and ParseUnit reads unit text back into a ServiceConfig only when that marker is
 * present. ExecStart= and Environment= words go out through QuoteUnitWord and come back through
 * SplitUnitWords, and Description= and User= have "%" doubled and then undoubled, so a written
 * unit reads back with the same words. ParseUnit first flattens the text with UnitLines, so
 * continued lines are judged the way systemd joins them. The start type ParseUnit finds is only
 * the file's own word; ApplyUnitReading replaces it and the restart flag with what systemd
 * reports, while MapUnitStatus uses a status report only when its writer is the unit's main
 * process.
 */
#include "platform/service/systemd_units.h"

#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstring>
#include <sstream>

namespace platform::service_internal {
namespace {

// TakenAsItIs checks a name plus the eight characters of ".service" against this limit, so a bare
// name of up to 247 characters can be used as it is.
constexpr std::size_t kMaxUnitNameLength = 255;

// Letters, digits, ":", "-", "_", "." and "\". std::strchr also matches the string's terminating
// NUL, so a '\0' byte passes this test as well.
bool IsUnitNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":-_.\\", c) != nullptr;
}

// Appends "\x" and two lowercase hex digits of the byte. The byte is taken as unsigned so bytes
// from 0x80 up do not index with a negative value: "-" gives "\x2d" and a blank gives "\x20".
void EscapeByte(char c, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  *out += "\\x";
  *out += kHex[b >> 4];
  *out += kHex[b & 0xf];
}

// A name systemd takes as a unit's prefix (with at most one "@" of a template instance).
bool TakenAsItIs(const std::string& name) {
  // A leading "." or "@" is refused, so ".x" and "@x" go through SystemdEscape instead.
  if (name.empty() || name[0] == '.' || name[0] == '@') return false;
  // A 248-character name plus 8 is 256, which is over the limit, so such a name is escaped rather
  // than used.
  if (name.size() + std::strlen(".service") > kMaxUnitNameLength) return false;
  std::size_t at = 0;
  for (char c : name) {
    if (c == '@') {
      ++at;
      continue;
    }
    // The NUL test is needed because IsUnitNameChar accepts '\0' through std::strchr.
    if (!IsUnitNameChar(c) || c == '\0') return false;
  }
  // At most one "@", and not as the last character: "a@b" passes, while "t@" and "a@b@c" do not.
  return at == 0 || (at == 1 && name.back() != '@');
}

// Strips only spaces and tabs from both ends, and an all-blank string gives an empty one.
// UnitLines has already removed the CR of a CR LF line end.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "%%" back to "%" (the only specifier this layer writes).
std::string UnescapePercent(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skips the second "%" of a pair, so "100%%" reads as "100%". A lone "%", or one at the end,
    // is kept as it is.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// This is the word FormatUnit writes under the start-type key and ParseUnit reads back. An enum
// value outside the three cases falls through to "demand".
const char* StartTypeWord(ServiceStartType t) {
  switch (t) {
    case ServiceStartType::kAutomatic:
      return "automatic";
    case ServiceStartType::kOnDemand:
      return "demand";
    case ServiceStartType::kDisabled:
      return "disabled";
  }
  return "demand";
}

// The lines of a unit file as systemd reads them: a line ending in an unescaped "\" has it
// replaced by a blank and the next line joined on; comment lines inside such a run are dropped.
std::vector<std::string> UnitLines(const std::string& text) {
  std::vector<std::string> lines;
  // pending gathers the pieces of one logical line for as long as each raw line ends in an
  // escaping backslash.
  std::string pending;
  bool continued = false;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    // The CR is dropped before the backslash test, because otherwise a line ending in "\" followed
    // by CR would not count as continued.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::size_t first = raw.find_first_not_of(" \t");
    // A comment line between logical lines is kept for ParseUnit to skip. Inside a continued run
    // it is dropped, so the run's next real line is still joined on.
    if (first != std::string::npos && (raw[first] == '#' || raw[first] == ';')) {
      if (!continued) lines.push_back(raw);
      continue;
    }
    pending += raw;
    bool escaped = false;
    // The scan toggles through the whole pending text, so a pair of backslashes cancels out: one
    // trailing backslash leaves it escaped, two do not. Only the state after the last character
    // matters.
    for (char c : pending) escaped = escaped ? false : c == '\\';
    if (escaped) {
      // The final backslash becomes a blank, so "A\" followed by "  long one" joins to "A   long
      // one".
      pending.back() = ' ';
      continued = true;
      continue;
    }
    lines.push_back(std::move(pending));
    pending.clear();
    continued = false;
  }
  // Text that ends inside a continued run still yields its joined line.
  if (continued) lines.push_back(std::move(pending));
  return lines;
}

// The message names the unit by `where`, for example "unit a.service is corrupt: no readable
// ExecStart".
Status Corrupt(const std::string& where, const std::string& why) {
  return Status(kErrorServiceDatabaseCorrupt, "unit " + where + " is corrupt: " + why);
}

}  // namespace

std::string SystemdEscape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a leading "." is escaped and later dots are kept, so "a.b" stays as it is and ".hidden"
    // becomes "\x2ehidden".
    if (i == 0 && c == '.') {
      EscapeByte(c, &out);
    } else if (c == '/') {
      out += '-';
    } else if (c == '-' || c == '\\' || !IsUnitNameChar(c)) {
      EscapeByte(c, &out);
    } else {
      out += c;
    }
  }
  return out;
}

// A name ending in ".service" that systemd takes is used unchanged, and any other name systemd
// takes gets the suffix. Anything else is escaped whole, so "a/b" gives "a-b.service" and "t@"
// gives "t\x40.service".
std::string UnitNameOf(const std::string& service_name) {
  if (service_name.ends_with(".service") && TakenAsItIs(service_name)) return service_name;
  if (TakenAsItIs(service_name)) return service_name + ".service";
  return SystemdEscape(service_name) + ".service";
}

std::string QuoteUnitWord(const std::string& word, bool dollar) {
  // Backslash and double quote get a backslash, "%" is doubled, and "$" is doubled only when
  // `dollar` is set. SplitUnitWords undoes each of these, so "100%$" is written as "100%%$$" in
  // quotes and reads back as "100%$".
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollar) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool SplitUnitWords(const std::string& value, std::vector<std::string>* out) {
  // `out` is cleared first. On a false return it keeps the words that were read before the fault.
  out->clear();
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    // Inside quotes, blanks belong to the word and a quote character toggles quoting. The word is
    // pushed even when it is empty, so a bare pair of quotes gives an empty word.
    while (i < n && (quoted || (value[i] != ' ' && value[i] != '\t'))) {
      const char c = value[i];
      if (c == '"' || c == '\'') {
        quoted = !quoted;
        ++i;
      } else if (c == '\\') {
        // A backslash as the last character has nothing to escape, so the whole value is refused.
        if (i + 1 >= n) return false;
        const char e = value[i + 1];
        // "\n" and "\t" become control characters, and any other escaped character is taken
        // literally. This undoes QuoteUnitWord's escaped backslash and escaped quote.
        if (e == 'n') {
          word += '\n';
        } else if (e == 't') {
          word += '\t';
        } else {
          word += e;
        }
        i += 2;
      } else if ((c == '%' || c == '$') && i + 1 < n && value[i + 1] == c) {
        word += c;
        i += 2;
      } else {
        word += c;
        ++i;
      }
    }
    // An unclosed quote, as in a value that opens a quote and never closes it, makes the split
    // fail.
    if (quoted) return false;
    out->push_back(std::move(word));
  }
  return true;
}

std::string UnitUser(const std::string& account) {
  std::string user = account;
  // Only the part after the last backslash is kept, so a domain-style account ".\name" gives
  // "name".
  if (auto slash = user.rfind('\\'); slash != std::string::npos) user = user.substr(slash + 1);
  // The length test skips the lowercase copy for names that cannot match. The local-system name in
  // any mix of case gives an empty user, and FormatUnit then writes no User= line.
  if (user.size() == 11) {
    std::string lower;
    for (char c : user) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localsystem") return "";
  }
  return user;
}

std::string FormatUnit(const ServiceConfig& c, const std::vector<std::string>& environment) {
  const bool restart = c.restart_on_failure;
  std::ostringstream u;
  // The header is for an administrator reading the file, and ParseUnit skips it as comment lines.
  // The test checks parts of its wording.
  u << "# Written by the Parvenkom service layer (pavrix-svc install, /INSTALL). The layer never\n"
       "# rewrites it: an edit here or in a drop-in (systemctl edit) stays, and the layer reports\n"
       "# the start type and restarts as systemd reads them. X-Pavrix-Service alone makes it the\n"
       "# layer's: removing the service (pavrix-svc remove, /UNINSTALL) deletes this file, edits\n"
       "# included.\n"
    << "[Unit]\n"
    << "Description=";
  // Taken literally but for specifiers.
  for (char ch : c.display_name) u << (ch == '%' ? "%%" : std::string(1, ch));
  // The marker carries the service name unescaped, and the start-type key carries StartTypeWord's
  // word. ParseUnit reads both only under [Unit].
  u << "\n"
    << kUnitMarkerKey << "=" << c.name << "\n"
    << kUnitStartTypeKey << "=" << StartTypeWord(c.start_type) << "\n"
    << "Wants=network-online.target\n"
    << "After=network-online.target postgresql.service\n";
  // Start limits are written only together with restarts: at most five starts within sixty
  // seconds.
  if (restart) u << "StartLimitIntervalSec=60s\nStartLimitBurst=5\n";
  // A disabled service is started by nobody, systemctl included.
  if (c.start_type == ServiceStartType::kDisabled) u << "RefuseManualStart=yes\n";
  // Type=notify makes systemd wait for the READY=1 that NotifyMessage sends for a running status.
  // The program path and each argument are quoted separately, with "$" doubled.
  u << "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" << QuoteUnitWord(c.binary_path);
  for (const auto& a : c.arguments) u << " " << QuoteUnitWord(a);
  u << "\n";
  // An empty UnitUser result, for no account or for the local-system account, leaves User= out
  // entirely.
  if (const std::string user = UnitUser(c.account); !user.empty()) {
    u << "User=";
    // Only "%" is doubled in User=, which matches ParseUnit's UnescapePercent.
    for (char ch : user) u << (ch == '%' ? "%%" : std::string(1, ch));
    u << "\n";
  }
  // Environment entries are quoted with `dollar` false, so "A=$b" is written as it is. The two
  // fixed entries come first, and ParseUnit returns entries in file order.
  u << "Environment=" << QuoteUnitWord("PAVRIX_SERVICE_NAME=" + c.name, false) << "\n"
    << "Environment=" << QuoteUnitWord("PAVRIX_SERVICE_MANAGER=systemd", false) << "\n";
  for (const auto& e : environment) u << "Environment=" << QuoteUnitWord(e, false) << "\n";
  // The status file stays after the end, so that the exit code the service reported is read.
  u << "RuntimeDirectory=parvenkom/" << c.name
    << "\nRuntimeDirectoryPreserve=yes\n"
    // Programs the service started outlive its stop, as they do under the file-backed manager
    // (an update the monitor runs stops and starts the monitor itself).
    << "KillMode=process\n";
  // systemd counts an end by these signals as clean; without a stopped report it is a failure.
  if (restart) {
    // A failed process is restarted two seconds later.
    u << "Restart=on-failure\nRestartSec=2s\n"
      << "RestartForceExitStatus=SIGHUP SIGINT SIGTERM SIGPIPE\n";
  }
  // WantedBy= is what enabling the unit hooks into, so an enabled unit starts with the multi-user
  // target.
  u << "\n[Install]\nWantedBy=multi-user.target\n";
  return u.str();
}

Status ParseUnit(const std::string& text, const std::string& where, bool* own, ServiceConfig* out,
                 std::vector<std::string>* environment) {
  *own = false;
  // Fields gather in a local config that is moved into `out` only when the unit is both marked and
  // readable.
  ServiceConfig c;
  std::vector<std::string> env;
  std::string section, exec_start, start_type;
  bool have_exec = false, refuses_manual_start = false;
  // Each logical line is trimmed, and blank, comment and keyless lines are skipped; section
  // headers switch which keys count. A key seen twice keeps its later value, except Environment,
  // whose words accumulate.
  for (std::string line : UnitLines(text)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    // The marker counts only under [Unit]. A marker under [Service], or before any header, does
    // not make the unit ours.
    if (section == "Unit") {
      if (key == kUnitMarkerKey) {
        *own = true;
        c.name = value;
      } else if (key == kUnitStartTypeKey) {
        start_type = value;
      } else if (key == "Description") {
        c.display_name = UnescapePercent(value);
      } else if (key == "RefuseManualStart") {
        // Any of these four spellings reads as true, and every other value reads as false.
        refuses_manual_start = value == "yes" || value == "true" || value == "1" || value == "on";
      }
    } else if (section == "Service") {
      if (key == "ExecStart") {
        exec_start = value;
        have_exec = true;
      } else if (key == "User") {
        c.account = UnescapePercent(value);
      } else if (key == "Restart") {
        // Only "on-failure" counts here. Other Restart= values read as false until
        // ApplyUnitReading applies systemd's own reading.
        c.restart_on_failure = value == "on-failure";
      } else if (key == "Environment") {
        std::vector<std::string> words;
        // An Environment line that cannot be split is skipped rather than failing the read.
        if (SplitUnitWords(value, &words)) env.insert(env.end(), words.begin(), words.end());
      }
    }
  }
  // An unmarked unit is not an error: `own` stays false, and `out` and `environment` are left
  // untouched.
  if (!*own) return Status::Ok();
  // The name is handed out before the checks, so a corrupt marked unit still tells which service
  // it belongs to.
  out->name = c.name;
  if (c.name.empty()) return Corrupt(where, std::string(kUnitMarkerKey) + " names no service");
  // An edited start type is no reason to disown the unit: systemd's reading decides in the end.
  if (refuses_manual_start || start_type == "disabled") {
    c.start_type = ServiceStartType::kDisabled;
  } else if (start_type == "automatic") {
    c.start_type = ServiceStartType::kAutomatic;
  } else {
    c.start_type = ServiceStartType::kOnDemand;
  }
  std::vector<std::string> words;
  // A missing ExecStart, one SplitUnitWords refuses, or one with no words makes the unit corrupt.
  // The first word is the program and the rest are its arguments.
  if (!have_exec || !SplitUnitWords(exec_start, &words) || words.empty()) {
    return Corrupt(where, "no readable ExecStart");
  }
  c.binary_path = words[0];
  c.arguments.assign(words.begin() + 1, words.end());
  *out = std::move(c);
  // `environment` is optional, and the password is never read from the file.
  if (environment) *environment = std::move(env);
  return Status::Ok();
}

ServiceStatus MapUnitStatus(const UnitProperties& unit,
                            const std::optional<ReportedStatus>& reported, bool own_unit) {
  ServiceStatus s;
  const std::string& state = unit.active_state;
  // A report counts for a live unit only when systemd names a main process and the report's writer
  // is that same pid. With writer 40 and main pid 41, the report of the earlier run is ignored.
  const bool live_report =
      reported && unit.main_pid != 0 && reported->writer == static_cast<pid_t>(unit.main_pid);
  if (state == "active" || state == "reloading") {
    s.current_state = ServiceState::kRunning;
    // Without a matching report, an active or reloading unit is running and accepts only stop.
    s.controls_accepted = kServiceAcceptStop;
    if (!live_report) return s;
    const ServiceStatus& r = reported->status;
    switch (r.current_state) {
      case ServiceState::kStartPending:
        break;  // ready was told: it runs
      case ServiceState::kStopped:
        // Reported its end and is on its way out.
        s.current_state = ServiceState::kStopPending;
        s.controls_accepted = 0;
        break;
      default:
        // Any other reported state is taken whole, controls included: running, paused, pause
        // pending, continue pending or stop pending.
        s = r;
        break;
    }
    return s;
  }
  if (state == "activating") {
    s.current_state = ServiceState::kStartPending;
    // The check point and wait hint are copied only from a start-pending report; a report of
    // another state leaves them at zero.
    if (live_report && reported->status.current_state == ServiceState::kStartPending) {
      s.check_point = reported->status.check_point;
      s.wait_hint = reported->status.wait_hint;
    }
    return s;
  }
  if (state == "deactivating") {
    s.current_state = ServiceState::kStopPending;
    // A stop-pending report lends its progress, while systemd's deactivating state decides the
    // state itself.
    if (live_report && reported->status.current_state == ServiceState::kStopPending) {
      s.check_point = reported->status.check_point;
      s.wait_hint = reported->status.wait_hint;
    }
    return s;
  }
  // inactive, failed, or a state systemd may add: stopped, with how the last run ended.
  s.current_state = ServiceState::kStopped;
  // Once the process has ended, systemd's main pid is zero, so the report is matched against the
  // last main process instead, and only a stopped report counts.
  const bool ended_report = reported && unit.exec_main_pid != 0 &&
                            reported->writer == static_cast<pid_t>(unit.exec_main_pid) &&
                            reported->status.current_state == ServiceState::kStopped;
  // The order decides the exit code. The program's own stopped report comes first, then a kill or
  // core dump, then a nonzero exit status (exit 3 gives service code 3). Last, a unit of this
  // layer that ran and exited 0 without reporting stopped counts as aborted. A foreign unit that
  // exited 0, or a unit that never ran, gets no exit code.
  if (ended_report) {
    s.win32_exit_code = reported->status.win32_exit_code;
    s.service_specific_exit_code = reported->status.service_specific_exit_code;
  } else if (unit.exec_main_code == CLD_KILLED || unit.exec_main_code == CLD_DUMPED) {
    s.win32_exit_code = kErrorProcessAborted;
  } else if (unit.exec_main_code == CLD_EXITED && unit.exec_main_status != 0) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_specific_exit_code = static_cast<std::uint32_t>(unit.exec_main_status);
  } else if (own_unit && unit.exec_main_pid != 0) {
    s.win32_exit_code = kErrorProcessAborted;
  }
  return s;
}

std::string NotifyMessage(const ServiceStatus& s) {
  std::string m;
  const std::string extend =
      s.wait_hint == 0
          ? ""
          : "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.wait_hint} * 1000);
  switch (s.current_state) {
    case ServiceState::kStartPending:
      return "STATUS=start pending, check point " + std::to_string(s.check_point) + extend;
    case ServiceState::kRunning:
      // READY=1 is what Type=notify waits for before systemd counts the unit as started.
      return "READY=1\nSTATUS=running";
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=stop pending, check point " + std::to_string(s.check_point) +
             extend;
    case ServiceState::kStopped:
      m = "STATUS=stopped, exit code " + std::to_string(s.win32_exit_code);
      // The service code is added only when it is nonzero.
      if (s.service_specific_exit_code != 0) {
        m += ", service code " + std::to_string(s.service_specific_exit_code);
      }
      return m;
    case ServiceState::kPausePending:
    case ServiceState::kContinuePending:
      return std::string("STATUS=") + ServiceStateName(s.current_state) + extend;
    case ServiceState::kPaused:
      return "STATUS=paused";
  }
  // This is reached only for a value outside the enum's listed states.
  return "STATUS=unknown";
}

void ApplyUnitReading(const UnitProperties& unit, ServiceConfig* config) {
  // RefuseManualStart wins over the unit file state, so an enabled unit that refuses a manual
  // start reads as disabled.
  config->start_type = unit.refuse_manual_start ? ServiceStartType::kDisabled
                                                : StartTypeOfUnitFileState(unit.unit_file_state);
  // Each of these brings the service back after its process failed.
  config->restart_on_failure = unit.restart == "on-failure" || unit.restart == "on-abnormal" ||
                               unit.restart == "on-abort" || unit.restart == "always";
}

ServiceStartType StartTypeOfUnitFileState(const std::string& unit_file_state) {
  // Any other state, such as disabled, static or empty, is on demand, because such a unit can
  // still be started by hand.
  if (unit_file_state == "enabled" || unit_file_state == "enabled-runtime") {
    return ServiceStartType::kAutomatic;
  }
  if (unit_file_state == "masked" || unit_file_state == "masked-runtime") {
    return ServiceStartType::kDisabled;
  }
  return ServiceStartType::kOnDemand;
}

}  // namespace platform::service_internal

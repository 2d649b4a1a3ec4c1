// What the systemd back end writes and reads without talking to systemd: unit names, the unit file
// of a service this layer installs, and the reading of a unit's state as the seven status fields.
// Everything here is a pure function, so that it is checked where systemd does not run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/status.h"
#include "platform/service/service_types.h"

namespace platform::service_internal {

// The key in [Unit] that marks a unit this layer wrote (systemd ignores X- keys); its value is
// the service name. Units without it are never rewritten or removed.
inline constexpr const char* kUnitMarkerKey = "X-Pavrix-Service";
inline constexpr const char* kUnitStartTypeKey = "X-Pavrix-StartType";
// Where a unit's runtime folder (RuntimeDirectory=parvenkom/<name>) lies.
inline constexpr const char* kSystemdRuntimeRoot = "/run/parvenkom";

// A unit name part as systemd escapes it: "/" becomes "-", a leading "." and every byte outside
// letters, digits, ":", "_" and "." become "\xNN".
std::string SystemdEscape(const std::string& text);
// The unit of a service: "<name>.service". A name that systemd takes as it is stays so (letters,
// digits, ":", "-", "_", ".", "\" and the "@" of an instance); any other is escaped. A name that
// already ends with ".service" is taken as the unit's own.
std::string UnitNameOf(const std::string& service_name);

// One ExecStart= word, double-quoted, with what systemd would otherwise take apart escaped:
// "\" and quotes (C escapes), "%" (specifiers) and, when `dollar`, "$" (variable expansion).
std::string QuoteUnitWord(const std::string& word, bool dollar = true);
// The words of an ExecStart= value as systemd reads them (quotes, C escapes, "%%", "$$").
[[nodiscard]] bool SplitUnitWords(const std::string& value, std::vector<std::string>* out);

// The unit file of `config`. `environment` holds "NAME=value" entries for Environment=.
std::string FormatUnit(const ServiceConfig& config, const std::vector<std::string>& environment);
// The account a unit runs as (User=): the part after a "DOMAIN\"; empty for none or LocalSystem.
std::string UnitUser(const std::string& account);

// Reads a unit file. `own` tells whether it carries the marker, which alone makes the unit this
// layer's; only then are `out` (the password is never in it) and `environment` ("NAME=value" of
// Environment=) filled. kErrorServiceDatabaseCorrupt for a marked unit that cannot be read, with
// `out->name` still the name the marker gives. The start type read here is the unit's own word
// (RefuseManualStart=, else X-Pavrix-StartType); what systemd reads overrides it
// (ApplyUnitReading).
[[nodiscard]] Status ParseUnit(const std::string& text, const std::string& where, bool* own,
                               ServiceConfig* out, std::vector<std::string>* environment = nullptr);

// What systemd tells of a unit (the properties of org.freedesktop.systemd1.Unit and .Service).
struct UnitProperties {
  std::string load_state;       // loaded, not-found, masked...
  std::string active_state;     // active, reloading, inactive, failed, activating, deactivating
  std::string sub_state;        // running, auto-restart, stop-sigterm...
  std::string result;           // success, exit-code, signal, core-dump, timeout...
  std::string unit_file_state;  // enabled, disabled, static, masked...
  std::string restart;          // Restart=: no, on-failure, always...
  bool refuse_manual_start = false;
  std::uint32_t main_pid = 0;
  std::uint32_t exec_main_pid = 0;    // the last main process, also once it has ended
  std::int32_t exec_main_code = 0;    // CLD_EXITED, CLD_KILLED, CLD_DUMPED, or 0 before any run
  std::int32_t exec_main_status = 0;  // the exit status or the signal
};

// The status a service's dispatcher last published in its runtime folder, and who wrote it.
struct ReportedStatus {
  ServiceStatus status;
  pid_t writer = 0;
};

// The seven status fields of a unit. `reported` counts only when written by the unit's (last)
// main process. `own_unit`: a unit this layer wrote, whose program reports its status; a process
// of such a unit that ended without reporting stopped ended abnormally, as with the file-backed
// manager.
ServiceStatus MapUnitStatus(const UnitProperties& unit,
                            const std::optional<ReportedStatus>& reported, bool own_unit);

// What a status report tells systemd through sd_notify: READY=1 once running, STOPPING=1 once
// stop pending, the wait hint of a pending state as EXTEND_TIMEOUT_USEC, and STATUS= always.
std::string NotifyMessage(const ServiceStatus& status);

// The start type of a unit this layer did not write: enabled is automatic, masked disabled.
ServiceStartType StartTypeOfUnitFileState(const std::string& unit_file_state);

// What systemd reads of a unit, hand edits and drop-ins included, in place of what its file
// says: the start type (a unit that refuses a manual start or is masked is disabled, an enabled
// one automatic) and whether systemd brings it back after a failure.
void ApplyUnitReading(const UnitProperties& unit, ServiceConfig* config);

}  // namespace platform::service_internal

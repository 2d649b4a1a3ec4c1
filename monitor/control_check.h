// The check at start that the product's client control is registered.
#pragma once

#include <string_view>

namespace monitor {

inline constexpr std::string_view kControlClassId = "{26832664-F5C5-11D6-9FA2-0040332DD3CE}";
inline constexpr std::string_view kControlFileName = "ParvenkomApiXControl.OCX";
// The exit code of a process that ends because the control is not registered.
inline constexpr int kControlMissingExitCode = 3;

// True when the control's class is registered, or its library (in the program's folder)
// registered it now. Otherwise writes the event-log entry and returns false: the caller ends.
[[nodiscard]] bool InitCheckOcxRegistered();

}  // namespace monitor

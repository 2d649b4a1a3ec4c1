// The monitor's log: one file per day under the configured log file's folder, dated lines.
#pragma once

#include <string>

#include "platform/core/clock.h"

namespace monitor {

// The day's log file for the configured name ArqErros at time `when`: the folder of ArqErros
// (the application folder when it names none), then yyyy/mm/dd/, then its file name.
std::string MonitorLogPath(const std::string& ArqErros, platform::TDateTime when);

// "dd/mm/yyyy hh:mm:ss - " + Text, in local time.
std::string DatedLine(const std::string& Text, platform::TDateTime when);

// Appends one dated line to File, creating its folders and the file when missing; never
// truncates. Appends of the whole process are serialised. A line that cannot be written is
// dropped with a beep; the result says whether it was written.
bool AppendLogLine(const std::string& File, const std::string& Text);

}  // namespace monitor

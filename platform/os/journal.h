// The journal of a process that systemd runs as a unit: systemd connects its standard error to
// the journal and says so in JOURNAL_STREAM ("device:inode" of that stream). A line written there
// with a "<N>" prefix is stored with the syslog priority N. Elsewhere (a console, the file-backed
// manager's output file, a unit whose standard error goes elsewhere) nothing is sent.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The syslog priorities the programs use.
enum class JournalPriority : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Each line of `text` (a line feed ends one; a carriage return before it is dropped) as
// "<N>line\n", so that no part of it reaches the journal without its priority.
std::string FormatJournalLines(JournalPriority priority, std::string_view text);

// Whether the standard error of this process is the journal stream JOURNAL_STREAM names.
bool StandardErrorIsJournal();

// Sends `text` to the journal with its priority when standard error is the journal; else nothing.
void SendToJournal(JournalPriority priority, std::string_view text);

}  // namespace platform

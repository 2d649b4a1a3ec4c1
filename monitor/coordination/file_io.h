// File steps shared by the file transactions: opening only regular files (a folder or a device
// is refused, and a fifo cannot block the monitor), whole reads and writes, and the error numbers
// the peers are told.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/coordination/file_table.h"

namespace monitor {

// open(2) of a regular file with flags (O_CLOEXEC added); the descriptor, or -1 with *error set
// to the Windows code of the failure.
int OpenRegularFile(const std::string& native_path, int flags, int* error);
// Creates a file that does not exist yet, for reading and writing.
int CreateNewFile(const std::string& native_path, int* error);
// The device and inode of the open file fd; false with *error set.
bool FileKeyOf(int fd, FileKey* key, int* error);
// The device and inode a name gives (a link itself, not its target); false when it gives none.
bool NameKeyOf(const std::string& native_path, FileKey* key);
// Reads up to count bytes (fewer only at the end of the file); -1 on failure.
std::int64_t ReadUpTo(int fd, std::uint8_t* buffer, std::int64_t count, int* error);
// Writes count bytes; the number written (less than count on failure, with *error set).
std::int64_t WriteAll(int fd, const std::uint8_t* buffer, std::int64_t count, int* error);
// Moves to offset from the start; false with *error set.
bool SeekTo(int fd, std::int64_t offset, int* error);

}  // namespace monitor

// What the fuzz targets share: a failed property stops the run with a message (libFuzzer then
// keeps the input), and a scratch folder of the process's own, emptied for every input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pavrix_fuzz {

// Prints "property failed: what" (and the detail, hex for bytes) and aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

// A folder of this process under /dev/shm when it exists (fsync costs nothing there), else under
// $TMPDIR or /tmp; created on first use, removed when the process ends.
const std::string& ScratchRoot();
// ScratchRoot() + "/" + name, made empty (removed with its contents and created again).
std::string FreshFolder(const std::string& name);

// Writes the file whole (mode 0600), or fails the run.
void WriteFile(const std::string& path, std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string Hex(std::string_view bytes);

// Text made valid UTF-8: the bytes themselves when they are, else read as Windows-1252.
std::string AsUtf8(std::string_view bytes);

}  // namespace pavrix_fuzz

#define PAVRIX_FUZZ_CHECK(cond, detail)                \
  do {                                                 \
    if (!(cond)) ::pavrix_fuzz::Fail(#cond, (detail)); \
  } while (0)

// Names and checks of the excluded area EXCLUIDOS of the data folder. Stored texts keep the
// family's form ("EXCLUIDOS\2009\04\07\000003E8.dat"); they become Linux paths only here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/status.h"
#include "platform/os/beneath.h"

namespace purge {

// "yyyy\mm\dd\" of a date-time.
std::string ExcludedDateFolder(platform::TDateTime t);
// At least 8 upper-case hexadecimal digits; negative values as their 32-bit two's complement.
std::string Hex8(std::int64_t v);
// D (with its trailing separator) + a stored relative path, as a Linux path.
std::string DataPath(const std::string& D, std::string_view relative);

// The data folder D of a run, opened once (it may be the server account's), and its excluded
// area: everything in it is reached from these descriptors (see platform/os/beneath.h), so that a
// link the account puts at EXCLUIDOS, a dated folder or a folder of its data tree leads nowhere
// outside D. Relative names are stored texts ("EXCLUIDOS\2009\04\07\x.dat").
class DataArea {
 public:
  // Opens D; an unset D, or one that is the file system's root, is refused.
  [[nodiscard]] platform::Status Open(const std::string& D);
  bool is_open() const { return data_.is_open(); }
  // Why it is not open, as the purge's log lines say it.
  const std::string& why_closed() const { return why_closed_; }
  const platform::CheckedFolder& data() const { return data_; }
  // EXCLUIDOS, or its dated folder "yyyy\mm\dd\" (as ExcludedDateFolder gives), made when
  // create; opened once a run and kept.
  [[nodiscard]] platform::Status Excluded(bool create, const platform::CheckedFolder** out);
  [[nodiscard]] platform::Status Dated(const std::string& date, bool create,
                                       const platform::CheckedFolder** out);

 private:
  platform::CheckedFolder data_, excluded_;
  std::map<std::string, platform::CheckedFolder> dated_;
  std::string why_closed_ = "diretório de dados inexistente";
};

// True when `relative` names a path inside the data folder: not empty, not absolute, no drive,
// no ".." component, and no symbolic link on the way that leads out of it (nor one the folder's
// rules refuse). Otherwise *why says what is wrong.
bool IsInsideDataFolder(const DataArea& area, std::string_view relative, std::string* why);
// The same for the data folder named D, opened for this one check.
bool IsInsideDataFolder(const std::string& D, std::string_view relative, std::string* why);

}  // namespace purge

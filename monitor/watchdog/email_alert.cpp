/*
 * Builds the e-mail alert: the message text, the mail program's arguments and its logged command
 * line, the dated paths of today's logs, copies of those logs, and masked copies of the ini files.
 * CopyDailyLogs opens each existing log beneath its folder through CheckedFolder and copies it
 * with CopyLog. WriteMaskedCopy reads an ini without following links and writes it through
 * MaskIniSecrets. Both create their copies with FreshCopy. AlertArguments attaches the two ini
 * paths and then each DailyLogs entry in order.
 */
#include "monitor/watchdog/email_alert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/text.h"
#include "platform/os/beneath.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/locale_format.h"
#include "shared/path_helpers.h"

namespace monitor {
namespace {

// Any "/" in the path picks "/" as the separator; otherwise it is "\". For example,
// "/var/log/erros.log" gives "/".
std::string Sep(const std::string& path) {
  return path.find('/') != std::string::npos ? "/" : "\\";
}

bool ContainsNoCase(std::string_view text, std::string_view what) {
  return platform::UpperText(text).find(platform::UpperText(what)) != std::string::npos;
}

// Case is ignored, and the words may be anywhere in the key, so "DBPWD" is secret. "CHAVE" counts
// only at the start, so "XCHAVE" is not.
bool SecretKey(std::string_view key) {
  const std::string upper = platform::UpperText(key);
  for (const char* word : {"SENHA", "PASSWORD", "PASSWD", "PWD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return upper.rfind("CHAVE", 0) == 0;  // the decoder's keys of [Criptografia]
}

// "a=1;Password=x;b=2" -> "a=1;Password=****;b=2".
std::string MaskConnectionString(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  // Uses "<=" so an empty last part is still visited; "a=1;" comes out as "a=1;", keeping every
  // separator.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view part = value.substr(start, end - start);
    const std::size_t eq = part.find('=');
    // Only the part's value is replaced; its key and "=" are kept, so "Password=x" becomes
    // "Password=****".
    if (eq != std::string_view::npos && SecretKey(platform::UpperText(part.substr(0, eq)))) {
      out.append(part.substr(0, eq + 1));
      out.append(kMaskedValue);
    } else {
      out.append(part);
    }
    if (end == value.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return out;
}

std::string MaskLine(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t");
  // Blank lines, ";" comments and "[section]" headers pass unchanged, as do lines without "=".
  if (first == std::string_view::npos || line[first] == ';' || line[first] == '[') {
    return std::string(line);
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(line);
  std::string_view value = line.substr(eq + 1);
  std::string_view end;
  // The "\r" of a CRLF line is set aside and appended after the masked value, so line endings
  // survive.
  if (!value.empty() && value.back() == '\r') {
    end = "\r";
    value.remove_suffix(1);
  }
  std::string out(line.substr(0, eq + 1));
  // The key runs from its first non-blank to "=". If it is not secret but the value mentions PWD,
  // PASSWORD or SENHA, the value is treated as a connection string: "Conexao=Server=x;Pwd=y"
  // becomes "Conexao=Server=x;Pwd=****".
  if (SecretKey(line.substr(first, eq - first))) {
    out += kMaskedValue;
  } else if (ContainsNoCase(value, "PWD") || ContainsNoCase(value, "PASSWORD") ||
             ContainsNoCase(value, "SENHA")) {
    out += MaskConnectionString(value);
  } else {
    out.append(value);
  }
  out.append(end);
  return out;
}

}  // namespace

std::string AlertMessage(const std::string& ComputerName, const std::string& HostName) {
  return "Nome do servidor=" + ComputerName + " HostName=" + HostName +
         ". Os arquivos de logs anexos referem-se a data de hoje. "
         "Os arquivos de logs anteriores encontram-se no caminho principal do servidor.";
}

std::string DatedFolderLog(const std::string& ArqErros, platform::TDateTime Today) {
  // Built by appending: GCC 12's -Wrestrict misreads operator+ on these short strings.
  const std::string sep = Sep(ArqErros);
  // The loop adds "'sep'mm", "'sep'dd" and a final "'sep'", giving "yyyy'/'mm'/'dd'/'" for a "/"
  // path. The quotes keep the separator a literal in the format. The result is the log's folder,
  // then year, month and day folders, then the log's file name.
  std::string pattern = "yyyy";
  for (const char* part : {"mm", "dd", ""}) {
    pattern.append("'").append(sep).append("'").append(part);
  }
  return shared::AddTrailingBackslash(shared::FolderOf(ArqErros)) +
         platform::FormatDateTime(pattern, Today) + shared::FileNameOnly(ArqErros);
}

std::string DatedNameLog(const std::string& ArqErros, platform::TDateTime Today) {
  // The same folder, with "yyyy_mm_dd_" put before the file name.
  return shared::AddTrailingBackslash(shared::FolderOf(ArqErros)) +
         platform::FormatDateTime("yyyy'_'mm'_'dd'_'", Today) + shared::FileNameOnly(ArqErros);
}

namespace {

// Replaces what a last alert left at `native` (a link there is removed, never followed). "Not
// found" is never said of the copy: that is the original's.
platform::Status FreshCopy(const std::string& native, platform::Descriptor* fd) {
  // Missing files and folders count as nothing to remove. Exclusive creation then refuses anything
  // that appears in between.
  if (const platform::Status removed = platform::DeleteFile(native);
      !removed.ok() && removed.code() != platform::kErrorFileNotFound &&
      removed.code() != platform::kErrorPathNotFound) {
    return removed;
  }
  *fd = platform::CreateExclusive(native, 0600);
  // ENOENT here means a folder on the way is missing. Reporting it as ENOTDIR keeps "not found"
  // meaning only a missing source.
  if (!fd->valid())
    return platform::Status::FromErrno("create " + native, errno == ENOENT ? ENOTDIR : errno);
  return platform::Status::Ok();
}

// The log `rel` beneath `from`, copied to `native` to the bound; the copy is gone on a failure.
platform::Status CopyLog(const platform::CheckedFolder& from, const std::string& rel,
                         const std::string& native) {
  platform::Descriptor in;
  if (platform::Status s = from.OpenForRead(rel, &in); !s.ok()) return s;
  platform::Descriptor out;
  if (platform::Status s = FreshCopy(native, &out); !s.ok()) return s;
  // Every failure after creation closes and deletes the copy, so no partial log is left to attach.
  const auto fail = [&](platform::Status s) {
    (void)out.reset();
    (void)platform::DeleteFile(native);
    return s;
  };
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = platform::ReadSome(in.get(), buffer, sizeof buffer);
    if (n < 0) return fail(platform::Status::FromErrno("read " + from.PathOf(rel), errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    // The running total is checked before writing. A log of exactly kAttachedLogBound (67108864)
    // bytes is copied; one more byte refuses it.
    if (total > kAttachedLogBound) {
      return fail(platform::Status(platform::kErrorFileTooLarge,
                                   from.PathOf(rel) + ": larger than " +
                                       std::to_string(kAttachedLogBound) + " bytes, not attached"));
    }
    if (!platform::WriteAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
      return fail(platform::Status::FromErrno("write " + native, errno));
  }
  // A failed close also deletes the copy.
  if (out.reset() != 0) return fail(platform::Status::FromErrno("close " + native, errno));
  return platform::Status::Ok();
}

}  // namespace

std::vector<std::string> CopyDailyLogs(const AlertRequest& r, const std::string& Folder,
                                       std::vector<platform::Status>* Failures) {
  struct Log {
    const std::string* arq_erros;
    const char* sub;  // the logs of the server and of the monitor may have the same name
    std::string (*dated)(const std::string&, platform::TDateTime);
  };
  // The order of this table is the order of the attachments.
  const Log logs[] = {{&r.ServerArqErros, "servidor", DatedFolderLog},
                      {&r.MonitorArqErros, "monitor", DatedFolderLog},
                      {&r.ServerArqErros, "servidor", DatedNameLog},
                      {&r.MonitorArqErros, "monitor", DatedNameLog}};
  std::vector<std::string> copies;
  for (const Log& log : logs) {
    const std::string folder = shared::AddTrailingBackslash(shared::FolderOf(*log.arq_erros));
    const std::string dated = log.dated(*log.arq_erros, r.Today);
    // The folder and the dated path both begin with the same AddTrailingBackslash(FolderOf(...))
    // text, so the rest is the path beneath the folder, such as yyyy/mm/dd/erros.log. std::min
    // guards against a dated path shorter than the folder.
    const std::string rel = dated.substr(std::min(folder.size(), dated.size()));
    platform::CheckedFolder from;
    platform::Status s = platform::CheckedFolder::Open(
        shared::StripTrailingBackslash(shared::NativePath(folder)), &from);
    struct stat st {};
    if (s.ok()) s = from.Stat(rel, &st);
    // A missing folder or file is skipped silently whether Open or Stat reports it; other refusals
    // reach Failures.
    if (s.code() == platform::kErrorFileNotFound || s.code() == platform::kErrorPathNotFound)
      continue;  // no log today
    const std::string sub = shared::NativePath(shared::AddTrailingBackslash(Folder)) + log.sub;
    if (!s.ok()) {
      // refused on the way: said below
    } else if (platform::MakeFolder(sub, 0700) != 0 && errno != EEXIST) {
      s = platform::Status::FromErrno("create " + sub, errno);
    } else {
      // The folder form keeps the plain file name and the name form keeps its "yyyy_mm_dd_"
      // prefix, so both copies of one log fit in the same subfolder.
      const std::string copy = sub + "/" + shared::FileNameOnly(shared::NativePath(dated));
      s = CopyLog(from, rel, copy);
      if (s.ok()) copies.push_back(copy);
    }
    // With a null Failures, refusals are dropped; copies lists only the logs copied.
    if (!s.ok() && Failures != nullptr) Failures->push_back(s);
  }
  return copies;
}

std::vector<std::string> AlertArguments(const AlertRequest& r) {
  // The program comes first, then one "/SWITCH:value" per element. The ini files are attached
  // before the logs, and "/LOG:" is added only when GravarLog is set.
  std::vector<std::string> args = {r.Mailer,
                                   "/DE:" + r.De,
                                   "/PARA:" + r.Para,
                                   "/SERVIDOR:" + r.Servidor,
                                   std::string("/ASSUNTO:") + kAlertSubject,
                                   "/MENSAGEM:" + AlertMessage(r.ComputerName, r.HostName),
                                   "/ANEXOS:" + r.MonitorIni,
                                   "/ANEXOS:" + r.ServerIni};
  for (const std::string& log : r.DailyLogs) args.push_back("/ANEXOS:" + log);
  if (r.GravarLog) args.push_back("/LOG:" + r.ArqLogEmail);
  return args;
}

std::string AlertCommandLine(const std::vector<std::string>& Args) {
  if (Args.empty()) return "";
  std::string line = "\"" + Args[0] + "\"";
  for (std::size_t i = 1; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    // Without a colon, npos + 1 wraps to 0, so the whole argument is quoted.
    const std::size_t colon = a.find(':');
    const bool last_log = i + 1 == Args.size() && a.rfind("/LOG:", 0) == 0;
    line += ' ';
    line += a.substr(0, colon + 1);
    line += '"';
    line += a.substr(colon + 1);
    line += '"';
    // Each switch gets a blank before and after, so switches are two blanks apart. {"m", "/DE:a",
    // "/LOG:l"} gives "m" /DE:"a"  /LOG:"l" with no blank after a final /LOG switch.
    if (!last_log) line += ' ';
  }
  return line;
}

std::string MaskIniSecrets(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  std::size_t start = 0;
  // Splits on "\n" and adds one back only where the input had it, so a text without a final
  // newline gets none and an empty text stays empty.
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = Text.size();
    out += MaskLine(Text.substr(start, end - start));
    if (has_newline) out.push_back('\n');
    start = end + 1;
  }
  return out;
}

platform::Status WriteMaskedCopy(const std::string& File, const std::string& Folder,
                                 std::string* copy) {
  std::string text;
  const std::string source = shared::NativePath(File);
  // A read failure is returned as it is, so a missing File keeps its not-found code.
  if (const platform::Status read =
          platform::ReadFileNoFollow(source, platform::kIniReadBound, &text);
      !read.ok())
    return read;
  // From here on "not found" is the copy's folder, never File.
  const auto copy_failed = [](const std::string& what, int err) {
    return platform::Status::FromErrno(what, err == ENOENT ? ENOTDIR : err);
  };
  // The copy keeps File's name. The native form is used for the system calls, while *copy gets the
  // unconverted path, and only on success.
  const std::string path = shared::AddTrailingBackslash(Folder) + shared::FileNameOnly(File);
  const std::string native = shared::NativePath(path);
  // A copy left by the last alert is replaced; a link in its place is never followed.
  platform::Descriptor fd;
  if (const platform::Status fresh = FreshCopy(native, &fd); !fresh.ok()) return fresh;
  if (!platform::WriteAll(fd.get(), MaskIniSecrets(text))) {
    // errno is saved first because closing and deleting may change it.
    const int err = errno;
    (void)fd.reset();
    (void)platform::DeleteFile(native);
    return copy_failed("write " + native, err);
  }
  if (fd.reset() != 0) return copy_failed("close " + native, errno);
  *copy = path;
  return platform::Status::Ok();
}

}  // namespace monitor

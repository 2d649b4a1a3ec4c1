/*
 * Turns each statement and its bound values into a length-prefixed text record and appends it to
 * the file named by PAVRIX_DB_TRACE_FILE. Without the trace build option, TraceStatement is an
 * empty function. The whole record is built in memory first, so the only shared state, the file,
 * is touched under one mutex per record. The header that TraceStatement writes gives a value
 * count, and AppendValue writes that many framed entries after it, through Append.
 */
#include "platform/db/statement_trace.h"

#ifdef PAVRIX_DB_TRACE

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/db/datetime_text.h"
#include "platform/os/sys_calls.h"

namespace platform::db {
namespace {

// Covers the whole open, write and close of each record, so records from threads of this process
// never interleave in the file.
std::mutex g_mutex;

// Frames text as kind, blank, byte length, newline, text, newline. The length lets a reader take
// text that holds newlines as it is: kind 'T' with "a\nb" gives "T 3\na\nb\n".
void Append(std::string& out, char kind, const std::string& text) {
  out += kind;
  out += ' ';
  out += std::to_string(text.size());
  out += '\n';
  out += text;
  out += '\n';
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull:
      Append(out, 'N', "");
      return;
    case ValueKind::kInteger:
      Append(out, 'I', std::to_string(v.integer()));
      return;
    case ValueKind::kFloat: {
      char buf[64];
      // to_chars with no format gives the shortest text that reads back to the same double. If ec
      // is not errc(), the range buf..buf is used, so the F entry has length 0.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.real());
      Append(out, 'F', std::string(buf, ec == std::errc() ? p : buf));
      return;
    }
    case ValueKind::kBoolean:
      Append(out, 'B', v.boolean() ? "1" : "0");
      return;
    case ValueKind::kText:
      Append(out, 'T', v.text());
      return;
    case ValueKind::kDateTime:
      Append(out, 'D', DateTimeToIsoText(v.datetime()));
      return;
  }
}

}  // namespace

void TraceStatement(TracedCall call, const std::string& sql, const std::vector<Value>& values,
                    int max_records) {
  // Read once, at the first call, as a function-local static, so a later change to the environment
  // is not seen. When it is unset or empty, tracing stops before any record is built.
  static const char* const file = std::getenv("PAVRIX_DB_TRACE_FILE");
  if (file == nullptr || *file == '\0') return;
  // Builds the header: kind, max_records, value count and SQL byte length, then the SQL itself.
  // For example, executing "select 1" with no values and max_records 0 gives "E 0 0 8\nselect
  // 1\n".
  std::string record = call == TracedCall::kOpen ? "O " : "E ";
  record += std::to_string(max_records) + " " + std::to_string(values.size()) + " " +
            std::to_string(sql.size()) + "\n" + sql + "\n";
  for (const Value& v : values) AppendValue(record, v);
  // The lock is taken only once the record is complete, so formatting runs outside it.
  std::lock_guard<std::mutex> lock(g_mutex);
  // The file is opened for each record with O_APPEND, so each write lands at the current end of
  // the file. Mode 0600 applies only when the call creates the file.
  const int fd = platform::Sys().open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. It stops at
  // an error or a zero return.
  while (done < record.size()) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace platform::db

#else

namespace platform::db {

// Non-trace builds keep the same signature with no effect, so callers need no #ifdef.
void TraceStatement(TracedCall, const std::string&, const std::vector<Value>&, int) {}

}  // namespace platform::db

#endif

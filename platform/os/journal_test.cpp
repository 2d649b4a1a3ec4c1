/*
 * Checks FormatJournalLines on plain, CR LF-ended, multi-line and empty text, then checks
 * StandardErrorIsJournal and SendToJournal with standard error pointed at a pipe whose
 * "device:inode" is set as JOURNAL_STREAM. The StandardErrorPipe object lives for the whole second
 * test, so its cases run in order on one pipe. Its destructor puts back both standard error and
 * the variable.
 */
#include "platform/os/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(JournalTest, EveryLineCarriesItsPriority) {
  struct Case {
    JournalPriority priority;
    const char* text;
    const char* sent;
  };
  // A text ending in "\r\n" gives one line and no empty last line, because the loop stops when the
  // line feed is the final byte. Empty text still gives one line, "<5>\n".
  const Case cases[] = {
      {JournalPriority::kError, "Erro >>> Transação inválida (2040)",
       "<3>Erro >>> Transação inválida (2040)\n"},
      {JournalPriority::kInfo, "(Expurgo) [[ INICIO NOVO EXPURGO ]]\r\n",
       "<6>(Expurgo) [[ INICIO NOVO EXPURGO ]]\n"},
      {JournalPriority::kWarning, "um\ndois\r\ntrês", "<4>um\n<4>dois\n<4>três\n"},
      {JournalPriority::kNotice, "", "<5>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatJournalLines(c.priority, c.text), c.sent);
  }
}

// Standard error swapped for a pipe that the test reads, as systemd's stream would be.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    // O_NONBLOCK lets Read return once the pipe is empty instead of waiting, so a case that sends
    // nothing reads "".
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    // The real standard error is kept here so the destructor can dup2 it back.
    saved_ = ::dup(STDERR_FILENO);
    EXPECT_EQ(::dup2(fds_[1], STDERR_FILENO), STDERR_FILENO);
    // A value inherited from the environment is remembered so the destructor restores it, or
    // unsets the variable when there was none.
    if (const char* old = ::getenv("JOURNAL_STREAM")) old_ = old;
  }
  ~StandardErrorPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
    if (old_) {
      ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  std::string Name() const {
    struct stat st {};
    EXPECT_EQ(::fstat(fds_[1], &st), 0);
    // Takes the stat of the write end, which dup2 has made standard error too, so this matches
    // what StandardErrorIsJournal's fstat of STDERR_FILENO sees.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string Read() {
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::optional<std::string> old_;
};

TEST(JournalTest, OnlyTheUnitsOwnStreamIsTheJournal) {
  StandardErrorPipe pipe;
  struct Case {
    const char* name;
    std::optional<std::string> stream;
    bool journal;
  };
  // "1:2" parses but names another file; "journal" fails the scan. The trailing "x" fills the %c,
  // so sscanf returns 3, not 2.
  const Case cases[] = {
      {"no unit", std::nullopt, false},
      {"the unit's stream", pipe.Name(), true},
      {"a stream inherited from a unit, standard error elsewhere", "1:2", false},
      {"not a stream name", "journal", false},
      {"trailing garbage", pipe.Name() + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stream) {
      ::setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(StandardErrorIsJournal(), c.journal);
    SendToJournal(JournalPriority::kError, "Erro >>> linha");
    // Reading after every case drains the pipe, so each case starts empty.
    EXPECT_EQ(pipe.Read(), c.journal ? "<3>Erro >>> linha\n" : "");
  }
}

}  // namespace
}  // namespace platform

// Dialogs: the front door (back-end choice, service mode, the box log), then the scripted,
// terminal and headless back ends.
#include "platform/os/dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/core/text.h"
#include "platform/os/event_log.h"
#include "platform/os/file_io.h"
#include "platform/os/log_fields.h"
#include "platform/os/os_util.h"

namespace platform {
namespace {

// Process-wide state, reached only through State() and changed only under its mutex. installed
// comes from SetDialogBackend. automatic is built on first need and kept until ResetDialogBackend.
// service_sink, when set, takes the place of every back end.
struct DialogState {
  // Recursive: a box's own event loop (the Qt back end) may run code that shows another box.
  std::recursive_mutex mutex;
  std::unique_ptr<DialogBackend> installed;
  std::unique_ptr<DialogBackend> automatic;
  void (*service_sink)(const MessageBoxRequest&, int) = nullptr;
};

DialogState& State() {
  static DialogState state;
  return state;
}

// Picks the back end for one box. When PAVRIX_DIALOG_ANSWERS is set it bypasses any installed back
// end; otherwise the installed one is used if present. Failing that, a cached automatic one is
// built: scripted from the variable, a terminal when stdin is a tty, or else headless on stderr.
// Because the automatic choice is cached, a later change to the variable or to stdin is seen only
// after ResetDialogBackend.
DialogBackend& CurrentBackend(DialogState& s) {
  const char* answers = std::getenv("PAVRIX_DIALOG_ANSWERS");
  if (answers == nullptr && s.installed) return *s.installed;
  if (!s.automatic) {
    if (answers != nullptr) {
      s.automatic = MakeScriptedDialogBackend(answers);
    } else if (isatty(STDIN_FILENO) == 1) {
      s.automatic = MakeTerminalDialogBackend(STDIN_FILENO, STDERR_FILENO);
    } else {
      s.automatic = MakeHeadlessDialogBackend(STDERR_FILENO);
    }
  }
  return *s.automatic;
}

// Appends one escaped line per box to the file named by PAVRIX_DIALOG_LOG. A failure is reported
// on stderr and does not change the answer.
void LogBox(const DialogLogEntry& entry) {
  const char* log = std::getenv("PAVRIX_DIALOG_LOG");
  if (log == nullptr || *log == '\0') return;
  Status st = detail::AppendLogLine(log, FormatDialogLogLine(entry));
  if (!st.ok()) std::fprintf(stderr, "dialog log: %s\n", st.message().c_str());
}

void Print(int fd, const std::string& text) { (void)platform::WriteAll(fd, text); }

// One line from fd without its end; nullopt at end of input.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Trim(std::string_view s) { return std::string(detail::TrimBlanks(s)); }

bool Contains(const std::vector<int>& ids, int id) {
  for (int i : ids) {
    if (i == id) return true;
  }
  return false;
}

// The default-button bits, shifted right by 8, index the style's buttons, and an index past them
// falls back to the first. Example: index 1 with YesNo gives No.
int DefaultButton(std::uint32_t style) {
  std::vector<int> buttons = ButtonsOf(style);
  std::size_t index = (style & kMbDefButtonMask) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

// The Portuguese button labels the system's users see.
std::string LocalButtonName(int id) {
  switch (id) {
    case kIdOk:
      return "OK";
    case kIdCancel:
      return "Cancelar";
    case kIdAbort:
      return "Anular";
    case kIdRetry:
      return "Repetir";
    case kIdIgnore:
      return "Ignorar";
    case kIdYes:
      return "Sim";
    case kIdNo:
      return "Não";
    default:
      return "?";
  }
}

// Uses std::_Exit, so a scripted run stops at the first box its answers cannot satisfy instead of
// guessing.
[[noreturn]] void FailExhausted(const std::string& what, const std::string& caption,
                                const std::string& text) {
  std::string message =
      "PAVRIX_DIALOG_ANSWERS: " + what + " for the box \"" + caption + "\": " + text + "\n";
  Print(STDERR_FILENO, message);
  std::_Exit(kDialogAnswersExhaustedExit);
}

class ScriptedBackend final : public DialogBackend {
 public:
  // Splits on commas, trims each item and drops empty ones. Example: "Yes, ,No" gives two answers.
  explicit ScriptedBackend(std::string answers) {
    std::string_view rest = answers;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string item = Trim(rest.substr(0, comma));
      if (!item.empty()) items_.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  int ShowMessageBox(const MessageBoxRequest& box) override {
    std::optional<ScriptedAnswer> a = Next(box.caption, box.text);
    // A text answer (=...) or a button the style lacks also ends the run. items_[next_ - 1] is the
    // item that Next just took.
    if (!a || a->text || !Contains(ButtonsOf(box.style), a->button)) {
      FailExhausted(
          "answer \"" + items_[next_ - 1] + "\" is not a button (" + ButtonsName(box.style) + ")",
          box.caption, box.text);
    }
    return a->button;
  }

  // A text answer is returned as given, OK returns the default value and Cancel returns nullopt.
  // Any other button, or an item that does not parse, ends the run.
  std::optional<std::string> ShowInputBox(const InputBoxRequest& box) override {
    std::optional<ScriptedAnswer> a = Next(box.caption, box.prompt);
    if (a && a->text) return a->text;
    if (a && a->button == kIdOk) return box.default_value;
    if (a && a->button == kIdCancel) return std::nullopt;
    FailExhausted("answer \"" + items_[next_ - 1] + "\" does not fit an input box", box.caption,
                  box.prompt);
  }

  std::string Name() const override { return "scripted"; }

 private:
  // Each box consumes exactly one item, in order, and running out ends the run.
  std::optional<ScriptedAnswer> Next(const std::string& caption, const std::string& text) {
    if (next_ >= items_.size()) FailExhausted("no answer left", caption, text);
    return ParseScriptedAnswer(items_[next_++]);
  }

  std::vector<std::string> items_;
  std::size_t next_ = 0;
};

class TerminalBackend final : public DialogBackend {
 public:
  TerminalBackend(int in, int out) : in_(in), out_(out) {}

  // Numbers the buttons from 1 and shows the default in brackets. An empty line takes the default,
  // and end of input takes SafeDefault. The number, the Portuguese label or the English name, in
  // any case, picks a button; anything else asks again.
  int ShowMessageBox(const MessageBoxRequest& box) override {
    std::vector<int> buttons = ButtonsOf(box.style);
    std::string choices;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      choices += "  " + std::to_string(i + 1) + ") " + LocalButtonName(buttons[i]);
    }
    for (;;) {
      Print(out_, "\n== " + box.caption + " ==\n" + box.text + "\n" + choices + " [" +
                      LocalButtonName(DefaultButton(box.style)) + "]: ");
      std::optional<std::string> line = ReadLine(in_);
      if (!line) return SafeDefault(box.style);
      std::string answer = Trim(*line);
      if (answer.empty()) return DefaultButton(box.style);
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (answer == std::to_string(i + 1) || EqualsNoCase(answer, LocalButtonName(buttons[i])) ||
            EqualsNoCase(answer, ButtonName(buttons[i]))) {
          return buttons[i];
        }
      }
    }
  }

  // End of input cancels and an empty line takes the default value. Other text is returned
  // untrimmed.
  std::optional<std::string> ShowInputBox(const InputBoxRequest& box) override {
    Print(out_, "\n== " + box.caption + " ==\n" + box.prompt + " [" + box.default_value + "]: ");
    std::optional<std::string> line = ReadLine(in_);
    if (!line) return std::nullopt;
    if (line->empty()) return box.default_value;
    return line;
  }

  std::string Name() const override { return "terminal"; }

 private:
  int in_, out_;
};

class HeadlessBackend final : public DialogBackend {
 public:
  explicit HeadlessBackend(int out) : out_(out) {}

  // Never waits for input: it answers with SafeDefault and shows the chosen label only when the
  // box offered a choice.
  int ShowMessageBox(const MessageBoxRequest& box) override {
    int answer = SafeDefault(box.style);
    std::string line = box.caption + ": " + box.text;
    if (ButtonsOf(box.style).size() > 1) line += " [" + LocalButtonName(answer) + "]";
    Print(out_, line + "\n");
    return answer;
  }

  std::optional<std::string> ShowInputBox(const InputBoxRequest& box) override {
    Print(out_, box.caption + ": " + box.prompt + " [" + LocalButtonName(kIdCancel) + "]\n");
    return std::nullopt;
  }

  std::string Name() const override { return "headless"; }

 private:
  int out_;
};

}  // namespace

// Maps the button bits to button ids in display order. Any unknown value gives OK alone, so the
// list is never empty.
std::vector<int> ButtonsOf(std::uint32_t style) {
  switch (style & kMbButtonsMask) {
    case kMbOkCancel:
      return {kIdOk, kIdCancel};
    case kMbAbortRetryIgnore:
      return {kIdAbort, kIdRetry, kIdIgnore};
    case kMbYesNoCancel:
      return {kIdYes, kIdNo, kIdCancel};
    case kMbYesNo:
      return {kIdYes, kIdNo};
    case kMbRetryCancel:
      return {kIdRetry, kIdCancel};
    default:
      return {kIdOk};
  }
}

std::string ButtonName(int id) {
  switch (id) {
    case kIdOk:
      return "OK";
    case kIdCancel:
      return "Cancel";
    case kIdAbort:
      return "Abort";
    case kIdRetry:
      return "Retry";
    case kIdIgnore:
      return "Ignore";
    case kIdYes:
      return "Yes";
    case kIdNo:
      return "No";
    default:
      return "?";
  }
}

std::string ButtonsName(std::uint32_t style) {
  switch (style & kMbButtonsMask) {
    case kMbOkCancel:
      return "OKCancel";
    case kMbAbortRetryIgnore:
      return "AbortRetryIgnore";
    case kMbYesNoCancel:
      return "YesNoCancel";
    case kMbYesNo:
      return "YesNo";
    case kMbRetryCancel:
      return "RetryCancel";
    default:
      return "OK";
  }
}

std::string IconName(std::uint32_t style) {
  switch (style & kMbIconMask) {
    case kMbIconHand:
      return "error";
    case kMbIconQuestion:
      return "question";
    case kMbIconExclamation:
      return "warning";
    case kMbIconAsterisk:
      return "information";
    default:
      return "none";
  }
}

// Prefers Cancel, then No, then Abort. Example: YesNoCancel gives Cancel, YesNo gives No, and a
// lone OK gives OK.
int SafeDefault(std::uint32_t style) {
  std::vector<int> buttons = ButtonsOf(style);
  for (int safe : {kIdCancel, kIdNo, kIdAbort}) {
    if (Contains(buttons, safe)) return safe;
  }
  return kIdOk;
}

// Accepts =text as a text answer, one or two digits naming an id from kIdOk to kIdNo, or an
// English button name in any case. Digits outside that range give nullopt. Three or more digits
// fall through to the name match and fail there.
std::optional<ScriptedAnswer> ParseScriptedAnswer(std::string_view item) {
  std::string s = Trim(item);
  if (!s.empty() && s.front() == '=') return ScriptedAnswer{0, s.substr(1)};
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 3) {
    int id = std::atoi(s.c_str());
    if (id >= kIdOk && id <= kIdNo) return ScriptedAnswer{id, std::nullopt};
    return std::nullopt;
  }
  for (int id = kIdOk; id <= kIdNo; ++id) {
    if (EqualsNoCase(s, ButtonName(id))) return ScriptedAnswer{id, std::nullopt};
  }
  return std::nullopt;
}

// Six escaped fields joined by tabs, in the order ParseDialogLogLine reads them back.
std::string FormatDialogLogLine(const DialogLogEntry& e) {
  return EscapeLogField(e.kind) + "\t" + EscapeLogField(e.caption) + "\t" + EscapeLogField(e.text) +
         "\t" + EscapeLogField(e.buttons) + "\t" + EscapeLogField(e.icon) + "\t" +
         EscapeLogField(e.answer);
}

// A line that does not split into exactly six fields is rejected.
std::optional<DialogLogEntry> ParseDialogLogLine(std::string_view line) {
  std::optional<std::vector<std::string>> f = detail::SplitLogLine(line);
  if (!f || f->size() != 6) return std::nullopt;
  return DialogLogEntry{(*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4], (*f)[5]};
}

// Holds the mutex for the whole box, so boxes from different threads are shown one at a time. With
// a service sink set, no back end is asked: the sink receives the box together with the
// SafeDefault answer that is then returned.
int MessageBox(const MessageBoxRequest& box) {
  DialogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  int answer = 0;
  if (s.service_sink != nullptr) {
    answer = SafeDefault(box.style);
    s.service_sink(box, answer);
  } else {
    answer = CurrentBackend(s).ShowMessageBox(box);
  }
  LogBox({"msgbox", box.caption, box.text, ButtonsName(box.style), IconName(box.style),
          ButtonName(answer)});
  return answer;
}

std::optional<std::string> InputBox(const InputBoxRequest& box) {
  DialogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  std::optional<std::string> answer;
  // Under a service sink an input box is never shown and counts as cancelled.
  if (s.service_sink == nullptr) answer = CurrentBackend(s).ShowInputBox(box);
  // A text answer is logged as =text, the form ParseScriptedAnswer accepts.
  LogBox(
      {"inputbox", box.caption, box.prompt, "OKCancel", "none", answer ? "=" + *answer : "Cancel"});
  return answer;
}

// The installed back end is used only while PAVRIX_DIALOG_ANSWERS is unset. Passing null removes
// it.
void SetDialogBackend(std::unique_ptr<DialogBackend> backend) {
  DialogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.installed = std::move(backend);
}

// Drops only the automatic back end, so the next box chooses again; an installed one stays.
void ResetDialogBackend() {
  DialogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.automatic.reset();
}

void SetServiceDialogSink(void (*sink)(const MessageBoxRequest& box, int answer)) {
  DialogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.service_sink = sink;
}

std::unique_ptr<DialogBackend> MakeScriptedDialogBackend(std::string answers) {
  return std::make_unique<ScriptedBackend>(std::move(answers));
}

std::unique_ptr<DialogBackend> MakeTerminalDialogBackend(int in_fd, int out_fd) {
  return std::make_unique<TerminalBackend>(in_fd, out_fd);
}

std::unique_ptr<DialogBackend> MakeHeadlessDialogBackend(int out_fd) {
  return std::make_unique<HeadlessBackend>(out_fd);
}

}  // namespace platform

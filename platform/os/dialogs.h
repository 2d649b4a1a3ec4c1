// Message boxes and input boxes behind one interface, with back ends chosen at start:
//   scripted  - PAVRIX_DIALOG_ANSWERS set: answers taken in order (see ParseScriptedAnswer);
//   installed - a back end set with SetDialogBackend (the menu's Qt boxes);
//   terminal  - standard input is a terminal: the box is printed and the answer read;
//   headless  - otherwise: the box goes to standard error, the answer is its safe default.
// With PAVRIX_DIALOG_LOG set, every box shown by any back end is appended to that file, one line
// each (see FormatDialogLogLine). When scripted answers run out, the program ends at once with
// exit code kDialogAnswersExhaustedExit and a message naming the box, instead of looping.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The style bits of a message box.
enum MessageBoxStyle : std::uint32_t {
  kMbOk = 0x0,
  kMbOkCancel = 0x1,
  kMbAbortRetryIgnore = 0x2,
  kMbYesNoCancel = 0x3,
  kMbYesNo = 0x4,
  kMbRetryCancel = 0x5,
  kMbButtonsMask = 0xF,
  kMbIconHand = 0x10,  // error
  kMbIconQuestion = 0x20,
  kMbIconExclamation = 0x30,  // warning
  kMbIconAsterisk = 0x40,     // information
  kMbIconMask = 0xF0,
  kMbDefButton2 = 0x100,
  kMbDefButton3 = 0x200,
  kMbDefButtonMask = 0xF00,
  kMbTaskModal = 0x2000,
};

// The button ids a box returns.
enum DialogResult : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdAbort = 3,
  kIdRetry = 4,
  kIdIgnore = 5,
  kIdYes = 6,
  kIdNo = 7,
};

struct MessageBoxRequest {
  std::string caption;
  std::string text;
  std::uint32_t style = kMbOk;
  std::uintptr_t owner = 0;  // window handle, 0: none
};

struct InputBoxRequest {
  std::string caption;
  std::string prompt;
  std::string default_value;
};

// The buttons of a style, in order (e.g. {kIdAbort, kIdRetry, kIdIgnore}).
std::vector<int> ButtonsOf(std::uint32_t style);
// "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"; "?" for another id.
std::string ButtonName(int id);
// "OK", "OKCancel", "AbortRetryIgnore", "YesNoCancel", "YesNo", "RetryCancel".
std::string ButtonsName(std::uint32_t style);
// "none", "error", "question", "warning", "information".
std::string IconName(std::uint32_t style);
// The answer a box takes when nobody can answer: Cancel, else No, else Abort, else OK.
int SafeDefault(std::uint32_t style);

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // The id of the chosen button (one of ButtonsOf(style)).
  virtual int ShowMessageBox(const MessageBoxRequest& box) = 0;
  // The text entered, or nullopt when cancelled.
  virtual std::optional<std::string> ShowInputBox(const InputBoxRequest& box) = 0;
  // Short name for the log: "scripted", "terminal", "headless", "qt" ...
  virtual std::string Name() const = 0;
};

// The front door used by every caller. Any thread; boxes are serialised.
int MessageBox(const MessageBoxRequest& box);
std::optional<std::string> InputBox(const InputBoxRequest& box);

// Installs the back end used when no scripted answers are set (the Qt boxes); nullptr removes it.
void SetDialogBackend(std::unique_ptr<DialogBackend> backend);
// Forces the choice of back end to be made again (tests that change the environment).
void ResetDialogBackend();
// Services: no box is ever shown; each one is reported to sink (with its safe default answer).
// nullptr ends this mode.
void SetServiceDialogSink(void (*sink)(const MessageBoxRequest& box, int answer));

// The back ends, for the front door and for tests.
std::unique_ptr<DialogBackend> MakeScriptedDialogBackend(std::string answers);
std::unique_ptr<DialogBackend> MakeTerminalDialogBackend(int in_fd, int out_fd);
std::unique_ptr<DialogBackend> MakeHeadlessDialogBackend(int out_fd);

inline constexpr int kDialogAnswersExhaustedExit = 70;

// Scripted answers: comma-separated, blanks around each trimmed. For a message box an answer is a
// button name (any case: OK, Cancel, Abort, Retry, Ignore, Yes, No) or its id in decimal; it must
// be one of the box's buttons, else the program ends as when answers run out. For an input box,
// "=text" enters text, "Cancel" cancels and "OK" takes the default value.
struct ScriptedAnswer {
  int button = 0;                   // 0 for an "=text" answer
  std::optional<std::string> text;  // the text of an "=text" answer
};
std::optional<ScriptedAnswer> ParseScriptedAnswer(std::string_view item);

// The log line of one box: tab-separated fields "kind", "caption", "text", "buttons", "icon",
// "answer", in that order, each field with "\\", "\t", "\n" and "\r" escaped as \\ \t \n \r.
// kind is "msgbox" or "inputbox"; for input boxes buttons is "OKCancel", icon "none", and
// answer is "=text" or "Cancel". For message boxes answer is the button name.
struct DialogLogEntry {
  std::string kind, caption, text, buttons, icon, answer;
};
std::string FormatDialogLogLine(const DialogLogEntry& entry);  // without the line end
std::optional<DialogLogEntry> ParseDialogLogLine(std::string_view line);

}  // namespace platform

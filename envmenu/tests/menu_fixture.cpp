/*
 * Gives each menu test a scratch folder and reads back what the program left there. Dialog boxes
 * and client starts are parsed from log files whose paths the header's environment guards point
 * at. A fake xdg-open appends its arguments to opened.log. The constructor clears the scripted
 * answers and routes beeps to a process-wide counter. The destructor undoes both and resets the
 * dialog backend, so the next test starts clean. The polling helpers retry for about five seconds,
 * because other programs write these logs while the test waits.
 */
#include "envmenu/tests/menu_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/os/system_info.h"

namespace envmenu::testing {
namespace {

namespace fs = std::filesystem;

// The counter is shared by every fixture instance because the beep handler is a plain function
// pointer with no context. The constructor sets it back to zero.
std::atomic<int> g_beeps{0};
void CountBeep(std::uint32_t) { ++g_beeps; }

// A missing file yields no lines, so a test in which nothing ran sees an empty log instead of an
// error.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(pavrix_testing::ReadFileBytes(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  // Polls up to 500 times at 10 ms, about five seconds. It then checks once more, so a condition
  // met during the last sleep still counts.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

MenuFolderTest::MenuFolderTest() {
  Answers("");
  g_beeps = 0;
  platform::SetBeepHandler(&CountBeep);
}

MenuFolderTest::~MenuFolderTest() {
  platform::SetBeepHandler(nullptr);
  answers_.reset();
  platform::ResetDialogBackend();
}

void MenuFolderTest::WriteEnvironment(const std::string& file, const std::string& content) {
  fs::create_directories(ConfigsDir());
  pavrix_testing::WriteFileBytes(ConfigsDir() + "/" + file, content);
}

void MenuFolderTest::InstallClient() {
  fs::create_symlink(ENVMENU_STANDIN_CLIENT, Path("PavrixCl"));
}

void MenuFolderTest::Answers(const std::string& answers) {
  // The backend is reset after the variable is set, so the boxes that follow take the new answers
  // and not any left from an earlier call.
  answers_.reset();
  // With no answers left, a box that nobody expected ends the test program loudly.
  answers_.emplace("PAVRIX_DIALOG_ANSWERS", answers);
  platform::ResetDialogBackend();
}

std::vector<platform::DialogLogEntry> MenuFolderTest::Boxes() const {
  std::vector<platform::DialogLogEntry> boxes;
  for (const auto& line : Lines(dir_.File("dialogs.log"))) {
    if (auto entry = platform::ParseDialogLogLine(line)) boxes.push_back(*entry);
  }
  return boxes;
}

std::vector<std::vector<std::string>> MenuFolderTest::ClientStarts() const {
  std::vector<std::vector<std::string>> starts;
  for (const auto& line : Lines(dir_.File("client.log"))) {
    std::vector<std::string> args;
    std::istringstream in(line);
    // Each log line is one start, with its arguments separated by tabs. An empty line still counts
    // as a start with no arguments.
    for (std::string arg; std::getline(in, arg, '\t');) args.push_back(arg);
    starts.push_back(args);
  }
  return starts;
}

bool MenuFolderTest::WaitForClientStarts(std::size_t count) const {
  return WaitUntil([&] { return ClientStarts().size() >= count; });
}

void MenuFolderTest::InstallFakeOpener() {
  const std::string bin = dir_.File("bin");
  fs::create_directories(bin);
  const std::string opener = bin + "/xdg-open";
  pavrix_testing::WriteFileBytes(
      opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir_.File("opened.log") + "'\n");
  ::chmod(opener.c_str(), 0755);
  // PATH is replaced, not extended, so the fake opener is the only program that can be found by
  // name.
  path_.reset();
  path_.emplace("PATH", bin);
}

std::string MenuFolderTest::WaitForOpened() const {
  const std::string log = dir_.File("opened.log");
  WaitUntil([&] { return !Lines(log).empty(); });
  const auto lines = Lines(log);
  return lines.empty() ? "" : lines.front();
}

std::unique_ptr<TfrMenuAmbientes> MenuFolderTest::MakeForm(std::vector<std::string> args) {
  auto form = std::make_unique<TfrMenuAmbientes>(std::move(args), Path("PavrixMN"));
  form->FormCreate();
  return form;
}

int MenuFolderTest::Beeps() const { return g_beeps.load(); }

}  // namespace envmenu::testing

// A process with one window for the tests: it registers a message, writes its window's handle
// into an ini file as the programs of the system do, and ends when that message arrives with
// wParam 1 (exit 0) or when its time runs out (exit 2).
//   platform_service_test_window INI SECTION MESSAGE CLASS [TIMEOUT_MS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/loop.h"
#include "platform/core/window.h"
#include "platform/os/ini.h"
#include "platform/service/window_messages.h"

namespace {

class StopWindow : public platform::Window {
 public:
  StopWindow(const std::string& class_name, std::uint32_t message)
      : Window(class_name), message_(message) {}

  void WndProc(platform::Message& m) override {
    if (m.msg != message_) return;
    std::printf("received msg=%u wParam=%lu lParam=%ld\n", m.msg,
                static_cast<unsigned long>(m.wParam), static_cast<long>(m.lParam));
    std::fflush(stdout);
    if (m.wParam == 1) {
      stopped = true;
      Loop().Quit();
    }
  }

  bool stopped = false;

 private:
  std::uint32_t message_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s INI SECTION MESSAGE CLASS [TIMEOUT_MS]\n", argv[0]);
    return 64;
  }
  const std::string ini = argv[1], section = argv[2], name = argv[3], class_name = argv[4];
  const int timeout = argc > 5 ? std::atoi(argv[5]) : 60000;
  if (platform::Status s = platform::InstallWindowEndpoints(); !s.ok()) {
    std::fprintf(stderr, "endpoints: %s\n", s.message().c_str());
    return 1;
  }
  std::uint32_t message = platform::RegisterWindowMessage(name);
  if (message == 0) return 1;
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  StopWindow window(class_name, message);
  std::printf("message=%u handle=%u\n", message, window.Handle());
  std::fflush(stdout);
  if (!platform::IniWriteString(ini, section, "Handle", std::to_string(window.Handle())).ok())
    return 1;
  loop.StartTimer(static_cast<std::uint32_t>(timeout), [&loop] { loop.Quit(); });
  loop.Run();
  return window.stopped ? 0 : 2;
}

#include "platform/service/window_messages.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/core/loop.h"
#include "platform/os/ini.h"
#include "platform/service/test_process.h"
#include "platform/service/unix_address.h"
#include "platform/service/window_packet.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

using service_testing::BackgroundProgram;
using service_testing::BuiltProgram;
using service_testing::Eventually;

class RecordingWindow : public Window {
 public:
  explicit RecordingWindow(const std::string& class_name) : Window(class_name) {}
  void WndProc(Message& m) override { received.push_back(m); }
  std::vector<Message> received;
};

class WindowMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<pavrix_testing::ScopedEnv>("PAVRIX_PLATFORM_DIR", dir_.path());
    ASSERT_TRUE(InstallWindowEndpoints().ok());
    SetWindowMessageLog([this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override { SetWindowMessageLog({}); }

  // Starts the window program and waits for the handle it writes into its ini.
  std::unique_ptr<BackgroundProgram> StartWindowProcess(const std::string& message,
                                                        const std::string& class_name,
                                                        HWND* handle) {
    const std::string ini = dir_.File("PavrixMt.INI");
    auto p = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        BuiltProgram("platform_service_test_window"), ini, "JanelaMonitor", message, class_name});
    EXPECT_TRUE(Eventually([&] { return IniFind(ini, "JanelaMonitor", "Handle").has_value(); }))
        << p->Output();
    *handle = static_cast<HWND>(std::stoul(IniReadString(ini, "JanelaMonitor", "Handle", "65535")));
    return p;
  }

  static void PumpUntil(const std::function<bool()>& done) {
    MessageLoop& loop = MessageLoop::Current();
    for (int i = 0; i < 2000 && !done(); ++i) (void)loop.RunOnce(10);
  }

  pavrix_testing::TempDir dir_;
  std::unique_ptr<pavrix_testing::ScopedEnv> env_;
  std::vector<std::string> log_;
};

TEST_F(WindowMessagesTest, AStopMessagePostedToAStoredHandleArrivesInTheOwnersLoop) {
  HWND handle = kNoWindow;
  auto window_process = StartWindowProcess("PavrixMt", "tfrCoordenaMonitoracao", &handle);
  ASSERT_NE(handle, kNoWindow);
  ASSERT_NE(handle, kClosedWindowHandle);

  // The other process spells the name in another case and gets the same number.
  std::uint32_t msg = RegisterWindowMessage("PAVRIXMT");
  EXPECT_NE(window_process->Output().find("message=" + std::to_string(msg) + " "),
            std::string::npos)
      << window_process->Output();
  EXPECT_EQ(FindWindowByClass("TFRCOORDENAMONITORACAO"), handle);

  // A burst larger than a socket's queue arrives whole and in order; wParam 1 ends the process.
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(PostMessage(handle, msg, 4, i));
  EXPECT_TRUE(PostMessage(handle, msg, 1, 0));
  ASSERT_EQ(window_process->Wait(60000), std::optional<int>(0)) << window_process->Output();
  const std::string out = window_process->Output();
  std::string expected;
  for (int i = 0; i < kBurst; ++i) {
    expected +=
        "received msg=" + std::to_string(msg) + " wParam=4 lParam=" + std::to_string(i) + "\n";
  }
  expected += "received msg=" + std::to_string(msg) + " wParam=1 lParam=0\n";
  EXPECT_NE(out.find(expected), std::string::npos) << out;

  // The window is gone with its process: the handle in the ini no longer reaches anything.
  EXPECT_FALSE(PostMessage(handle, msg, 1, 0));
  EXPECT_EQ(FindWindowByClass("tfrCoordenaMonitoracao"), kNoWindow);
  EXPECT_FALSE(PostMessage(kClosedWindowHandle, msg, 1, 0));
}

TEST_F(WindowMessagesTest, TheHandleOfAKilledProcessFailsAndItsEndpointIsRemoved) {
  HWND handle = kNoWindow;
  auto window_process = StartWindowProcess("PavrixEx", "TfrExecExpurgo", &handle);
  ASSERT_NE(handle, kNoWindow);
  window_process->Kill(SIGKILL);
  ASSERT_TRUE(window_process->Wait(60000).has_value());
  const std::string endpoint = dir_.path() + "/windows/" + std::to_string(handle);
  ASSERT_TRUE(std::filesystem::exists(endpoint));  // a killed process leaves it behind

  EXPECT_EQ(FindWindowByClass("TfrExecExpurgo"), kNoWindow);
  EXPECT_FALSE(PostMessage(handle, RegisterWindowMessage("PavrixEx"), 1, 0));
  EXPECT_FALSE(std::filesystem::exists(endpoint));
  EXPECT_FALSE(std::filesystem::exists(endpoint + ".owner"));
}

TEST_F(WindowMessagesTest, StaleEndpointsAreSweptAndTheirHandlesReused) {
  HWND first = kNoWindow, second = kNoWindow;
  auto a = StartWindowProcess("PavrixEx", "A", &first);
  pavrix_testing::WriteFileBytes(dir_.File("PavrixMt.INI"), "");
  auto b = StartWindowProcess("PavrixEx", "B", &second);
  EXPECT_NE(first, second);
  RecordingWindow live("Live");  // before the kills: a new endpoint removes those of the dead
  a->Kill(SIGKILL);
  b->Kill(SIGKILL);
  ASSERT_TRUE(a->Wait(60000) && b->Wait(60000));
  EXPECT_EQ(RemoveStaleWindowEndpoints(), 2u);
  EXPECT_EQ(RemoveStaleWindowEndpoints(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/windows/" + std::to_string(live.Handle())));
}

// Each process killed leaves its endpoint; the next endpoint registered removes those of every
// process gone, never one of a live process.
TEST_F(WindowMessagesTest, ANewEndpointRemovesThoseOfProcessesGoneOnly) {
  HWND killed = kNoWindow, alive = kNoWindow;
  auto a = StartWindowProcess("PavrixEx", "Killed", &killed);
  pavrix_testing::WriteFileBytes(dir_.File("PavrixMt.INI"), "");
  auto b = StartWindowProcess("PavrixEx", "Alive", &alive);
  a->Kill(SIGKILL);
  ASSERT_TRUE(a->Wait(60000));
  const std::string folder = dir_.path() + "/windows/";
  ASSERT_TRUE(std::filesystem::exists(folder + std::to_string(killed)));
  // One left half-made by a process killed as it registered: a socket without owner.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  service_internal::UnixAddress addr;
  ASSERT_TRUE(addr.Set(folder + "77777").ok());
  ASSERT_EQ(::bind(fd, addr.addr(), addr.size()), 0);
  ::close(fd);

  RecordingWindow next("Next");
  ASSERT_NE(next.Handle(), kNoWindow);
  for (const std::string& gone :
       {std::to_string(killed), std::to_string(killed) + ".owner", std::string("77777")}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(std::filesystem::exists(folder + gone));
  }
  EXPECT_TRUE(std::filesystem::exists(folder + std::to_string(alive)));
  EXPECT_TRUE(std::filesystem::exists(folder + std::to_string(alive) + ".owner"));
  EXPECT_EQ(FindWindowByClass("Alive"), alive);
  EXPECT_TRUE(PostMessage(alive, RegisterWindowMessage("PavrixEx"), 1, 0));
  EXPECT_EQ(b->Wait(60000), std::optional<int>(0)) << b->Output();
}

TEST_F(WindowMessagesTest, HandlesAreUniqueNeverZeroNorTheClosedValue) {
  pavrix_testing::WriteFileBytes(dir_.path() + "/windows/next", "65533\n");
  std::vector<std::unique_ptr<RecordingWindow>> windows;
  std::set<HWND> seen;
  for (int i = 0; i < 4; ++i) {
    windows.push_back(std::make_unique<RecordingWindow>("W"));
    HWND h = windows.back()->Handle();
    EXPECT_NE(h, kNoWindow);
    EXPECT_NE(h, kClosedWindowHandle);
    EXPECT_TRUE(seen.insert(h).second) << h;
  }
  EXPECT_EQ(*seen.begin(), 65533u);
  EXPECT_EQ(*seen.rbegin(), 65537u);

  // A handle held by a live window of another process is skipped as well.
  HWND other = kNoWindow;
  pavrix_testing::WriteFileBytes(dir_.path() + "/windows/next", "100\n");
  auto p = StartWindowProcess("X", "X", &other);
  EXPECT_EQ(other, 100u);
  pavrix_testing::WriteFileBytes(dir_.path() + "/windows/next", "100\n");
  RecordingWindow mine("Mine");
  EXPECT_EQ(mine.Handle(), 101u);
}

TEST_F(WindowMessagesTest, MessagesFromAnotherProcessOfTheSameUserAreDelivered) {
  RecordingWindow w("Receiver");
  std::uint32_t msg = RegisterWindowMessage("PavrixPc");
  pid_t child = ::fork();
  if (child == 0) {
    // The child's copy of the window table still holds w, so it sends the datagram itself.
    bool ok = false;
    {
      service_internal::UnixAddress addr;
      int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      service_internal::WindowPacket p{
          service_internal::kWindowPacketMagic, w.Handle(), msg, 0, 5, -7};
      ok = addr.Set(dir_.path() + "/windows/" + std::to_string(w.Handle())).ok() &&
           ::sendto(fd, &p, sizeof p, 0, addr.addr(), addr.size()) == sizeof p;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  PumpUntil([&] { return !w.received.empty(); });
  ASSERT_EQ(w.received.size(), 1u);
  EXPECT_EQ(w.received[0].msg, msg);
  EXPECT_EQ(w.received[0].wParam, 5u);
  EXPECT_EQ(w.received[0].lParam, -7);
}

TEST_F(WindowMessagesTest, MessagesFromAnotherUserAreDroppedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  RecordingWindow w("Receiver");
  std::uint32_t msg = RegisterWindowMessage("PavrixMt");
  pid_t child = ::fork();
  if (child == 0) {
    service_internal::UnixAddress addr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // Reach the socket while still root, then send as nobody.
    bool ok = addr.Set(dir_.path() + "/windows/" + std::to_string(w.Handle())).ok() &&
              ::connect(fd, addr.addr(), addr.size()) == 0 && ::setgid(65534) == 0 &&
              ::setuid(65534) == 0;
    service_internal::WindowPacket p{
        service_internal::kWindowPacketMagic, w.Handle(), msg, 0, 1, 0};
    ok = ok && ::send(fd, &p, sizeof p, 0) == sizeof p;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  PumpUntil([&] { return !log_.empty(); });
  EXPECT_TRUE(w.received.empty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("dropped"), std::string::npos) << log_[0];
  EXPECT_NE(log_[0].find("user 65534"), std::string::npos) << log_[0];
}

TEST_F(WindowMessagesTest, RegisteredNumbersAgreeAcrossProcessesAndCase) {
  std::uint32_t mt = RegisterWindowMessage("PavrixMt");
  std::uint32_t ex = RegisterWindowMessage("PavrixEx");
  EXPECT_GE(mt, 0xC000u);
  EXPECT_LE(mt, 0xFFFFu);
  EXPECT_NE(mt, ex);
  struct Case {
    const char* name;
    std::uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"pavrixmt", mt}, {"PAVRIXEX", ex}, {"", 0u}, {"bad\nname", 0u}, {"tab\tname", 0u}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegisterWindowMessage(c.name), c.expected);
  }
  // Several processes registering at once end with one number per name.
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int n = 0; n < 20; ++n) {
        std::uint32_t v = RegisterWindowMessage("Name" + std::to_string((n * 7 + i) % 20));
        ok = ok && v >= 0xC000;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<std::uint32_t> numbers;
  for (int n = 0; n < 20; ++n) numbers.insert(RegisterWindowMessage("NAME" + std::to_string(n)));
  EXPECT_EQ(numbers.size(), 20u);
  EXPECT_EQ(*numbers.rbegin(), 0xC000u + 21);  // two names before, twenty after, no duplicates
}

// The folder of the table is root's (0700, as root's own registration leaves it): another
// account's registration fails with the system's error, and its reason names that account, the
// folder and the error. A registration that works leaves no reason behind.
TEST(WindowMessageError, ARegistrationKeptOutOfTheFolderNamesTheAccountAndTheFolder) {
  if (const std::string why = pavrix_testing::WhyNoOtherAccount(); !why.empty())
    GTEST_SKIP() << why;
  pavrix_testing::ReachableTempDir everyone;
  if (!everyone.ok()) GTEST_SKIP() << everyone.why();
  const std::string platform_dir = everyone.File("platform"), windows = platform_dir + "/windows";
  ASSERT_EQ(::mkdir(platform_dir.c_str(), 0755), 0);
  pavrix_testing::ScopedEnv env("PAVRIX_PLATFORM_DIR", platform_dir);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
  EXPECT_EQ(WindowMessageError(), "an empty name or one with a control character");
  const std::uint32_t number = RegisterWindowMessage("PavrixMt");
  ASSERT_NE(number, 0u) << WindowMessageError();
  EXPECT_EQ(WindowMessageError(), "");
  struct stat st {};
  ASSERT_EQ(::stat(windows.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0700u);

  // errno, then the reason, of the account's registration.
  auto as_nobody = [&] {
    return pavrix_testing::RunAsAccount("nobody", [&](std::string* text) {
      const std::uint32_t got = RegisterWindowMessage("PavrixMt");
      *text = std::to_string(errno) + " " + WindowMessageError();
      return got == number ? 0 : 1;
    });
  };
  auto kept_out = as_nobody();
  EXPECT_EQ(kept_out.exit_code, 1);
  EXPECT_EQ(kept_out.text, std::to_string(EACCES) +
                               " the account \"nobody\" cannot use the folder " + windows +
                               " (the window messages between processes): open lock " + windows +
                               "/messages.lock: Permission denied");

  // Let in (a sticky folder of root's, its table readable and its lock open), the account gets
  // the same number and no reason.
  ASSERT_EQ(::chmod(windows.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((windows + "/messages").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((windows + "/messages.lock").c_str(), 0666), 0);
  auto let_in = as_nobody();
  EXPECT_EQ(let_in.exit_code, 0) << let_in.text;
  EXPECT_EQ(let_in.text.substr(let_in.text.find(' ')), " ");

  // The table handed over to the account stays its own when root registers a name after.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown((windows + "/messages").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod((windows + "/messages").c_str(), 0600), 0);
  ASSERT_EQ(RegisterWindowMessage("PavrixEx"), number + 1) << WindowMessageError();
  ASSERT_EQ(::stat((windows + "/messages").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto after_root = as_nobody();
  EXPECT_EQ(after_root.exit_code, 0) << after_root.text;
}

}  // namespace
}  // namespace platform

/*
 * Builds each test's monitor from an INI written into a temporary folder: a CoordinationServer
 * plus the window that hosts it as its handler. OnClient runs client code on a worker thread while
 * the main thread pumps the message loop until that worker finishes. Transact opens one connection
 * per request and turns the answer into a ClientReply through ReadReply. LogText and AuditText
 * read the dated files from the fixture's creation up to now, so lines written after midnight are
 * still found. StartMonitor must precede any client, and StopMonitor drops the window before the
 * server it points to.
 */
#include "monitor/coordination/tests/coordination_fixture.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "monitor/coordination/monitor_protocol.h"
#include "monitor/monitor_log.h"
#include "monitor/start_switches.h"
#include "platform/core/clock.h"
#include "shared/product_constants.h"

namespace monitor_test {

ClientReply ReadReply(ProtocolClient& client, bool raw_reply, int timeout_ms) {
  ClientReply r;
  const std::optional<WirePacket> p = client.Receive(timeout_ms);
  // When Receive yields nothing, arrived stays false and every other field keeps its zero default.
  if (!p) return r;
  r.arrived = true;
  r.code = p->code;
  r.status = p->status;
  r.reserved = p->reserved;
  // Measured before unpacking, so a test can check the size actually sent even when the payload is
  // returned unpacked.
  r.wire_length = p->payload.size();
  r.payload = raw_reply ? p->payload : Unpack(p->payload);
  return r;
}

CoordinationTest::CoordinationTest() : app_(dir_.path()) {
  // Each process-wide settings object gets fresh defaults, so values one test sets do not reach
  // the next.
  monitor::StartSwitches() = monitor::StartSwitchesData{};
  shared::ProductConstants() = shared::ProductConstantsData{};
  shared::ServiceNames() = shared::ServiceNamesData{};
}

CoordinationTest::~CoordinationTest() { StopMonitor(); }

void CoordinationTest::StartMonitor(const MonitorSetup& setup) {
  // PortaTcp=0 leaves the port choice to the system; the actual port is read back through
  // ListenPort once the window runs.
  std::string ini = "[TCPMonitor]\r\nPortaTcp=0\r\nEndereco=127.0.0.1\r\nClientesPermitidos=" +
                    setup.allowed_peers + "\r\n";
  for (const std::string& line : setup.extra_ini_lines) ini += line + "\r\n";
  pavrix_testing::WriteFileBytes(Ini(), ini);
  monitor::TransactionSettings settings = monitor::MonitorTransactionSettings();
  settings.max_open_files = setup.max_open_files;
  server_ = std::make_unique<monitor::CoordinationServer>(std::move(settings));
  monitor::WindowHost host;
  host.args = {"/EXEC", "/CONFIG:" + Ini()};
  host.handler = server_.get();
  window_ = std::make_unique<monitor::tfrCoordenaMonitoracao>(std::move(host));
  // A failed ASSERT here leaves only StartMonitor, not the calling test.
  ASSERT_EQ(window_->FormCreate(), monitor::CreateOutcome::kRunning);
  port_ = window_->ListenPort();
  ASSERT_GT(port_, 0);
}

void CoordinationTest::StopMonitor() {
  // The window holds a raw pointer to the server as its handler, so it must go first.
  window_.reset();
  server_.reset();
}

bool CoordinationTest::RunLoopUntil(const std::function<bool()>& cond, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    // The condition is checked once more after the deadline, so a state reached during the last
    // loop pass still counts.
    if (std::chrono::steady_clock::now() > until) return cond();
    // The window, the drain and the transactions all run on this thread, so nothing the condition
    // waits on advances unless the loop is pumped here.
    platform::MessageLoop::Current().RunOnce(5);
  }
  return true;
}

ClientReply CoordinationTest::Transact(std::uint16_t code, const std::vector<std::uint8_t>& payload,
                                       bool raw_request, bool raw_reply) {
  // Copied so the worker thread's lambda reads a local value rather than a fixture member.
  const int port = port_;
  return OnClient([=] {
    ProtocolClient client;
    // A failed connect or send comes back as an empty reply with arrived false, like a missing
    // answer.
    if (!client.Connect(port)) return ClientReply{};
    if (!client.SendBytes(RequestBytes(code, payload, raw_request))) return ClientReply{};
    return ReadReply(client, raw_reply);
  });
}

namespace {

// The dated files of the days from `started` to now that exist, read one after the other;
// nullopt when none exists.
using DatedPath = std::string (*)(const std::string&, platform::TDateTime);
std::optional<std::string> DaysText(DatedPath dated, const std::string& ArqErros,
                                    platform::TDateTime started) {
  // If started and now fall on the same day, only one path is kept; across midnight, yesterday's
  // file is read before today's.
  std::vector<std::string> paths = {dated(ArqErros, started)};
  const std::string today = dated(ArqErros, platform::CurrentClock().Now());
  if (today != paths.front()) paths.push_back(today);
  std::optional<std::string> text;
  for (const std::string& path : paths) {
    // Missing files are skipped; the result stays nullopt only when none of the paths exist.
    if (!std::filesystem::exists(path)) continue;
    text = text.value_or("") + pavrix_testing::ReadFileBytes(path);
  }
  return text;
}

}  // namespace

std::string CoordinationTest::LogText() const {
  // Without a window there is no configuration to locate the files.
  if (!window_) return {};
  const std::optional<std::string> text =
      DaysText(&monitor::MonitorLogPath, window_->Config().ArqErros, started_);
  if (text) return *text;
  // No file at all is a failure of its own: the window writes its start lines there.
  return pavrix_testing::ReadFileBytes(
      monitor::MonitorLogPath(window_->Config().ArqErros, platform::CurrentClock().Now()));
}

std::string CoordinationTest::AuditText() const {
  if (!window_) return {};
  // No file yet: nothing was audited.
  return DaysText(&monitor::AuditLogPath, window_->Config().ArqErros, started_).value_or("");
}

}  // namespace monitor_test

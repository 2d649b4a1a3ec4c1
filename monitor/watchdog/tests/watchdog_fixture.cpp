#include "monitor/watchdog/tests/watchdog_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "monitor/monitor_config.h"
#include "monitor/monitor_log.h"
#include "monitor/service_control.h"
#include "platform/core/loop.h"
#include "platform/os/library.h"
#include "shared/path_helpers.h"
#include "shared/product_constants.h"

namespace watchdog_test {

shared::T_RegCfgMonitor DefaultMonitorConfig(const std::string& app_dir) {
  shared::T_RegCfgMonitor cfg;
  // The configuration is read from PavrixMt.INI in the given folder with the monitor's own reader.
  monitor::p_ReadMonitorConfig(app_dir + "PavrixMt.INI", cfg);
  return cfg;
}

// A file that cannot be opened yields an empty vector.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  // A line counts once, however often the text appears in it.
  for (const auto& l : lines) n += l.find(what) != std::string::npos ? 1 : 0;
  return n;
}

WatchdogTest::WatchdogTest() : app_(dir_.path() + "/"), app_folder_(dir_.path()) {
  // Both are process-wide and some tests change them (the mailer name, for one), so each test
  // starts again from the defaults.
  shared::ProductConstants() = shared::ProductConstantsData{};
  shared::ServiceNames() = shared::ServiceNamesData{};
  shared::ProductConstants().MailerExeName = PAVRIX_STANDIN_MAILER;
  shared::ProductConstants().MonitorIniName = app_ + "PavrixMt.INI";
  ::mkdir((app_ + "tmp").c_str(), 0700);
  control_log_ = app_ + "control.log";
  mailer_log_ = app_ + "mailer.log";
  port_file_ = app_ + "server.port";
  server_log_ = app_ + "server.log";
  // The ScopedEnv objects are held in env_, so every variable is put back when the fixture ends.
  for (auto [name, value] : {std::pair<const char*, std::string>{"TMPDIR", app_ + "tmp"},
                             {"PAVRIX_STANDIN_CONTROL_LOG", control_log_},
                             {"PAVRIX_STANDIN_MAILER_LOG", mailer_log_},
                             {"PAVRIX_STANDIN_SERVER_PORT_FILE", port_file_}}) {
    env_.push_back(std::make_unique<pavrix_testing::ScopedEnv>(name, value));
  }
  // A null value unsets the variable, so each test starts with no failures chosen.
  env_.push_back(
      std::make_unique<pavrix_testing::ScopedEnv>("PAVRIX_STANDIN_CONTROL", std::nullopt));
  EXPECT_TRUE(platform::RegisterLibrary(PAVRIX_STANDIN_CONTROL).ok());
  cfg_ = DefaultMonitorConfig(app_);
  cfg_.ArqErros = app_ + "Logs/Monitor.log";
  // The clock is installed last, after the configuration has been read.
  scoped_clock_ = std::make_unique<platform::ScopedClock>(clock_);
}

WatchdogTest::~WatchdogTest() {
  // Posted messages, such as a window's posted close, run first while the clock is still
  // installed.
  platform::ProcessMessages();
  scoped_clock_.reset();
  std::unique_ptr<platform::ServiceManager> manager;
  if (!installed_.empty() && platform::OpenServiceManager(&manager).ok()) {
    for (const auto& name : installed_) (void)manager->DeleteService(name);
  }
}

monitor::WatchdogServices WatchdogTest::Services() {
  monitor::WatchdogServices s;
  s.LogError = [this](const std::string& t) { errors_.push_back(t); };
  s.LogEvent = [this](const std::string& t) { events_.push_back(t); };
  s.AppendLogLine = [](const std::string& file, const std::string& text) {
    (void)monitor::AppendLogLine(file, text);
  };
  s.ServiceStatus = [this](const std::string& name) {
    ++fake_.status_queries;
    auto it = fake_.state.find(name);
    // Names missing from the map report 0, the status of a service that is not installed.
    return it == fake_.state.end() ? 0 : it->second;
  };
  s.StartService = [this](const std::string& name, const std::string&) {
    fake_.calls.push_back("start " + name);
    // Start and stop change only names already in the map, to 4 and to 1, so a missing service
    // stays missing.
    if (fake_.state.count(name) != 0) fake_.state[name] = 4;
  };
  s.StopService = [this](const std::string& name, const std::string&, bool) {
    fake_.calls.push_back("stop " + name);
    if (fake_.state.count(name) != 0) fake_.state[name] = 1;
  };
  s.Sleep = [this](std::uint32_t ms) { fake_.calls.push_back("sleep " + std::to_string(ms)); };
  // The configuration is copied at each call, so changes to cfg_ after loading reach the window at
  // its next read.
  s.ReadMonitorConfig = [this](shared::T_RegCfgMonitor& c) { c = cfg_; };
  s.MonitorIni = app_ + "PavrixMt.INI";
  s.HostName = [] { return std::string("host-a"); };
  s.ControlFolder = shared::FolderOf(PAVRIX_STANDIN_CONTROL);
  return s;
}

// Keeps the in-memory logs but sends status, start and stop to the real service functions.
monitor::WatchdogServices WatchdogTest::RealServices() {
  monitor::WatchdogServices s = Services();
  s.ServiceStatus = [](const std::string& name) { return monitor::f_ServiceStatus(name); };
  s.StartService = [](const std::string& name, const std::string& log) {
    monitor::p_StartService(name, log);
  };
  s.StopService = [](const std::string& name, const std::string& log, bool signal) {
    monitor::p_StopService(name, log, signal);
  };
  return s;
}

std::string WatchdogTest::WriteServerIni(const std::string& name, const std::string& service,
                                         const std::string& extra) {
  const std::string path = app_ + name;
  std::string text = "[Servico]\r\n";
  // With an empty service name the key is left out, so the window falls back to its default name.
  if (!service.empty()) text += "ServiceName=" + service + "\r\n";
  text += extra;
  pavrix_testing::WriteFileBytes(path, text);
  return path;
}

void WatchdogTest::InstallServer(const std::string& name, const std::vector<std::string>& extra) {
  std::unique_ptr<platform::ServiceManager> manager;
  ASSERT_TRUE(platform::OpenServiceManager(&manager).ok());
  platform::ServiceConfig config;
  config.name = name;
  config.display_name = "Stand-in server " + name;
  config.binary_path = PAVRIX_STANDIN_SERVER;
  config.arguments = {"--port-file", port_file_, "--log", server_log_};
  config.arguments.insert(config.arguments.end(), extra.begin(), extra.end());
  config.start_type = platform::ServiceStartType::kOnDemand;
  std::unique_ptr<platform::Service> service;
  ASSERT_TRUE(manager->CreateService(config, &service).ok());
  installed_.push_back(name);
  ASSERT_TRUE(service->Start().ok());
  // Polls up to 2000 times, 5 ms apart, about 10 s in all, until the service reports status 4.
  for (int i = 0; i < 2000 && monitor::f_ServiceStatus(name) != 4; ++i) {
    ::usleep(5000);
  }
  ASSERT_EQ(monitor::f_ServiceStatus(name), 4);
}

void WatchdogTest::HandOver(monitor::TFolderMonitor& watch) {
  // Waits up to 10 s for the folder watch, then runs the messages it posted.
  ASSERT_TRUE(watch.WaitHandedOver(10000)) << "the folder watch did not hand its changes over";
  platform::ProcessMessages();
}

std::vector<std::string> WatchdogTest::MailerCalls() const {
  std::vector<std::string> lines;
  // Rereads the log up to 1000 times, 5 ms apart, until its last line is "--". If that never
  // happens, it returns whatever it last read.
  for (int i = 0; i < 1000; ++i) {  // the mailer is not waited for
    lines = ReadLines(mailer_log_);
    if (!lines.empty() && lines.back() == "--") break;
    ::usleep(5000);
  }
  return lines;
}

}  // namespace watchdog_test

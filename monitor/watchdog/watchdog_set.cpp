#include "monitor/watchdog/watchdog_set.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/os/files.h"
#include "shared/path_helpers.h"

namespace monitor {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
  return platform::UpperText(a) == platform::UpperText(b);
}

using WindowList = std::vector<std::unique_ptr<TfrMonitorParvenkom>>;

// Takes the window out of the list; nullptr when it is not there. Caller holds the lock.
std::unique_ptr<TfrMonitorParvenkom> TakeOut(WindowList& list, const TfrMonitorParvenkom* window) {
  auto it =
      std::find_if(list.begin(), list.end(), [window](const auto& w) { return w.get() == window; });
  if (it == list.end()) return nullptr;
  std::unique_ptr<TfrMonitorParvenkom> owned = std::move(*it);
  list.erase(it);
  return owned;
}

}  // namespace

WatchdogSet::WatchdogSet(std::string instance_folder, const shared::T_RegCfgMonitor& config,
                         std::string default_exec, WatchdogServices services)
    : folder_(std::move(instance_folder)),
      config_(config),
      default_exec_(std::move(default_exec)),
      services_(std::move(services)) {
  folder_monitor_.OnChange = [this] { FolderMonitor1Change(); };
  tmRetry.SetInterval(kCycleIntervalMs);
  tmRetry.OnTimer = [this] { tmRetryTimer(); };
}

WatchdogSet::~WatchdogSet() {
  tmRetry.SetEnabled(false);
  folder_monitor_.Stop();
  FreeAll();
}

// The watch starts before the first pass, so that a change made while the pass runs brings one
// more pass instead of being lost. What writers killed in the folder left goes first.
void WatchdogSet::Start() {
  platform::RemoveLeftoverTempFiles(shared::NativePath(folder_));
  if (const platform::Status st = folder_monitor_.Start(shared::NativePath(folder_)); !st.ok()) {
    services_.LogError("FolderMonitor1: " + st.message());
  }
  p_VerDiretoriosMonitoracao();
}

// The own instance file first (the folder may be full or read-only), then the watch that may not
// have started for want of the folder, then a pass.
void WatchdogSet::tmRetryTimer() {
  if (instance_writer_) {
    if (!instance_writer_()) return;
    instance_writer_ = nullptr;
    // The folder may have been made only now: the watch starts again on it.
    folder_monitor_.Stop();
    if (const platform::Status st = folder_monitor_.Start(shared::NativePath(folder_)); !st.ok()) {
      services_.LogError("FolderMonitor1: " + st.message());
    }
  }
  p_VerDiretoriosMonitoracao();
}

void WatchdogSet::UpdateRetry() { tmRetry.SetEnabled(instance_writer_ != nullptr || missing_); }

void WatchdogSet::TellMissing(const InstanceEntry& entry, int state) {
  missing_ = true;
  if (state != 0) return;  // no manager to ask: its own routines say so
  if (!missing_told_.insert(platform::UpperText(entry.FileName)).second) return;
  services_.LogError("Serviço " + entry.ServiceName + " (" + entry.Config +
                     ") não existe: a instância não é monitorada até que ele seja instalado");
}

void WatchdogSet::TellUnreadable(const InstanceEntry& entry) {
  missing_ = true;
  std::string& told = unreadable_told_[platform::UpperText(entry.FileName)];
  if (told == entry.ConfigStatus.message()) return;
  told = entry.ConfigStatus.message();
  services_.LogError("Não leu a configuração do servidor " + entry.Config + " (" + told +
                     "): a instância " + entry.FileName +
                     " é lida de novo a cada ciclo até que ela possa ser lida");
}

void WatchdogSet::FreeAll() {
  std::vector<std::unique_ptr<TfrMonitorParvenkom>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    for (auto& w : retired_) windows.push_back(std::move(w));
    retired_.clear();
  }
  windows.clear();  // destroyed outside the lock: each logs its end
}

std::size_t WatchdogSet::Count() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::vector<std::string> WatchdogSet::ServiceNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& w : windows_) names.push_back(w->ServiceName());
  return names;
}

TfrMonitorParvenkom* WatchdogSet::At(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return i < windows_.size() ? windows_[i].get() : nullptr;
}

void WatchdogSet::FolderMonitor1Change() {
  if (RescanRunning) {
    rescan_again_ = true;
    return;
  }
  RescanRunning = true;
  do {
    rescan_again_ = false;
    p_VerDiretoriosMonitoracao();
  } while (rescan_again_);
  RescanRunning = false;
}

void WatchdogSet::p_VerDiretoriosMonitoracao() {
  ++passes_;
  missing_ = false;
  try {
    for (const std::string& name : ListInstanceFiles(folder_)) {
      Reconcile(ReadInstanceFile(folder_, name, default_exec_));
    }
  } catch (const std::exception& e) {
    services_.LogError(std::string("p_VerDiretoriosMonitoracao: ") + e.what());
  }
  UpdateRetry();
}

void WatchdogSet::Reconcile(const InstanceEntry& entry) {
  // Neither dropped nor changed on what cannot be read: looked at again every cycle.
  if (!entry.ConfigStatus.ok()) {
    TellUnreadable(entry);
    return;
  }
  unreadable_told_.erase(platform::UpperText(entry.FileName));
  if (TfrMonitorParvenkom* window = FindWindow(entry.FileName)) {
    const int state = services_.ServiceStatus(window->ServiceName());
    if (state == 0 || state == 255) {
      Remove(window);
      missing_ = true;  // looked for again every cycle
      return;
    }
    if (SameNoCase(entry.Exec, window->Exec()) &&
        SameNoCase(entry.ServiceName, window->ServiceName()) &&
        SameNoCase(entry.Config, window->ServerIni())) {
      return;
    }
    Remove(window);
  }
  // An instance without [Servico] ServiceName gets no window.
  if (entry.ServiceName.empty()) return;
  const int state = services_.ServiceStatus(entry.ServiceName);
  if (state == 0 || state == 255) {
    TellMissing(entry, state);
    return;
  }
  missing_told_.erase(platform::UpperText(entry.FileName));
  Add(entry);
}

TfrMonitorParvenkom* WatchdogSet::FindWindow(const std::string& file_name) const {
  std::lock_guard lock(mutex_);
  // A window knows the instance file it was made for, so an instance file named otherwise than
  // its server ini still finds its window instead of adding one more at every pass.
  for (const auto& w : windows_) {
    const std::string& own = w->InstanceFileName();
    const std::string name =
        own.empty() ? shared::FileNameOnly(w->ServerIni()) + kInstanceExtension : own;
    if (SameNoCase(name, file_name)) return w.get();
  }
  return nullptr;
}

void WatchdogSet::Add(const InstanceEntry& entry) {
  auto window = std::make_unique<TfrMonitorParvenkom>(services_);
  TfrMonitorParvenkom* raw = window.get();
  raw->SetInstanceFileName(entry.FileName);
  raw->OnClosed = [this, raw, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    Remove(raw);
    // Its service is gone: the passes look for it again every cycle.
    missing_ = true;
    UpdateRetry();
  };
  // Loaded before it is listed: a look from another thread (the end lines of a stop that
  // abandons this thread) never meets a window half loaded.
  raw->p_LoadConfiguration(config_, entry.Config, entry.Exec);
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

void WatchdogSet::Remove(TfrMonitorParvenkom* window) {
  std::unique_ptr<TfrMonitorParvenkom> owned;
  bool deferred = false;
  {
    std::lock_guard lock(mutex_);
    owned = TakeOut(windows_, window);
    if (!owned) return;
    if (owned->Busy()) {
      deferred = true;
      retired_.push_back(std::move(owned));
    }
  }
  if (!deferred) return;  // owned is destroyed here, outside the lock
  // Its cycle is running further up this thread's stack: released once it has returned.
  window->OnRelease = [this, window, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) Release(window);
  };
  window->RequestRelease();
}

void WatchdogSet::Release(TfrMonitorParvenkom* window) {
  std::unique_ptr<TfrMonitorParvenkom> owned;
  {
    std::lock_guard lock(mutex_);
    owned = TakeOut(retired_, window);
  }
}  // destroyed here, outside the lock

}  // namespace monitor

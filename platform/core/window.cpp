/*
 * Keeps a process-wide table from handles to live Window objects, guarded by one mutex. The
 * constructor picks a handle, first from the remote allocator and then from a local counter,
 * registers the window, and then calls the created hook. The destructor unregisters the window
 * before calling destroyed. PostMessage first tries local delivery, which queues a task on the
 * owner's loop that looks the handle up again when it runs. Only when no local window has the
 * handle does it fall to the remote post hook.
 */
#include "platform/core/window.h"

#include <map>
#include <mutex>

#include "platform/core/text.h"

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<HWND, Window*> windows;
  HWND next = 1;
  RemoteWindowHooks hooks;
};

Registry& Windows() {
  static Registry r;
  return r;
}

// Returns a copy taken under the lock, so callers run the hook functions without holding the
// mutex; std::mutex is not recursive, so a hook that reentered the table while the lock was held
// would deadlock.
RemoteWindowHooks Hooks() {
  Registry& r = Windows();
  std::lock_guard lock(r.mutex);
  return r.hooks;
}

// Runs on the window's thread; the window may have gone since the message was posted.
void Dispatch(HWND handle, Message m) {
  Window* w = nullptr;
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(handle);
    if (it != r.windows.end()) w = it->second;
  }
  if (w != nullptr) w->WndProc(m);
}

}  // namespace

Window::Window(std::string class_name)
    : class_name_(std::move(class_name)), loop_(MessageLoop::Current()) {
  RemoteWindowHooks hooks = Hooks();
  HWND chosen = kNoWindow;
  // The allocator knows other processes' windows; windows made before it was installed are
  // only in the local table, so a handle it gives may still be taken here.
  for (int tries = 0; hooks.allocate && tries < 64 && chosen == kNoWindow; ++tries) {
    chosen = hooks.allocate();
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    if (chosen == kClosedWindowHandle || r.windows.count(chosen) != 0) chosen = kNoWindow;
  }
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    // Checked again because the lock was released after the loop's check; another thread may have
    // registered the handle in between.
    if (chosen == kNoWindow || r.windows.count(chosen) != 0) {
      // Skips 0, 65535 and any handle in use, so the counter never gives a reserved or duplicate
      // handle.
      while (r.next == kNoWindow || r.next == kClosedWindowHandle || r.windows.count(r.next)) {
        ++r.next;
      }
      chosen = r.next++;
    }
    handle_ = chosen;
    r.windows[handle_] = this;
  }
  if (hooks.created) hooks.created(*this);
}

Window::~Window() {
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    // Erased first, so a Dispatch still queued for this handle finds no window.
    r.windows.erase(handle_);
  }
  RemoteWindowHooks hooks = Hooks();
  if (hooks.destroyed) hooks.destroyed(*this);
}

bool DeliverLocal(HWND handle, const Message& m) {
  MessageLoop* loop = nullptr;
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(handle);
    if (it == r.windows.end()) return false;
    // Only the loop is taken under the lock. The task captures the handle, not the pointer, and
    // Dispatch resolves it again on the owner thread.
    loop = &it->second->Loop();
  }
  loop->Post([handle, m] { Dispatch(handle, m); });
  return true;
}

bool PostMessage(HWND handle, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  if (handle == kNoWindow) return false;
  Message m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  if (DeliverLocal(handle, m)) return true;
  RemoteWindowHooks hooks = Hooks();
  return hooks.post ? hooks.post(handle, msg, wParam, lParam) : false;
}

HWND FindLocalWindowByClass(const std::string& class_name) {
  Registry& r = Windows();
  std::lock_guard lock(r.mutex);
  for (const auto& [h, w] : r.windows) {
    // std::map is ordered, so with several matches the lowest handle is returned.
    if (EqualsNoCase(w->ClassName(), class_name)) return h;
  }
  return kNoWindow;
}

void SetRemoteWindowHooks(RemoteWindowHooks hooks) {
  Registry& r = Windows();
  std::lock_guard lock(r.mutex);
  r.hooks = std::move(hooks);
}

}  // namespace platform

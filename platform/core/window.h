// Windows (forms) and their messages. A window belongs to the thread that created it; messages
// posted to it run in that thread's loop. Handles are decimal numbers, never 0 or 65535.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/loop.h"

namespace platform {

using HWND = std::uint32_t;
inline constexpr HWND kNoWindow = 0;
// The value the system writes into handle keys when its window is gone.
inline constexpr HWND kClosedWindowHandle = 65535;

struct Message {
  std::uint32_t msg = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::intptr_t result = 0;
};

class Window {
 public:
  // class_name: the name FindWindowByClass finds it by.
  explicit Window(std::string class_name);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND Handle() const { return handle_; }
  const std::string& ClassName() const { return class_name_; }
  MessageLoop& Loop() const { return loop_; }

  // Called on the owner thread for every message posted to this window.
  virtual void WndProc(Message& m) { (void)m; }

 private:
  std::string class_name_;
  MessageLoop& loop_;
  HWND handle_;
};

// Posts to a window of this process (delivered later on the window's thread, dropped if the
// window is gone by then) or, through the remote hook, of another process. False when no window
// has that handle.
bool PostMessage(HWND handle, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
// A window of this process with that class name (case-insensitive), or kNoWindow.
HWND FindLocalWindowByClass(const std::string& class_name);

// Cross-process delivery is plugged in by the window-endpoint layer: it is asked for handles that
// are not of this process, and told when a window of this process appears or goes.
struct RemoteWindowHooks {
  std::function<bool(HWND, std::uint32_t, std::uintptr_t, std::intptr_t)> post;
  std::function<void(Window&)> created;
  std::function<void(Window&)> destroyed;
  // Chooses a handle for a new window (unique among live windows of every process); 0: local pick.
  std::function<HWND()> allocate;
};
void SetRemoteWindowHooks(RemoteWindowHooks hooks);

// Delivers a message to a window of this process as if posted (used by the endpoint layer).
bool DeliverLocal(HWND handle, const Message& m);

}  // namespace platform

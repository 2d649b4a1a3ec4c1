// Window endpoints: sections are the folder and its records, the hooks given to the window layer
// (allocate, created, destroyed, post), the receiving side, and the look-ups.
//
// In $PAVRIX_PLATFORM_DIR/windows/: "<handle>" is the window's datagram socket, "<handle>.owner"
// its owner ("pid start_time uid" on the first line, the class name on the second), "next" the
// next handle to try, "lock" the lock held while handles are chosen or stale endpoints removed.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/core/text.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/service/process_identity.h"
#include "platform/service/state_files.h"
#include "platform/service/unix_address.h"
#include "platform/service/window_messages.h"
#include "platform/service/window_packet.h"

namespace platform {
namespace {

using service_internal::FileLock;
using service_internal::ProcessIdentity;

using Packet = service_internal::WindowPacket;
constexpr std::uint32_t kPacketMagic = service_internal::kWindowPacketMagic;
// Handles run from 1 up to this value; NextCandidate wraps past it back to 1.
constexpr HWND kLastHandle = 0x7FFFFFFE;
// Bound on how long sendto waits for room in a full receiver queue, applied through SO_SNDTIMEO.
constexpr int kPostQueueWaitMs = 500;

// One parsed .owner record; the class name stays empty until WindowCreated rewrites the record.
struct Owner {
  ProcessIdentity process;
  uid_t uid = 0;
  std::string class_name;
};

// A bound, nonblocking datagram socket and the path it is bound to; WindowDestroyed closes fd.
struct Endpoint {
  int fd = -1;
  std::string path;
};

// Process-wide state, guarded by mutex. An endpoint moves from pending to live in WindowCreated
// and leaves live in WindowDestroyed; installed lets InstallWindowEndpoints set the hooks only
// once.
struct State {
  std::mutex mutex;
  bool installed = false;
  std::map<HWND, Endpoint> pending;  // chosen by allocate, not yet created
  std::map<HWND, Endpoint> live;
  std::function<void(const std::string&)> log;
};

State& TheState() {
  static State s;
  return s;
}

// The sink is copied under the lock and called outside it, so a sink that itself sets the log
// cannot deadlock; with no sink the text goes to syslog.
void Log(const std::string& text) {
  std::function<void(const std::string&)> log;
  {
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    log = s.log;
  }
  if (log) {
    log(text);
    return;
  }
  ::syslog(LOG_WARNING, "%s", text.c_str());
}

// --- The folder and its records -------------------------------------------------------------

std::string Folder() { return PlatformDir() + "/windows"; }
// Handle 42 gives <folder>/42, and OwnerPath gives <folder>/42.owner.
std::string SocketPath(const std::string& folder, HWND h) {
  return folder + "/" + std::to_string(h);
}
std::string OwnerPath(const std::string& folder, HWND h) {
  return SocketPath(folder, h) + ".owner";
}

// Only canonical decimal names parse. An empty name, "0" or "007" fails the leading check, "12x"
// fails because from_chars must reach the end, and a value too large for HWND fails through ec.
bool ParseHandle(const std::string& text, HWND* out) {
  if (text.empty() || text[0] == '0') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Needs a readable record whose first line gives a positive pid, a start time and a uid; a missing
// second line leaves the class name empty.
std::optional<Owner> ReadOwner(const std::string& folder, HWND h) {
  std::string text;
  if (!service_internal::ReadWholeFile(OwnerPath(folder, h), &text).ok()) return std::nullopt;
  std::istringstream in(text);
  std::string first, class_name;
  if (!std::getline(in, first)) return std::nullopt;
  std::getline(in, class_name);
  std::istringstream fields(first);
  long long pid = 0;
  unsigned long long start = 0, uid = 0;
  if (!(fields >> pid >> start >> uid) || pid <= 0) return std::nullopt;
  return Owner{ProcessIdentity{static_cast<pid_t>(pid), start}, static_cast<uid_t>(uid),
               class_name};
}

Status WriteOwner(const std::string& folder, HWND h, const std::string& class_name) {
  ProcessIdentity self = service_internal::Self();
  return service_internal::ReplaceFile(
      OwnerPath(folder, h),
      self.Format() + " " + std::to_string(::geteuid()) + "\n" + class_name + "\n", 0600);
}

bool OwnerAlive(const std::optional<Owner>& owner) {
  return owner && service_internal::IsAlive(owner->process);
}

// Under the folder lock: removes the endpoint of h when its process has gone. An owner record
// that exists but cannot be read (another account's) tells nothing: the endpoint stays.
bool RemoveIfStale(const std::string& folder, HWND h) {
  if (OwnerAlive(ReadOwner(folder, h))) return false;
  // An owner record that exists but cannot be read (EACCES, say) keeps the endpoint; a missing one
  // (ENOENT) lets it go.
  if (platform::Sys().access(OwnerPath(folder, h).c_str(), R_OK) != 0 && errno != ENOENT)
    return false;
  bool removed = platform::Sys().unlink(SocketPath(folder, h).c_str()) == 0;
  // The owner unlink sits on the left of ||, so it always runs; the result is true when either
  // file was removed.
  removed = (platform::Sys().unlink(OwnerPath(folder, h).c_str()) == 0) || removed;
  return removed;
}

// Both "42" and "42.owner" yield 42. Other dotted names, and names that do not parse such as lock
// and next, are skipped. Sort and unique leave each handle once, in ascending order; a folder that
// cannot be opened gives none.
std::vector<HWND> HandlesInFolder(const std::string& folder) {
  std::vector<HWND> handles;
  DIR* dir = platform::Sys().opendir(folder.c_str());
  if (dir == nullptr) return handles;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (auto dot = name.find('.'); dot != std::string::npos) {
      if (name.substr(dot) != ".owner") continue;
      name = name.substr(0, dot);
    }
    HWND h = 0;
    if (ParseHandle(name, &h)) handles.push_back(h);
  }
  ::closedir(dir);
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

// For example, kClosedWindowHandle - 1 steps over to kClosedWindowHandle + 1, and kLastHandle
// wraps to 1.
HWND NextCandidate(HWND h) {
  ++h;
  if (h == kClosedWindowHandle) ++h;
  if (h > kLastHandle) h = 1;
  return h;
}

// --- Receiving ------------------------------------------------------------------------------

void ReadPackets(int fd, HWND handle) {
  // Drains the nonblocking socket until recvmsg fails (EAGAIN once it is empty), since one
  // readiness event may cover several datagrams; an interrupted call is retried.
  for (;;) {
    Packet p{};
    iovec iov{&p, sizeof p};
    // Room for one control message carrying the sender's ucred, which the kernel attaches because
    // SO_PASSCRED is set on the socket.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    // Only the same effective uid or root may post; a datagram without credentials is dropped too.
    if (cred == nullptr || (cred->uid != ::geteuid() && cred->uid != 0)) {
      Log("window message to window " + std::to_string(handle) + " dropped: sender " +
          (cred ? "user " + std::to_string(cred->uid) + " (process " + std::to_string(cred->pid) +
                      ")"
                : std::string("without credentials")) +
          " is neither this user nor root");
      continue;
    }
    // A datagram shorter than a Packet, one with a wrong magic, or one meant for another handle is
    // dropped.
    if (n != static_cast<ssize_t>(sizeof p) || p.magic != kPacketMagic || p.handle != handle) {
      Log("window message to window " + std::to_string(handle) + " from process " +
          std::to_string(cred->pid) + " dropped: malformed");
      continue;
    }
    Message m;
    m.msg = p.msg;
    m.wParam = static_cast<std::uintptr_t>(p.wParam);
    m.lParam = static_cast<std::intptr_t>(p.lParam);
    DeliverLocal(handle, m);
  }
}

// --- The hooks ------------------------------------------------------------------------------

HWND AllocateHandle() {
  const std::string folder = Folder();
  if (Status s = service_internal::EnsureStateFolder(folder); !s.ok()) {
    Log("window endpoints: " + s.message());
    return kNoWindow;
  }
  // The folder lock is held from here until return, across the stale sweep, the choice of handle
  // and the write of next, so two processes cannot take the same handle.
  FileLock lock;
  if (Status s = lock.Acquire(folder + "/lock"); !s.ok()) {
    Log("window endpoints: " + s.message());
    return kNoWindow;
  }
  // Those of processes that have gone (killed, crashed) are removed by the next one to come.
  for (HWND h : HandlesInFolder(folder)) (void)RemoveIfStale(folder, h);
  std::string text;
  HWND candidate = 1;
  // A missing or unparsable next file, or one naming the closed handle or a value past
  // kLastHandle, starts the search from 1.
  if (service_internal::ReadWholeFile(folder + "/next", &text).ok()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!ParseHandle(text, &candidate) || candidate > kLastHandle ||
        candidate == kClosedWindowHandle) {
      candidate = 1;
    }
  }
  // At most 4096 candidates are tried. A candidate whose socket or owner file exists is skipped
  // unless RemoveIfStale clears it.
  for (int tries = 0; tries < 4096; ++tries, candidate = NextCandidate(candidate)) {
    const std::string path = SocketPath(folder, candidate);
    struct stat st {};
    if ((platform::Sys().lstat(path.c_str(), &st) == 0 ||
         platform::Sys().lstat(OwnerPath(folder, candidate).c_str(), &st) == 0) &&
        !RemoveIfStale(folder, candidate)) {
      continue;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Failing to get a socket at all ends the search; a failed bind only moves on to the next
    // candidate.
    if (fd < 0) break;
    service_internal::UnixAddress addr;
    int on = 1;
    if (!addr.Set(path).ok() || ::bind(fd, addr.addr(), addr.size()) != 0) {
      ::close(fd);
      continue;
    }
    // SO_PASSCRED is what lets ReadPackets see senders, and an owner record with an empty class
    // claims the handle before the window exists. Any failure here removes the socket file and
    // gives up.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        platform::Sys().chmod(path.c_str(), 0600) != 0 || !WriteOwner(folder, candidate, "").ok()) {
      ::close(fd);
      platform::Sys().unlink(path.c_str());
      break;
    }
    (void)service_internal::ReplaceFile(folder + "/next",
                                        std::to_string(NextCandidate(candidate)) + "\n", 0600);
    State& s = TheState();
    std::lock_guard state_lock(s.mutex);
    // The endpoint waits in pending until WindowCreated receives the same handle.
    s.pending[candidate] = Endpoint{fd, path};
    return candidate;
  }
  Log("window endpoints: no handle could be chosen in " + folder);
  return kNoWindow;
}

// Moves the endpoint of h out of `from` (into `to` when given); nullopt when it has none.
std::optional<Endpoint> TakeEndpoint(std::map<HWND, Endpoint>& from, std::map<HWND, Endpoint>* to,
                                     HWND h) {
  // Both maps belong to TheState, so the move happens under its mutex; the endpoint is copied
  // before it is erased.
  std::lock_guard lock(TheState().mutex);
  auto it = from.find(h);
  if (it == from.end()) return std::nullopt;
  Endpoint ep = it->second;
  from.erase(it);
  if (to) (*to)[h] = ep;
  return ep;
}

// Rewrites the owner record with the class name, which FindWindowByClass in other processes
// matches, and watches the socket on the window's loop.
void WindowCreated(Window& w) {
  const HWND h = w.Handle();
  State& s = TheState();
  std::optional<Endpoint> taken = TakeEndpoint(s.pending, &s.live, h);
  if (!taken) {
    Log("window " + std::to_string(h) + " (" + w.ClassName() +
        ") has no endpoint: other processes cannot post to it");
    return;
  }
  const Endpoint ep = *taken;
  // The folder is the endpoint's path up to its last slash: "/d/windows/42" gives "/d/windows".
  const std::string folder = ep.path.substr(0, ep.path.rfind('/'));
  if (Status st = WriteOwner(folder, h, w.ClassName()); !st.ok())
    Log("window endpoints: " + st.message());
  const int fd = ep.fd;
  w.Loop().WatchFd(fd, EPOLLIN, [fd, h](std::uint32_t) { ReadPackets(fd, h); });
}

// The files are removed first, so other processes stop finding and reaching the handle. The
// descriptor is then unwatched and closed on the loop's owner thread, either directly or through a
// posted task.
void WindowDestroyed(Window& w) {
  const HWND h = w.Handle();
  std::optional<Endpoint> taken = TakeEndpoint(TheState().live, nullptr, h);
  if (!taken) return;
  const Endpoint ep = *taken;
  platform::Sys().unlink(ep.path.c_str());
  platform::Sys().unlink((ep.path + ".owner").c_str());
  MessageLoop& loop = w.Loop();
  const int fd = ep.fd;
  if (loop.OnOwnerThread()) {
    loop.UnwatchFd(fd);
    ::close(fd);
    return;
  }
  loop.Post([&loop, fd] {
    loop.UnwatchFd(fd);
    ::close(fd);
  });
}

// Each post opens a fresh unbound socket and sends one Packet to the handle's path, retrying only
// on EINTR; it returns true only when the whole packet went out.
bool PostRemote(HWND h, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  if (h == kNoWindow || h == kClosedWindowHandle) return false;
  const std::string folder = Folder();
  const std::string path = SocketPath(folder, h);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  service_internal::UnixAddress addr;
  // A receiver's queue holds only a few datagrams: a burst waits a little for room instead of
  // failing, but a receiver that has stopped reading cannot hold the poster up for long.
  timeval limit{0, kPostQueueWaitMs * 1000};
  if (!addr.Set(path).ok() ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    ::close(fd);
    return false;
  }
  Packet p{kPacketMagic,
           h,
           msg,
           0,
           static_cast<std::uint64_t>(wParam),
           static_cast<std::int64_t>(lParam)};
  ssize_t n;
  do {
    n = ::sendto(fd, &p, sizeof p, MSG_NOSIGNAL, addr.addr(), addr.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof p)) return true;
  // ECONNREFUSED means the path exists but no socket is bound there, so the stale endpoint is
  // removed under the folder lock.
  if (err == ECONNREFUSED) {
    // Nobody reads that socket any more: its process has gone.
    FileLock lock;
    if (lock.Acquire(folder + "/lock").ok()) RemoveIfStale(folder, h);
  }
  return false;
}

}  // namespace

// installed is set under the lock before the hooks are set, so concurrent callers install them
// only once; every call, first or later, makes sure the folder exists.
Status InstallWindowEndpoints() {
  State& s = TheState();
  {
    std::lock_guard lock(s.mutex);
    if (s.installed) return service_internal::EnsureStateFolder(Folder());
    s.installed = true;
  }
  RemoteWindowHooks hooks;
  hooks.allocate = AllocateHandle;
  hooks.created = WindowCreated;
  hooks.destroyed = WindowDestroyed;
  hooks.post = PostRemote;
  SetRemoteWindowHooks(std::move(hooks));
  return service_internal::EnsureStateFolder(Folder());
}

// Windows of this process are looked up locally first. After that, in ascending handle order, the
// result is the first live owner in another process, belonging to this uid or root, whose class
// matches without regard to case.
HWND FindWindowByClass(const std::string& class_name) {
  if (HWND local = FindLocalWindowByClass(class_name); local != kNoWindow) return local;
  const std::string folder = Folder();
  for (HWND h : HandlesInFolder(folder)) {
    auto owner = ReadOwner(folder, h);
    if (!OwnerAlive(owner)) continue;
    if (owner->uid != ::geteuid() && owner->uid != 0) continue;
    if (owner->process.pid == ::getpid()) continue;  // this process's windows were looked up above
    if (EqualsNoCase(owner->class_name, class_name)) return h;
  }
  return kNoWindow;
}

std::size_t RemoveStaleWindowEndpoints() {
  const std::string folder = Folder();
  FileLock lock;
  // If the lock cannot be taken, nothing is removed and the result is 0.
  if (!lock.Acquire(folder + "/lock").ok()) return 0;
  std::size_t removed = 0;
  for (HWND h : HandlesInFolder(folder)) {
    if (RemoveIfStale(folder, h)) ++removed;
  }
  return removed;
}

// An empty function sends later messages to syslog.
void SetWindowMessageLog(std::function<void(const std::string&)> log) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.log = std::move(log);
}

}  // namespace platform

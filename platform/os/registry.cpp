// The class registry's file: one line per key ("K", path) or value ("V", key path, name, value),
// tab-separated and escaped like the layer's logs, in creation order. Reads take a shared lock on
// the root's lock file, changes an exclusive one and replace the file atomically.
#include "platform/os/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/core/text.h"
#include "platform/os/event_log.h"
#include "platform/os/file_io.h"
#include "platform/os/files.h"
#include "platform/os/log_fields.h"
#include "platform/os/os_util.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/os/system_error.h"

namespace platform {
namespace {

// Save writes this as the first line; Load skips it like any line starting with '#', so its
// content is never checked when reading.
constexpr std::string_view kHeader = "# registry 1";

struct Value {
  std::string name;
  std::string data;
};

struct Key {
  std::string path;  // parts joined by "\", as first created
  std::vector<Value> values;
};

struct Tree {
  std::vector<Key> keys;

  // A linear, case-insensitive scan that returns the first match. The pointer points into keys, so
  // it stops being valid after any push_back or erase on that vector.
  Key* Find(std::string_view path) {
    for (Key& k : keys) {
      if (EqualsNoCase(k.path, path)) return &k;
    }
    return nullptr;
  }
};

// "\\a\\b\" becomes "a\b": empty parts are dropped.
std::string NormalizeKey(std::string_view key) {
  std::string out;
  std::string part;
  // A key made only of backslashes, or an empty one, normalizes to "", which the changing
  // functions reject as "no key".
  auto flush = [&] {
    if (part.empty()) return;
    if (!out.empty()) out += '\\';
    out += part;
    part.clear();
  };
  for (char c : key) {
    if (c == '\\') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

// parent "CLSID\{A}" has size 9. "CLSID\{A}\Sub" has '\' at index 9, so it is below; "CLSID\{A}B"
// has 'B' there, so it is not. The "+ 1" requires at least one character after the separator.
bool IsBelow(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
         EqualsNoCase(path.substr(0, parent.size()), parent);
}

// Holds one root's lock for as long as the descriptor in lock_ stays open, and holds the tree
// loaded under it. The lock sits on a separate file because Save replaces the .reg file with a new
// one, and a flock on the old file would not cover the new one.
class RootFile {
 public:
  RootFile(RegistryRoot root, bool exclusive) {
    std::string dir;
    status_ = EnsurePlatformDir("registry", &dir);
    if (!status_.ok()) return;
    path_ = dir + "/" + RegistryRootName(root) + ".reg";
    std::string lock_path = dir + "/" + RegistryRootName(root) + ".lock";
    lock_ = OpenFile(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock_.valid()) {
      status_ = PathError("open registry lock", lock_path, errno);
      return;
    }
    // Only an interrupted flock is retried.
    while (Sys().flock(lock_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    // Loading only after the lock is held means a reader never sees another process halfway
    // through its change.
    status_ = Load();
  }
  RootFile(const RootFile&) = delete;
  RootFile& operator=(const RootFile&) = delete;

  const Status& status() const { return status_; }
  Tree& tree() { return tree_; }

  // The whole tree is written every time. Each key gets its own K line, even a key with no values,
  // so empty keys survive a reload, and creation order is kept.
  Status Save() {
    std::string text = std::string(kHeader) + "\n";
    for (const Key& k : tree_.keys) {
      text += "K\t" + EscapeLogField(k.path) + "\n";
      for (const Value& v : k.values) {
        text += "V\t" + EscapeLogField(k.path) + "\t" + EscapeLogField(v.name) + "\t" +
                EscapeLogField(v.data) + "\n";
      }
    }
    // Only the owner may read a new one; a root's file that exists keeps its mode and owner.
    Status st = ReplaceFileContents(path_, text, {.new_mode = 0600});
    if (!st.ok()) return Status(st.code(), "registry: " + st.message());
    return Status::Ok();
  }

 private:
  // A single malformed line fails the whole load and reports its 1-based number. Callers then act
  // on the failed status and never save an empty tree over the file.
  Status Load() {
    std::string text;
    if (!ReadFile(path_, &text)) {
      // Only a missing file counts as an empty root. Any other read error, such as permission
      // denied, is an error.
      if (errno == ENOENT) return Status::Ok();  // a root nobody wrote yet is empty
      return PathError("read registry", path_, errno);
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line.front() == '#') continue;
      std::optional<std::vector<std::string>> f = detail::SplitLogLine(line);
      bool key_line = f && f->size() == 2 && (*f)[0] == "K";
      bool value_line = f && f->size() == 4 && (*f)[0] == "V";
      if (!key_line && !value_line) {
        return Status(kErrorInvalidData,
                      "registry " + path_ + ": bad line " + std::to_string(number));
      }
      // A repeated K line merges into the existing key. A V line whose key had no K line creates
      // that key.
      Key* k = tree_.Find((*f)[1]);
      if (k == nullptr) {
        tree_.keys.push_back(Key{(*f)[1], {}});
        k = &tree_.keys.back();
      }
      if (value_line) k->values.push_back(Value{(*f)[2], (*f)[3]});
    }
    return Status::Ok();
  }

  Status status_;
  std::string path_;
  Descriptor lock_;
  Tree tree_;
};

// For "a\b\c" the prefixes "a", "a\b" and "a\b\c" are each added if missing, parents before
// children, which keeps RegistrySubKeys in creation order. The final Find looks the key up again
// because push_back may have moved earlier keys.
Key& CreateKeyIn(Tree& tree, const std::string& path) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = path.find('\\', pos);
    std::string prefix = path.substr(0, sep);
    if (tree.Find(prefix) == nullptr) tree.keys.push_back(Key{prefix, {}});
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  return *tree.Find(path);
}

}  // namespace

std::string RegistryRootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::kCurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryRoot::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::kUsers:
      return "HKEY_USERS";
  }
  // Reached only for a value outside the enumerators.
  return "HKEY_CLASSES_ROOT";
}

std::optional<std::string> RegistryReadString(RegistryRoot root, std::string_view key,
                                              std::string_view name) {
  // This takes a shared lock. Any failure to open, lock or parse the root reads the same as a
  // missing value.
  RootFile file(root, false);
  if (!file.status().ok()) return std::nullopt;
  Key* k = file.tree().Find(NormalizeKey(key));
  if (k == nullptr) return std::nullopt;
  for (const Value& v : k->values) {
    if (EqualsNoCase(v.name, name)) return v.data;
  }
  return std::nullopt;
}

Status RegistryWriteString(RegistryRoot root, std::string_view key, std::string_view name,
                           std::string_view value) {
  std::string path = NormalizeKey(key);
  if (path.empty()) return Status(kErrorInvalidParameter, "registry: a value needs a key");
  RootFile file(root, true);
  if (!file.status().ok()) return file.status();
  Key& k = CreateKeyIn(file.tree(), path);
  // The name matches without regard to case, so the stored name keeps its first spelling and only
  // its data is replaced.
  for (Value& v : k.values) {
    if (EqualsNoCase(v.name, name)) {
      v.data = std::string(value);
      return file.Save();
    }
  }
  k.values.push_back(Value{std::string(name), std::string(value)});
  return file.Save();
}

Status RegistryCreateKey(RegistryRoot root, std::string_view key) {
  std::string path = NormalizeKey(key);
  if (path.empty()) return Status(kErrorInvalidParameter, "registry: empty key");
  RootFile file(root, true);
  if (!file.status().ok()) return file.status();
  // An existing key is not rewritten, so the file stays untouched.
  if (file.tree().Find(path) != nullptr) return Status::Ok();
  CreateKeyIn(file.tree(), path);
  return file.Save();
}

Status RegistryDeleteKey(RegistryRoot root, std::string_view key) {
  std::string path = NormalizeKey(key);
  if (path.empty()) return Status(kErrorInvalidParameter, "registry: empty key");
  RootFile file(root, true);
  if (!file.status().ok()) return file.status();
  std::vector<Key>& keys = file.tree().keys;
  // This check comes before the erase so that a missing key reports kErrorFileNotFound instead of
  // saving an unchanged tree.
  if (file.tree().Find(path) == nullptr) {
    return Status(kErrorFileNotFound, "registry: no key " + RegistryRootName(root) + "\\" + path);
  }
  std::erase_if(keys,
                [&](const Key& k) { return EqualsNoCase(k.path, path) || IsBelow(k.path, path); });
  return file.Save();
}

Status RegistryDeleteValue(RegistryRoot root, std::string_view key, std::string_view name) {
  RootFile file(root, true);
  if (!file.status().ok()) return file.status();
  Key* k = file.tree().Find(NormalizeKey(key));
  // The size before the erase tells whether any value matched. Every value with a matching name is
  // removed.
  std::size_t before = k == nullptr ? 0 : k->values.size();
  if (k != nullptr)
    std::erase_if(k->values, [&](const Value& v) { return EqualsNoCase(v.name, name); });
  if (k == nullptr || k->values.size() == before) {
    return Status(kErrorFileNotFound,
                  "registry: no value " + std::string(name) + " in " + std::string(key));
  }
  return file.Save();
}

bool RegistryKeyExists(RegistryRoot root, std::string_view key) {
  RootFile file(root, false);
  return file.status().ok() && file.tree().Find(NormalizeKey(key)) != nullptr;
}

std::vector<std::string> RegistrySubKeys(RegistryRoot root, std::string_view key) {
  std::vector<std::string> out;
  RootFile file(root, false);
  if (!file.status().ok()) return out;
  std::string parent = NormalizeKey(key);
  for (const Key& k : file.tree().keys) {
    // With an empty parent, only top-level keys are listed. Otherwise only direct children are:
    // for parent "MIME\Content Type" (17 characters), "MIME\Content Type\text/html" has no '\'
    // from index 18 on, so "text/html" is returned.
    if (parent.empty() ? k.path.find('\\') == std::string::npos
                       : IsBelow(k.path, parent) &&
                             k.path.find('\\', parent.size() + 1) == std::string::npos) {
      out.push_back(parent.empty() ? k.path : k.path.substr(parent.size() + 1));
    }
  }
  return out;
}

std::string BracedClassId(std::string_view class_id) {
  std::string id = UpperText(class_id);
  // "abc" becomes "{ABC}". An empty id becomes "{" and then "{}", so back() never runs on an empty
  // string.
  if (id.empty() || id.front() != '{') id = "{" + id;
  if (id.back() != '}') id += "}";
  return id;
}

Status RegistryCheckReadable(RegistryRoot root) {
  RootFile file(root, false);
  if (file.status().ok()) return Status::Ok();
  const passwd* self = ::getpwuid(::geteuid());
  // Without a passwd entry, the account is named by its numeric uid.
  const std::string account = self ? self->pw_name : "uid " + std::to_string(::geteuid());
  return Status(file.status().code(), "the account \"" + account + "\" cannot read the registry " +
                                          RegistryRootName(root) + ": " + file.status().message());
}

bool ClassRegistered(std::string_view class_id) {
  std::optional<std::string> v =
      RegistryReadString(RegistryRoot::kClassesRoot, "CLSID\\" + BracedClassId(class_id), "");
  return v && !v->empty();
}

}  // namespace platform

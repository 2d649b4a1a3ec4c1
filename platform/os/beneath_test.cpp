#include "platform/os/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/ini.h"
#include "platform/os/paths.h"
#include "platform/os/sys_calls.h"
#include "platform/testing/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// What the account that owns the data folder leaves there; each runs as that account.
struct Plant {
  const char* name;
  // Makes the plant at data/<at>; secret is the root-only folder. 0 on success.
  std::function<int(const std::string& data, const std::string& secret)> make;
  // The name the act is given, under the data folder.
  const char* at;
  bool as_root = false;  // plants the kernel keeps an account from making (protected_hardlinks)
};

int MakeSocket(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1;
}

// An access ACL (the attribute's bytes) of (tag, permissions, id) entries, in the kernel's order.
std::string AclBytes(const std::vector<std::array<unsigned, 3>>& entries) {
  std::string out;
  auto put = [&out](unsigned v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}
constexpr unsigned kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20;
constexpr unsigned kNoId = 0xffffffffu;

// Root's folder path, 0755, with an ACL entry that lets the account `uid` write in it.
int GrantWriteByAcl(const std::string& path, uid_t uid) {
  const std::string acl = AclBytes({{kUserObj, 7, kNoId},
                                    {kUser, 7, uid},
                                    {kGroupObj, 5, kNoId},
                                    {kMask, 7, kNoId},
                                    {kOther, 5, kNoId}});
  return setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
}

const std::vector<Plant>& Plants() {
  static const std::vector<Plant> plants = {
      {"a link at the name",
       [](const std::string& d, const std::string& s) {
         return symlink((s + "/s.txt").c_str(), (d + "/f").c_str());
       },
       "f"},
      {"a link at a folder on the way",
       [](const std::string& d, const std::string& s) {
         return symlink(s.c_str(), (d + "/sub").c_str());
       },
       "sub/s.txt"},
      {"a link at a folder two steps down",
       [](const std::string& d, const std::string& s) {
         return mkdir((d + "/a").c_str(), 0755) | symlink(s.c_str(), (d + "/a/sub").c_str());
       },
       "a/sub/s.txt"},
      {"a FIFO",
       [](const std::string& d, const std::string&) { return mkfifo((d + "/f").c_str(), 0666); },
       "f"},
      {"a socket", [](const std::string& d, const std::string&) { return MakeSocket(d + "/f"); },
       "f"},
      {"a folder",
       [](const std::string& d, const std::string&) { return mkdir((d + "/f").c_str(), 0777); },
       "f"},
      {"a hard link to root's file",
       [](const std::string& d, const std::string& s) {
         return link((s + "/s.txt").c_str(), (d + "/f").c_str());
       },
       "f", true},
      {"a file of a third account",
       [](const std::string& d, const std::string&) {
         const int fd = open((d + "/f").c_str(), O_CREAT | O_WRONLY, 0666);
         return fd < 0 ? 1 : (fchown(fd, 54321, 54321) | close(fd));
       },
       "f", true},
      // Made by root here: an account cannot make a device, but may have been given one.
      {"a device",
       [](const std::string& d, const std::string&) {
         return mknod((d + "/f").c_str(), S_IFCHR | 0666, makedev(1, 3));
       },
       "f", true},
      {"a link at the name to a device",
       [](const std::string& d, const std::string&) {
         return symlink("/dev/zero", (d + "/f").c_str());
       },
       "f"},
  };
  return plants;
}

enum class Act {
  kRead,
  kAppend,
  kCreate,
  kReplace,
  kMakeFolder,
  kMove,
  kDelete,
  kReadAny,     // a read that takes anyone's file (an ini, the lock probe before a move)
  kMoveAcross,  // a move whose target is on another file system
};
const char* ActName(Act a) {
  switch (a) {
    case Act::kReadAny:
      return "read anyone's";
    case Act::kMoveAcross:
      return "move across file systems";
    case Act::kRead:
      return "read";
    case Act::kAppend:
      return "append";
    case Act::kCreate:
      return "create";
    case Act::kReplace:
      return "replace";
    case Act::kMakeFolder:
      return "make a folder";
    case Act::kMove:
      return "move";
    case Act::kDelete:
      return "delete";
  }
  return "?";
}

// What a folder holds, names and bytes, to tell that nothing in it changed.
std::string Snapshot(const std::string& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out += e.path().string() + "|";
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out += pavrix_testing::ReadFileBytes(e.path().string());
    out += "\n";
  }
  return out;
}

class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = pavrix_testing::WhyNoOtherAccount();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!dir_.ok()) GTEST_SKIP() << dir_.why();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    account_ = nobody->pw_uid;
    group_ = nobody->pw_gid;
    data_ = dir_.File("data");
    secret_ = dir_.File("secret");
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(chown(data_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
    pavrix_testing::WriteFileBytes(secret_ + "/s.txt", "root's secret");
  }

  // Runs make as the data folder's account.
  // False when the plant cannot be made here (a device where the system forbids them).
  bool PlantAs(const Plant& p) {
    if (p.as_root) {
      if (p.make(data_, secret_) == 0) return true;
      EXPECT_EQ(errno, EPERM) << p.name;
      return false;
    }
    const std::string d = data_, s = secret_;
    const pavrix_testing::AccountRun run =
        pavrix_testing::RunAsAccount("nobody", [&](std::string*) { return p.make(d, s); });
    EXPECT_EQ(run.exit_code, 0) << p.name;
    return run.exit_code == 0;
  }

  Status Do(Act act, const CheckedFolder& data, const std::string& at) {
    switch (act) {
      case Act::kRead: {
        std::string bytes;
        Status s = data.ReadFile(at, kSmallFileReadBound, &bytes);
        EXPECT_EQ(bytes.find("secret"), std::string::npos);
        return s;
      }
      case Act::kAppend:
        return data.Append(at, "appended\n", 0644);
      case Act::kCreate: {
        Descriptor fd;
        return data.CreateFile(at, 0644, &fd);
      }
      case Act::kReplace:
        return data.ReplaceFile(at, "replaced\n");
      case Act::kMakeFolder: {
        CheckedFolder made;
        return data.OpenFolder(at + "/new", &made, true, 0755);
      }
      case Act::kMove: {
        CheckedFolder excl;
        Status s = data.OpenFolder("EXCLUIDOS", &excl, true, 0755);
        return s.ok() ? data.Move(at, excl, "moved") : s;
      }
      case Act::kDelete:
        return data.DeleteFile(at);
      case Act::kReadAny: {
        std::string bytes;
        return data.ReadFile(at, kSmallFileReadBound, &bytes, ReadOwner::kAny);
      }
      case Act::kMoveAcross: {
        CheckedFolder excl;
        Status s = data.OpenFolder("EXCLUIDOS", &excl, true, 0755);
        if (!s.ok()) return s;
        ScopedSysCalls scoped(CrossingTable());
        return data.Move(at, excl, "moved");
      }
    }
    return Status::Ok();
  }

  // Every rename that must not replace crosses file systems.
  static const SysCalls& CrossingTable() {
    static SysCalls table = [] {
      SysCalls t = RealSysCalls();
      t.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        if (flags == RENAME_NOREPLACE) {
          errno = EXDEV;
          return -1;
        }
        return RealSysCalls().renameat2(from_dir, from, to_dir, to, flags);
      };
      t.rename_noreplace = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
      return t;
    }();
    return table;
  }

  // A fresh data folder: the account's own, or root's with an ACL entry that lets the account
  // write in it (the administrator's way of sharing a folder of root's).
  void MakeDataFolder(bool by_acl) {
    fs::remove_all(data_);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    if (by_acl) {
      ASSERT_EQ(GrantWriteByAcl(data_, account_), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(chown(data_.c_str(), account_, group_), 0);
    }
  }

  pavrix_testing::ReachableTempDir dir_;
  std::string data_, secret_;
  uid_t account_ = 0;
  gid_t group_ = 0;
};

// Each plant, in the account's own folder and in root's folder that an ACL lets the account
// write (its mode bits alone say only root may).
TEST_F(Beneath, NoPlantReachesOutsideTheFolderOrBlocks) {
  const std::vector<Act> acts = {Act::kRead,       Act::kAppend, Act::kCreate, Act::kReplace,
                                 Act::kMakeFolder, Act::kMove,   Act::kDelete};
  for (const bool by_acl : {false, true}) {
    for (const Plant& plant : Plants()) {
      for (Act act : acts) {
        SCOPED_TRACE(std::string(by_acl ? "root's folder, the ACL writer: " : "") + plant.name +
                     " / " + ActName(act));
        MakeDataFolder(by_acl);
        if (HasFatalFailure()) return;
        if (!PlantAs(plant)) continue;
        const std::string before = Snapshot(secret_);
        CheckedFolder data;
        ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
        const Status s = Do(act, data, plant.at);
        EXPECT_EQ(Snapshot(secret_), before);
        // Moving or removing the planted name itself, or making a folder in a real folder of the
        // account, acts inside the data folder only; everything else is refused.
        const std::string at = plant.at, name = plant.name;
        const bool acts_on_name_only = (act == Act::kMove && at == "f") ||
                                       (act == Act::kDelete && at == "f" && name != "a folder") ||
                                       (act == Act::kMakeFolder && name == "a folder");
        if (!acts_on_name_only) {
          EXPECT_FALSE(s.ok());
          EXPECT_NE(s.message().find(data_), std::string::npos) << s.message();
        }
      }
    }
  }
}

// Setups that sites use every day, each act on a fresh one: a hard-link snapshot beside the data
// folder, a group-shared set-group-id folder with a member's file, a second name of the server's
// ini, root's folder that an ACL opens to the account. Moves and deletions act on the name;
// a read of anyone's file takes any number of names; the account's own file is its own however
// many names it has.
TEST_F(Beneath, TheSafeSetupsOfSitesStayUsable) {
  constexpr gid_t kShared = 54320;
  constexpr uid_t kMember = 54322;
  const std::string snapshot = dir_.File("snapshot.0");
  struct Setup {
    const char* name;
    bool by_acl;
    std::function<void()> make;  // run as root after the data folder is made
    const char* at;
    std::vector<Act> acts;
    uid_t owner;  // whose the file stays after a move across file systems
    gid_t group;
  };
  const std::string d = data_, snap = snapshot;
  auto second_name = [&, d, snap](const std::string& leaf) {
    fs::remove_all(snap);
    ASSERT_EQ(mkdir(snap.c_str(), 0755), 0);
    ASSERT_EQ(chown(snap.c_str(), account_, group_), 0);
    // What cp -al does as the account: the file, then its second name in the snapshot.
    ASSERT_EQ(pavrix_testing::RunAsAccount(
                  "nobody",
                  [&](std::string*) {
                    const int fd = open((d + "/" + leaf).c_str(), O_CREAT | O_WRONLY, 0644);
                    return fd < 0 || write(fd, "[A]\nk=v\n", 8) != 8 || close(fd) != 0 ||
                           link((d + "/" + leaf).c_str(), (snap + "/" + leaf).c_str()) != 0;
                  })
                  .exit_code,
              0);
  };
  const std::vector<Setup> setups = {
      {"a second name in a hard-link snapshot beside the data folder",
       false,
       [&] { second_name("f"); },
       "f",
       {Act::kRead, Act::kAppend, Act::kReplace, Act::kMove, Act::kMoveAcross, Act::kDelete,
        Act::kReadAny},
       account_,
       group_},
      {"a group member's file in a set-group-id folder the group shares",
       false,
       [&, d] {
         ASSERT_EQ(chown(d.c_str(), account_, kShared), 0);
         ASSERT_EQ(chmod(d.c_str(), 02775), 0);
         const int fd = open((d + "/f").c_str(), O_CREAT | O_WRONLY, 0664);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(fchown(fd, kMember, kShared), 0);
         ASSERT_EQ(close(fd), 0);
       },
       "f",
       {Act::kMove, Act::kMoveAcross, Act::kDelete, Act::kReadAny},
       kMember,
       kShared},
      {"a second name of the server's ini",
       false,
       [&] { second_name("PavrixSr.INI"); },
       "PavrixSr.INI",
       {Act::kReadAny},
       account_,
       group_},
      {"root's folder that an ACL opens to the account, with the account's file",
       true,
       [&, d] {
         ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                                [&](std::string*) {
                                                  const int fd = open((d + "/f").c_str(),
                                                                      O_CREAT | O_WRONLY, 0640);
                                                  return fd < 0 || close(fd) != 0;
                                                })
                       .exit_code,
                   0);
       },
       "f",
       {Act::kMove, Act::kMoveAcross, Act::kDelete, Act::kReadAny},
       account_,
       group_},
  };
  for (const Setup& setup : setups) {
    for (Act act : setup.acts) {
      SCOPED_TRACE(std::string(setup.name) + " / " + ActName(act));
      MakeDataFolder(setup.by_acl);
      if (HasFatalFailure()) return;
      setup.make();
      if (HasFatalFailure()) return;
      CheckedFolder data;
      ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
      EXPECT_TRUE(data.open_to_others());
      const Status s = Do(act, data, setup.at);
      EXPECT_TRUE(s.ok()) << s.message();
      if (act == Act::kMoveAcross) {
        struct stat st {};
        ASSERT_EQ(lstat((data_ + "/EXCLUIDOS/moved").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, setup.owner);
        EXPECT_EQ(st.st_gid, setup.group);
        EXPECT_FALSE(fs::exists(data_ + "/" + setup.at));
      }
    }
  }
  // The monitor's look at the server's ini before it starts, and its read at each cycle.
  MakeDataFolder(false);
  second_name("PavrixSr.INI");
  const Status readable = IniCheckReadable(data_ + "/PavrixSr.INI");
  EXPECT_TRUE(readable.ok()) << readable.message();
  std::string bytes;
  EXPECT_TRUE(
      ReadFileNoFollow(data_ + "/PavrixSr.INI", kIniReadBound, &bytes, ReadOwner::kAny).ok());
  fs::remove_all(snapshot);
}

// Where bytes are carried out or written in place, a second name of root's file or of a third
// account's stays refused, in a snapshot or not.
TEST_F(Beneath, ASecondNameOfAnotherAccountsFileStaysRefusedWhereBytesGoOut) {
  const std::string other = dir_.File("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  for (const uid_t owner : {uid_t{0}, uid_t{54321}}) {
    SCOPED_TRACE("owner " + std::to_string(owner));
    MakeDataFolder(false);
    pavrix_testing::WriteFileBytes(other + "/f", "theirs");
    ASSERT_EQ(chown((other + "/f").c_str(), owner, owner), 0);
    ASSERT_EQ(link((other + "/f").c_str(), (data_ + "/f").c_str()), 0);
    CheckedFolder data;
    ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
    for (Act act : {Act::kRead, Act::kAppend, Act::kReplace}) {
      SCOPED_TRACE(ActName(act));
      EXPECT_EQ(Do(act, data, "f").code(), kErrorAccessDenied);
    }
    EXPECT_EQ(pavrix_testing::ReadFileBytes(other + "/f"), "theirs");
    fs::remove(other + "/f");
  }
}

// A move across file systems keeps what a move keeps: the owner, the group and the mode, the
// set-id bits too, beneath a checked folder and by paths (the monitor's move) alike.
TEST_F(Beneath, AMoveAcrossFileSystemsKeepsTheOwnerGroupAndMode) {
  for (const bool by_path : {false, true}) {
    for (const mode_t mode : {mode_t{06755}, mode_t{0640}}) {
      SCOPED_TRACE(std::string(by_path ? "by paths, mode " : "beneath, mode ") +
                   std::to_string(mode));
      MakeDataFolder(false);
      ASSERT_EQ(mkdir((data_ + "/EXCLUIDOS").c_str(), 0755), 0);
      const std::string d = data_;
      ASSERT_EQ(pavrix_testing::RunAsAccount(
                    "nobody",
                    [&](std::string*) {
                      const int fd = open((d + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
                      return fd < 0 || fchmod(fd, mode) != 0 || close(fd) != 0;
                    })
                    .exit_code,
                0);
      Status s;
      if (by_path) {
        ScopedSysCalls scoped(CrossingTable());
        s = MoveFileNoReplace(data_ + "/f", data_ + "/EXCLUIDOS/moved");
      } else {
        CheckedFolder data;
        ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
        s = Do(Act::kMoveAcross, data, "f");
      }
      ASSERT_TRUE(s.ok()) << s.message();
      struct stat st {};
      ASSERT_EQ(lstat((data_ + "/EXCLUIDOS/moved").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, account_);
      EXPECT_EQ(st.st_gid, group_);
      EXPECT_EQ(st.st_mode & 07777, mode);
    }
  }
}

// The account moves a third account's set-id file across file systems: it cannot give the copy
// that owner, so the copy has no set-id bits.
TEST_F(Beneath, AMoveThatCannotKeepTheOwnerDropsTheSetIdBits) {
  ASSERT_EQ(mkdir((data_ + "/EXCLUIDOS").c_str(), 0755), 0);
  ASSERT_EQ(chown((data_ + "/EXCLUIDOS").c_str(), account_, group_), 0);
  pavrix_testing::WriteFileBytes(data_ + "/f", "#!/bin/sh\n");
  ASSERT_EQ(chown((data_ + "/f").c_str(), 54321, 54321), 0);
  ASSERT_EQ(chmod((data_ + "/f").c_str(), 06755), 0);
  const std::string d = data_;
  const pavrix_testing::AccountRun run =
      pavrix_testing::RunAsAccount("nobody", [&](std::string* text) {
        ScopedSysCalls scoped(CrossingTable());
        const Status s = MoveFileNoReplace(d + "/f", d + "/EXCLUIDOS/moved");
        *text = s.message();
        return s.ok() ? 0 : 1;
      });
  ASSERT_EQ(run.exit_code, 0) << run.text;
  struct stat st {};
  ASSERT_EQ(lstat((data_ + "/EXCLUIDOS/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(data_ + "/EXCLUIDOS/moved"), "#!/bin/sh\n");
}

// A newer file renamed over the source while it is being copied stays, the copy goes, and the
// move fails: beneath a checked folder and by paths alike.
TEST_F(Beneath, AMoveAcrossFileSystemsLeavesANewerFileAtTheSource) {
  static std::string source;
  static SysCalls table = CrossingTable();
  table.fsync = [](int fd) {
    if (!source.empty()) {
      pavrix_testing::WriteFileBytes(source + ".new", "newer");
      fs::rename(source + ".new", source);
      source.clear();
    }
    return RealSysCalls().fsync(fd);
  };
  for (const bool by_path : {false, true}) {
    SCOPED_TRACE(by_path ? "by paths" : "beneath");
    MakeDataFolder(false);
    ASSERT_EQ(mkdir((data_ + "/EXCLUIDOS").c_str(), 0755), 0);
    pavrix_testing::WriteFileBytes(data_ + "/f", "older");
    CheckedFolder data, excl;
    ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
    ASSERT_TRUE(data.OpenFolder("EXCLUIDOS", &excl).ok());
    source = data_ + "/f";
    Status s;
    {
      ScopedSysCalls scoped(table);
      s = by_path ? MoveFileNoReplace(data_ + "/f", data_ + "/EXCLUIDOS/moved")
                  : data.Move("f", excl, "moved");
    }
    EXPECT_TRUE(source.empty()) << "the copy was never flushed";
    EXPECT_EQ(s.code(), kErrorSharingViolation) << s.message();
    EXPECT_NE(s.message().find(data_ + "/f"), std::string::npos) << s.message();
    EXPECT_EQ(pavrix_testing::ReadFileBytes(data_ + "/f"), "newer");
    std::vector<BeneathEntry> left;
    ASSERT_TRUE(excl.List("", &left).ok());
    EXPECT_TRUE(left.empty());
  }
}

TEST_F(Beneath, AnEndlessFileIsReadOnlyToTheBound) {
  const std::string d = data_;
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           const int fd = open((d + "/big.LK1").c_str(),
                                                               O_CREAT | O_WRONLY, 0644);
                                           return fd < 0 || ftruncate(fd, 8LL << 30) != 0;
                                         })
                .exit_code,
            0);
  CheckedFolder data;
  ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
  std::string bytes;
  const Status s = data.ReadFile("big.LK1", kSmallFileReadBound, &bytes);
  EXPECT_EQ(s.code(), kErrorFileTooLarge);
  EXPECT_NE(s.message().find("big.LK1"), std::string::npos);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(Beneath, WhatTheAccountOwnsInItsFolderStaysUsable) {
  const std::string d = data_;
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           return mkdir((d + "/a").c_str(), 0755) |
                                                  (open((d + "/a/f1.dat").c_str(),
                                                        O_CREAT | O_WRONLY, 0644) < 0);
                                         })
                .exit_code,
            0);
  pavrix_testing::WriteFileBytes(data_ + "/a/f1.dat", "data");
  CheckedFolder data, excl;
  ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
  EXPECT_TRUE(data.open_to_others());
  std::string bytes;
  EXPECT_TRUE(data.ReadFile("a\\f1.dat", 100, &bytes).ok());
  EXPECT_EQ(bytes, "data");
  EXPECT_TRUE(data.Append("a/f1.dat", "+", 0644).ok());
  ASSERT_TRUE(data.OpenFolder("EXCLUIDOS/2009/04/07", &excl, true, 0755).ok());
  EXPECT_TRUE(data.Move("a/f1.dat", excl, "000003E8.dat").ok());
  EXPECT_EQ(pavrix_testing::ReadFileBytes(data_ + "/EXCLUIDOS/2009/04/07/000003E8.dat"), "data+");
  EXPECT_EQ(data.Move("a/f1.dat", excl, "x").code(), kErrorFileNotFound);
  EXPECT_TRUE(data.DeleteFile("EXCLUIDOS/2009/04/07/000003E8.dat").ok());
  EXPECT_FALSE(data.ReadFile("../secret/s.txt", 100, &bytes).ok());
  EXPECT_FALSE(data.ReadFile("/etc/passwd", 100, &bytes).ok());
}

// Root rewrites the account's link file or ini in the account's folder: it stays the account's,
// with its mode, so that the account's programs may go on writing it.
TEST_F(Beneath, AReplacedFileKeepsItsOwnerAndMode) {
  const std::string d = data_;
  ASSERT_EQ(pavrix_testing::RunAsAccount("nobody",
                                         [&](std::string*) {
                                           umask(0);
                                           const int fd = open((d + "/f.LK1").c_str(),
                                                               O_CREAT | O_WRONLY, 0666);
                                           return fd < 0 ? 1 : close(fd);
                                         })
                .exit_code,
            0);
  CheckedFolder data;
  ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
  ASSERT_TRUE(data.ReplaceFile("f.LK1", "[LinkArquivo]\r\nCaminho=*\r\n").ok());
  struct stat st {};
  ASSERT_EQ(lstat((data_ + "/f.LK1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(data_ + "/f.LK1"), "[LinkArquivo]\r\nCaminho=*\r\n");
}

// EXCLUIDOS on another file system, or on one without RENAME_NOREPLACE (through the table): the
// data file still reaches its new name, whole, and leaves the old one.
TEST_F(Beneath, AMoveAcrossFileSystemsOrWithoutNoReplaceStillMoves) {
  const struct {
    const char* name;
    int err;
  } cases[] = {{"another file system", EXDEV}, {"no RENAME_NOREPLACE", EINVAL}};
  static int refuse_with = 0;
  static SysCalls table = RealSysCalls();
  table.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags == RENAME_NOREPLACE && std::string(from) == "f") {
      errno = refuse_with;
      return -1;
    }
    return RealSysCalls().renameat2(from_dir, from, to_dir, to, flags);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_with = c.err;
    fs::remove_all(data_ + "/EXCLUIDOS");
    pavrix_testing::WriteFileBytes(data_ + "/f", "data");
    ASSERT_EQ(chmod((data_ + "/f").c_str(), 0640), 0);
    CheckedFolder data, excl;
    ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
    ASSERT_TRUE(data.OpenFolder("EXCLUIDOS", &excl, true, 0755).ok());
    {
      ScopedSysCalls scoped(table);
      const Status s = data.Move("f", excl, "moved");
      EXPECT_TRUE(s.ok()) << s.message();
    }
    EXPECT_FALSE(fs::exists(data_ + "/f"));
    EXPECT_EQ(pavrix_testing::ReadFileBytes(data_ + "/EXCLUIDOS/moved"), "data");
    struct stat st {};
    ASSERT_EQ(lstat((data_ + "/EXCLUIDOS/moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<BeneathEntry> left;
    ASSERT_TRUE(excl.List("", &left).ok());
    EXPECT_EQ(left.size(), 1u);  // no temporary left beside it
  }
}

TEST_F(Beneath, ALinkOfRootInAFolderOnlyRootWritesIsFollowed) {
  const std::string mine = dir_.File("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret_.c_str(), (mine + "/logs").c_str()), 0);
  ASSERT_EQ(symlink((secret_ + "/s.txt").c_str(), (mine + "/s.lnk").c_str()), 0);
  CheckedFolder folder;
  ASSERT_TRUE(CheckedFolder::Open(mine, &folder).ok());
  EXPECT_FALSE(folder.open_to_others());
  std::string bytes;
  EXPECT_TRUE(folder.ReadFile("logs/s.txt", 100, &bytes).ok());
  EXPECT_TRUE(folder.ReadFile("s.lnk", 100, &bytes).ok());
  EXPECT_EQ(bytes, "root's secret");
  // The same links, owned by the account, are not.
  ASSERT_EQ(lchown((mine + "/logs").c_str(), account_, account_), 0);
  EXPECT_EQ(folder.ReadFile("logs/s.txt", 100, &bytes).code(), kErrorAccessDenied);
}

// A folder swapped for a link between the walk's look and its open (the account's loop, made
// certain through the table) is refused, not followed.
TEST_F(Beneath, AFolderSwappedForALinkDuringTheWalkIsRefused) {
  static std::string swap_from, swap_to;
  static SysCalls table = RealSysCalls();
  table.openat2 = [](int, const char*, int, mode_t, std::uint64_t) {
    errno = ENOSYS;
    return -1;
  };
  table.openat = [](int dir, const char* name, int flags, mode_t mode) {
    if (std::string(name) == "a" && !swap_from.empty()) {
      fs::rename(swap_from, swap_from + ".old");
      fs::create_symlink(swap_to, swap_from);
      swap_from.clear();
    }
    return RealSysCalls().openat(dir, name, flags, mode);
  };
  for (Act act : {Act::kRead, Act::kAppend, Act::kCreate, Act::kReplace, Act::kMakeFolder,
                  Act::kMove, Act::kDelete}) {
    SCOPED_TRACE(ActName(act));
    fs::remove_all(data_);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(chown(data_.c_str(), account_, account_), 0);
    ASSERT_EQ(mkdir((data_ + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((data_ + "/EXCLUIDOS").c_str(), 0755), 0);
    pavrix_testing::WriteFileBytes(data_ + "/a/s.txt", "mine");
    CheckedFolder data;
    ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
    const std::string before = Snapshot(secret_);
    swap_from = data_ + "/a";
    swap_to = secret_;
    {
      ScopedSysCalls scoped(table);
      const Status s = Do(act, data, act == Act::kCreate ? "a/new.txt" : "a/s.txt");
      EXPECT_EQ(s.code(), kErrorAccessDenied) << s.message();
    }
    EXPECT_TRUE(swap_from.empty()) << "the walk never opened the folder";
    EXPECT_EQ(Snapshot(secret_), before);
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A move between folders on two file systems copies the file whole and removes the old name; a
// target that exists is left alone with the source.
TEST(BeneathMove, AcrossFileSystemsTheFileArrivesWholeOnce) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  char shm_template[] = "/dev/shm/pavrix-beneath-XXXXXX";
  if (mkdtemp(shm_template) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  const std::string shm = shm_template;
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(stat(shm.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  }
  pavrix_testing::WriteFileBytes(dir.File("f.dat"), std::string(300000, 'x'));
  pavrix_testing::WriteFileBytes(shm + "/taken", "taken");
  CheckedFolder from, to;
  ASSERT_TRUE(CheckedFolder::Open(dir.path(), &from).ok());
  ASSERT_TRUE(CheckedFolder::Open(shm, &to).ok());
  EXPECT_EQ(from.Move("f.dat", to, "taken").code(), kErrorAlreadyExists);
  EXPECT_EQ(pavrix_testing::ReadFileBytes(shm + "/taken"), "taken");
  EXPECT_TRUE(from.Move("f.dat", to, "f.dat").ok());
  EXPECT_EQ(pavrix_testing::ReadFileBytes(shm + "/f.dat"), std::string(300000, 'x'));
  EXPECT_FALSE(fs::exists(dir.File("f.dat")));
  std::vector<BeneathEntry> left;
  ASSERT_TRUE(to.List("", &left).ok());
  EXPECT_EQ(left.size(), 2u);
  fs::remove_all(shm);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A writer that renames a new version over the file between the look and the open is no plant:
// the read looks again and gets the new version.
TEST(BeneathRead, AFileReplacedByAWriterMeanwhileIsReadAgain) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  static std::string folder;
  folder = dir.path();
  pavrix_testing::WriteFileBytes(dir.File("r.ini"), "old");
  pavrix_testing::WriteFileBytes(dir.File("new.ini"), "new");
  static SysCalls table = RealSysCalls();
  static int replaced = 0;
  replaced = 0;
  table.openat = [](int d, const char* name, int flags, mode_t mode) {
    if (std::string(name) == "r.ini" && replaced++ == 0)
      fs::rename(folder + "/new.ini", folder + "/r.ini");
    return RealSysCalls().openat(d, name, flags, mode);
  };
  std::string bytes;
  {
    ScopedSysCalls scoped(table);
    const Status s = ReadFileNoFollow(dir.File("r.ini"), kIniReadBound, &bytes);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  EXPECT_EQ(bytes, "new");
  EXPECT_EQ(replaced, 2);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A Linux path's last part is one name, "\" and all; stored paths of the family split on it.
TEST(BeneathRead, ALinuxNameWithABackslashIsOneName) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  ASSERT_EQ(mkdir(dir.File("a").c_str(), 0755), 0);
  pavrix_testing::WriteFileBytes(dir.File("a\\b.ini"), "literal");
  pavrix_testing::WriteFileBytes(dir.File("a/b.ini"), "nested");
  std::string bytes;
  ASSERT_TRUE(ReadFileNoFollow(dir.File("a\\b.ini"), 100, &bytes).ok());
  EXPECT_EQ(bytes, "literal");
  CheckedFolder folder;
  ASSERT_TRUE(CheckedFolder::Open(dir.path(), &folder).ok());
  ASSERT_TRUE(folder.ReadFile("a\\b.ini", 100, &bytes).ok());
  EXPECT_EQ(bytes, "nested");
  folder.set_literal_names(true);
  ASSERT_TRUE(folder.ReadFile("a\\b.ini", 100, &bytes).ok());
  EXPECT_EQ(bytes, "literal");
}

// A stored path that ends in a separator names a folder: the file of that name is not it.
TEST(BeneathRead, ANameEndingInASeparatorIsNoFile) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
  pavrix_testing::WriteFileBytes(dir.File("d/a.dat"), "a");
  pavrix_testing::WriteFileBytes(dir.File("a.dat\\"), "literal");
  CheckedFolder folder;
  ASSERT_TRUE(CheckedFolder::Open(dir.path(), &folder).ok());
  EXPECT_TRUE(folder.FileExists("d\\a.dat"));
  EXPECT_FALSE(folder.FileExists("d\\a.dat\\"));
  EXPECT_FALSE(folder.FileExists("d/a.dat/"));
  EXPECT_FALSE(folder.FileExists("d\\"));
  folder.set_literal_names(true);
  EXPECT_TRUE(folder.FileExists("a.dat\\"));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Who an access ACL lets write, for the running account 1000 and a folder of group 50: named
// entries and the owning group after the mask, root and the running account excepted.
TEST(BeneathAcl, NamedEntriesAndTheOwningGroupWithWriteAfterTheMaskOpenTheFolder) {
  constexpr uid_t kSelf = 1000;
  const std::vector<std::array<unsigned, 3>> base = {{kUserObj, 7, kNoId}, {kOther, 5, kNoId}};
  auto with = [&](std::vector<std::array<unsigned, 3>> extra) {
    std::vector<std::array<unsigned, 3>> all = {base[0]};
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back(base[1]);
    return AclBytes(all);
  };
  const struct {
    const char* name;
    std::string acl;
    gid_t group;
    bool open;
  } cases[] = {
      {"no ACL", "", 50, false},
      {"a named user who may write",
       with({{kUser, 7, 2000}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}}), 0, true},
      {"a named user who may only read",
       with({{kUser, 5, 2000}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}}), 0, false},
      {"a named user whose write the mask takes away",
       with({{kUser, 7, 2000}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId}}), 0, false},
      {"root as a named user", with({{kUser, 7, 0}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}}), 0,
       false},
      {"the running account as a named user",
       with({{kUser, 7, kSelf}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}}), 0, false},
      {"a named group", with({{kGroupObj, 5, kNoId}, {kGroup, 7, 60}, {kMask, 7, kNoId}}), 0, true},
      {"root's group as a named group",
       with({{kGroupObj, 5, kNoId}, {kGroup, 7, 0}, {kMask, 7, kNoId}}), 0, false},
      {"the owning group, not root's", with({{kGroupObj, 7, kNoId}, {kMask, 7, kNoId}}), 50, true},
      {"the owning group, root's", with({{kGroupObj, 7, kNoId}, {kMask, 7, kNoId}}), 0, false},
      {"bytes that are no ACL", "\x01\x00\x00", 0, true},
      {"another version", std::string("\x03\x00\x00\x00", 4), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AclLetsOthersWrite(c.acl, c.group, kSelf), c.open);
  }
}

// A state folder of root's, 0700, that an ACL entry lets another account write is refused as one
// whose mode bits let it: the account could put a record there that root would run.
TEST(BeneathAcl, AStateFolderAnAclOpensToAnotherAccountIsRefused) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  const std::string services = dir.File("services");
  ASSERT_EQ(mkdir(services.c_str(), 0700), 0);
  ASSERT_TRUE(CheckStateFolder(services).ok());
  ASSERT_EQ(GrantWriteByAcl(services, 54321), 0) << std::strerror(errno);
  const Status s = CheckStateFolder(services);
  EXPECT_EQ(s.code(), kErrorAccessDenied);
  EXPECT_NE(s.message().find(services), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("ACL"), std::string::npos) << s.message();
  CheckedFolder folder;
  ASSERT_TRUE(CheckedFolder::Open(services, &folder).ok());
  EXPECT_TRUE(folder.open_to_others());
}

// A held folder is its path's only while the path still leads to it: renamed, replaced or removed
// it is not, and a link of another account in its place is no way back to it.
TEST(BeneathNamed, AHeldFolderIsItsPathsOnlyWhileThePathLeadsToIt) {
  pavrix_testing::ReachableTempDir dir;
  if (!dir.ok()) GTEST_SKIP() << dir.why();
  struct Case {
    const char* what;
    std::function<void(const std::string& logs)> change;
    bool named;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"renamed", [](const std::string& l) { fs::rename(l, l + ".1"); }, false},
      {"renamed and made again",
       [](const std::string& l) {
         fs::rename(l, l + ".1");
         fs::create_directories(l + "/2026/03/09");
       },
       false},
      {"removed", [](const std::string& l) { fs::remove_all(l); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir.File("case" + std::to_string(++n));
    const std::string logs = root + "/logs";
    fs::create_directories(logs + "/2026/03/09");
    // The configured folder reached through the administrator's link is still its path's.
    fs::create_symlink(logs, root + "/link");
    CheckedFolder base, linked, day;
    ASSERT_TRUE(CheckedFolder::Open(logs, &base).ok());
    ASSERT_TRUE(CheckedFolder::Open(root + "/link", &linked).ok());
    ASSERT_TRUE(base.OpenFolder("2026/03/09", &day).ok());
    EXPECT_TRUE(linked.StillNamed());
    c.change(logs);
    EXPECT_EQ(base.StillNamed(), c.named);
    if (c.named) {
      // The day folder moved alone.
      EXPECT_TRUE(base.Names("2026/03/09", day));
      EXPECT_FALSE(base.Names("2026/03", day));
      fs::rename(logs + "/2026/03/09", logs + "/2026/03/09.old");
      EXPECT_FALSE(base.Names("2026/03/09", day));
      EXPECT_TRUE(base.Names("2026/03/09.old", day));
    }
  }
}

TEST_F(Beneath, ADayFolderSwappedForAnotherAccountsLinkIsNotItsNameAnyMore) {
  const std::string day = data_ + "/09";
  ASSERT_EQ(mkdir(day.c_str(), 0755), 0);
  CheckedFolder data, held;
  ASSERT_TRUE(CheckedFolder::Open(data_, &data).ok());
  ASSERT_TRUE(data.OpenFolder("09", &held).ok());
  const std::string d = data_;
  const pavrix_testing::AccountRun run = pavrix_testing::RunAsAccount("nobody", [&](std::string*) {
    return ::rename((d + "/09").c_str(), (d + "/09.old").c_str()) == 0 &&
                   ::symlink((d + "/09.old").c_str(), (d + "/09").c_str()) == 0
               ? 0
               : 1;
  });
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_FALSE(data.Names("09", held));
  CheckedFolder again;
  EXPECT_EQ(data.OpenFolder("09", &again, true).code(), kErrorAccessDenied);
}

}  // namespace
}  // namespace platform

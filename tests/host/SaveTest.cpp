// SPDX-License-Identifier: MIT
// Saves against the shell's `>`: temporary names for the longest legal names,
// links (the protected-link rule on every link of a path, dangling links,
// loops, a link or a removal between the look and the open), procfs's links
// to open files, owners, groups and modes kept, write permission checked as
// the kernel checks it, hard links and unreplaceable files written in place
// (on a full disk too), the syncs around the rename (seen through the save's
// call table) and the file-size limit. The two-account cases run as root and
// uid 65534 in forked children.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "HostTest.h"
#include "SaveRecorder.h"

namespace {

using hostimage::CAtomicFile;
using hosttest::Find;
using hosttest::Names;
using hosttest::ReadFile;
using hosttest::Recorder;
using hosttest::Recording;
using hosttest::TempDir;
using hosttest::WriteFile;
using hosttest::WriteOldFile;

constexpr uid_t kNobody = 65534;  // the second account; its group is 65534 too
constexpr const char* kNeedsRoot = "needs root to act as two users (root and uid 65534)";

struct Saved {
  bool ok = false;
  bool inPlace = false;  // what InPlace() said after Open
  std::string error;
};

// Open, Write(text), Commit through one CAtomicFile.
Saved SaveText(const std::string& path, const std::string& text) {
  CAtomicFile file;
  char error[hostimage::kErrorSize] = "";
  Saved s;
  s.ok = file.Open(path.c_str(), error);
  s.inPlace = file.InPlace();
  s.ok = s.ok && file.Write(text.data(), text.size(), error) && file.Commit(error);
  s.error = error;
  return s;
}

// Runs save in a forked child whose user and group ids (all of them) are uid,
// with no other groups.
Saved InChild(uid_t uid, const std::function<Saved()>& save) {
  testchild::Child child;
  const bool started = child.Fork(
      [&] {
        // The report's own descriptor: save may put another file on 1.
        const int report = dup(1);
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                                 setresuid(uid, uid, uid) != 0))
          return 3;
        const Saved s = save();
        const std::string out = std::string(s.ok ? "1" : "0") + (s.inPlace ? "1" : "0") + s.error;
        return write(report, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 4;
      },
      testchild::PIPE_OUTPUT);
  if (!started) return {false, false, "fork failed"};
  const std::string out = child.ReadAll();
  const int status = child.Wait();
  if (status > 128)
    return {false, false, "the child died of signal " + std::to_string(status - 128)};
  if (status != 0 || out.size() < 2) return {false, false, "the child failed"};
  return {out[0] == '1', out[1] == '1', out.substr(2)};
}

Saved SaveTextAs(uid_t uid, const std::string& path, const std::string& text) {
  return InChild(uid, [&] { return SaveText(path, text); });
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// A folder, file or link owned by uid (group uid).
void Own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

void MakeFolder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  Own(path, owner);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner,
              gid_t group) {
  WriteFile(path, text);
  ASSERT_EQ(lchown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeLink(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  Own(path, owner);
}

// A temporary folder every account can enter.
struct SharedDir : TempDir {
  SharedDir() { chmod(path().c_str(), 0755); }
};

// Names up to the longest a folder takes save, and the temporary name beside
// them fits too: cut short, never inside a UTF-8 character.
TEST(Save, TemporaryNamesFitEveryLegalName) {
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";  // 254 bytes of "é"
  const std::string names[] = {
      "a",
      std::string(100, 'n'),
      std::string(246, 'n'),
      std::string(247, 'n'),
      std::string(248, 'n'),
      std::string(253, 'n'),
      std::string(255, 'n'),
      accents + "x",
      accents.substr(0, 252) + "xyz",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    TempDir dir;
    const std::string path = dir.file(name);
    for (const bool exists : {false, true}) {
      CAtomicFile file;
      char error[hostimage::kErrorSize] = "";
      ASSERT_TRUE(file.Open(path.c_str(), error)) << error;
      std::vector<std::string> during = Names(dir.path());
      during.erase(std::remove(during.begin(), during.end(), name), during.end());
      ASSERT_EQ(during.size(), 1u);
      const std::string& temp = during[0];
      EXPECT_LE(temp.size(), 255u);
      EXPECT_EQ(temp[0], '.');
      // The kept part of the name is a prefix of it, cut between characters.
      const std::string kept = temp.substr(1, temp.size() - 8);
      EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << temp;
      EXPECT_TRUE(kept.size() == name.size() || (name[kept.size()] & 0xC0) != 0x80) << temp;
      ASSERT_TRUE(file.Write("new", 3, error) && file.Commit(error)) << error;
      EXPECT_EQ(ReadFile(path), "new");
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name}) << "exists " << exists;
    }
  }
}

// Links followed one at a time: relative and absolute, dangling ones (the
// target is created and the link stays), loops and missing folders refused.
TEST(Save, LinksStayLinksAndTheirTargetsAreWritten) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  WriteFile(dir.file("sub/old"), "old");
  ASSERT_EQ(symlink("sub/old", dir.file("rel").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("sub/old").c_str(), dir.file("abs").c_str()), 0);
  ASSERT_EQ(symlink("../rel", dir.file("sub/chain").c_str()), 0);
  ASSERT_EQ(symlink("made", dir.file("sub/dangling").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.file("folderlink").c_str()), 0);
  ASSERT_EQ(symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);
  ASSERT_EQ(symlink("none/file", dir.file("nofolder").c_str()), 0);
  ASSERT_EQ(symlink("sub/", dir.file("slash").c_str()), 0);
  const struct {
    const char* path;     // saved
    const char* written;  // the file that receives the text, or nullptr
    const char* error;
  } cases[] = {
      {"rel", "sub/old", ""},
      {"abs", "sub/old", ""},
      {"sub/chain", "sub/old", ""},
      {"sub/dangling", "sub/made", ""},
      {"folderlink/old", "sub/old", ""},
      {"folderlink/dangling", "sub/made", ""},
      {"loop1", nullptr, "Too many levels of symbolic links"},
      {"nofolder", nullptr, "No such file or directory"},
      {"slash", nullptr, "Is a directory"},
      {"sub/", nullptr, "Is a directory"},
      {"sub/..", nullptr, "Is a directory"},
      {"sub", nullptr, "not a regular file"},
      {"", nullptr, "No such file or directory"},
  };
  const mode_t mask = umask(027);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    unlink(dir.file("sub/made").c_str());
    WriteFile(dir.file("sub/old"), "old");
    const std::string text = std::string("saved through ") + c.path;
    const Saved s = SaveText(*c.path != '\0' ? dir.file(c.path) : "", text);
    EXPECT_EQ(s.ok, c.written != nullptr);
    EXPECT_EQ(s.error, c.error);
    if (c.written == nullptr) {
      EXPECT_EQ(ReadFile(dir.file("sub/old")), "old");
    } else {
      EXPECT_EQ(ReadFile(dir.file(c.written)), text);
      // A target made through a dangling link gets the mode a plain create gives.
      if (std::strcmp(c.written, "sub/made") == 0) {
        EXPECT_EQ(StatOf(dir.file("sub/made")).st_mode & 07777, 0640u);
      }
    }
    EXPECT_TRUE(S_ISLNK(StatOf(dir.file("rel")).st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(dir.file("sub/dangling")).st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(dir.file("folderlink")).st_mode));
  }
  umask(mask);
  EXPECT_EQ(Names(dir.file("sub")), (std::vector<std::string>{"chain", "dangling", "old"}));
}

// The protected-link rule, whatever the machine's setting: a link in a
// sticky, world-writable folder is followed only when its owner is the saver
// or the folder's owner. Every link on the way is judged, a folder's link as
// much as the last one.
TEST(Save, LinksInStickyFoldersFollowTheProtectedLinkRule) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const uid_t root = 0;
  const struct {
    uid_t folderOwner;
    mode_t folderMode;
    uid_t linkOwner;
    uid_t saver;
    bool followed;
  } cases[] = {
      {root, 01777, kNobody, root, false},  // another user's link planted in /tmp
      {root, 01777, root, root, true},
      {root, 01777, kNobody, kNobody, true},
      {root, 01777, root, kNobody, true},     // the folder owner's link
      {kNobody, 01777, kNobody, root, true},  // the folder owner's link
      {kNobody, 01777, root, kNobody, false},
      {root, 03777, kNobody, root, false},  // set-group-ID too
      {root, 00777, kNobody, root, true},   // not sticky
      {root, 01775, kNobody, root, true},   // not world-writable
  };
  // The link saved names the victim's file, or names nothing yet, or names a
  // plain folder's link to it, or is the saver's own link to a link of the
  // case's kind (each link of a chain is judged), or names the victim's folder
  // (the path goes on through it), or is reached through the saver's own link
  // to a path that goes through such a folder link.
  enum Kind { kToFile, kDangling, kChain, kSecondLink, kThroughFolder, kThroughLinkedFolder };
  for (const auto& c : cases) {
    for (const Kind kind :
         {kToFile, kDangling, kChain, kSecondLink, kThroughFolder, kThroughLinkedFolder}) {
      SCOPED_TRACE(testing::Message()
                   << "folder " << c.folderOwner << " " << std::oct << c.folderMode << std::dec
                   << ", link " << c.linkOwner << ", saver " << c.saver << ", kind " << kind);
      SharedDir dir;
      // The victim: a file any user may write, in a folder any user may write.
      MakeFolder(dir.file("victim"), 0777, root);
      const std::string target = dir.file("victim/config");
      if (kind != kDangling) MakeFile(target, "secret", 0666, root, root);
      MakeFolder(dir.file("squat"), c.folderMode, c.folderOwner);
      // A chain reaches the victim through a second link, in a plain folder.
      MakeFolder(dir.file("plain"), 0755, root);
      MakeLink(target, dir.file("plain/hop"), root);
      std::string saved = dir.file("squat/evil");
      const bool followed = c.followed;
      if (kind == kChain) {
        MakeLink(dir.file("plain/hop"), saved, c.linkOwner);
      } else if (kind == kSecondLink) {
        MakeFolder(dir.file("second"), c.folderMode, c.folderOwner);
        MakeLink(target, dir.file("second/hop"), c.linkOwner);
        MakeLink(dir.file("second/hop"), saved, c.saver);
      } else if (kind == kThroughFolder) {
        MakeLink(dir.file("victim"), saved, c.linkOwner);
        saved += "/config";
      } else if (kind == kThroughLinkedFolder) {
        MakeLink(dir.file("victim"), saved, c.linkOwner);
        MakeLink(dir.file("squat/evil/config"), dir.file("plain/go"), c.saver);
        saved = dir.file("plain/go");
      } else {
        MakeLink(target, saved, c.linkOwner);
      }
      const Saved s = SaveTextAs(c.saver, saved, "image");
      EXPECT_EQ(s.ok, followed) << s.error;
      if (followed) {
        EXPECT_EQ(ReadFile(target), "image");
      } else {
        EXPECT_EQ(s.error, "Permission denied (another user's link in a sticky folder)");
        EXPECT_EQ(access(target.c_str(), F_OK) == 0, kind != kDangling);
        if (kind != kDangling) {
          EXPECT_EQ(ReadFile(target), "secret");
        }
      }
      EXPECT_TRUE(S_ISLNK(StatOf(dir.file("squat/evil")).st_mode));
      EXPECT_EQ(Names(dir.file("squat")), std::vector<std::string>{"evil"});
      EXPECT_EQ(Names(dir.file("victim")), followed || kind != kDangling
                                               ? std::vector<std::string>{"config"}
                                               : std::vector<std::string>{});
    }
  }
}

// Who may write what, as the shell's open decides it, and how the file is
// written: by a rename that keeps the owner, group and mode, or in place when
// a rename cannot keep them (the inode then stays).
TEST(Save, OwnersModesAndPermissionsAreKeptAsTheShellKeepsThem) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const uid_t root = 0;
  const struct {
    const char* what;
    uid_t folderOwner;
    mode_t folderMode;
    bool exists;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t saver;
    const char* error;  // nullptr: saved
    bool inPlace;
    mode_t after;  // the mode once saved
  } cases[] = {
      {"root over a user's file", root, 0755, true, kNobody, kNobody, 0640, root, nullptr, false,
       0640},
      {"root over a user's group file", root, 0755, true, root, kNobody, 0660, root, nullptr, false,
       0660},
      {"root over a read-only file", root, 0755, true, kNobody, kNobody, 0444, root, nullptr, false,
       0444},
      {"root keeps set-user-ID", root, 0755, true, kNobody, kNobody, 04755, root, nullptr, false,
       04755},
      {"a user's own file", kNobody, 0755, true, kNobody, kNobody, 0604, kNobody, nullptr, false,
       0604},
      {"a user's own read-only file", kNobody, 0755, true, kNobody, kNobody, 0444, kNobody,
       "Permission denied", false, 0444},
      {"another's file the user may not write", kNobody, 0755, true, root, root, 0644, kNobody,
       "Permission denied", false, 0644},
      {"a user's file of a group it is not in", kNobody, 0755, true, kNobody, root, 0660, kNobody,
       nullptr, true, 0660},
      {"a user's set-user-ID file", kNobody, 0755, true, kNobody, kNobody, 04755, kNobody, nullptr,
       false, 0755},
      {"a writable file in a folder the user may not write", root, 0755, true, root, root, 0666,
       kNobody, nullptr, true, 0666},
      {"a writable file in a sticky folder", root, 01777, true, root, root, 0666, kNobody, nullptr,
       true, 0666},
      {"a writable file in an unreadable folder", root, 0333, true, root, root, 0666, kNobody,
       nullptr, true, 0666},
      {"a new file in a folder the user may not write", root, 0755, false, 0, 0, 0, kNobody,
       "Permission denied", false, 0},
      {"a new file in a sticky folder", root, 01777, false, 0, 0, 0, kNobody, nullptr, false, 0644},
      {"a new file in an unreadable folder", root, 0333, false, 0, 0, 0, kNobody, nullptr, false,
       0644},
  };
  const mode_t mask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedDir dir;
    MakeFolder(dir.file("f"), 0700, c.folderOwner);
    const std::string path = dir.file("f/file");
    if (c.exists) MakeFile(path, "old contents", c.mode, c.owner, c.group);
    ASSERT_EQ(chmod(dir.file("f").c_str(), c.folderMode), 0);
    const struct stat before = StatOf(path);
    const Saved s = SaveTextAs(c.saver, path, "new");
    chmod(dir.file("f").c_str(), 0755);
    EXPECT_EQ(s.ok, c.error == nullptr);
    EXPECT_EQ(s.error, c.error != nullptr ? c.error : "");
    EXPECT_EQ(s.inPlace, c.inPlace);
    EXPECT_EQ(Names(dir.file("f")),
              c.exists || s.ok ? std::vector<std::string>{"file"} : std::vector<std::string>{});
    if (!c.exists && !s.ok) continue;
    const struct stat after = StatOf(path);
    EXPECT_EQ(ReadFile(path), s.ok ? "new" : "old contents");
    EXPECT_EQ(after.st_mode & 07777, c.after) << std::oct << (after.st_mode & 07777);
    if (c.exists) {
      EXPECT_EQ(after.st_uid, c.owner);
      EXPECT_EQ(after.st_gid, c.group);
      EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace || !s.ok);
    } else {
      EXPECT_EQ(after.st_uid, c.saver);
    }
  }
  umask(mask);
}

// A file with other hard links is written in place, so every name sees the
// new contents; the contents are staged first, so an aborted save leaves the
// file whole, and a shorter save leaves nothing of the old tail.
TEST(Save, HardLinksAreKeptByWritingInPlace) {
  TempDir dir;
  const std::string path = dir.file("one"), other = dir.file("two");
  WriteFile(path, "the old contents, longer than the new");
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  const ino_t inode = StatOf(path).st_ino;
  {
    CAtomicFile file;
    char error[hostimage::kErrorSize] = "";
    ASSERT_TRUE(file.Open(path.c_str(), error)) << error;
    EXPECT_TRUE(file.InPlace());
    ASSERT_TRUE(file.Write("partial", 7, error)) << error;
    file.Abort();
  }
  EXPECT_EQ(ReadFile(other), "the old contents, longer than the new");
  const Saved s = SaveText(path, "new");
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_TRUE(s.inPlace);
  EXPECT_EQ(ReadFile(other), "new");
  EXPECT_EQ(StatOf(path).st_ino, inode);
  EXPECT_EQ(StatOf(path).st_nlink, 2u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"one", "two"}));
}

// An access control list: the owner rw, user 65534 r, the group r, the mask
// r, others nothing (the kernel's binary form, version 2).
std::string AccessAcl() {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {
      {0x01, 6, ~0u}, {0x02, 4, kNobody}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  const uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  for (const auto& e : entries) {
    acl.append(reinterpret_cast<const char*>(&e.tag), 2);
    acl.append(reinterpret_cast<const char*>(&e.perm), 2);
    acl.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  return acl;
}

std::string AclOf(const std::string& path) {
  char value[256];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  return n >= 0 ? std::string(value, size_t(n)) : std::string();
}

// A file's access control list goes with the renamed file; when the new file
// cannot take it, the file is written in place and keeps it.
TEST(Save, AccessControlListsAreKept) {
  TempDir dir;
  const std::string path = dir.file("file");
  const std::string acl = AccessAcl();
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the new file refuses the list" : "renamed");
    WriteFile(path, "old");
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "the temporary folder takes no access control list: " << std::strerror(errno);
    const ino_t inode = StatOf(path).st_ino;
    Saved s;
    {
      Recording recording(refused ? "fsetxattr" : "", EOPNOTSUPP);
      s = SaveText(path, "new");
    }
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.inPlace, refused);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(AclOf(path), acl);
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(StatOf(path).st_ino == inode, refused);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file"});
    unlink(path.c_str());
  }
}

// The data reaches the disk before the rename makes it the file, and the
// folder (with the rename) before the save reports success; a file written in
// place is synced after its last byte.
TEST(Save, DataIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  const std::string path = dir.file("file");
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacing" : "creating");
    if (exists)
      WriteFile(path, "old");
    else
      unlink(path.c_str());
    Recording recording("", 0);
    const Saved s = SaveText(path, "new");
    ASSERT_TRUE(s.ok) << s.error;
    const std::vector<std::string>& calls = Recorder::calls;
    const size_t write = Find(calls, "write"), data = Find(calls, "fsync file", write);
    const size_t rename = Find(calls, "rename", data), folder = Find(calls, "fsync folder", rename);
    EXPECT_NE(write, std::string::npos);
    EXPECT_EQ(Find(calls, "write", write + 1), std::string::npos);
    EXPECT_NE(data, std::string::npos);
    EXPECT_NE(rename, std::string::npos);
    EXPECT_NE(folder, std::string::npos);
    EXPECT_EQ(folder, calls.size() - 1) << testing::PrintToString(calls);
  }
  // In place: the old file is written, cut and then synced.
  ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
  Recording recording("", 0);
  ASSERT_TRUE(SaveText(path, "newer").ok);
  const std::vector<std::string>& calls = Recorder::calls;
  const size_t pwrite = Find(calls, "pwrite"), cut = Find(calls, "ftruncate", pwrite);
  EXPECT_NE(pwrite, std::string::npos);
  EXPECT_NE(cut, std::string::npos);
  const size_t sync = Find(calls, "fsync file", cut);
  EXPECT_NE(sync, std::string::npos) << testing::PrintToString(calls);
  EXPECT_EQ(Find(calls, "pwrite", sync), std::string::npos);
  EXPECT_EQ(Find(calls, "rename"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.file("other")), "newer");
}

// A failing call fails the save with its reason; before the rename the old
// file stays whole, and no temporary file is left in any case. A rename that
// the folder refuses falls back to writing in place.
TEST(Save, FailingCallsLeaveTheOldFileAndNoTemporaryFile) {
  const struct {
    const char* call;
    int error;
    bool ok;
    const char* contents;  // of the file afterwards
  } cases[] = {
      {"openat look", EACCES, false, "old"}, {"openat write", EACCES, false, "old"},
      {"openat temp", EROFS, false, "old"},  {"fstat", EIO, false, "old"},
      {"write", ENOSPC, false, "old"},       {"fchmod", EIO, false, "old"},
      {"fsync file", EIO, false, "old"},     {"rename", EXDEV, false, "old"},
      {"rename", EPERM, true, "new"},        {"fsync folder", EIO, false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error));
    TempDir dir;
    const std::string path = dir.file("file");
    WriteFile(path, "old");
    chmod(path.c_str(), 0640);
    Saved s;
    {
      Recording recording(c.call, c.error);
      s = SaveText(path, "new");
    }
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.error, c.ok ? "" : std::strerror(c.error));
    EXPECT_EQ(ReadFile(path), c.contents);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
  }
}

// Past the file-size limit the host program's save fails with an error (it
// does not die of SIGXFSZ), the old file stays and no temporary file remains.
TEST(Save, TheHostProgramReportsTheFileSizeLimit) {
  TempDir dir, scripts;
  const std::string path = dir.file("out.ppm"), script = scripts.file("save.lua");
  WriteFile(path, "old");
  WriteFile(script, "assert(Bitmap.new(200, 200, 3):save(arg[1]))\n");
  const hosttest::Outcome o =
      hosttest::RunProgram({HOST_ENGINE, "--plugin", HOST_STUB_PLUGIN, script, path}, "", [] {
        signal(SIGXFSZ, SIG_DFL);  // what the program does, not what it inherits
        const struct rlimit limit = {4096, 4096};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
      });
  EXPECT_EQ(o.status, 1) << "128 + n: ended by signal n";
  EXPECT_NE(o.err.find("cannot write '" + path + "': File too large"), std::string::npos) << o.err;
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.ppm"});
}

// A file written in place gets its new length reserved before a byte of it
// changes: on a disk that takes the staged copy but not the growth, the save
// fails and both names keep the old contents. A file system without
// reservations takes the part past the old end first, and is cut back when
// that fails. Contents written through the process's own descriptor have
// their room reserved where they go the same way.
TEST(Save, AFullDiskLeavesAFileWrittenInPlaceWhole) {
  const std::string before(40, 'o'), longer(100, 'n'), shorter(30, 's');
  const struct {
    const char* what;
    bool reserves;   // the file system has fallocate
    long long room;  // bytes the disk takes
    const std::string& text;
    bool ok;
    bool own = false;  // saved through the process's own descriptor, which appends
  } cases[] = {
      {"room for all", true, 1000, longer, true},
      {"room for the staged copy only", true, 100 + 30, longer, false},
      {"no room to stage", true, 50, longer, false},
      {"a shorter file, room for the staged copy only", true, 30, shorter, true},
      {"no reservations, room for all", false, 1000, longer, true},
      {"no reservations, room for the staged copy only", false, 100 + 30, longer, false},
      {"own descriptor, room for all", true, 1000, shorter, true, true},
      {"own descriptor, room for the staged copy only", true, 30 + 20, shorter, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("file"), twin = dir.file("twin");
    WriteFile(path, before);
    ASSERT_EQ(link(path.c_str(), twin.c_str()), 0);
    const ino_t inode = StatOf(path).st_ino;
    const int fd = c.own ? open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    Saved s;
    std::vector<std::string> calls;
    {
      Recording recording(c.reserves ? "" : "fallocate", EOPNOTSUPP);
      Recorder::room = c.room;
      s = SaveText(c.own ? "/dev/fd/" + std::to_string(fd) : path, c.text);
      calls = Recorder::calls;
    }
    if (fd >= 0) close(fd);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_TRUE(s.inPlace);
    EXPECT_EQ(s.error, c.ok ? "" : "No space left on device");
    EXPECT_EQ(ReadFile(twin), c.ok ? (c.own ? before + c.text : c.text) : before);
    EXPECT_EQ(StatOf(path).st_ino, inode);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"file", "twin"}));
    // The reservation comes before the first byte written into the file.
    const size_t reserve = Find(calls, "fallocate");
    if (reserve != std::string::npos) {
      EXPECT_LT(reserve, Find(calls, c.own ? "write" : "pwrite", Find(calls, "pread")))
          << testing::PrintToString(calls);
    } else {
      EXPECT_EQ(c.room, 50) << "the save never reserved: " << testing::PrintToString(calls);
    }
  }
}

// Contents staged away from a folder that takes no new file: a full staging
// folder is named in the reason, since the target's own disk may have room.
TEST(Save, AFullStagingFolderIsNamed) {
  TempDir dir, staging;
  const std::string path = dir.file("file");
  WriteFile(path, "old");
  const char* was = getenv("TMPDIR");
  const std::string saved = was != nullptr ? was : "";
  setenv("TMPDIR", staging.path().c_str(), 1);
  Saved s;
  {
    Recording recording("openat temp", EACCES);  // the folder takes no new file
    Recorder::room = 2;
    s = SaveText(path, "new contents");
  }
  if (was != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(s.inPlace);
  EXPECT_EQ(s.error, "No space left on device (in the staging folder " + staging.path() + ")");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(Names(staging.path()), std::vector<std::string>{});
}

// Under a file-size limit, with SIGXFSZ as a stock interpreter leaves it (it
// ends the process), a save fails with "File too large" before the kernel
// would send the signal, renamed or in place; the old file stays and no
// temporary file remains.
TEST(Save, TheFileSizeLimitFailsASaveInsteadOfEndingTheProcess) {
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "in place" : "renamed");
    TempDir dir;
    const std::string path = dir.file("file");
    ASSERT_TRUE(WriteOldFile(path, twin));
    const Saved s = InChild(geteuid(), [&] {
      signal(SIGXFSZ, SIG_DFL);
      const struct rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return Saved{false, false, "setrlimit failed"};
      return SaveText(path, std::string(8192, 'n'));
    });
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "File too large");
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Names(dir.path()),
              (twin ? std::vector<std::string>{"file", "twin"} : std::vector<std::string>{"file"}));
  }
}

// The look at the target and its open are two calls. A link put there in
// between is not followed by the open: the save looks again and judges the
// link as any other, so the saver's own link stays a link and its target is
// written, and another user's link in a sticky folder is refused.
TEST(Save, ALinkSwappedInBeforeTheFinalOpenIsJudgedLikeAnyLink) {
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "another user's link in a sticky folder" : "the saver's own link");
    if (planted && geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    SharedDir dir;
    if (planted) {
      ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    }
    const std::string path = dir.file("file"), victim = dir.file("victim");
    WriteFile(path, "old");
    // A victim with a second name is written in place when it is opened.
    WriteFile(victim, "secret");
    ASSERT_EQ(link(victim.c_str(), dir.file("victim2").c_str()), 0);
    MakeLink("victim", dir.file("swap"), planted ? kNobody : geteuid());
    bool swapped = false;
    Saved s;
    {
      Recording recording("", 0);
      Recorder::before = [&](const std::string& call, const char* name) {
        if (call != "openat write" || std::strcmp(name, "file") != 0 || swapped) return;
        swapped = rename(dir.file("swap").c_str(), path.c_str()) == 0;
      };
      s = SaveText(path, "new");
    }
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(S_ISLNK(StatOf(path).st_mode));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"file", "victim", "victim2"}));
    if (planted) {
      EXPECT_FALSE(s.ok);
      EXPECT_EQ(s.error, "Permission denied (another user's link in a sticky folder)");
      EXPECT_EQ(ReadFile(victim), "secret");
    } else {
      EXPECT_TRUE(s.ok) << s.error;
      EXPECT_EQ(ReadFile(victim), "new");
      EXPECT_EQ(ReadFile(dir.file("victim2")), "new");
    }
  }
}

// A target removed between the look and the open is not made again by the
// open: the save goes on as for a new file, and one that then fails leaves
// nothing behind.
TEST(Save, ATargetRemovedBeforeTheFinalOpenIsNotCreatedByIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails" : "saved");
    TempDir dir;
    const std::string path = dir.file("file");
    WriteFile(path, "old");
    bool removed = false;
    Saved s;
    {
      Recording recording(fails ? "write" : "", EIO);
      Recorder::before = [&](const std::string& call, const char* name) {
        if (call == "openat write" && std::strcmp(name, "file") == 0 && !removed)
          removed = unlink(path.c_str()) == 0;
      };
      s = SaveText(path, "new");
    }
    EXPECT_TRUE(removed);
    EXPECT_EQ(s.ok, !fails) << s.error;
    EXPECT_FALSE(s.inPlace);
    if (fails) {
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file"});
      EXPECT_EQ(ReadFile(path), "new");
    }
  }
}

// An open descriptor's contents, read from its start.
std::string ContentsOf(int fd) {
  std::string text;
  char buffer[256];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return text;
    text.append(buffer, size_t(n));
    at += n;
  }
}

// Starts a process in holder that holds fd open (its own copy; the caller's
// is closed) until its standard input closes; false when none could start.
bool HoldInChild(testchild::Child* holder, int fd) {
  const bool started = holder->Fork(
      [] {
        char byte;
        return read(0, &byte, 1) >= 0 ? 0 : 1;
      },
      testchild::PIPE_INPUT);
  close(fd);
  return started;
}

// Procfs's links to open files, and /dev's links to them, are the open file.
// The process's own descriptor is written through as its own write would be
// (the shell's `>&N`): at its offset, or at the end when it appends, with
// nothing cut or made beside it; one open for reading only, or not open,
// fails as that write fails. Another process's descriptor is opened as `>`
// opens it and a regular file written in place (its inode kept), a deleted
// one too (no file is named after the link's text). A pipe gets the contents
// straight through, a folder's link leads into the folder, anything else is
// refused with a reason.
TEST(Save, LinksToOpenFilesAreTheOpenFile) {
  enum Kind { kFile, kDeleted, kClosed, kOther, kPipe, kFolder, kSocket };
  const struct {
    const char* what;
    Kind kind;
    int flags;             // of a file's descriptor
    off_t at;              // its offset before the save
    const char* form;      // the path: %d the descriptor, %p this process, %c another one
    const char* contents;  // of the file afterwards
    off_t after;           // the descriptor's offset afterwards
    const char* error;
  } cases[] = {
      {"a file through /proc/self/fd, at its offset", kFile, O_WRONLY, 4, "/proc/self/fd/%d",
       "the new contents", 7, ""},
      {"a file through /dev/fd, at its end", kFile, O_RDWR, 16, "/dev/fd/%d", "the old contentsnew",
       19, ""},
      {"a file through the process's number, appended", kFile, O_WRONLY | O_APPEND, 0,
       "/proc/%p/fd/%d", "the old contentsnew", 19, ""},
      {"a file open for reading only", kFile, O_RDONLY, 0, "/proc/self/fd/%d", "the old contents",
       0, "Bad file descriptor"},
      {"a descriptor not open", kClosed, 0, 0, "/dev/fd/%d", "the old contents", 0,
       "Bad file descriptor"},
      {"a deleted file", kDeleted, O_RDWR, 0, "/proc/self/fd/%d", "new old contents", 3, ""},
      {"another process's file, open for reading only", kOther, O_RDONLY, 0, "/proc/%c/fd/%d",
       "new", 0, ""},
      {"another process's deleted file", kOther, O_RDONLY, 0, "/proc/%c/fd/%d", "new", 0, ""},
      {"a pipe", kPipe, 0, 0, "/dev/fd/%d", "the old contents", 0, ""},
      {"a folder, then a name in it", kFolder, 0, 0, "/proc/self/fd/%d/file", "new", 0, ""},
      {"a socket", kSocket, 0, 0, "/proc/self/fd/%d", "the old contents", 0,
       "not a regular file or pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("file");
    WriteFile(path, "the old contents");
    const ino_t inode = StatOf(path).st_ino;
    const bool deleted = c.kind == kDeleted || std::strstr(c.what, "deleted") != nullptr;
    int fd = -1, other = -1;  // what the link stands for, and the far end of a pipe or socket
    if (c.kind == kClosed) {
      fd = 999;  // above any the save opens on its way
      ASSERT_EQ(fcntl(fd, F_GETFD), -1);
    } else if (c.kind == kFile || c.kind == kDeleted || c.kind == kOther) {
      fd = open(path.c_str(), c.flags | O_CLOEXEC);
      ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
      if (deleted) unlink(path.c_str());
    } else if (c.kind == kPipe || c.kind == kSocket) {
      int ends[2];
      // The reading end does not wait: a save that wrote nothing fails the test.
      ASSERT_EQ(c.kind == kPipe ? pipe2(ends, O_CLOEXEC | O_NONBLOCK)
                                : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                0);
      fd = ends[1];
      other = ends[0];
    } else {
      fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ASSERT_GE(fd, 0);
    // Another process's file is seen, once it has been saved, through a
    // descriptor of this one opened on the same file.
    const int seen = c.kind == kOther ? open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                             O_RDONLY | O_CLOEXEC)
                                      : fd;
    std::string target = c.form;
    const size_t pid = target.find("%p");
    if (pid != std::string::npos) target.replace(pid, 2, std::to_string(getpid()));
    target.replace(target.find("%d"), 2, std::to_string(fd));
    testchild::Child holder;
    if (c.kind == kOther) {
      ASSERT_TRUE(HoldInChild(&holder, fd));
      target.replace(target.find("%c"), 2, std::to_string(holder.Pid()));
    }
    const Saved s = SaveText(target, "new");
    holder.CloseInput();
    holder.Wait();
    EXPECT_EQ(s.ok, *c.error == '\0') << s.error;
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.inPlace, s.ok && c.kind != kPipe && c.kind != kFolder);
    // Nothing is made beside the file, nor named after the link's text.
    EXPECT_EQ(Names(dir.path()),
              deleted ? std::vector<std::string>{} : std::vector<std::string>{"file"});
    switch (c.kind) {
      case kFile:
      case kDeleted:
      case kOther:
        EXPECT_EQ(deleted ? ContentsOf(seen) : ReadFile(path), c.contents);
        if (c.kind != kOther) {
          EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.after);
        }
        if (!deleted) {
          EXPECT_EQ(StatOf(path).st_ino, inode);
        }
        break;
      case kPipe: {
        char got[16] = "";
        EXPECT_EQ(read(other, got, sizeof got), 3);
        EXPECT_STREQ(got, "new");
        break;
      }
      case kClosed:
      case kFolder:
      case kSocket:
        EXPECT_EQ(ReadFile(path), c.contents);
        break;
    }
    if (c.kind != kClosed && c.kind != kOther) close(fd);
    if (c.kind == kOther) close(seen);
    if (other >= 0) close(other);
  }
}

// A script's standard output, whatever it is, gets the image where the
// script's own write would put it: what the script printed before the save
// comes first and what it prints after follows. A file opened for appending
// keeps its contents before them all; a pipe that does not wait (filled by
// an image larger than it holds) is waited for.
TEST(Save, DevStdoutIsTheStandardOutput) {
  enum Output { kFile, kAppended, kPipe, kPipeNotWaiting };
  const struct {
    const char* what;
    Output output;
    const char* before;  // in the file before the script runs
    int width;           // of the image, one row high
  } cases[] = {
      {"a file (>)", kFile, "the old contents\n", 1},
      {"a file appended to (>>)", kAppended, "the old contents\n", 1},
      {"a pipe (|)", kPipe, "", 1},
      {"a pipe that does not wait", kPipeNotWaiting, "", 100000},
  };
  TempDir scripts;
  const std::string script = scripts.file("print.lua");
  WriteFile(script,
            "print('printed before')\n"
            "Bitmap.new(tonumber(arg[1]), 1, 3):save('/dev/stdout', {format = 'ppm'})\n"
            "print('printed after')\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool toPipe = c.output == kPipe || c.output == kPipeNotWaiting;
    const std::string image =
        "P6\n" + std::to_string(c.width) + " 1\n255\n" + std::string(3 * size_t(c.width), '\0');
    TempDir dir;
    const std::string path = dir.file("out");
    WriteFile(path, c.before);
    const ino_t inode = StatOf(path).st_ino;
    testchild::Child engine;
    ASSERT_TRUE(engine.Exec(
        {HOST_ENGINE, "-q", "--plugin", HOST_STUB_PLUGIN, script, std::to_string(c.width)},
        toPipe ? testchild::PIPE_OUTPUT : testchild::NO_PIPES, [&] {
          if (!toPipe) {
            const int out = open(path.c_str(), O_WRONLY | (c.output == kFile ? O_TRUNC : O_APPEND));
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0) return false;
          }
          if (c.output == kPipeNotWaiting) fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
          const int err = open("/dev/null", O_WRONLY);
          if (err < 0 || dup2(err, STDERR_FILENO) < 0) return false;
          alarm(120);
          return true;
        }));
    std::string got = engine.ReadAll();
    EXPECT_EQ(engine.Wait(), 0);
    if (!toPipe) got = ReadFile(path);
    std::string expected =
        std::string(c.output == kAppended ? c.before : "") + "printed before\n" + image;
    // What the script prints after may find a pipe that does not wait still
    // full, and stdio does not wait for it.
    if (c.output != kPipeNotWaiting || got.size() > expected.size()) expected += "printed after\n";
    EXPECT_EQ(got, expected);
    EXPECT_EQ(StatOf(path).st_ino, inode);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The save's call table for tests: every call recorded by name in order
// ("openat look", "write", "fsync folder", ...), one of them made to fail at
// its n-th use, a hook run before each call (to change the files between two
// calls), and a disk of limited room that fills as a real one does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AtomicFile.h"

namespace hosttest {

struct Recorder {
  static inline std::vector<std::string> calls;
  static inline std::string failing;  // the call that fails, "" for none
  static inline int failAt = 1;       // at its failAt-th use
  static inline int failWith = 0;
  static inline int seen = 0;
  // Run before each call with its name and the name it is given ("" for none).
  static inline std::function<void(const std::string& call, const char* name)> before;
  // Bytes the disk still takes (-1: no limit); a write past it is cut short,
  // then fails with ENOSPC. Files grow by writes and by reservations.
  static inline long long room = -1;
  static inline std::map<std::pair<dev_t, ino_t>, off_t> reserved;  // allocated length

  static const hostimage::SaveCalls& System() { return hostimage::SystemSaveCalls(); }

  static bool Fails(const std::string& call, const char* name = "") {
    calls.push_back(call);
    if (before) before(call, name);
    if (call != failing || ++seen != failAt) return false;
    errno = failWith;
    return true;
  }

  // How many of size bytes at offset the disk takes (-1 with ENOSPC for none).
  static long long Room(int fd, off_t offset, size_t size) {
    struct stat st {};
    if (room < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return (long long)size;
    off_t& allocated = reserved[{st.st_dev, st.st_ino}];
    const off_t have = std::max(allocated, st.st_size);
    const long long growth = std::max<long long>(0, offset + (long long)size - have);
    const long long taken = std::min(growth, room);
    const long long fits = (long long)size - (growth - taken);
    if (fits <= 0) {
      errno = ENOSPC;
      return -1;
    }
    room -= taken;
    allocated = std::max<off_t>(have, offset + off_t(fits));
    return fits;
  }

  static int Openat(int folder, const char* name, int flags, mode_t mode) {
    const char* kind = (flags & O_TMPFILE) == O_TMPFILE           ? "openat staging"
                       : (flags & O_EXCL)                         ? "openat temp"
                       : (flags & O_PATH) && (flags & O_NOFOLLOW) ? "openat look"
                       : (flags & O_ACCMODE) == O_WRONLY          ? "openat write"
                                                                  : "openat folder";
    return Fails(kind, name) ? -1 : System().openat(folder, name, flags, mode);
  }
  static int Fstat(int fd, struct stat* st) { return Fails("fstat") ? -1 : System().fstat(fd, st); }
  static int Fstatfs(int fd, struct statfs* st) {
    return Fails("fstatfs") ? -1 : System().fstatfs(fd, st);
  }
  static ssize_t Readlinkat(int folder, const char* name, char* text, size_t size) {
    return Fails("readlinkat", name) ? -1 : System().readlinkat(folder, name, text, size);
  }
  static ssize_t Write(int fd, const void* data, size_t size) {
    if (Fails("write")) return -1;
    const long long fits = Room(fd, lseek(fd, 0, SEEK_CUR), size);
    return fits < 0 ? -1 : System().write(fd, data, size_t(fits));
  }
  static ssize_t Pread(int fd, void* data, size_t size, off_t offset) {
    return Fails("pread") ? -1 : System().pread(fd, data, size, offset);
  }
  static ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (Fails("pwrite")) return -1;
    const long long fits = Room(fd, offset, size);
    return fits < 0 ? -1 : System().pwrite(fd, data, size_t(fits), offset);
  }
  static int Fallocate(int fd, int mode, off_t offset, off_t length) {
    if (Fails("fallocate")) return -1;
    struct stat st {};
    if (room >= 0 && fstat(fd, &st) == 0) {
      const off_t have = std::max(reserved[{st.st_dev, st.st_ino}], st.st_size);
      if (offset + length - have > room) {
        errno = ENOSPC;
        return -1;
      }
      if (Room(fd, offset, size_t(length)) < 0) return -1;
    }
    return System().fallocate(fd, mode, offset, length);
  }
  static int Ftruncate(int fd, off_t size) {
    return Fails("ftruncate") ? -1 : System().ftruncate(fd, size);
  }
  static int Fchown(int fd, uid_t owner, gid_t group) {
    return Fails("fchown") ? -1 : System().fchown(fd, owner, group);
  }
  static int Fchmod(int fd, mode_t mode) {
    return Fails("fchmod") ? -1 : System().fchmod(fd, mode);
  }
  static ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size) {
    return Fails("fgetxattr", name) ? -1 : System().fgetxattr(fd, name, value, size);
  }
  static int Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    return Fails("fsetxattr", name) ? -1 : System().fsetxattr(fd, name, value, size, flags);
  }
  static int Fsync(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return Fails(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file") ? -1 : System().fsync(fd);
  }
  static int Renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    return Fails("rename", to) ? -1 : System().renameat(fromFolder, from, toFolder, to);
  }
  static int Unlinkat(int folder, const char* name, int flags) {
    return Fails("unlink", name) ? -1 : System().unlinkat(folder, name, flags);
  }
};

inline const hostimage::SaveCalls kRecorded = {
    Recorder::Openat,    Recorder::Fstat,  Recorder::Fstatfs,  Recorder::Readlinkat,
    Recorder::Write,     Recorder::Pread,  Recorder::Pwrite,   Recorder::Fallocate,
    Recorder::Ftruncate, Recorder::Fchown, Recorder::Fchmod,   Recorder::Fgetxattr,
    Recorder::Fsetxattr, Recorder::Fsync,  Recorder::Renameat, Recorder::Unlinkat};

// Saves made while it lives go through the recorder, with call failing at its
// failAt-th use.
struct Recording {
  Recording(const std::string& failing, int failWith, int failAt = 1) {
    Recorder::calls.clear();
    Recorder::failing = failing;
    Recorder::failAt = failAt;
    Recorder::failWith = failWith;
    Recorder::seen = 0;
    Recorder::before = nullptr;
    Recorder::room = -1;
    Recorder::reserved.clear();
    hostimage::SetSaveCalls(&kRecorded);
  }
  ~Recording() {
    hostimage::SetSaveCalls(nullptr);
    Recorder::before = nullptr;
  }
};

// Where call first appears after position from, or npos.
inline size_t Find(const std::vector<std::string>& calls, const std::string& call,
                   size_t from = 0) {
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i] == call) return i;
  return std::string::npos;
}

}  // namespace hosttest

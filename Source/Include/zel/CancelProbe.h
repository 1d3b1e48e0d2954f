// SPDX-License-Identifier: MIT
// The cancellation probe's state: the one semaphore set this process made and uses
// (its layout in CancelSet.h), the process id it was made for, and the fork handlers
// that keep both right in a child. Canceled() consumes a pending request. The set is
// removed when the process that made it exits; a forked child makes its own.
#pragma once

#include "../CancelSet.h"
#include "ErrorReport.h"
#include "Export.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zel {
namespace detail {

// The permission bits of a new set: 0600 unless FILTER_CANCEL_MODE names another
// octal mode that keeps the owner's read and write and adds only read and write.
inline int cancelSetMode() {
  const int fallback = 0600;
  const char* setting = std::getenv("FILTER_CANCEL_MODE");
  if (setting == nullptr || *setting == '\0') return fallback;
  char* end = nullptr;
  // Octal digits only: strtol alone would also take leading blanks and a sign.
  const bool digits = *setting >= '0' && *setting <= '7';
  const long mode = std::strtol(setting, &end, 8);
  if (!digits || *end != '\0' || (mode & ~0666L) != 0 || (mode & 0600) != 0600) {
    // Shown as given: a blank or a sign may be what makes the setting bad.
    reportError("Bad FILTER_CANCEL_MODE, using 0600:", setting, false);
    return fallback;
  }
  return static_cast<int>(mode);
}

// The set this process made and uses, found again at every probe without a lookup.
// Removed when the process exits (or the library is unloaded), and when the working
// directory, and so the key, changes.
struct CancelSet {
  std::mutex guard;
  pid_t pid = 0;        // the process that made id; a forked child makes its own
  key_t firstKey = -1;  // the folder's first key, ftok(".", pid)
  key_t key = -1;       // the key of the set, one of the folder's (CancelSet.h)
  int id = -1;
  dev_t dev = 0;  // the working directory key was derived from
  ino_t ino = 0;
  bool emptyPath = true;   // whether the kernel stats the directory with no path at all
  key_t reportedKey = -1;  // the last key and holder reported, so each is said once
  pid_t reportedHolder = 0;

  CancelSet();
  void Drop() {
    if (id != -1 && pid == getpid()) semctl(id, 0, IPC_RMID);
    id = -1;
  }
  ~CancelSet() { Drop(); }

  // The device and inode of the working directory, by the cheapest call the kernel
  // takes: statx with no path (called directly, so that no wrapper reads the path),
  // else with an empty one. False when neither works.
  bool StatWorkingDirectory(dev_t* device, ino_t* inode) {
#ifdef SYS_statx
    struct statx info;
    if (emptyPath && syscall(SYS_statx, AT_FDCWD, static_cast<const char*>(nullptr), AT_EMPTY_PATH,
                             STATX_INO, &info) == 0) {
      *device = makedev(info.stx_dev_major, info.stx_dev_minor);
      *inode = info.stx_ino;
      return true;
    }
    emptyPath = false;
#endif
    struct stat here;
    if (fstatat(AT_FDCWD, "", &here, AT_EMPTY_PATH) != 0) return false;
    *device = here.st_dev;
    *inode = here.st_ino;
    return true;
  }
};

// Exported like the probe, so that every module of the process shares one set.
inline ZEL_EXPORT CancelSet& cancelSet() {
  static CancelSet set;
  return set;
}

// This process's id once asked, 0 until then. A forked child is a process of its
// own: it sets this back to 0, so it asks the system once instead of at every probe.
// Constant-initialised, so the fork handler never waits for an initialisation.
inline ZEL_EXPORT std::atomic<pid_t>& cancelSelf() {
  static std::atomic<pid_t> self{0};
  return self;
}

// A stop asked inside this process, by a host that stops its runs on a signal:
// while it is set, every probe answers true. Nobody outside the process can set or
// block it. Constant-initialised and lock-free, so a signal handler may set it.
inline std::atomic<int>& stopFlag() {
  static std::atomic<int> flag{0};
  return flag;
}
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets the stop flag");

// Around a fork the set's lock is held, so a child never starts with it taken by a
// thread that does not exist there.
inline void lockCancelSetForFork() { cancelSet().guard.lock(); }
inline void unlockCancelSetAfterFork() { cancelSet().guard.unlock(); }
// A child may end without the destructors of statics (the host's log keeps
// threads a child cannot wait for, so it skips them): the set a child makes is
// removed by an exit handler of the child's own.
inline void dropChildsCancelSet() { cancelSet().Drop(); }
inline void startForkedChild() {
  cancelSelf().store(0);
  cancelSet().guard.unlock();
  std::atexit(dropChildsCancelSet);
}
inline CancelSet::CancelSet() {
  pthread_atfork(lockCancelSetForFork, unlockCancelSetAfterFork, startForkedChild);
}

// What trying one key for this process's set came to.
enum KeyTry { KEY_TAKEN, KEY_HELD, KEY_REFUSED };

// Makes, or takes over from a process that has ended, the set under key for this
// process. KEY_HELD when a live process or another user (or program) holds the
// key, *holder the process (-1: another user or program).
inline KeyTry takeCancelKey(CancelSet& set, pid_t self, key_t key, pid_t* holder) {
  const int attempts = 3;  // a set removed or made by someone else meanwhile: look again
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int id = semget(key, SEM_COUNT, IPC_CREAT | IPC_EXCL | cancelSetMode());
    if (id != -1) {
      unsigned short values[SEM_COUNT] = {0, static_cast<unsigned short>(self & PID_HALF_MASK),
                                          static_cast<unsigned short>(self >> PID_HALF_BITS),
                                          static_cast<unsigned short>(CANCEL_SET_MARK)};
      SemArgument arg;
      arg.array = values;
      if (semctl(id, 0, SETALL, arg) == -1) {
        semctl(id, 0, IPC_RMID);
        continue;
      }
      set.pid = self;
      set.key = key;
      set.id = id;
      return KEY_TAKEN;
    }
    if (errno != EEXIST) return KEY_REFUSED;
    id = semget(key, 0, 0);
    if (id == -1) {
      if (errno == ENOENT) continue;
      id = -2;  // there, but not even readable: another user's
    }
    *holder = -1;
    const SetHolder verdict =
        id == -2 ? HOLDER_FOREIGN : cancelSetHolder(id, self, geteuid(), false, holder);
    if (verdict == HOLDER_ENDED || verdict == HOLDER_SELF) {
      // Nobody's request: a set of an ended process, or one this process touched
      // before it had a set of its own.
      semctl(id, 0, IPC_RMID);
      continue;
    }
    if (verdict == HOLDER_FOREIGN) *holder = -1;
    return KEY_HELD;
  }
  return KEY_REFUSED;
}

// Makes the set of this process under the first of the folder's keys (from first
// on, CancelSet.h) that nobody else holds. False when there is none to use: the
// system refused, or every key is held. A first key that is held is reported
// once per key and holder: a canceller that knows only that key cannot reach
// the process, filter-cancel can.
inline bool obtainCancelSet(CancelSet& set, pid_t self, key_t first) {
  set.Drop();
  set.firstKey = first;
  pid_t firstHolder = 0;
  for (int index = 0; index < CANCEL_KEY_COUNT; ++index) {
    const key_t key = cancelKey(first, index);
    pid_t holder = 0;
    const KeyTry outcome = takeCancelKey(set, self, key, &holder);
    if (outcome == KEY_REFUSED) return false;
    if (outcome == KEY_HELD) {
      if (index == 0) firstHolder = holder;
      continue;
    }
    if (index > 0 && (set.reportedKey != first || set.reportedHolder != firstHolder)) {
      set.reportedKey = first;
      set.reportedHolder = firstHolder;
      char detail[128];
      if (firstHolder > 0)
        std::snprintf(detail, sizeof detail, "key 0x%08x: process %ld; the set is under key 0x%08x",
                      unsigned(first), long(firstHolder), unsigned(key));
      else
        std::snprintf(detail, sizeof detail,
                      "key 0x%08x: another user or program; the set is under key 0x%08x",
                      unsigned(first), unsigned(key));
      zelError("Cancellation key taken, only filter-cancel reaches this process:", detail);
    }
    return true;
  }
  if (set.reportedKey != first || set.reportedHolder != -2) {
    set.reportedKey = first;
    set.reportedHolder = -2;
    char detail[64];
    std::snprintf(detail, sizeof detail, "every key from 0x%08x", unsigned(first));
    zelError("Cancellation set taken, requests cannot reach this process:", detail);
  }
  return false;
}

}  // namespace detail
}  // namespace zel

// The probe's in-process stop flag, for a host to set (from a signal handler too).
inline ZEL_EXPORT std::atomic<int>* zelFilterStopFlag() { return &zel::detail::stopFlag(); }

// True when the process's stop flag is set, or when a cancellation request was
// pending, and consumes the request. The request is a
// non-zero semaphore 0 in the set keyed by ftok(".", getpid()), or by the next
// free key of the folder when that one is held. The process makes
// that set (owner read and write, unless FILTER_CANCEL_MODE says otherwise) and uses
// only a set it made itself; it removes the set when it exits. No key or no set of
// its own means no request.
inline ZEL_EXPORT bool Canceled() {
  if (zel::detail::stopFlag().load() != 0) return true;
  zel::detail::CancelSet& set = zel::detail::cancelSet();
  std::lock_guard<std::mutex> hold(set.guard);
  pid_t self = zel::detail::cancelSelf().load();
  if (self == 0) {
    self = getpid();
    zel::detail::cancelSelf().store(self);
  }
  // The key is ftok's of the working directory; while that directory stays the one
  // the key was derived from, the key stays too, and a stat of the directory itself
  // (no path to look up) tells so.
  dev_t device = 0;
  ino_t inode = 0;
  const bool known = set.StatWorkingDirectory(&device, &inode);
  if (set.id == -1 || set.pid != self || !known || device != set.dev || inode != set.ino) {
    const key_t key = ftok(".", self);
    if (key == -1) return false;
    if (set.id == -1 || set.pid != self || set.firstKey != key) {
      if (!zel::detail::obtainCancelSet(set, self, key)) return false;
    }
    set.dev = known ? device : 0;
    set.ino = known ? inode : 0;
  }
  int value = semctl(set.id, zel::detail::SEM_REQUEST, GETVAL);
  if (value == -1 && (errno == EINVAL || errno == EIDRM)) {
    // Removed behind the process's back: a new set holds no request yet.
    set.id = -1;
    if (!zel::detail::obtainCancelSet(set, self, set.firstKey)) return false;
    value = semctl(set.id, zel::detail::SEM_REQUEST, GETVAL);
  }
  if (value != 0) {
    zel::detail::SemArgument zero;
    zero.val = 0;
    semctl(set.id, zel::detail::SEM_REQUEST, SETVAL, zero);
  }
  return value != 0;
}

// SPDX-License-Identifier: MIT
// Asking a process's Filter run to stop through its cancellation set, as a
// canceller does, and telling a set its process made from one that an earlier
// process of the same id left behind (its creation predates the process's start).
// Used by filter-cancel and by the host program's signal handling. Plain POSIX.
#pragma once

#include "CancelSet.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel {
namespace detail {

// Seconds a set may seem older than its process and still be the process's own:
// the set's time is whole seconds of the real clock, the start time is counted
// from a boot time that /proc/stat also gives in whole seconds.
const long long START_TIME_SLACK = 2;

// The boot time in seconds since the epoch, from the btime line of /proc/stat
// (after per-processor and interrupt lines that may be long); -1 if unknown.
inline long long bootTimeSeconds() {
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return -1;
  long long boot = -1;
  char line[256];
  bool atStart = true;  // whether line begins a line of the file
  while (boot == -1 && std::fgets(line, sizeof line, stat) != nullptr) {
    if (atStart && std::strncmp(line, "btime ", 6) == 0) boot = std::strtoll(line + 6, nullptr, 10);
    atStart = std::strchr(line, '\n') != nullptr;
  }
  std::fclose(stat);
  return boot;
}

// When process pid started, in clock ticks after boot (field 22 of /proc/PID/stat):
// with the id, it names one process, as no other gets the same id at the same
// tick. 0 if unknown (or the process has ended).
inline unsigned long long processStartTicks(pid_t pid) {
  char path[64], text[1024];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", long(pid));
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  const bool got = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!got) return 0;
  // The command name is in parentheses and may hold spaces: fields follow the last ')'.
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return 0;
  // Field 3 (state) follows ") "; start time is field 22, 19 fields further on.
  for (int skip = 0; skip < 20 && field != nullptr; ++skip) field = std::strchr(field + 1, ' ');
  if (field == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field + 1, &end, 10);
  return end == field + 1 ? 0 : ticks;
}

// The time process pid started, in seconds since the epoch (processStartTicks
// and btime in /proc/stat); -1 if unknown.
inline long long processStartTime(pid_t pid) {
  const unsigned long long ticks = processStartTicks(pid);
  if (ticks == 0) return -1;
  const long long bootTime = bootTimeSeconds();
  const long hz = sysconf(_SC_CLK_TCK);
  if (bootTime <= 0 || hz <= 0) return -1;
  return bootTime + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
}

// Whether a set last changed at changed can belong to a process that started at
// started: not when it is older than the process by more than the clocks' rounding.
// An unknown start time (-1) proves nothing against the set.
inline bool setFitsProcess(long long changed, long long started) {
  return started < 0 || changed + START_TIME_SLACK >= started;
}

// What asking process pid through the set under key came to.
enum CancelAsk {
  ASK_DONE,         // the request is set
  ASK_NO_SET,       // no set under the key: no run has reported yet
  ASK_NOT_ALLOWED,  // the set is not open to this user
  ASK_HELD,         // held by another live process, *holder
  ASK_ENDED,        // left by an ended process, *holder
  ASK_STALE,        // names pid but predates it: left by an earlier process of that id
  ASK_FOREIGN,      // another user's set, or one of other software
  ASK_FAILED,       // the system refused (errno says why)
};

// Sets the request in process pid's set under key, after checking that the set
// is pid's own: owned by owner, of this library's form, naming pid, and made
// after pid started. Never makes a set.
inline CancelAsk askToCancel(key_t key, pid_t pid, uid_t owner, pid_t* holder) {
  *holder = 0;
  const int set = semget(key, 0, 0);
  if (set == -1)
    return errno == ENOENT ? ASK_NO_SET : errno == EACCES ? ASK_NOT_ALLOWED : ASK_FAILED;
  semid_ds info{};
  SemArgument stat;
  stat.buf = &info;
  if (semctl(set, 0, IPC_STAT, stat) == -1)
    return errno == EACCES || errno == EPERM ? ASK_NOT_ALLOWED : ASK_FAILED;
  switch (cancelSetHolder(set, pid, owner, true, holder)) {
    case HOLDER_SELF:
      break;
    case HOLDER_PROCESS:
      return ASK_HELD;
    case HOLDER_ENDED:
      return ASK_ENDED;
    case HOLDER_FOREIGN:
      return ASK_FOREIGN;
  }
  if (!setFitsProcess(static_cast<long long>(info.sem_ctime), processStartTime(pid)))
    return ASK_STALE;
  SemArgument value;
  value.val = 1;
  if (semctl(set, SEM_REQUEST, SETVAL, value) == -1)
    return errno == EACCES || errno == EPERM ? ASK_NOT_ALLOWED : ASK_FAILED;
  return ASK_DONE;
}

// Calls visit(id, info) for every set the system lets this user see, until
// visit returns false.
template <class Visit>
inline void forEachVisibleSet(Visit visit) {
  seminfo limits{};
  SemArgument arg;
  arg.buf = reinterpret_cast<semid_ds*>(&limits);
  const int highest = semctl(0, 0, SEM_INFO, arg);
  for (int index = 0; index <= highest; ++index) {
    semid_ds info{};
    arg.buf = &info;
    const int id = semctl(index, 0, SEM_STAT, arg);
    if (id != -1 && !visit(id, info)) return;
  }
}

// The key of the set that process pid made among the keys of the folder whose
// first key is first: a set of the library's form naming pid, of those this user
// may read. -1 when there is none.
inline key_t findCancelKey(key_t first, pid_t pid) {
  key_t found = -1;
  forEachVisibleSet([&](int id, const semid_ds& info) {
    if (info.sem_nsems != SEM_COUNT || cancelSetMaker(id) != pid) return true;
    const key_t key = info.sem_perm.__key;
    for (int k = 0; k < CANCEL_KEY_COUNT; ++k)
      if (cancelKey(first, k) == key) found = key;
    return found == -1;
  });
  return found;
}

// askToCancel for the process whose first key is first: under that key, and
// when the set there is not the process's, under the key where its set is.
inline CancelAsk askToCancelAnywhere(key_t first, pid_t pid, uid_t owner, pid_t* holder,
                                     key_t* used) {
  *used = first;
  const CancelAsk outcome = askToCancel(first, pid, owner, holder);
  if (outcome == ASK_DONE || outcome == ASK_NOT_ALLOWED || outcome == ASK_FAILED) return outcome;
  const key_t other = findCancelKey(first, pid);
  if (other == -1 || other == first) return outcome;
  pid_t otherHolder = 0;
  const CancelAsk there = askToCancel(other, pid, owner, &otherHolder);
  if (there != ASK_DONE && there != ASK_NOT_ALLOWED) return outcome;
  *used = other;
  *holder = otherHolder;
  return there;
}

// Clears the request in the set under key when process pid made it.
inline void withdrawCancel(key_t key, pid_t pid) {
  const int set = semget(key, 0, 0);
  if (set == -1 || cancelSetMaker(set) != pid) return;
  SemArgument zero;
  zero.val = 0;
  semctl(set, SEM_REQUEST, SETVAL, zero);
}

// The set that process self made among the keys of the folder whose first key is
// first, found without making, taking over or removing one; -1 when there is none.
// *hint is a key found by an earlier call (-1: none), tried first and updated. A
// process makes its set under another key only when the first one is held, so an
// empty first key with no hint means no set, without a scan of the system's sets.
inline int findOwnCancelSet(key_t first, pid_t self, key_t* hint) {
  // Made by self and owned by this user: a set that only names self is someone else's.
  const auto own = [self](int set) {
    pid_t holder = 0;
    return set != -1 && cancelSetHolder(set, self, geteuid(), true, &holder) == HOLDER_SELF;
  };
  if (*hint != -1) {
    const int id = semget(*hint, 0, 0);
    if (own(id)) return id;
  }
  const int id = semget(first, 0, 0);
  if (own(id)) {
    *hint = first;
    return id;
  }
  if (id == -1 && *hint == -1) return -1;
  const key_t other = findCancelKey(first, self);
  const int there = other != -1 ? semget(other, 0, 0) : -1;
  if (!own(there)) return -1;
  *hint = other;
  return there;
}

// Consumes a request pending in set id: true when there was one.
inline bool takeCancelRequest(int id) {
  if (id == -1 || semctl(id, SEM_REQUEST, GETVAL) <= 0) return false;
  SemArgument zero;
  zero.val = 0;
  semctl(id, SEM_REQUEST, SETVAL, zero);
  return true;
}

// Removes the set under key when process self made it; for a process that ends
// without running its destructors (a second signal). True when one was removed.
// key is the folder's first key; the set may be under any of the folder's keys.
inline bool removeOwnCancelSet(key_t key, pid_t self) {
  key_t hint = -1;
  const int set = findOwnCancelSet(key, self, &hint);
  return set != -1 && semctl(set, 0, IPC_RMID) == 0;
}

}  // namespace detail
}  // namespace zel

// SPDX-License-Identifier: MIT
// The form of a cancellation set, shared by the probe (OutputStuff.h) and the
// filter-cancel tool: which semaphore holds what, how the creating process is
// marked, and who holds a set found under a key. Plain POSIX, no Lua.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace zel {
namespace detail {

// The fourth argument of semctl, which the caller has to declare.
union SemArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The semaphores of a cancellation set: the request (the one a canceller sets),
// the creating process's id in two halves (a semaphore holds at most 32767), and a
// mark that tells this library's sets from any other set under the same key.
enum CancelSemaphore { SEM_REQUEST, SEM_PID_LOW, SEM_PID_HIGH, SEM_MARK, SEM_COUNT };
const int CANCEL_SET_MARK = 0x4643;  // "FC"; any value up to 32767 would do
const int PID_HALF_BITS = 15;        // bits of the process id per semaphore
const int PID_HALF_MASK = (1 << PID_HALF_BITS) - 1;

// The keys a process may make its set under, in the order it tries them: first
// its own, ftok(folder, pid); then the folder's other 255 ftok keys; then keys mixed
// from the first. There are more of them than the system can hold sets (IPCMNI,
// 32768), so sets that others make can never take them all; a canceller finds the
// set among them by the process id it holds.
const int CANCEL_KEY_COUNT = 256 + 32768;

// The index-th key of the folder whose first key is first (IPC_PRIVATE is never
// one: it would make a new set at every call).
inline key_t cancelKey(key_t first, int index) {
  const unsigned base = static_cast<unsigned>(first);
  unsigned key = 0;
  if (index < 256) {
    key = (base & 0x00ffffffu) | (((base >> 24) + unsigned(index)) & 0xffu) << 24;
  } else {
    // A 32-bit finaliser (MurmurHash3's) of the first key and the index.
    key = base ^ (unsigned(index) * 0x9e3779b9u);
    key ^= key >> 16;
    key *= 0x85ebca6bu;
    key ^= key >> 13;
    key *= 0xc2b2ae35u;
    key ^= key >> 16;
  }
  return key == unsigned(IPC_PRIVATE) ? key_t(1) : static_cast<key_t>(key);
}

// Whether process pid exists (a process of another user counts).
inline bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The process that made set id, when it is one of this library's sets, else 0.
inline pid_t cancelSetMaker(int id) {
  if (semctl(id, SEM_MARK, GETVAL) != CANCEL_SET_MARK) return 0;
  const int low = semctl(id, SEM_PID_LOW, GETVAL), high = semctl(id, SEM_PID_HIGH, GETVAL);
  if (low < 0 || high < 0) return 0;
  return static_cast<pid_t>(high) << PID_HALF_BITS | low;
}

// What a set found under a key is to the process self of user owner.
enum SetHolder {
  HOLDER_SELF,     // made by self: a request in it is self's
  HOLDER_ENDED,    // left by a process that has ended (or by an earlier process of
                   // the same id): nobody's, to be replaced
  HOLDER_PROCESS,  // held by another live process, *holder
  HOLDER_FOREIGN,  // another user's, or a set of other software: left alone
};

// A set of the library's form names its maker; an older one-semaphore set (an older
// library, or a canceller that made it) tells only which process touched it last.
// made says whether self made the set in this run of its; when it did not, a set
// that names self was left by an earlier process that had the same id.
inline SetHolder cancelSetHolder(int id, pid_t self, uid_t owner, bool made, pid_t* holder) {
  *holder = 0;
  semid_ds info{};
  SemArgument arg;
  arg.buf = &info;
  if (semctl(id, 0, IPC_STAT, arg) == -1) return HOLDER_FOREIGN;
  if (info.sem_perm.uid != owner || info.sem_perm.cuid != owner) return HOLDER_FOREIGN;
  pid_t who = 0;
  if (info.sem_nsems == SEM_COUNT)
    who = cancelSetMaker(id);
  else if (info.sem_nsems == 1)
    who = semctl(id, 0, GETPID);
  if (info.sem_nsems != 1 && who == 0) return HOLDER_FOREIGN;
  *holder = who;
  if (who == self) return made || info.sem_nsems == 1 ? HOLDER_SELF : HOLDER_ENDED;
  return processAlive(who) ? HOLDER_PROCESS : HOLDER_ENDED;
}

}  // namespace detail
}  // namespace zel

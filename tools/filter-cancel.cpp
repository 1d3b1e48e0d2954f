// SPDX-License-Identifier: MIT
// filter-cancel: asks the Filter run in another process to stop, and tidies the
// cancellation sets of processes that have ended. A request is semaphore 0 of the
// System V set keyed by ftok(working directory of PID, PID), the key the plug-in
// derives with ftok(".", getpid()), or, when that key is held by another set, of
// the process's set under a further key of the folder, found by the process id it
// holds; the plug-in's next progress report consumes it. The tool never makes a set: a process makes its own on its first report.
#include "CancelRequest.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef FILTER_CANCEL_VERSION
#define FILTER_CANCEL_VERSION "unknown"
#endif

namespace {

using namespace zel::detail;

const char kHelp[] =
    "usage: filter-cancel [--dir DIR] [--wait SECONDS] PID\n"
    "       filter-cancel --clean\n"
    "       filter-cancel --list\n"
    "\n"
    "filter-cancel PID asks the Filter run in process PID to stop: it sets the\n"
    "request in the cancellation set that the process made for its working\n"
    "directory, and the run ends with Filter:FALSE before its next band. It never\n"
    "makes a set: a process has one from its first progress report on, and it\n"
    "removes it when it exits. Before it signals, it checks that the set under the\n"
    "process's key was made by that process after it started, and names the\n"
    "process that holds the key when it is another one.\n"
    "\n"
    "  --dir DIR       the working directory of process PID, for a canceller that\n"
    "                  cannot read it from /proc (another user's process)\n"
    "  --wait SECONDS  wait up to SECONDS for the process to start a Filter run\n"
    "                  (to make its set), e.g. right after starting it in the\n"
    "                  background\n"
    "  --clean         remove this user's cancellation sets whose process has ended\n"
    "                  (a process that crashed leaves its set behind)\n"
    "  --list          list the cancellation sets this user can see: set id, key,\n"
    "                  process, running or ended, mode\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "Sets are made with mode 0600, so only the user that runs the filter can cancel\n"
    "it. A host that wants a canceller of its group or of any user to reach it sets\n"
    "FILTER_CANCEL_MODE=0660 or 0666 in its environment before its first Filter run.\n"
    "\n"
    "Exit status: 0 the request was set (or the sets were listed or cleaned), 1 it\n"
    "could not be (no such process, no set, a set held by another process or left\n"
    "by an earlier one, no permission), 2 a usage error.\n";

const char kUsage[] =
    "usage: filter-cancel [--dir DIR] [--wait SECONDS] PID | --clean | --list (see --help)\n";

// The sets of this library: one line each.
int list() {
  forEachVisibleSet([](int id, const semid_ds& info) {
    if (info.sem_nsems != SEM_COUNT) return true;
    const pid_t maker = cancelSetMaker(id);
    if (maker == 0) return true;
    std::printf("%d 0x%08x %ld %s %04o\n", id, unsigned(info.sem_perm.__key), long(maker),
                processAlive(maker) ? "running" : "ended", unsigned(info.sem_perm.mode & 0777));
    return true;
  });
  return 0;
}

// Removes this user's sets of the library whose process has ended.
int clean() {
  int removed = 0, failed = 0;
  const uid_t me = geteuid();
  forEachVisibleSet([&](int id, const semid_ds& info) {
    if (info.sem_nsems != SEM_COUNT || info.sem_perm.uid != me || info.sem_perm.cuid != me)
      return true;
    const pid_t maker = cancelSetMaker(id);
    if (maker == 0 || processAlive(maker)) return true;
    if (semctl(id, 0, IPC_RMID) == 0) {
      std::printf("filter-cancel: removed the set of ended process %ld (key 0x%08x)\n", long(maker),
                  unsigned(info.sem_perm.__key));
      ++removed;
    } else {
      std::fprintf(stderr, "filter-cancel: cannot remove set %d: %s\n", id, std::strerror(errno));
      ++failed;
    }
    return true;
  });
  std::printf("filter-cancel: removed %d set%s\n", removed, removed == 1 ? "" : "s");
  return failed == 0 ? 0 : 1;
}

// The key of process pid: ftok of its working directory (given, or followed
// through /proc, which names the very directory even where its path is not
// reachable from here). Prints the reason and returns -1 when there is none.
key_t processKey(long pid, const char* given, char* cwd, size_t size) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/cwd", pid);
  if (given != nullptr) {
    std::snprintf(cwd, size, "%s", given);
  } else {
    const ssize_t n = readlink(link, cwd, size - 1);
    if (n < 0) {
      if (errno == ENOENT)
        std::fprintf(stderr, "filter-cancel: no process %ld\n", pid);
      else
        std::fprintf(stderr,
                     "filter-cancel: cannot read the working directory of process %ld: %s "
                     "(give it with --dir)\n",
                     pid, std::strerror(errno));
      return -1;
    }
    cwd[n] = '\0';
  }
  const key_t key = ftok(given != nullptr ? given : link, static_cast<int>(pid));
  if (key == -1)
    std::fprintf(stderr, "filter-cancel: cannot derive the key of process %ld (%s): %s\n", pid, cwd,
                 std::strerror(errno));
  return key;
}

// The owner of process pid, or false when there is no such process.
bool processOwner(long pid, uid_t* owner) {
  struct stat process;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%ld", pid);
  if (stat(dir, &process) != 0) return false;
  *owner = process.st_uid;
  return true;
}

// How often --wait looks again for the set: often enough that a short run is
// caught, rarely enough to cost nothing.
const useconds_t WAIT_STEP_MICROSECONDS = 20000;

// Whether an outcome may still change into a set of the process's own: the
// process makes its set at its first report, replacing one that an ended or an
// earlier process of its id left, or under a further key of the folder when
// another process, user or program holds the first one.
bool worthWaiting(CancelAsk outcome) {
  return outcome == ASK_NO_SET || outcome == ASK_ENDED || outcome == ASK_STALE ||
         outcome == ASK_HELD || outcome == ASK_FOREIGN;
}

int cancel(long pid, const char* given, double waitSeconds) {
  uid_t owner = 0;
  if (!processOwner(pid, &owner)) {
    std::fprintf(stderr, "filter-cancel: no process %ld\n", pid);
    return 1;
  }
  // The process is its id with its start time: a process that gets the id after
  // this one ended is another one, and is never asked.
  const unsigned long long started = processStartTicks(static_cast<pid_t>(pid));
  const auto same = [pid, started] {
    return processStartTicks(static_cast<pid_t>(pid)) == started;
  };
  char cwd[PATH_MAX];
  key_t key = processKey(pid, given, cwd, sizeof cwd);
  if (key == -1) return 1;
  pid_t holder = 0;
  key_t used = key;  // the key of the set asked: the first one, or the one the set is under
  CancelAsk outcome = askToCancelAnywhere(key, static_cast<pid_t>(pid), owner, &holder, &used);
  if (worthWaiting(outcome) && waitSeconds > 0) {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      usleep(WAIT_STEP_MICROSECONDS);
      if (!processOwner(pid, &owner) || !same()) {
        std::fprintf(stderr, "filter-cancel: process %ld ended before it started a Filter run\n",
                     pid);
        return 1;
      }
      // The process may have changed its folder, and so its key, meanwhile.
      if (given == nullptr) {
        const key_t now_key = processKey(pid, given, cwd, sizeof cwd);
        if (now_key == -1) return 1;
        key = now_key;
      }
      outcome = askToCancelAnywhere(key, static_cast<pid_t>(pid), owner, &holder, &used);
      if (outcome == ASK_DONE && !same()) {
        // The process ended, and its id went to another, between the look and the
        // request: the request is taken back.
        withdrawCancel(used, static_cast<pid_t>(pid));
        std::fprintf(stderr, "filter-cancel: process %ld ended before it started a Filter run\n",
                     pid);
        return 1;
      }
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (worthWaiting(outcome) &&
             double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec) <
                 waitSeconds);
  }
  char waited[64] = "";
  if (worthWaiting(outcome) && waitSeconds > 0)
    std::snprintf(waited, sizeof waited, " (waited %g s)", waitSeconds);
  switch (outcome) {
    case ASK_DONE:
      std::printf("filter-cancel: asked process %ld (in %s) to stop\n", pid, cwd);
      return 0;
    case ASK_NO_SET:
      std::fprintf(stderr,
                   "filter-cancel: process %ld has no cancellation set (in %s): it has not "
                   "started a Filter run there%s\n",
                   pid, cwd, waited);
      return 1;
    case ASK_NOT_ALLOWED:
      std::fprintf(stderr,
                   "filter-cancel: not allowed to cancel process %ld: its set is not open to this "
                   "user (see FILTER_CANCEL_MODE)\n",
                   pid);
      return 1;
    case ASK_HELD:
      std::fprintf(stderr,
                   "filter-cancel: the cancellation key of process %ld (0x%08x, in %s) is held by "
                   "process %ld; nothing was asked%s\n",
                   pid, unsigned(key), cwd, long(holder), waited);
      return 1;
    case ASK_ENDED:
      std::fprintf(stderr,
                   "filter-cancel: process %ld has no cancellation set (in %s): the set under its "
                   "key was left by process %ld, which has ended%s\n",
                   pid, cwd, long(holder), waited);
      return 1;
    case ASK_STALE:
      std::fprintf(stderr,
                   "filter-cancel: process %ld has no cancellation set (in %s): the set under its "
                   "key is older than the process, left by an earlier process with the same id; "
                   "nothing was asked%s\n",
                   pid, cwd, waited);
      return 1;
    case ASK_FOREIGN:
      std::fprintf(stderr,
                   "filter-cancel: the cancellation key of process %ld (0x%08x, in %s) is held by "
                   "a set of another user or program; nothing was asked%s\n",
                   pid, unsigned(key), cwd, waited);
      return 1;
    case ASK_FAILED:
      break;
  }
  std::fprintf(stderr, "filter-cancel: cannot reach the cancellation set of process %ld: %s\n", pid,
               std::strerror(errno));
  return 1;
}

// A --wait value: seconds, a whole or decimal number from 0 to a day.
bool parseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(value >= 0) || value > 86400) return false;
  *seconds = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  double waitSeconds = 0;
  const char* pidText = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool alone = argc == 2;
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("filter-cancel %s\n", FILTER_CANCEL_VERSION);
      return 0;
    }
    if (std::strcmp(a, "--clean") == 0 || std::strcmp(a, "--list") == 0) {
      if (!alone) {
        std::fprintf(stderr, "filter-cancel: '%s' takes no other argument\n%s", a, kUsage);
        return 2;
      }
      return a[2] == 'c' ? clean() : list();
    }
    if (std::strcmp(a, "--dir") == 0 || std::strcmp(a, "--wait") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "filter-cancel: option '%s' needs a value\n%s", a, kUsage);
        return 2;
      }
      const char* value = argv[++i];
      if (a[2] == 'd') {
        dir = value;
      } else if (!parseSeconds(value, &waitSeconds)) {
        std::fprintf(stderr, "filter-cancel: --wait takes seconds (0 to 86400), not '%s'\n", value);
        return 2;
      }
      continue;
    }
    if (a[0] == '-' && a[1] != '\0' && (a[1] < '0' || a[1] > '9')) {
      std::fprintf(stderr, "filter-cancel: unknown option '%s'\n%s", a, kUsage);
      return 2;
    }
    if (pidText != nullptr) {
      std::fprintf(stderr, "filter-cancel: one process id at a time ('%s' and '%s')\n%s", pidText,
                   a, kUsage);
      return 2;
    }
    pidText = a;
  }
  if (pidText == nullptr) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(pidText, &end, 10);
  if (end == pidText || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
    std::fprintf(stderr, "filter-cancel: '%s' is not a process id\n", pidText);
    return 2;
  }
  return cancel(pid, dir, waitSeconds);
}

// filter-cancel: asks the Filter run in another process to stop, and tidies the
// cancellation sets of processes that have ended. A request is semaphore 0 of the
// System V set keyed by ftok(working directory of PID, PID), the key the plug-in
// derives with ftok(".", getpid()); the plug-in's next progress report consumes
// it. The tool never makes a set: a process makes its own on its first report.
#include "CancelSet.h"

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

#ifndef FILTER_CANCEL_VERSION
#define FILTER_CANCEL_VERSION "unknown"
#endif

namespace {

using namespace zel::detail;

const char kHelp[] =
    "usage: filter-cancel [--dir DIR] PID\n"
    "       filter-cancel --clean\n"
    "       filter-cancel --list\n"
    "\n"
    "filter-cancel PID asks the Filter run in process PID to stop: it sets the\n"
    "request in the cancellation set that the process made for its working\n"
    "directory, and the run ends with Filter:FALSE before its next band. It never\n"
    "makes a set: a process has one from its first progress report on, and it\n"
    "removes it when it exits. Before it signals, it checks that the set under the\n"
    "process's key was made by that process, and names the process that holds the\n"
    "key when it is another one.\n"
    "\n"
    "  --dir DIR  the working directory of process PID, for a canceller that cannot\n"
    "             read it from /proc (another user's process)\n"
    "  --clean    remove this user's cancellation sets whose process has ended\n"
    "             (a process that crashed leaves its set behind)\n"
    "  --list     list the cancellation sets this user can see: set id, key,\n"
    "             process, running or ended, mode\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Sets are made with mode 0600, so only the user that runs the filter can cancel\n"
    "it. A host that wants a canceller of its group or of any user to reach it sets\n"
    "FILTER_CANCEL_MODE=0660 or 0666 in its environment before its first Filter run.\n"
    "\n"
    "Exit status: 0 the request was set (or the sets were listed or cleaned), 1 it\n"
    "could not be (no such process, no set, a set held by another process, no\n"
    "permission), 2 a usage error.\n";

const char kUsage[] = "usage: filter-cancel [--dir DIR] PID | --clean | --list (see --help)\n";

// Calls visit(id, info) for every set the system lets this user see.
template <class Visit>
void forEachSet(Visit visit) {
  seminfo limits{};
  SemArgument arg;
  arg.buf = reinterpret_cast<semid_ds*>(&limits);
  const int highest = semctl(0, 0, SEM_INFO, arg);
  for (int index = 0; index <= highest; ++index) {
    semid_ds info{};
    arg.buf = &info;
    const int id = semctl(index, 0, SEM_STAT, arg);
    if (id != -1) visit(id, info);
  }
}

// The sets of this library: one line each.
int list() {
  forEachSet([](int id, const semid_ds& info) {
    if (info.sem_nsems != SEM_COUNT) return;
    const pid_t maker = cancelSetMaker(id);
    if (maker == 0) return;
    std::printf("%d 0x%08x %ld %s %04o\n", id, unsigned(info.sem_perm.__key), long(maker),
                processAlive(maker) ? "running" : "ended", unsigned(info.sem_perm.mode & 0777));
  });
  return 0;
}

// Removes this user's sets of the library whose process has ended.
int clean() {
  int removed = 0, failed = 0;
  const uid_t me = geteuid();
  forEachSet([&](int id, const semid_ds& info) {
    if (info.sem_nsems != SEM_COUNT || info.sem_perm.uid != me || info.sem_perm.cuid != me) return;
    const pid_t maker = cancelSetMaker(id);
    if (maker == 0 || processAlive(maker)) return;
    if (semctl(id, 0, IPC_RMID) == 0) {
      std::printf("filter-cancel: removed the set of ended process %ld (key 0x%08x)\n", long(maker),
                  unsigned(info.sem_perm.__key));
      ++removed;
    } else {
      std::fprintf(stderr, "filter-cancel: cannot remove set %d: %s\n", id, std::strerror(errno));
      ++failed;
    }
  });
  std::printf("filter-cancel: removed %d set%s\n", removed, removed == 1 ? "" : "s");
  return failed == 0 ? 0 : 1;
}

int cancel(long pid, const char* given) {
  // ftok follows the /proc link itself, so the key names the very directory the
  // process works in, even where its path is not reachable from here.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/cwd", pid);
  char cwd[PATH_MAX];
  if (given != nullptr) {
    std::snprintf(cwd, sizeof cwd, "%s", given);
  } else {
    const ssize_t n = readlink(link, cwd, sizeof cwd - 1);
    if (n < 0) {
      if (errno == ENOENT)
        std::fprintf(stderr, "filter-cancel: no process %ld\n", pid);
      else
        std::fprintf(stderr,
                     "filter-cancel: cannot read the working directory of process %ld: %s "
                     "(give it with --dir)\n",
                     pid, std::strerror(errno));
      return 1;
    }
    cwd[n] = '\0';
  }
  struct stat process;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%ld", pid);
  if (stat(dir, &process) != 0) {
    std::fprintf(stderr, "filter-cancel: no process %ld\n", pid);
    return 1;
  }
  const key_t key = ftok(given != nullptr ? given : link, static_cast<int>(pid));
  if (key == -1) {
    std::fprintf(stderr, "filter-cancel: cannot derive the key of process %ld (%s): %s\n", pid, cwd,
                 std::strerror(errno));
    return 1;
  }
  const int set = semget(key, 0, 0);
  if (set == -1) {
    if (errno == ENOENT)
      std::fprintf(stderr,
                   "filter-cancel: process %ld has no cancellation set (in %s): it has not "
                   "started a Filter run there\n",
                   pid, cwd);
    else
      std::fprintf(stderr, "filter-cancel: cannot reach the cancellation set of process %ld: %s\n",
                   pid, std::strerror(errno));
    return 1;
  }
  semid_ds info{};
  SemArgument stat;
  stat.buf = &info;
  if (semctl(set, 0, IPC_STAT, stat) == -1 && (errno == EACCES || errno == EPERM)) {
    std::fprintf(stderr,
                 "filter-cancel: not allowed to cancel process %ld: its set is not open to this "
                 "user (see FILTER_CANCEL_MODE)\n",
                 pid);
    return 1;
  }
  pid_t holder = 0;
  switch (cancelSetHolder(set, static_cast<pid_t>(pid), process.st_uid, true, &holder)) {
    case HOLDER_SELF:
      break;
    case HOLDER_PROCESS:
      std::fprintf(stderr,
                   "filter-cancel: the cancellation key of process %ld (0x%08x, in %s) is held by "
                   "process %ld; nothing was asked\n",
                   pid, unsigned(key), cwd, long(holder));
      return 1;
    case HOLDER_ENDED:
      std::fprintf(stderr,
                   "filter-cancel: process %ld has no cancellation set (in %s): the set under its "
                   "key was left by process %ld, which has ended\n",
                   pid, cwd, long(holder));
      return 1;
    case HOLDER_FOREIGN:
      std::fprintf(stderr,
                   "filter-cancel: the cancellation key of process %ld (0x%08x, in %s) is held by "
                   "a set of another user or program; nothing was asked\n",
                   pid, unsigned(key), cwd);
      return 1;
  }
  SemArgument value;
  value.val = 1;
  if (semctl(set, SEM_REQUEST, SETVAL, value) == -1) {
    if (errno == EACCES || errno == EPERM)
      std::fprintf(stderr,
                   "filter-cancel: not allowed to cancel process %ld: its set is not open to this "
                   "user (see FILTER_CANCEL_MODE)\n",
                   pid);
    else
      std::fprintf(stderr, "filter-cancel: cannot set the semaphore of process %ld: %s\n", pid,
                   std::strerror(errno));
    return 1;
  }
  std::printf("filter-cancel: asked process %ld (in %s) to stop\n", pid, cwd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  if (argc == 4 && std::strcmp(argv[1], "--dir") == 0) {
    dir = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* arg = argv[1];
  if (dir == nullptr) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::printf("filter-cancel %s\n", FILTER_CANCEL_VERSION);
      return 0;
    }
    if (std::strcmp(arg, "--clean") == 0) return clean();
    if (std::strcmp(arg, "--list") == 0) return list();
  }
  if (arg[0] == '-' && arg[1] != '\0' && (arg[1] < '0' || arg[1] > '9')) {
    std::fprintf(stderr, "filter-cancel: unknown option '%s'\n%s", arg, kUsage);
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
    std::fprintf(stderr, "filter-cancel: '%s' is not a process id\n", arg);
    return 2;
  }
  return cancel(pid, dir);
}

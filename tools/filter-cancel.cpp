// filter-cancel PID: asks the Filter run in process PID to stop. The request
// is semaphore 0 of the System V set keyed by ftok(working directory of PID,
// PID), the key the plug-in derives with ftok(".", getpid()); a non-zero value
// is a request, consumed by the plug-in's next progress report.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The caller defines semctl's fourth argument (see semctl(2)).
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: filter-cancel PID\n");
    return argc == 2 ? 0 : 2;
  }
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
    std::fprintf(stderr, "filter-cancel: '%s' is not a process id\n", argv[1]);
    return 2;
  }

  // ftok follows the /proc link itself, so the key names the very directory
  // the process works in, even where its path is not reachable from here.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/cwd", pid);
  char cwd[PATH_MAX];
  const ssize_t n = readlink(link, cwd, sizeof cwd - 1);
  if (n < 0) {
    if (errno == ENOENT)
      std::fprintf(stderr, "filter-cancel: no process %ld\n", pid);
    else
      std::fprintf(stderr, "filter-cancel: cannot read the working directory of process %ld: %s\n",
                   pid, std::strerror(errno));
    return 1;
  }
  cwd[n] = '\0';
  const key_t key = ftok(link, static_cast<int>(pid));
  if (key == -1) {
    std::fprintf(stderr, "filter-cancel: cannot derive the key of process %ld (%s): %s\n", pid, cwd,
                 std::strerror(errno));
    return 1;
  }
  const int set = semget(key, 1, IPC_CREAT | 0600);
  if (set == -1) {
    std::fprintf(stderr, "filter-cancel: cannot reach the semaphore of process %ld (%s): %s\n", pid,
                 cwd, std::strerror(errno));
    return 1;
  }
  semun value;
  value.val = 1;
  if (semctl(set, 0, SETVAL, value) == -1) {
    std::fprintf(stderr, "filter-cancel: cannot set the semaphore of process %ld: %s\n", pid,
                 std::strerror(errno));
    return 1;
  }
  std::printf("filter-cancel: asked process %ld (in %s) to stop\n", pid, cwd);
  return 0;
}

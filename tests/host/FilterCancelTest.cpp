// filter-cancel against a live child process, which must find semaphore 0 of
// the set keyed by ftok(its cwd, its pid) set to 1, and against pids and
// arguments that name no process.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <signal.h>

#include <string>

#include "HostTest.h"

namespace {

using hosttest::RunProgram;
using hosttest::TempDir;

const std::string kTool = HOST_FILTER_CANCEL;

TEST(FilterCancel, SetsTheSemaphoreOfALiveProcess) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);

  const auto o = RunProgram({kTool, std::to_string(child)});
  const key_t key = ftok(dir.path().c_str(), child);
  const int set = semget(key, 1, 0);
  const int value = set >= 0 ? semctl(set, 0, GETVAL) : -1;
  if (set >= 0) semctl(set, 0, IPC_RMID);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "filter-cancel: asked process " + std::to_string(child) + " (in " + dir.path() +
                       ") to stop\n");
  ASSERT_GE(set, 0) << "no semaphore set for the child's key";
  EXPECT_EQ(value, 1);
}

TEST(FilterCancel, RefusesWhatNamesNoProcess) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{std::to_string(gone)}, 1, "filter-cancel: no process " + std::to_string(gone) + "\n"},
      {{"12ab"}, 2, "filter-cancel: '12ab' is not a process id\n"},
      {{"0"}, 2, "filter-cancel: '0' is not a process id\n"},
      {{}, 2, "usage: filter-cancel PID\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto o = RunProgram(argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace

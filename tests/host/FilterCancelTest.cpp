// SPDX-License-Identifier: MIT
// filter-cancel against real processes and real System V sets: a live engine run
// asked to stop (and its set gone when it exits), a process without a set, keys
// held by other processes or left by ended ones (nothing asked, nothing made),
// --clean after a crash, a canceller under another account with and without
// FILTER_CANCEL_MODE, and arguments that name no process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "CancelRequest.h"
#include "CancelSet.h"
#include "CancelSets.h"
#include "ChildProcess.h"
#include "HostTest.h"

namespace {

using hosttest::RunProgram;
using hosttest::TempDir;
using zel::detail::SemArgument;

const std::string kTool = HOST_FILTER_CANCEL;

std::string Hex(key_t key) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", unsigned(key));
  return text;
}

// Makes a set with make(key) under the first key of dir that holds none yet (keys
// of different directories can meet: ftok keeps 16 bits of the inode), and returns
// its id, -1 when every key of dir is taken.
template <class Make>
int AtFreeKey(const std::string& dir, key_t* key, Make make) {
  for (int project = 1; project < 256; ++project) {
    *key = ftok(dir.c_str(), project);
    const int id = *key != -1 ? make(*key) : -1;
    if (id != -1) return id;
  }
  return -1;
}

// The id of a process that has ended.
pid_t EndedProcess() {
  testchild::Child gone;
  gone.Fork([] { return 0; });
  const pid_t pid = gone.Pid();
  gone.Wait();
  return pid;
}

// Starts a process in `child` that works in dir and does nothing until it is
// killed; false when it did not start.
bool StartIdle(testchild::Child* child, const std::string& dir) {
  std::string ready;
  return child->Fork(
             [&] {
               if (chdir(dir.c_str()) != 0) return 1;
               (void)!write(1, "ready\n", 6);
               for (;;) pause();
             },
             testchild::PIPE_OUTPUT) &&
         child->ReadLine(&ready) && ready == "ready";
}

// A process working in dir that does nothing until it is killed.
class IdleProcess {
 public:
  explicit IdleProcess(const std::string& dir) { started_ = StartIdle(&child_, dir); }
  pid_t Pid() const { return started_ ? child_.Pid() : -1; }

 private:
  testchild::Child child_;
  bool started_ = false;
};

// The engine running a script in dir that filters a 1 x 1 image once (its first
// report makes the process's set), says "ready", then filters again for every line
// it reads and answers with the final status. Closing its input ends it normally.
class FilteringProcess {
 public:
  // later: the first run (which makes the process's set) waits for a line too.
  FilteringProcess(const TempDir& dir, const char* mode, bool later = false) {
    const std::string script = dir.file("run.lua");
    hosttest::WriteFile(
        script, std::string("local bitmap = require 'bitmap'\n"
                            "local b = bitmap.new(1, 1, 5)\n"
                            "function CallBack(s) last = s return function() end end\n") +
                    (later ? "io.write('ready\\n') io.flush() io.read('*l')\n"
                             "Filter(b, 0) io.write(last, '\\n') io.flush()\n"
                           : "Filter(b, 0)\n"
                             "io.write('ready\\n') io.flush()\n") +
                    "while io.read('*l') do Filter(b, 0) io.write(last, '\\n') io.flush() end\n");
    const std::string& folder = dir.path();
    child_.Exec({HOST_ENGINE, script}, testchild::PIPE_INPUT | testchild::PIPE_OUTPUT, [&] {
      setenv("LUA_CPATH", HOST_MODULE_DIR "/?.so", 1);
      if (mode != nullptr)
        setenv("FILTER_CANCEL_MODE", mode, 1);
      else
        unsetenv("FILTER_CANCEL_MODE");
      return chdir(folder.c_str()) == 0;
    });
    ready_ = ReadLine() == "ready";
  }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return child_.Pid(); }

  // Filters once more; the final status.
  std::string Filter() {
    child_.Send("\n");
    return ReadLine();
  }
  // Closes the input and waits: the exit status, or 128 + the signal.
  int End() {
    child_.CloseInput();
    return child_.Wait();
  }
  int Kill() { return child_.Kill(); }

 private:
  std::string ReadLine() {
    std::string line;
    // The engine prints its registration line first.
    while (child_.ReadLine(&line) && line.rfind("registered", 0) == 0) {
    }
    return line;
  }
  testchild::Child child_;
  bool ready_ = false;
};

#if HOST_HAVE_PLUGIN

TEST(FilterCancel, AsksALiveRunAndTheSetGoesWithTheProcess) {
  TempDir dir;
  FilteringProcess run(dir, nullptr);
  ASSERT_TRUE(run.Ready());
  const pid_t pid = run.Pid();
  const key_t key = ftok(dir.path().c_str(), pid);
  ASSERT_NE(-1, semget(key, 0, 0)) << "the first report made no set";

  const auto o = RunProgram({kTool, std::to_string(pid)});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ(
      "filter-cancel: asked process " + std::to_string(pid) + " (in " + dir.path() + ") to stop\n",
      o.out);
  EXPECT_EQ("Filter:FALSE", run.Filter());
  EXPECT_EQ("Filter:OK", run.Filter()) << "the request was not consumed";
  EXPECT_EQ(0, run.End());
  const int left = semget(key, 0, 0);
  if (left != -1) semctl(left, 0, IPC_RMID);
  EXPECT_EQ(-1, left) << "the set outlived its process";
}

// The plug-in loaded, probed and closed again before a normal exit: its set still
// goes when the process exits, and the exit does not crash on code that was closed.
TEST(FilterCancel, APlugInClosedBeforeExitStillTakesItsSetAlong) {
  const std::string engine = HOST_ENGINE;
  const std::string plugin = engine.substr(0, engine.rfind('/')) + "/../lib/libfilter_plugin.so";
  TempDir dir;
  testchild::Child child;
  ASSERT_TRUE(child.Fork([&] {
    if (chdir(dir.path().c_str()) != 0) return 2;
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 3;
    const auto probe = reinterpret_cast<bool (*)()>(dlsym(handle, "_Z8Canceledv"));
    if (probe == nullptr || probe()) return 4;
    if (semget(ftok(".", getpid()), 0, 0) == -1) return 5;
    dlclose(handle);
    std::exit(0);  // the exit handlers run
  }));
  const pid_t pid = child.Pid();
  const int status = child.Wait();
  const int left = semget(ftok(dir.path().c_str(), pid), 0, 0);
  if (left != -1) semctl(left, 0, IPC_RMID);
  EXPECT_EQ(0, status);
  EXPECT_EQ(-1, left) << "the set outlived its process";
}

// A crash leaves the set; --clean removes it and every set of an ended process,
// and keeps the sets of live processes and sets that are not the library's.
TEST(FilterCancel, CleanRemovesTheSetsOfEndedProcessesOnly) {
  TempDir dir, other;
  FilteringProcess crashed(dir, nullptr);
  ASSERT_TRUE(crashed.Ready());
  const pid_t crashedPid = crashed.Pid();
  const key_t crashedKey = ftok(dir.path().c_str(), crashedPid);
  EXPECT_EQ(128 + SIGKILL, crashed.Kill());
  ASSERT_NE(-1, semget(crashedKey, 0, 0));

  const pid_t ended = EndedProcess();
  key_t endedKey = -1, liveKey = -1, foreignKey = -1;
  const int endedSet =
      AtFreeKey(other.path(), &endedKey, [ended](key_t key) { return MakeLibrarySet(key, ended); });
  const int liveSet =
      AtFreeKey(other.path(), &liveKey, [](key_t key) { return MakeLibrarySet(key, getpid()); });
  const int foreignSet = AtFreeKey(other.path(), &foreignKey, [](key_t key) {
    return semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
  });
  ASSERT_NE(-1, endedSet);
  ASSERT_NE(-1, liveSet);
  ASSERT_NE(-1, foreignSet);

  const auto listed = RunProgram({kTool, "--list"});
  EXPECT_EQ(0, listed.status);
  EXPECT_NE(std::string::npos, listed.out.find(std::to_string(liveSet) + " " + Hex(liveKey) + " " +
                                               std::to_string(getpid()) + " running 0600\n"))
      << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find(" " + std::to_string(ended) + " ended "));

  const auto o = RunProgram({kTool, "--clean"});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_NE(std::string::npos,
            o.out.find("filter-cancel: removed the set of ended process " +
                       std::to_string(crashedPid) + " (key " + Hex(crashedKey) + ")\n"))
      << o.out;
  EXPECT_NE(std::string::npos, o.out.find("filter-cancel: removed the set of ended process " +
                                          std::to_string(ended) + " (key " + Hex(endedKey) + ")\n"))
      << o.out;
  EXPECT_EQ(-1, semget(crashedKey, 0, 0));
  EXPECT_EQ(-1, semget(endedKey, 0, 0));
  EXPECT_EQ(liveSet, semget(liveKey, 0, 0)) << "the set of a live process was removed";
  EXPECT_EQ(foreignSet, semget(foreignKey, 0, 0)) << "a set of other software was removed";
  for (const int id : {endedSet, liveSet, foreignSet}) semctl(id, 0, IPC_RMID);
  const int crashedSet = semget(crashedKey, 0, 0);
  if (crashedSet != -1) semctl(crashedSet, 0, IPC_RMID);
}

// With the default mode only the owner reaches the set; FILTER_CANCEL_MODE in the
// filtering process opens it to others. The canceller runs as another account.
// Sets that others hold under every ftok key of the folder (here sets of other
// software) do not make a run unstoppable: it makes its set under a further key,
// and filter-cancel finds it there by the process id it holds.
TEST(FilterCancel, ReachesARunWhoseKeysOthersHold) {
  TempDir dir;
  const ForeignSets planted(dir.path());
  {
    FilteringProcess run(dir, nullptr);
    ASSERT_TRUE(run.Ready());
    const auto o = RunProgram({kTool, std::to_string(run.Pid())});
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("filter-cancel: asked process " + std::to_string(run.Pid()) + " (in " + dir.path() +
                  ") to stop\n",
              o.out);
    EXPECT_EQ("Filter:FALSE", run.Filter());
    EXPECT_EQ(0, run.End());
  }
  {
    // --wait for a run that has not started: the held first key is worth waiting
    // out, since the run's set comes under a further key.
    FilteringProcess run(dir, nullptr, true);
    ASSERT_TRUE(run.Ready());
    hosttest::Outcome o{};
    std::thread canceller([&] {
      o = RunProgram({kTool, "--wait", "30", std::to_string(run.Pid())});
    });
    usleep(300000);
    const std::string first = run.Filter();
    canceller.join();
    EXPECT_EQ(0, o.status) << o.err;
    const std::string second = run.Filter();
    EXPECT_TRUE(first == "Filter:FALSE" || second == "Filter:FALSE") << first << ", " << second;
    EXPECT_EQ(0, run.End());
  }
}

TEST(FilterCancel, ACancellerOfAnotherAccountNeedsTheModeSetting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the canceller as another account";
  const struct {
    const char* mode;
    int status;
    std::string err, next;
  } cases[] = {
      {nullptr, 1, "its set is not open to this user", "Filter:OK"},
      {"0666", 0, "", "Filter:FALSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "default");
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    FilteringProcess run(dir, c.mode);
    ASSERT_TRUE(run.Ready());
    const auto o =
        RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kTool,
                    "--dir", dir.path(), std::to_string(run.Pid())});
    EXPECT_EQ(c.status, o.status) << o.err;
    EXPECT_NE(std::string::npos, o.err.find(c.err)) << o.err;
    EXPECT_EQ(c.next, run.Filter());
    EXPECT_EQ(0, run.End());
  }
}

#endif  // HOST_HAVE_PLUGIN

// Nothing is asked and nothing is made when the process has no set of its own.
TEST(FilterCancel, RefusesAKeyTheProcessDoesNotHold) {
  const pid_t ended = EndedProcess();
  const struct {
    const char* what;
    int (*make)(key_t key, pid_t ended);  // null: no set
    std::string err;  // PID, KEY, DIR, HOLDER and ENDED stand for this case's values
  } cases[] = {
      {"no set", nullptr,
       "process PID has no cancellation set (in DIR): it has not started a Filter run there"},
      {"a set of another live process",
       [](key_t key, pid_t) { return MakeLibrarySet(key, getpid()); },
       "the cancellation key of process PID (KEY, in DIR) is held by process HOLDER; nothing was "
       "asked"},
      {"a set left by an ended process",
       [](key_t key, pid_t gone) { return MakeLibrarySet(key, gone); },
       "process PID has no cancellation set (in DIR): the set under its key was left by process "
       "ENDED, which has ended"},
      {"a set of other software",
       [](key_t key, pid_t) { return semget(key, 2, IPC_CREAT | IPC_EXCL | 0600); },
       "the cancellation key of process PID (KEY, in DIR) is held by a set of another user or "
       "program; nothing was asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    IdleProcess idle(dir.path());
    ASSERT_GT(idle.Pid(), 0);
    const key_t key = ftok(dir.path().c_str(), idle.Pid());
    // A key that another directory's set already holds (ftok keeps 16 bits of the
    // inode) tests nothing here.
    if (semget(key, 0, 0) != -1) continue;
    const int made = c.make != nullptr ? c.make(key, ended) : -1;
    if (c.make != nullptr) {
      ASSERT_NE(-1, made);
    }

    const auto o = RunProgram({kTool, std::to_string(idle.Pid())});
    const int after = semget(key, 0, 0);
    const int value = after != -1 ? semctl(after, 0, GETVAL) : -1;
    if (after != -1) semctl(after, 0, IPC_RMID);

    std::string expected = "filter-cancel: " + c.err + "\n";
    const auto replace = [&expected](const std::string& from, const std::string& to) {
      for (size_t at; (at = expected.find(from)) != std::string::npos;)
        expected.replace(at, from.size(), to);
    };
    replace("PID", std::to_string(idle.Pid()));
    replace("KEY", Hex(key));
    replace("DIR", dir.path());
    replace("HOLDER", std::to_string(getpid()));
    replace("ENDED", std::to_string(ended));
    EXPECT_EQ(1, o.status);
    // A set of an ended process is anybody's to clean (another test, or another
    // run on the machine, may run --clean meanwhile); then the key holds no set.
    const bool cleaned =
        c.make != nullptr && made != -1 && after == -1 && c.err.find("ENDED") != std::string::npos;
    if (cleaned) {
      const std::string noSet = "filter-cancel: process " + std::to_string(idle.Pid()) +
                                " has no cancellation set (in " + dir.path() +
                                "): it has not started a Filter run there\n";
      EXPECT_TRUE(o.err == expected || o.err == noSet) << o.err;
    } else {
      EXPECT_EQ(expected, o.err);
      EXPECT_EQ(made, after) << "a set was made or removed";
    }
    if (after != -1) {
      EXPECT_EQ(0, value) << "a request was set";
    }
  }
}

// The rule that tells a set its process made from one an earlier process of the
// same id left: the set may not be older than the process beyond the slack.
TEST(FilterCancel, ASetCountsOnlyWhenNotOlderThanItsProcess) {
  const long long slack = zel::detail::START_TIME_SLACK;
  const struct {
    long long changed, started;
    bool fits;
  } cases[] = {
      {1000, 1000, true},         {1005, 1000, true},
      {1000 - slack, 1000, true}, {1000 - slack - 1, 1000, false},
      {0, 1000, false},           {1000, -1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fits, zel::detail::setFitsProcess(c.changed, c.started))
        << c.changed << " against " << c.started;

  // The start time read from /proc: this process started before now, a child just now.
  const long long now = static_cast<long long>(std::time(nullptr));
  const long long self = zel::detail::processStartTime(getpid());
  EXPECT_LE(self, now + slack);
  EXPECT_GT(self, now - 24 * 3600);
  IdleProcess child("/");
  ASSERT_GT(child.Pid(), 0);
  const long long started = zel::detail::processStartTime(child.Pid());
  EXPECT_LE(std::llabs(started - now), slack) << started << " against " << now;
  EXPECT_EQ(-1, zel::detail::processStartTime(EndedProcess()));
}

// A set left in the library's form under the id of a live process that started
// after the set was made (a crashed earlier host with that id) asks nobody: the
// canceller says so and sets no request. The process is given the id with
// ns_last_pid, which needs root.
TEST(FilterCancel, ASetOlderThanTheProcessItNamesAsksNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to choose the next process id";
  const int lock = open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
  if (lock == -1) GTEST_SKIP() << "no /proc/sys/kernel/ns_last_pid";
  TempDir dir;
  // An id well ahead of the ones being handed out now, and free.
  pid_t target = EndedProcess() + 4000;
  while (kill(target, 0) == 0 || errno != ESRCH) ++target;
  const key_t key = ftok(dir.path().c_str(), target);
  ASSERT_NE(-1, key);
  if (semget(key, 0, 0) != -1) GTEST_SKIP() << "the key holds a set already";
  // Made without its mark, so that no cleaner takes it for a set of an ended
  // process meanwhile; the mark comes later by semop, which leaves the set's time.
  const int left = MakeLibrarySet(key, target);
  ASSERT_NE(-1, left);
  SemArgument zero;
  zero.val = 0;
  ASSERT_EQ(0, semctl(left, zel::detail::SEM_MARK, SETVAL, zero));
  sleep(static_cast<unsigned>(zel::detail::START_TIME_SLACK) + 2);
  sembuf mark{static_cast<unsigned short>(zel::detail::SEM_MARK),
              static_cast<short>(zel::detail::CANCEL_SET_MARK), 0};
  ASSERT_EQ(0, semop(left, &mark, 1));

  // The kernel hands out the id after the one written; others may race for it.
  testchild::Child child;
  bool started = false;
  flock(lock, LOCK_EX);
  const std::string before = std::to_string(target - 1);
  if (pwrite(lock, before.c_str(), before.size(), 0) == static_cast<ssize_t>(before.size()))
    started = StartIdle(&child, dir.path());
  flock(lock, LOCK_UN);
  close(lock);
  const bool got = child.Pid() == target;
  std::string err;
  int status = -1, value = -1;
  if (started && got) {
    const auto o = RunProgram({kTool, std::to_string(target)});
    status = o.status;
    err = o.err;
    value = semctl(left, zel::detail::SEM_REQUEST, GETVAL);
  }
  child.Kill();
  semctl(left, 0, IPC_RMID);
  if (!got) GTEST_SKIP() << "another process took id " << target;
  EXPECT_EQ(1, status);
  EXPECT_EQ("filter-cancel: process " + std::to_string(target) + " has no cancellation set (in " +
                dir.path() +
                "): the set under its key is older than the process, left by an earlier process "
                "with the same id; nothing was asked\n",
            err);
  EXPECT_EQ(0, value) << "a request was set";
}

// --wait: a canceller started with the run, before its first report, waits for
// the set and asks; without --wait it finds no set yet.
TEST(FilterCancel, WaitCatchesARunThatHasNotReportedYet) {
  TempDir dir;
  const std::string script = dir.file("late.lua");
  hosttest::WriteFile(script,
                      "io.read('*l')\n"  // a start the test controls
                      "local b = Bitmap.new(3000, 2000, Bitmap.RGB24)\n"
                      "local k = {41, 1}\n"
                      "for i = 1, 41 * 41 do k[#k + 1] = 1 end\n"
                      "k[#k + 1] = 'end'\n"
                      "function CallBack(s) last = s return function() end end\n"
                      "Filter(b, k)\n"
                      "io.write(last, '\\n')\n");
  testchild::Child run;
  ASSERT_TRUE(run.Exec({HOST_ENGINE, script}, testchild::PIPE_INPUT | testchild::PIPE_OUTPUT,
                       [&] { return chdir(dir.path().c_str()) == 0; }));
  const pid_t pid = run.Pid();
  const auto early = RunProgram({kTool, std::to_string(pid)});
  EXPECT_EQ(1, early.status);
  EXPECT_NE(std::string::npos, early.err.find("it has not started a Filter run there"))
      << early.err;
  // The canceller waits in a child of its own while the run starts.
  TempDir capture;
  const std::string log = capture.file("out");
  testchild::Child canceller;
  ASSERT_TRUE(
      canceller.Exec({kTool, "--wait", "20", std::to_string(pid)}, testchild::NO_PIPES, [&] {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
      }));
  usleep(100000);
  ASSERT_TRUE(run.Send("\n"));
  EXPECT_EQ(0, canceller.Wait()) << hosttest::ReadFile(log);
  const std::string text = run.ReadAll();
  run.CloseInput();
  run.Wait();
  EXPECT_NE(std::string::npos, ("\n" + text).find("\nFilter:FALSE\n")) << text;
}

// Starts a child in `child` working in dir under the id target (given with
// ns_last_pid, which needs root), pausing until killed; false when another
// process took the id first.
bool ForkWithId(testchild::Child* child, pid_t target, const std::string& dir) {
  const int lock = open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
  if (lock == -1) return false;
  bool started = false;
  flock(lock, LOCK_EX);
  const std::string before = std::to_string(target - 1);
  if (pwrite(lock, before.c_str(), before.size(), 0) == static_cast<ssize_t>(before.size()))
    started = StartIdle(child, dir);
  flock(lock, LOCK_UN);
  close(lock);
  if (started && child->Pid() == target) return true;
  child->Kill();
  return false;
}

// --wait follows the process, not its id: when the process ends while the
// canceller waits and another one gets its id (and a set), that one is not asked.
TEST(FilterCancel, WaitNeverAsksALaterProcessOfTheSameId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to choose the next process id";
  TempDir dir;
  pid_t target = -1;
  {
    IdleProcess first(dir.path());
    ASSERT_GT(first.Pid(), 0);
    target = first.Pid();
  }
  // The first process is gone; the id goes to the waited-for process again.
  TempDir capture;
  const std::string log = capture.file("out");
  testchild::Child waited;
  if (!ForkWithId(&waited, target, dir.path()))
    GTEST_SKIP() << "another process took id " << target;
  usleep(20000);  // a start time of its own, at least one clock tick later than ...
  testchild::Child canceller;
  ASSERT_TRUE(
      canceller.Exec({kTool, "--wait", "20", std::to_string(target)}, testchild::NO_PIPES, [&] {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        return fd >= 0 && dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
      }));
  usleep(200000);  // the canceller is waiting: no set yet
  kill(canceller.Pid(), SIGSTOP);
  waited.Kill();
  usleep(20000);  // ... and the next one's start is later again
  testchild::Child later;
  const bool got = ForkWithId(&later, target, dir.path());
  int set = -1;
  if (got) set = MakeLibrarySet(ftok(dir.path().c_str(), target), later.Pid());
  kill(canceller.Pid(), SIGCONT);
  const int status = canceller.Wait();
  const int value = set != -1 ? semctl(set, zel::detail::SEM_REQUEST, GETVAL) : -1;
  if (set != -1) semctl(set, 0, IPC_RMID);
  later.Kill();
  if (!got) GTEST_SKIP() << "another process took id " << target;
  ASSERT_NE(-1, set);
  EXPECT_EQ(0, value) << "the later process was asked";
  EXPECT_EQ(1, status);
  EXPECT_EQ("filter-cancel: process " + std::to_string(target) +
                " ended before it started a Filter run\n",
            hosttest::ReadFile(capture.file("out")));
}

// GONE in a case stands for a process that has ended. The test runs beside
// others that start processes, so its id may be taken again before the tool
// looks: such a case is run again with another ended process.
TEST(FilterCancel, ArgumentsThatNameNoProcess) {
  const std::string usage =
      "usage: filter-cancel [--dir DIR] [--wait SECONDS] PID | --clean | --list (see --help)\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"GONE"}, 1, "filter-cancel: no process GONE\n"},
      {{"--dir", "/tmp", "GONE"}, 1, "filter-cancel: no process GONE\n"},
      {{"12ab"}, 2, "filter-cancel: '12ab' is not a process id\n"},
      {{"0"}, 2, "filter-cancel: '0' is not a process id\n"},
      {{"-5"}, 2, "filter-cancel: '-5' is not a process id\n"},
      {{"--bogus"}, 2, "filter-cancel: unknown option '--bogus'\n" + usage},
      {{"--dir", "/tmp", "--clean"},
       2,
       "filter-cancel: '--clean' takes no other argument\n" + usage},
      {{"--clean", "12345"}, 2, "filter-cancel: '--clean' takes no other argument\n" + usage},
      {{"--list", "--dir", "/tmp"}, 2, "filter-cancel: '--list' takes no other argument\n" + usage},
      {{"--wait"}, 2, "filter-cancel: option '--wait' needs a value\n" + usage},
      {{"--wait", "soon", "1"},
       2,
       "filter-cancel: --wait takes seconds (0 to 86400), not 'soon'\n"},
      {{"--wait", "-1", "1"}, 2, "filter-cancel: --wait takes seconds (0 to 86400), not '-1'\n"},
      {{"--wait", "0.5", "GONE"}, 1, "filter-cancel: no process GONE\n"},
      {{}, 2, usage},
      {{"1", "2"}, 2, "filter-cancel: one process id at a time ('1' and '2')\n" + usage},
  };
  const auto named = [](std::string text, pid_t gone) {
    const size_t at = text.find("GONE");
    return at == std::string::npos ? text : text.replace(at, 4, std::to_string(gone));
  };
  for (const auto& c : cases) {
    for (int attempt = 0;; ++attempt) {
      const pid_t gone = EndedProcess();
      std::vector<std::string> argv{kTool};
      for (const std::string& a : c.args) argv.push_back(named(a, gone));
      const auto o = RunProgram(argv);
      const std::string err = named(c.err, gone);
      if (err != o.err && kill(gone, 0) == 0 && attempt < 5) continue;  // its id was taken
      EXPECT_EQ(c.status, o.status);
      EXPECT_EQ(err, o.err);
      EXPECT_EQ("", o.out);
      break;
    }
  }
}

TEST(FilterCancel, HelpAndVersionGoToStandardOutput) {
  const auto help = RunProgram({kTool, "--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.rfind("usage: filter-cancel [--dir DIR] [--wait SECONDS] PID\n", 0))
      << help.out;
  EXPECT_NE(std::string::npos, help.out.find("FILTER_CANCEL_MODE"));
  EXPECT_EQ("", help.err);
  const auto version = RunProgram({kTool, "--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.rfind("filter-cancel ", 0)) << version.out;
  EXPECT_EQ("", version.err);
}

}  // namespace

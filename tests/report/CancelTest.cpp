// SPDX-License-Identifier: MIT
// The cancellation probe against real System V semaphores, each test in a working
// directory of its own: the set a process makes and removes, requests from this and
// other processes, what a probe finds under its key before it has a set (sets of
// ended processes, of live ones, of other users and programs), the mode setting,
// and no key at all. That a process takes its set with it when it exits is tested
// on whole programs (filter-cancel's tests): a forked test process cannot exit.
#include "CancelRequest.h"
#include "CancelSets.h"
#include "ChildProcess.h"
#include "ReportSupport.h"

#include <dlfcn.h>
#include <signal.h>

#include <functional>
#include <memory>

namespace {
bool failFtok = false;
}  // namespace

// Takes the place of the C library's ftok in this program, so a test can have it
// find no key (which a working directory alone cannot arrange for every user).
extern "C" key_t ftok(const char* path, int id) noexcept {
  using Real = key_t (*)(const char*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ftok"));
  return failFtok ? -1 : real(path, id);
}

namespace {

using zel::detail::SemArgument;

struct SetInfo {
  bool found = false;
  unsigned mode = 0, count = 0;
  pid_t maker = 0;  // from the marker semaphores, for the library's sets
};

SetInfo Inspect(int id) {
  SetInfo out;
  semid_ds info{};
  SemArgument arg;
  arg.buf = &info;
  if (id == -1 || semctl(id, 0, IPC_STAT, arg) != 0) return out;
  out.found = true;
  out.mode = info.sem_perm.mode & 0777u;
  out.count = info.sem_nsems;
  if (out.count == zel::detail::SEM_COUNT &&
      semctl(id, zel::detail::SEM_MARK, GETVAL) == zel::detail::CANCEL_SET_MARK)
    out.maker = semctl(id, zel::detail::SEM_PID_HIGH, GETVAL) << zel::detail::PID_HALF_BITS |
                semctl(id, zel::detail::SEM_PID_LOW, GETVAL);
  return out;
}

// A set as an older version of the library, or a canceller, makes it: one semaphore,
// set to request by the calling process.
int MakeSingleSet(key_t key, int request) {
  const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id == -1) return -1;
  SemArgument arg;
  arg.val = request;
  semctl(id, 0, SETVAL, arg);
  return id;
}

// Starts in child a process that runs make() and then either ends (and is
// reaped) or, with stay, lives until it is killed (when child goes); whether
// make() succeeded.
bool StartChild(testchild::Child* child, const std::function<bool()>& make, bool stay) {
  const bool started = child->Fork(
      [&] {
        const char ok[2] = {make() ? 'y' : 'n', '\n'};
        if (write(1, ok, sizeof ok) != ssize_t(sizeof ok)) return 1;
        if (stay)
          for (;;) pause();
        return 0;
      },
      testchild::PIPE_OUTPUT);
  std::string line;
  const bool ready = started && child->ReadLine(&line) && line == "y";
  if (!stay) child->Wait();
  return ready;
}

class CanceledTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ready()); }
  SemaphoreDir dir_;
};

TEST_F(CanceledTest, FirstProbeMakesTheProcessesOwnSet) {
  ASSERT_EQ(-1, dir_.Set());
  StderrCapture err;
  EXPECT_FALSE(Canceled());
  const SetInfo info = Inspect(dir_.Set());
  ASSERT_TRUE(info.found);
  EXPECT_EQ(0600u, info.mode);
  EXPECT_EQ(unsigned(zel::detail::SEM_COUNT), info.count);
  EXPECT_EQ(getpid(), info.maker);
  EXPECT_EQ(0, dir_.Value());
  const int id = dir_.Set();
  EXPECT_FALSE(Canceled());
  EXPECT_EQ(id, dir_.Set()) << "the set was made again";
  EXPECT_EQ("", err.Text());
}

TEST_F(CanceledTest, AnyNonZeroValueIsOneRequest) {
  dir_.Claim();
  for (int value : {3, 1, 32767}) {
    dir_.Request(value);
    EXPECT_TRUE(Canceled()) << value;
    EXPECT_EQ(0, dir_.Value()) << value;
    EXPECT_FALSE(Canceled()) << value;
  }
}

TEST_F(CanceledTest, SeesARequestFromAnotherProcess) {
  dir_.Claim();
  // The canceller: same directory, the plug-in process's id, one semaphore asked
  // for and made if missing, as any canceller may do.
  const pid_t parent = getpid();
  testchild::Child canceller;
  ASSERT_TRUE(StartChild(
      &canceller,
      [parent] {
        const int set = semget(ftok(".", parent), 1, IPC_CREAT | 0600);
        SemArgument arg;
        arg.val = 1;
        return set != -1 && semctl(set, 0, SETVAL, arg) == 0;
      },
      false));
  EXPECT_TRUE(Canceled());
  EXPECT_FALSE(Canceled());
}

TEST_F(CanceledTest, ASetRemovedBehindItsBackIsMadeAgain) {
  dir_.Claim();
  ASSERT_EQ(0, semctl(dir_.Set(), 0, IPC_RMID));
  EXPECT_FALSE(Canceled());
  EXPECT_EQ(getpid(), Inspect(dir_.Set()).maker);
  dir_.Request(2);
  EXPECT_TRUE(Canceled());
}

TEST_F(CanceledTest, MovingToAnotherDirectoryRemovesTheOldSet) {
  dir_.Claim();
  const int first = dir_.Set();
  {
    SemaphoreDir other;
    ASSERT_TRUE(other.Ready());
    EXPECT_FALSE(Canceled());
    EXPECT_NE(-1, other.Set());
    EXPECT_FALSE(Inspect(first).found) << "the set of the directory left behind is still there";
  }
  EXPECT_FALSE(Canceled());
  EXPECT_EQ(getpid(), Inspect(dir_.Set()).maker);
}

// A forked child is a process of its own: its probe makes its own set under its own
// id and never reads or removes the parent's, even though it inherits the parent's
// memory of that set.
TEST_F(CanceledTest, AForkedChildNeverTakesTheParentsRequest) {
  dir_.Claim();
  dir_.Request(3);
  const int parentSet = dir_.Set();
  testchild::Child forked;
  ASSERT_TRUE(forked.Fork(
      [&] {
        const bool cancelled = Canceled();
        const int own = semget(ftok(".", getpid()), 0, 0);
        const char report[3] = {cancelled ? 'y' : 'n', own != -1 && own != parentSet ? 'y' : 'n',
                                Inspect(own).maker == getpid() ? 'y' : 'n'};
        if (own != -1 && own != parentSet) semctl(own, 0, IPC_RMID);
        return write(1, report, sizeof report) == ssize_t(sizeof report) ? 0 : 1;
      },
      testchild::PIPE_OUTPUT));
  const pid_t child = forked.Pid();
  const std::string report = forked.ReadAll();
  forked.Wait();
  ASSERT_EQ(3u, report.size());
  EXPECT_EQ('n', report[0]) << "the child took the parent's request";
  // One child in 256 shares the parent's key (ids equal modulo 256) and so has no
  // set of its own, only a report of the collision.
  if (ftok(".", child) != dir_.Key()) {
    EXPECT_EQ('y', report[1]) << "the child made no set of its own";
    EXPECT_EQ('y', report[2]) << "the child's set does not name the child";
  }
  EXPECT_EQ(parentSet, dir_.Set());
  EXPECT_EQ(3, dir_.Value());
  EXPECT_TRUE(Canceled());
}

// What the first probe under a key does with a set that is already there, holding a
// pending value of 3.
TEST_F(CanceledTest, ASetFoundUnderTheKeyIsUsedOnlyIfTheProcessMadeIt) {
  enum Expect { REPLACED, LEFT_ALONE };
  const struct {
    const char* what;
    std::function<int(key_t)> makeHere;  // in this process, or null
    std::function<bool(key_t)> makeInChild;
    bool childStays;
    Expect expect;
    bool namesChild;  // the report names the child process
  } cases[] = {
      {"the library's set of an ended process", nullptr,
       [](key_t key) { return MakeLibrarySet(key, getpid(), 3) != -1; }, false, REPLACED, false},
      {"a set naming this process's id, left by an earlier process of that id",
       [](key_t key) { return MakeLibrarySet(key, getpid(), 3); }, nullptr, false, REPLACED, false},
      {"a one-semaphore set last touched by an ended process", nullptr,
       [](key_t key) { return MakeSingleSet(key, 3) != -1; }, false, REPLACED, false},
      {"the library's set of a live process", nullptr,
       [](key_t key) { return MakeLibrarySet(key, getpid(), 3) != -1; }, true, LEFT_ALONE, true},
      {"a one-semaphore set of a live process", nullptr,
       [](key_t key) { return MakeSingleSet(key, 3) != -1; }, true, LEFT_ALONE, true},
      {"a set of another user",
       [](key_t key) {
         const int id = MakeLibrarySet(key, 1, 3);
         semid_ds info{};
         SemArgument arg;
         arg.buf = &info;
         semctl(id, 0, IPC_STAT, arg);
         info.sem_perm.uid = geteuid() == 65534 ? 65533 : 65534;
         return semctl(id, 0, IPC_SET, arg) == 0 ? id : -1;
       },
       nullptr, false, LEFT_ALONE, false},
      {"a set of other software (two semaphores)",
       [](key_t key) {
         const int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
         SemArgument arg;
         arg.val = 3;
         semctl(id, 0, SETVAL, arg);
         return id;
       },
       nullptr, false, LEFT_ALONE, false},
  };
  // Every case in a directory of its own, kept to the end, so no two share a key.
  std::vector<std::unique_ptr<SemaphoreDir>> dirs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dirs.emplace_back(new SemaphoreDir);
    const SemaphoreDir& dir = *dirs.back();
    ASSERT_TRUE(dir.Ready());
    const key_t key = dir.Key();
    testchild::Child child;
    int found = -1;
    if (c.makeHere) {
      found = c.makeHere(key);
    } else {
      ASSERT_TRUE(StartChild(
          &child, [&c, key] { return c.makeInChild(key); }, c.childStays));
      found = dir.Set();
    }
    // A set of an ended process is anybody's to clean: a filter-cancel --clean that
    // runs meanwhile (another test) leaves nothing to find.
    if (found == -1 && c.expect == REPLACED && !c.makeHere) continue;
    ASSERT_NE(-1, found);

    StderrCapture err;
    EXPECT_FALSE(Canceled()) << "the pending value of a set not made here counted";
    EXPECT_FALSE(Canceled());
    const std::string reports = err.Text();
    if (c.expect == REPLACED) {
      EXPECT_FALSE(Inspect(found).found) << "the old set is still there";
      EXPECT_EQ(getpid(), Inspect(dir.Set()).maker);
      EXPECT_EQ(0, dir.Value());
      EXPECT_EQ("", reports);
      dir.Request(1);
      EXPECT_TRUE(Canceled()) << "the new set does not carry requests";
    } else {
      EXPECT_EQ(found, dir.Set()) << "the set was removed";
      EXPECT_EQ(3, semctl(found, 0, GETVAL)) << "the set was used";
      // The process's own set is under a further key of the folder, where a
      // canceller that looks for it by the process id reaches it.
      const key_t own = zel::detail::findCancelKey(key, getpid());
      ASSERT_NE(-1, own) << "no set of its own";
      EXPECT_NE(key, own);
      const std::string holder =
          c.namesChild ? "process " + std::to_string(child.Pid()) : "another user or program";
      char keyText[16], ownText[16];
      std::snprintf(keyText, sizeof keyText, "0x%08x", unsigned(key));
      std::snprintf(ownText, sizeof ownText, "0x%08x", unsigned(own));
      EXPECT_EQ("Error:Cancellation key taken, only filter-cancel reaches this process: \"key " +
                    std::string(keyText) + ": " + holder + "; the set is under key " + ownText +
                    "\"\n",
                reports)
          << "reported once, naming the holder";
      pid_t asked = 0;
      key_t used = -1;
      EXPECT_EQ(zel::detail::ASK_DONE,
                zel::detail::askToCancelAnywhere(key, getpid(), geteuid(), &asked, &used));
      EXPECT_EQ(own, used);
      EXPECT_TRUE(Canceled()) << "a request in its own set did not reach it";
      // A reader that never makes a set (the bitmap module's loads) finds the same one.
      key_t hint = -1;
      const int ownSet = zel::detail::findOwnCancelSet(key, getpid(), &hint);
      EXPECT_EQ(semget(own, 0, 0), ownSet);
      EXPECT_EQ(own, hint);
      EXPECT_FALSE(zel::detail::takeCancelRequest(ownSet)) << "Canceled() left its request";
      ASSERT_EQ(zel::detail::ASK_DONE,
                zel::detail::askToCancelAnywhere(key, getpid(), geteuid(), &asked, &used));
      EXPECT_TRUE(zel::detail::takeCancelRequest(ownSet)) << "the reader missed the request";
      EXPECT_FALSE(Canceled()) << "the reader did not consume the request";
      EXPECT_EQ(3, semctl(found, 0, GETVAL)) << "the set of the key's holder was used";
      semctl(found, 0, IPC_RMID);
    }
  }
  while (!dirs.empty()) dirs.pop_back();  // each one restores the directory before it
}

TEST(CanceledMode, SettingAllowsGroupOrEveryone) {
  const struct {
    const char* setting;  // null: unset
    unsigned mode;
    bool reported;
  } cases[] = {
      {nullptr, 0600, false}, {"", 0600, false},     {"0600", 0600, false},  {"0660", 0660, false},
      {"0666", 0666, false},  {"660", 0660, false},  {"0644", 0644, false},  {"0700", 0600, true},
      {"0066", 0600, true},   {"rw", 0600, true},    {"06600", 0600, true},  {"0666 ", 0600, true},
      {" 0666", 0600, true},  {"+0660", 0600, true}, {"0660\n", 0600, true},
  };
  const char* saved = std::getenv("FILTER_CANCEL_MODE");
  const std::string previous = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    if (c.setting != nullptr)
      setenv("FILTER_CANCEL_MODE", c.setting, 1);
    else
      unsetenv("FILTER_CANCEL_MODE");
    SemaphoreDir dir;
    ASSERT_TRUE(dir.Ready());
    StderrCapture err;
    EXPECT_FALSE(Canceled());
    EXPECT_EQ(c.mode, Inspect(dir.Set()).mode);
    // A bad setting is shown as given: the blank, sign or line end that made it bad.
    const std::string expected = c.reported ? "Error:Bad FILTER_CANCEL_MODE, using 0600: \"" +
                                                  std::string(c.setting) + "\"\n"
                                            : "";
    EXPECT_EQ(expected, err.Text());
  }
  if (saved != nullptr)
    setenv("FILTER_CANCEL_MODE", previous.c_str(), 1);
  else
    unsetenv("FILTER_CANCEL_MODE");
}

TEST(CanceledNoKey, AnswersNoRequest) {
  const bool keyInUse = semget(static_cast<key_t>(-1), 1, 0) != -1;
  failFtok = true;
  const bool answer = Canceled();
  failFtok = false;
  const int made = keyInUse ? -1 : semget(static_cast<key_t>(-1), 1, 0);
  if (made != -1) semctl(made, 0, IPC_RMID);
  EXPECT_FALSE(answer);
  EXPECT_EQ(-1, made) << "a set was made for key -1";
}

}  // namespace

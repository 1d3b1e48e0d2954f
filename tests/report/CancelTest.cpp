// The cancellation probe against real System V semaphores, each test in a working
// directory of its own: creating the set, reading and consuming a request, a
// request left by another process, and no key at all.
#include "ReportSupport.h"

#include <dlfcn.h>
#include <sys/wait.h>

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

class CanceledTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ready()); }
  SemaphoreDir dir_;
};

TEST_F(CanceledTest, CreatesAMissingSetOwnerOnly) {
  ASSERT_EQ(-1, dir_.Set());
  EXPECT_FALSE(Canceled());
  ASSERT_NE(-1, dir_.Set());
  semid_ds info{};
  zel::detail::SemArgument arg;
  arg.buf = &info;
  ASSERT_EQ(0, semctl(dir_.Set(), 0, IPC_STAT, arg));
  EXPECT_EQ(0600u, info.sem_perm.mode & 0777u);
  EXPECT_EQ(1u, info.sem_nsems);
  EXPECT_EQ(0, dir_.Value());
  EXPECT_FALSE(Canceled());
}

TEST_F(CanceledTest, AnyNonZeroValueIsOneRequest) {
  for (int value : {3, 1, 32767}) {
    dir_.Request(value);
    EXPECT_TRUE(Canceled()) << value;
    EXPECT_EQ(0, dir_.Value()) << value;
    EXPECT_FALSE(Canceled()) << value;
  }
}

TEST_F(CanceledTest, SeesARequestFromAnotherProcess) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The canceller: same directory, the plug-in process's id.
    const int set = semget(ftok(".", getppid()), 1, IPC_CREAT | 0600);
    zel::detail::SemArgument arg;
    arg.val = 1;
    _exit(set != -1 && semctl(set, 0, SETVAL, arg) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Canceled());
  EXPECT_FALSE(Canceled());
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

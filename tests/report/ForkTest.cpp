// SPDX-License-Identifier: MIT
// The host's Lua lock and the cancellation set across fork. A child forked at a
// script's top level (the lock held once by the forking thread), inside a CallBack
// (held twice) and while other threads filter on states of their own (held by any
// of them, or by none) filters and reports without waiting for a thread it does not
// have, and the set its probe made is gone once it has exited.
#include "LuaHost.h"

#include <filter_plugin/CancelSet.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <LuaLock.h>
#include <rnlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace harden {
namespace {

// log4cplus's thread pool waits at exit for its worker threads, which a forked
// child does not have, so a child that runs every exit handler never ends there.
// A child of this program ends at this handler instead: registered before the
// tests start, it runs after every handler registered later (the cancellation
// set's, made at the first probe) and before log4cplus's, made as it was loaded.
const pid_t g_parent = getpid();
void EndChildBeforeTheLogger(int status, void*) {
  if (getpid() == g_parent) return;
  std::fflush(nullptr);
  _exit(status);
}
const bool g_childEnd = on_exit(EndChildBeforeTheLogger, nullptr) == 0;

// A child that has not ended by then waits for a lock that nobody will release.
constexpr int kHangSeconds = 60;

// Exit codes of a child.
constexpr int kChildFiltered = 0;
constexpr int kChildFailed = 3;
constexpr int kChildHung = -1;  // as Reap gives it

// In a forked child: filters the state's small image, which reports (each report
// takes the Lua lock, the first probe makes the child's set), and exits as a script
// does with os.exit, which runs the exit handlers that remove the set.
[[noreturn]] void FilterInChild(lua_State* L) {
  const int failed = luaL_dostring(L,
                                   "child, statuses = 0, {}\n"
                                   "local r = Filter(child_src, 0)\n"
                                   "assert(r and statuses[#statuses] == 'Filter:OK')");
  std::exit(failed ? kChildFailed : kChildFiltered);
}

// The child's exit code, or kChildHung (the child killed) when it has not ended
// within kHangSeconds.
int Reap(pid_t child) {
  for (int tenths = 0; tenths < kHangSeconds * 10; ++tenths) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return kChildHung;
}

// Whether a set of the library's form that child made is still there.
bool SetLeftBy(pid_t child) {
  const key_t key = ftok(".", child);
  if (key == -1) return false;
  const int id = semget(key, 0, 0);
  return id != -1 && zel::detail::cancelSetMaker(id) == child;
}

// fork() for scripts: the child filters and exits; the parent gets the child's id.
int l_fork(lua_State* L) {
  const pid_t child = fork();
  if (child == 0) FilterInChild(L);
  lua_pushinteger(L, child);
  return 1;
}

void Prepare(CLuaHost& host) {
  ASSERT_TRUE(g_childEnd);
  // The host's log takes errors only, so the plug-in writes no DEBUG record:
  // log4cplus's appenders hold a lock of their own that a fork does not release.
  ASSERT_TRUE(ConfigureCommonLogger("", log4cplus::ERROR_LOG_LEVEL));
  ASSERT_NE(nullptr, host.MakeImage("child_src", 9, 9, 5, 1));
  lua_register(host.L, "fork", l_fork);
}

void ExpectChildClean(pid_t child, const char* where) {
  ASSERT_GT(child, 0) << where;
  const int code = Reap(child);
  EXPECT_NE(kChildHung, code) << where << ": the child hung";
  EXPECT_EQ(kChildFiltered, code) << where << ": the child's run failed";
  EXPECT_FALSE(SetLeftBy(child)) << where << ": the child left its cancellation set";
}

// Runs chunk as the host runs a script, holding its Lua lock, and checks the child
// that the script's fork() made (its id in the global child).
void RunScriptThatForks(CLuaHost& host, const char* chunk, const char* where) {
  lock_for_Lua();
  host.Run(chunk);
  lock_for_Lua_release();
  lua_getglobal(host.L, "child");
  const pid_t child = static_cast<pid_t>(lua_tointeger(host.L, -1));
  lua_pop(host.L, 1);
  ExpectChildClean(child, where);
}

TEST(Fork, AtTheTopLevelTheChildHoldsTheLockOnceAndFilters) {
  CLuaHost host;
  Prepare(host);
  host.Run("Filter(child_src, 0)");  // the parent's own set exists before the fork
  RunScriptThatForks(host, "child = fork()", "top level");
}

TEST(Fork, InsideACallBackTheChildHoldsTheLockTwiceAndFilters) {
  CLuaHost host;
  Prepare(host);
  host.MakeImage("src", 40, 60, 3, 2);
  host.Run(
      "child = nil\n"
      "function CallBack(s)\n"
      "  statuses[#statuses + 1] = s\n"
      "  if child == nil then child = fork() end\n"
      "  return function() end\n"
      "end");
  RunScriptThatForks(host, "assert(Filter(src, 0))", "inside a CallBack");
}

// Whichever thread holds the lock at the fork, or none: a child of each moment.
TEST(Fork, WhileOtherThreadsFilterEveryChildFilters) {
#if defined(__SANITIZE_ADDRESS__)
  // This AddressSanitizer's allocator has no fork handlers: a child forked while
  // another thread is inside malloc can hang in the sanitizer itself.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  constexpr int kThreads = 3, kForks = 40;
  CLuaHost host;
  Prepare(host);
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CLuaHost mine;
      mine.MakeImage("src", 31, 50, t % 2 == 0 ? 3 : 5, uint32_t(t + 3));
      while (!stop.load()) {
        mine.Run("statuses = {} assert(Filter(src, 0))");
        runs.fetch_add(1);
      }
    });
  }
  while (runs.load() < kThreads) std::this_thread::yield();
  for (int i = 0; i < kForks && !HasFatalFailure(); ++i) {
    SCOPED_TRACE(i);
    const pid_t child = fork();
    if (child == 0) FilterInChild(host.L);
    ExpectChildClean(child, "while other threads filter");
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace harden

// SPDX-License-Identifier: MIT
// Processes around the worker pool, each run as a helper program that loads
// the plug-in with dlopen and filters with four threads: it returns from main
// or calls exit while the pool idles, unloads the plug-in, or forks a child
// that filters with a pool of its own. Each must end with status 0, neither
// crashing in its static destructors nor hanging.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the helper in `mode`; its exit status, or -1 when it did not exit.
int RunHelper(const std::string& mode) {
  std::vector<std::string> env;
  std::string tsan = "TSAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TSAN_OPTIONS=", 0) == 0)
      tsan = std::string(*e) + ":";
    else
      env.push_back(*e);
  }
  // A child of a threaded process starts threads: allowed under TSan here.
  env.push_back(tsan + "die_after_fork=0");
  std::vector<char*> envp, argv;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::string helper = POOL_HELPER, plugin = PLUGIN_PATH, m = mode;
  argv = {&helper[0], &plugin[0], &m[0], nullptr};
  pid_t pid;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PoolProcesses, EndCleanlyWhateverHappensToThePool) {
  for (const char* mode : {"return", "exit", "dlclose", "fork"})
    EXPECT_EQ(0, RunHelper(mode)) << mode;
}

}  // namespace

// SPDX-License-Identifier: MIT
// A host process for the pool's process tests: loads the plug-in with dlopen,
// filters a seeded image with four threads from Lua and checks the result
// against the reference, then, by its second argument:
//   return   returns from main with the pool idle;
//   exit     calls exit() with the pool idle;
//   dlclose  closes the Lua state and unloads the plug-in, whose threads must
//            then be gone if its code was unmapped, and returns;
//   fork     forks: the child filters again (starting threads of its own) and
//            ends with _exit; the parent checks the child's status and filters again.
// Exit status: 0 when all went well, else the step that failed (see Fail).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include <filter_plugin/LBitmap.h>
#include "ReferenceFilter.h"
#include "TestBitmapType.h"

namespace {

enum Failure { FAIL_SETUP = 2, FAIL_RESULT = 3, FAIL_THREADS_LEFT = 4, FAIL_CHILD = 5 };

[[noreturn]] void Fail(Failure what, const char* why) {
  std::fprintf(stderr, "pool_process_helper: %s\n", why);
  std::fflush(stderr);
  _exit(what);
}

unsigned Tasks() {
  unsigned n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

const unsigned kWidth = 2000, kHeight = 1600, kStride = 6000;  // RGB; bands of 32 rows take threads

struct Host {
  lua_State* L = nullptr;
  BitmapBuffer* source = nullptr;

  void Open(void* plugin) {
    L = luaL_newstate();
    if (L == nullptr) Fail(FAIL_SETUP, "no Lua state");
    luaL_openlibs(L);
    RegisterTestBitmapType(L);
    typedef int (*Register)(lua_State*);
    Register reg = reinterpret_cast<Register>(dlsym(plugin, "register_in_engine"));
    if (reg == nullptr) Fail(FAIL_SETUP, "no register_in_engine");
    reg(L);
    if (luaL_dostring(L, "function CallBack(s) last = s return function() end end") != 0)
      Fail(FAIL_SETUP, "no CallBack");
    source = new BitmapBuffer(kWidth, kHeight, kStride, FORMAT_RGB24, 96, 0, nullptr, false);
    std::mt19937 rng(3);
    for (size_t i = 0; i < size_t(kHeight) * kStride; ++i) source->Data()[i] = uint8_t(rng());
    pushBitmap(L, source);
    lua_setglobal(L, "src");
  }

  // Filters src with a 3 x 3 table kernel and checks the result.
  void Filter() {
    if (luaL_dostring(L, "result = Filter(src, {3, 16, 1, 2, 1, 2, 4, 2, 1, 2, 1, 'end'})") != 0)
      Fail(FAIL_SETUP, lua_tostring(L, -1));
    lua_getglobal(L, "last");
    if (lua_tostring(L, -1) == nullptr || std::strcmp(lua_tostring(L, -1), "Filter:OK") != 0)
      Fail(FAIL_RESULT, "the run did not end with Filter:OK");
    lua_pop(L, 1);
    lua_getglobal(L, "result");
    LBitmap* result = toBitmap(L, -1);
    if (result == nullptr || result->buffer == nullptr) Fail(FAIL_RESULT, "no result");
    reference::Kernel k;
    k.size = 3;
    k.divisor = 16;
    k.weights = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    std::vector<uint8_t> want(source->Data(), source->Data() + size_t(kHeight) * kStride);
    reference::FilterImage(source->Data(), want.data(), kWidth, kHeight, 3, kStride, k);
    for (unsigned y = 0; y < kHeight; ++y)
      if (std::memcmp(want.data() + size_t(y) * kStride,
                      result->buffer->Data() + size_t(y) * kStride, size_t(kWidth) * 3) != 0)
        Fail(FAIL_RESULT, "the result differs from the reference");
    lua_pop(L, 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail(FAIL_SETUP, "usage: pool_process_helper PLUGIN return|exit|dlclose|fork");
  const std::string mode = argv[2];
  const unsigned before = Tasks();
  // The thread setting is read once, on first use: four threads from here on.
  setenv("FILTER_THREADS", "4", 1);
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) Fail(FAIL_SETUP, dlerror());
  Host host;
  host.Open(plugin);
  host.Filter();
  if (Tasks() <= before) Fail(FAIL_SETUP, "the filter started no threads");

  if (mode == "exit") {
    lua_close(host.L);
    std::exit(0);
  }
  if (mode == "return") {
    lua_close(host.L);
    return 0;
  }
  if (mode == "dlclose") {
    lua_close(host.L);
    if (dlclose(plugin) != 0) Fail(FAIL_SETUP, dlerror());
    // Still mapped (another reference keeps it): its threads may stay, their
    // code with them. Unmapped: they were joined first.
    void* again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (again == nullptr && Tasks() != before) Fail(FAIL_THREADS_LEFT, "threads outlived the code");
    if (again != nullptr) dlclose(again);
    return 0;
  }
  if (mode == "fork") {
    const pid_t child = fork();
    if (child < 0) Fail(FAIL_SETUP, "fork failed");
    if (child == 0) {
      const unsigned alone = Tasks();
      host.Filter();
      if (Tasks() <= alone) Fail(FAIL_CHILD, "the child started no threads of its own");
      // Not exit(): the host's logging library waits there for threads only
      // the parent has. _exit skips the removal of the child's cancellation
      // set at exit, so it is removed here.
      const int set = semget(ftok(".", getpid()), 0, 0);
      if (set >= 0) semctl(set, 0, IPC_RMID);
      _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail(FAIL_CHILD, "the child failed");
    host.Filter();
    lua_close(host.L);
    return 0;
  }
  Fail(FAIL_SETUP, "unknown mode");
}

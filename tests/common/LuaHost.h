// SPDX-License-Identifier: MIT
// A small host for the fault and thread tests: one Lua state with the standard
// libraries, the `bitmap` module and the plug-in registered, a CallBack that
// records every status text in the state's global `statuses`, seeded test
// images, the reference result of a built-in or a table kernel, and the checks
// every run must pass (one final status, progress before it, exact pixels).
// Each host uses only its own state, so two hosts may live on two threads.
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include <filter_plugin/FilterPlugin.h>
#include <filter_plugin/ImageFilter.h>
#include <filter_plugin/LBitmap.h>
#include "BandProgress.h"
#include "FilterKernels.h"
#include "ReferenceFilter.h"
#include "lbitmap.h"

namespace harden {

// Moves the process into a new empty directory (removed at exit), so that its
// cancellation key, derived from the working directory and the low bits of the
// process id, is shared with no other test process.
inline bool EnterPrivateDirectory() {
  static char path[64];
  std::snprintf(path, sizeof path, "harden-%d-XXXXXX", int(getpid()));
  if (mkdtemp(path) == nullptr || chdir(path) != 0) return false;
  std::atexit([] {
    if (chdir("..") == 0) rmdir(path);
  });
  return true;
}

// Sets this process's cancellation request: semaphore 0 of the set keyed by
// ftok(".", getpid()), the key the plug-in probes before every band.
inline bool RequestCancel() {
  const key_t key = ftok(".", getpid());
  if (key == -1) return false;
  const int set = semget(key, 1, IPC_CREAT | 0600);
  if (set == -1) return false;
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } value;
  value.val = 1;
  return semctl(set, 0, SETVAL, value) == 0;
}

// Clears a request another process may have left under the same key; makes no set
// (a set made here, before the process moves to its private directory, would be
// left behind).
inline void ClearCancel() {
  const key_t key = ftok(".", getpid());
  if (key == -1) return;
  const int set = semget(key, 1, 0);
  if (set == -1) return;
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } value;
  value.val = 0;
  semctl(set, 0, SETVAL, value);
}

// request_cancel() from Lua.
inline int l_requestCancel(lua_State* L) {
  lua_pushboolean(L, RequestCancel());
  return 1;
}

// The kernel helpers, under the names the fault and thread tests use.
using reference::BuiltinKernel;
using reference::KernelTable;

using reference::BandPercentages;

// Splits a status log into runs, each ending with its final status. Every run
// must be progress texts ("Filter:%N") followed by one final status. Returns
// false (with a reason) when the log is not such a sequence.
struct RunLog {
  std::vector<int> progress;
  std::string final;
};

inline bool SplitRuns(const std::vector<std::string>& log, std::vector<RunLog>* runs,
                      std::string* why) {
  RunLog current;
  for (const std::string& s : log) {
    int p = 0;
    char tail = 0;
    if (std::sscanf(s.c_str(), "Filter:%%%d%c", &p, &tail) == 1) {
      if (p < 0 || p > 99 || (!current.progress.empty() && p <= current.progress.back())) {
        *why = "progress out of order: " + s;
        return false;
      }
      current.progress.push_back(p);
      continue;
    }
    if (s != "Filter:OK" && s != "Filter:FALSE" && s.rfind("Filter:FAIL", 0) != 0) {
      *why = "not a status text: " + s;
      return false;
    }
    current.final = s;
    runs->push_back(current);
    current = RunLog();
  }
  if (!current.progress.empty()) {
    *why = "progress after the last final status";
    return false;
  }
  return true;
}

// True when `got` is `expected`, or `expected` without its first element (the
// throttle drops a first percentage that repeats the last one sent).
inline bool ProgressMatches(const std::vector<int>& got, const std::vector<int>& expected) {
  if (got == expected) return true;
  return !expected.empty() && got == std::vector<int>(expected.begin() + 1, expected.end());
}

// The geometry a result must share with its source.
struct Shape {
  unsigned width, height, stride;
  int format, resolution;
  static Shape Of(const BitmapBuffer* b) {
    return {b->Width(), b->Height(), b->Stride(), int(b->Format()), b->Resolution()};
  }
  bool operator==(const Shape& o) const {
    return width == o.width && height == o.height && stride == o.stride && format == o.format &&
           resolution == o.resolution;
  }
};

class CLuaHost {
 public:
  CLuaHost() {
    static const bool privateDirectory = EnterPrivateDirectory();
    EXPECT_TRUE(privateDirectory);
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_bitmap); /* open */
    lua_call(L, 0, 0);
    lua_register(L, "request_cancel", l_requestCancel);
    std::fflush(stdout);
    register_in_engine(L);
    Run("statuses = {}\n"
        "function CallBack(s) statuses[#statuses + 1] = s return function() end end");
  }
  ~CLuaHost() { lua_close(L); }
  CLuaHost(const CLuaHost&) = delete;
  CLuaHost& operator=(const CLuaHost&) = delete;

  // Runs a chunk; a failure is a test failure with Lua's message.
  void Run(const std::string& chunk) {
    const int top = lua_gettop(L);
    if (luaL_dostring(L, chunk.c_str()) != 0) ADD_FAILURE() << chunk << "\n" << lua_tostring(L, -1);
    lua_settop(L, top);
  }

  // The texts recorded since the last call; the log is emptied.
  std::vector<std::string> TakeStatuses() {
    std::vector<std::string> list = Texts("statuses");
    Run("statuses = {}");
    return list;
  }

  // The strings in the list held by global `name`.
  std::vector<std::string> Texts(const char* name) {
    std::vector<std::string> list;
    lua_getglobal(L, name); /* list */
    if (lua_istable(L, -1)) {
      for (int i = 1; i <= int(lua_objlen(L, -1)); ++i) {
        lua_rawgeti(L, -1, i); /* list s */
        const char* s = lua_tostring(L, -1);
        list.push_back(s != nullptr ? s : "(not a string)");
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    return list;
  }

  // A new bitmap in global `name`, made by the bitmap module and filled with a
  // seeded pattern (padding bytes too, which must never reach a result).
  BitmapBuffer* MakeImage(const char* name, unsigned width, unsigned height, int format,
                          uint32_t seed, unsigned stride = 0) {
    char chunk[160];
    if (stride == 0)
      std::snprintf(chunk, sizeof chunk, "%s = Bitmap.new(%u, %u, %d)", name, width, height,
                    format);
    else
      std::snprintf(chunk, sizeof chunk, "%s = Bitmap.new(%u, %u, %d, %u)", name, width, height,
                    format, stride);
    Run(chunk);
    BitmapBuffer* b = Buffer(name);
    if (b == nullptr) return nullptr;
    uint32_t x = seed * 2654435761u + 1;
    const size_t bytes = size_t(b->Height()) * b->Stride();
    for (size_t i = 0; i < bytes; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b->Data()[i] = uint8_t(x >> 7);
    }
    return b;
  }

  // The buffer of the bitmap in global `name`, or null.
  BitmapBuffer* Buffer(const char* name) {
    lua_getglobal(L, name); /* value */
    BitmapBuffer* b = nullptr;
    if (lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) == sizeof(LBitmap))
      b = static_cast<LBitmap*>(lua_touserdata(L, -1))->buffer;
    lua_pop(L, 1);
    return b;
  }

  // What filtering src with k must give: src's geometry, the pixels filtered,
  // padding zero (as the host's new buffers are).
  static std::vector<uint8_t> Expected(const BitmapBuffer* src, const reference::Kernel& k) {
    std::vector<uint8_t> out(size_t(src->Height()) * src->Stride(), 0);
    reference::FilterImage(src->Data(), out.data(), src->Width(), src->Height(),
                           src->Format() == FORMAT_GRAY8 ? 1 : 3, src->Stride(), k);
    return out;
  }

  // Checks that global `name` holds a new bitmap of the given geometry with
  // exactly the expected bytes.
  ::testing::AssertionResult ResultEquals(const char* name, const Shape& shape,
                                          const std::vector<uint8_t>& expected) {
    const BitmapBuffer* r = Buffer(name);
    if (r == nullptr) return ::testing::AssertionFailure() << name << " is no bitmap";
    if (!(Shape::Of(r) == shape))
      return ::testing::AssertionFailure() << name << " has another geometry";
    if (expected.size() != size_t(r->Height()) * r->Stride() ||
        (!expected.empty() && std::memcmp(expected.data(), r->Data(), expected.size()) != 0))
      return ::testing::AssertionFailure() << name << " differs from the reference";
    return ::testing::AssertionSuccess();
  }

  lua_State* L = nullptr;
};

}  // namespace harden

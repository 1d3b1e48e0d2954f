// Counting replacements of the global operator new and delete for the fault
// tests (see Allocator.h). Every form allocates with malloc and frees with
// free, so the sanitizers still see each block; the counters are atomics, so
// the seam is safe to leave in place while other threads allocate.
#include "Allocator.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_live{0};
// Minus one means disarmed; zero or more is the number of allocations still to succeed before one
// fails.
std::atomic<int64_t> g_countdown{-1};
std::atomic<size_t> g_failSize{0};
std::atomic<int64_t> g_failed{0};

// The size trigger is tested first, so an allocation it fails does not use up a step of the
// countdown. Both triggers disarm themselves when they fire.
bool ShouldFail(size_t bytes) {
  const size_t size = g_failSize.load(std::memory_order_relaxed);
  if (size != 0 && size == bytes) {
    size_t expected = size;
    // Of several threads asking for the same size at once, only the one that swaps the size to 0
    // fails.
    if (g_failSize.compare_exchange_strong(expected, 0)) {
      ++g_failed;
      return true;
    }
  }
  int64_t n = g_countdown.load(std::memory_order_relaxed);
  // Started at 2, the countdown lets two allocations pass (2 to 1, 1 to 0); the third takes it
  // from 0 to -1 and fails. A lost exchange reloads n, so no two allocations take the same step.
  while (n >= 0) {
    if (g_countdown.compare_exchange_weak(n, n - 1)) {
      if (n != 0) return false;
      ++g_failed;
      return true;
    }
  }
  return false;
}

void* Allocate(size_t bytes) {
  if (ShouldFail(bytes)) return nullptr;
  // malloc(0) may return null, which would look like a failure here.
  void* p = std::malloc(bytes != 0 ? bytes : 1);
  if (p != nullptr) ++g_live;
  return p;
}

void Release(void* p) {
  // Deleting null is legal and was never counted, so it must not lower g_live.
  if (p == nullptr) return;
  --g_live;
  std::free(p);
}

void* AllocateOrThrow(size_t bytes) {
  void* p = Allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace harden {

int64_t LiveAllocations() { return g_live.load(); }

void FailAllocationIn(int64_t countdown) { g_countdown.store(countdown < 0 ? -1 : countdown); }

void FailAllocationOfSize(size_t bytes) { g_failSize.store(bytes); }

int64_t TakeFailedAllocations() { return g_failed.exchange(0); }

void StopFailing() {
  g_countdown.store(-1);
  g_failSize.store(0);
}

int64_t LeftBehind(lua_State* L, const char* chunk) {
  const int top = lua_gettop(L);
  const int64_t before = LiveAllocations();
  // A nonzero status from either call leaves the error message on the stack, where it stays until
  // lua_settop.
  int failed = luaL_loadstring(L, chunk) || lua_pcall(L, 0, 0, 0);
  if (!failed) lua_gc(L, LUA_GCCOLLECT, 0);
  // Read before the failure is reported, since building that message may itself allocate.
  const int64_t after = LiveAllocations();
  if (failed) ADD_FAILURE() << chunk << "\n" << lua_tostring(L, -1);
  lua_settop(L, top);
  return after - before;
}

namespace {

int l_failAllocationIn(lua_State* L) {
  FailAllocationIn(luaL_checkinteger(L, 1));
  return 0;
}

int l_failAllocationOfSize(lua_State* L) {
  FailAllocationOfSize(size_t(luaL_checkinteger(L, 1)));
  return 0;
}

int l_stopFailing(lua_State*) {
  StopFailing();
  return 0;
}

}  // namespace

void RegisterFailureFunctions(lua_State* L) {
  lua_register(L, "fail_allocation_in", l_failAllocationIn);
  lua_register(L, "fail_allocation_of_size", l_failAllocationOfSize);
  lua_register(L, "stop_failing", l_stopFailing);
}

}  // namespace harden

// The throwing forms turn a null from Allocate into bad_alloc; the nothrow forms pass it on.
void* operator new(size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new[](size_t bytes) { return AllocateOrThrow(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return Allocate(bytes); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

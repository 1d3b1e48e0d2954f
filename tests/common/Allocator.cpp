// SPDX-License-Identifier: MIT
// Counting replacements of the global operator new and delete for the tests
// (see Allocator.h). Every form allocates with malloc and frees with
// free, so the sanitizers still see each block; the counters are atomics, so
// the seam is safe to leave in place while other threads allocate.
#include "Allocator.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Goes up only once malloc has succeeded and down only for a non-null pointer, so forced failures
// and deletes of null leave it unchanged.
std::atomic<int64_t> g_live{0};
// Allocations still to let through before one fails; -1 means disarmed.
std::atomic<int64_t> g_countdown{-1};
std::atomic<size_t> g_failSize{0};
std::atomic<int64_t> g_failed{0};
std::atomic<bool> g_countingBytes{false};
std::atomic<int64_t> g_aliveBytes{0}, g_peakBytes{0};

// Each block starts with its size, in a header that keeps the rest 16-byte
// aligned.
const size_t kHeader = 16;

// Decides whether this allocation must fail, and disarms the trigger that fires. The size trigger
// is tried first, and a hit returns before the countdown is touched, so that allocation does not
// use up a step of it.
bool ShouldFail(size_t bytes) {
  const size_t size = g_failSize.load(std::memory_order_relaxed);
  if (size != 0 && size == bytes) {
    size_t expected = size;
    // When several threads ask for the same size at once, only the one whose exchange succeeds
    // fails; the others go on to the countdown.
    if (g_failSize.compare_exchange_strong(expected, 0)) {
      ++g_failed;
      return true;
    }
  }
  int64_t n = g_countdown.load(std::memory_order_relaxed);
  while (n >= 0) {
    // With a countdown of 2, two allocations move it to 1 and 0 and succeed; the third finds 0,
    // leaves -1 and fails. A lost exchange reloads n, so the loop retries with the current value
    // or ends once the trigger is disarmed.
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
  unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (block == nullptr) return nullptr;
  // Release reads the size back from here, as the unsized forms of delete are not told it.
  std::memcpy(block, &bytes, sizeof bytes);
  ++g_live;
  if (g_countingBytes.load()) {
    const int64_t now = g_aliveBytes += static_cast<int64_t>(bytes);
    int64_t peak = g_peakBytes.load();
    // A failed exchange reloads peak, so the loop stops as soon as another thread has stored a
    // peak at least as high.
    while (now > peak && !g_peakBytes.compare_exchange_weak(peak, now)) {
    }
  }
  return block + kHeader;
}

void Release(void* p) {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  size_t bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  --g_live;
  if (g_countingBytes.load()) g_aliveBytes -= static_cast<int64_t>(bytes);
  std::free(block);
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

void StartCountingBytes() {
  g_aliveBytes = 0;
  g_peakBytes = 0;
  // Set last, so that no allocation is added before both counters are zero.
  g_countingBytes = true;
}

int64_t StopCountingBytes() {
  g_countingBytes = false;
  return g_peakBytes.load();
}

int64_t LeftBehind(lua_State* L, const char* chunk) {
  const int top = lua_gettop(L);
  const int64_t before = LiveAllocations();
  // A chunk that does not compile is not run; either kind of failure leaves its message on top of
  // the stack.
  int failed = luaL_loadstring(L, chunk) || lua_pcall(L, 0, 0, 0);
  if (!failed) lua_gc(L, LUA_GCCOLLECT, 0);
  const int64_t after = LiveAllocations();
  // Reported after the second count, since building the message may itself use operator new.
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

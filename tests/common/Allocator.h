// SPDX-License-Identifier: MIT
// The tests' allocation seam: a binary that links it (the test_allocator
// target) replaces the global operator new and delete (all plain and nothrow
// forms) with counting versions over malloc, which can be told to fail one
// chosen allocation and can track the bytes alive and their peak. Nothing in
// the libraries changes; the plug-in's own allocations resolve to these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harden {

// Blocks allocated with operator new and not yet deleted, in this process.
int64_t LiveAllocations();

// Makes the allocation that comes `countdown` allocations from now fail (0 =
// the next one); a throwing form then throws std::bad_alloc and a nothrow form
// returns null. A negative countdown disarms.
void FailAllocationIn(int64_t countdown);
// Makes the next allocation of exactly `bytes` bytes fail; 0 disarms.
void FailAllocationOfSize(size_t bytes);
// Allocations that were made to fail since the last call; resets the count.
int64_t TakeFailedAllocations();
// Disarms both triggers.
void StopFailing();

// Starts counting the bytes that operator new hands out from now on (blocks
// deleted meanwhile count down), from 0.
void StartCountingBytes();
// Stops counting; returns the most bytes that were alive at once meanwhile.
int64_t StopCountingBytes();

}  // namespace harden

struct lua_State;

namespace harden {

// Runs chunk on L and then a full collection; returns how many operator-new
// blocks that left alive (a Lua error is a test failure). Only Lua itself runs
// between the two counts, and Lua allocates through realloc, not new.
int64_t LeftBehind(lua_State* L, const char* chunk);

// Registers fail_allocation_in(n), fail_allocation_of_size(bytes) and
// stop_failing() on L, so a chunk can arm the triggers right around a call.
void RegisterFailureFunctions(lua_State* L);

}  // namespace harden

// SPDX-License-Identifier: MIT
// The host's process-wide Lua lock. It is recursive: a report made from inside a
// running Filter call, on a thread that already holds it, takes it again. After a
// fork the child's lock is held only by its one thread, at the forking thread's
// depth, or by no one.
#pragma once

#define HOST_LOCK_API __attribute__((visibility("default")))

extern "C" {
HOST_LOCK_API void lock_for_Lua();
HOST_LOCK_API void lock_for_Lua_release();
}

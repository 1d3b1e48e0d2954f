// SPDX-License-Identifier: MIT
// The host's process-wide Lua lock: recursive, so a thread that already holds it (a
// script running Filter, which reports into the script) takes it again. Each thread
// counts its own depth; the mutex underneath is taken once, at depth 1. The lock is
// fork-safe: a forked child starts with a fresh mutex, held at the same depth by its
// one thread when the forking thread held it, and free otherwise, so a lock that
// belonged to a thread the child does not have never blocks it. The mutex is never
// destroyed, so a thread still holding it at exit is harmless.
#include "LuaLock.h"

#include <pthread.h>

namespace {

// The calling thread's depth of the lock: 0 when it does not hold it. A forked
// child's thread keeps the forking thread's depth.
thread_local unsigned t_depth = 0;

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_forkHandler = PTHREAD_ONCE_INIT;

// In the child, the mutex may be held by a thread that was not forked with it: it
// is made anew, and taken again when this thread held it.
void RenewInChild() {
  pthread_mutex_init(&g_mutex, nullptr);
  if (t_depth > 0) pthread_mutex_lock(&g_mutex);
}

void InstallForkHandler() { pthread_atfork(nullptr, nullptr, RenewInChild); }

}  // namespace

void lock_for_Lua() {
  if (t_depth == 0) {
    pthread_once(&g_forkHandler, InstallForkHandler);
    pthread_mutex_lock(&g_mutex);
  }
  ++t_depth;
}

// A release by a thread that does not hold the lock releases nothing.
void lock_for_Lua_release() {
  if (t_depth == 0) return;
  if (--t_depth == 0) pthread_mutex_unlock(&g_mutex);
}

// SPDX-License-Identifier: MIT
// The progress reporter: outProgress sends name + ":%" + percentage into the script
// unless it repeats the last percentage within 10 seconds, after asking the
// cancellation probe. Its memory (the last percentage and its time) is private to
// each unit that includes this header, lives for the whole process and is held
// around a fork.
#pragma once

#include "CancelProbe.h"
#include "Callback.h"

#include <lua.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

// The clock of the progress throttle. A test may define ZEL_PROGRESS_CLOCK() before
// including this header to drive the throttle with a clock of its own.
#ifndef ZEL_PROGRESS_CLOCK
#define ZEL_PROGRESS_CLOCK() boost::get_system_time()
#endif

namespace zel {
namespace detail {

// What outProgress remembers: the percentage and time of the last message sent.
// The mutex is held only while these are read or written, never across a report.
struct ProgressMemory {
  std::mutex guard;
  int32_t old = -1;
  bool started = false;
  boost::posix_time::ptime timeout;
};

}  // namespace detail
}  // namespace zel

// One per unit, for the whole process. Around a fork its mutex is held, so a child
// never starts with it taken by a thread that does not exist there.
static inline zel::detail::ProgressMemory& zelProgressMemory() {
  static zel::detail::ProgressMemory memory;
  static const bool forkSafe = pthread_atfork([] { zelProgressMemory().guard.lock(); },
                                              [] { zelProgressMemory().guard.unlock(); },
                                              [] { zelProgressMemory().guard.unlock(); }) == 0;
  static_cast<void>(forkSafe);
  return memory;
}

// Sends name + ":%" + percentage unless it repeats the last percentage sent less
// than 10 seconds after that send. Returns false, sending nothing and remembering
// nothing, when a cancellation request was pending; true otherwise.
static inline bool outProgress(lua_State* L, const char* name, int percentage) {
  if (Canceled()) return false;
  zel::detail::ProgressMemory& memory = zelProgressMemory();
  try {
    bool send;
    {
      std::lock_guard<std::mutex> hold(memory.guard);
      if (!memory.started) {
        memory.timeout = ZEL_PROGRESS_CLOCK();
        memory.started = true;
      }
      send = percentage != memory.old;
      // A clock set back gives a negative difference, which never sends.
      if (!send)
        send = static_cast<int32_t>((ZEL_PROGRESS_CLOCK() - memory.timeout).total_seconds()) > 9;
    }
    if (send) {
      // %d writes digits and a minus sign only, whatever the global locale; a text
      // cut here is longer than any report can carry, which LuaCallBack says.
      char text[zel::detail::REPORT_BUFFER_BYTES];
      std::snprintf(text, sizeof text, "%s:%%%d", name, percentage);
      LuaCallBack(L, text);
      // Read the clock after the script ran, so its time does not count.
      std::lock_guard<std::mutex> hold(memory.guard);
      memory.old = percentage;
      memory.timeout = ZEL_PROGRESS_CLOCK();
    }
  } catch (...) {
    // A clock that throws: the message is lost, the run goes on.
  }
  return true;
}

// Reporting helpers shared by the plug-in and every host module that includes this
// header: bounded string copies, error reports to standard error and the host log,
// status and progress messages into the running script's CallBack, the cancellation
// probe. All are inline (weak, mergeable, exported); none raises a Lua error or lets
// a C++ exception out. outProgress and its memory are private to each unit.
#pragma once

#include <lua.hpp>

#include <LuaLock.h>
#include <rnlog.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>

// Exported with weak linkage; "used" makes every unit that includes the header
// emit them, so a library exports them even where its own calls were inlined.
#ifndef ZEL_EXPORT
#define ZEL_EXPORT __attribute__((visibility("default"), used))
#endif

// The clock of the progress throttle. A test may define ZEL_PROGRESS_CLOCK() before
// including this header to drive the throttle with a clock of its own.
#ifndef ZEL_PROGRESS_CLOCK
#define ZEL_PROGRESS_CLOCK() boost::get_system_time()
#endif

namespace zel {

// Copies src into dst (size bytes), cut to size - 1 characters and NUL-terminated
// whenever size > 0. Returns strlen(src): a result >= size means the copy was cut.
inline ZEL_EXPORT size_t strlcpy(char* dst, const char* src, size_t size) {
  const size_t len = std::strlen(src);
  if (size != 0) {
    const size_t n = len < size ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

// Appends src to the text in dst (size bytes), never looking or writing past
// dst[size - 1]. Returns the length of the text it tried to make; when dst holds no
// NUL in its first size bytes it writes nothing and returns size + strlen(src).
inline ZEL_EXPORT size_t strlcat(char* dst, const char* src, size_t size) {
  const size_t len = std::strlen(src);
  const void* end = size != 0 ? std::memchr(dst, '\0', size) : nullptr;
  if (end == nullptr) return size + len;
  const size_t used = static_cast<const char*>(end) - dst;
  const size_t room = size - used - 1;
  const size_t n = len < room ? len : room;
  std::memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return used + len;
}

namespace detail {

// strlcat of src written as the body of a single-quoted Lua 5.1 string literal:
// quote and backslash get a backslash, control bytes (0x01-0x1F, 0x7F) become
// three-digit decimal escapes, so the literal always stands for exactly src. The
// result counts the escaped length.
inline size_t strlcatLuaQuoted(char* dst, const char* src, size_t size) {
  const void* end = size != 0 ? std::memchr(dst, '\0', size) : nullptr;
  size_t pos = end != nullptr ? static_cast<const char*>(end) - dst : size;
  size_t total = pos;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    const unsigned c = *p;
    char piece[4];
    size_t n = 0;
    if (c == '\'' || c == '\\') {
      piece[n++] = '\\';
      piece[n++] = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      piece[n++] = '\\';
      piece[n++] = static_cast<char>('0' + c / 100);
      piece[n++] = static_cast<char>('0' + c / 10 % 10);
      piece[n++] = static_cast<char>('0' + c % 10);
    } else {
      piece[n++] = static_cast<char>(c);
    }
    total += n;
    for (size_t i = 0; i < n && end != nullptr && pos + 1 < size; ++i) dst[pos++] = piece[i];
  }
  if (end != nullptr) dst[pos] = '\0';
  return total;
}

// The fourth argument of semctl, which the caller has to declare.
union SemArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace detail
}  // namespace zel

// Reports an error that cannot be passed back: "Error:" message, then a blank and
// the trimmed detail in double quotes when detail is not null, on standard error
// and, when the host log wants ERROR records, in the log. Never raises.
inline ZEL_EXPORT void zelError(const char* message, const char* detail) {
  try {
    std::string text("Error:");
    text += message;
    if (detail != nullptr) {
      std::string trimmed(detail);
      boost::algorithm::trim(trimmed, std::locale());
      text += " \"";
      text += trimmed;
      text += '"';
    }
    std::cerr << text << std::endl;
    if (CommonLogger().isEnabledFor(log4cplus::ERROR_LOG_LEVEL))
      CommonLogger().forcedLog(log4cplus::ERROR_LOG_LEVEL, text, __FILE__,
                               detail != nullptr ? 69 : 62);
    std::cerr.flush();
  } catch (...) {
    // A failing stream or logger must not unwind into a Lua host.
  }
}

// Hands text to the script: under the host's Lua lock, runs
// coroutine.resume(coroutine.create(CallBack('text'))) on L, text written as an
// escaped literal. Errors of the script are dropped and the stack is left as it
// was; a chunk over 1999 characters is reported through zelError and not run.
inline ZEL_EXPORT void LuaCallBack(lua_State* L, const char* text) {
  lock_for_Lua();
  char chunk[2000] = "coroutine.resume(coroutine.create(CallBack('";
  bool cut = false;
  if (zel::detail::strlcatLuaQuoted(chunk, text, sizeof chunk) >= sizeof chunk) {
    zelError("String too long", nullptr);
    cut = true;
  }
  if (zel::strlcat(chunk, "')))", sizeof chunk) >= sizeof chunk) {
    zelError("String too long", nullptr);
    cut = true;
  }
  // A cut chunk could never compile (its literal or its calls stay open), so it is
  // not even tried.
  const int top = lua_gettop(L);
  if (!cut && luaL_loadstring(L, chunk) == 0) lua_pcall(L, 0, LUA_MULTRET, 0);
  lua_settop(L, top);
  lock_for_Lua_release();
}

namespace zel {
namespace detail {

// Composes name + status (+ " - " + message) in a 2000-byte buffer, cut silently,
// and delivers it.
inline void sendStatus(lua_State* L, const char* name, const char* status, const char* message) {
  char text[2000];
  zel::strlcpy(text, name, sizeof text);
  zel::strlcat(text, status, sizeof text);
  if (message != nullptr) {
    zel::strlcat(text, " - ", sizeof text);
    zel::strlcat(text, message, sizeof text);
  }
  LuaCallBack(L, text);
}

}  // namespace detail
}  // namespace zel

inline ZEL_EXPORT void outOK(lua_State* L, const char* name) {
  zel::detail::sendStatus(L, name, ":OK", nullptr);
}

inline ZEL_EXPORT void outFAIL(lua_State* L, const char* name) {
  zel::detail::sendStatus(L, name, ":FAIL", nullptr);
}

inline ZEL_EXPORT void outFAIL(lua_State* L, const char* name, const char* message) {
  zel::detail::sendStatus(L, name, ":FAIL", message);
}

// Cancelled: name + ":FALSE".
inline ZEL_EXPORT void outFALSE(lua_State* L, const char* name) {
  zel::detail::sendStatus(L, name, ":FALSE", nullptr);
}

// True when a cancellation request was pending, and consumes it. The request is a
// non-zero semaphore 0 in the set keyed by ftok(".", getpid()), which is created
// (owner read and write) when missing. No key or no set means no request.
inline ZEL_EXPORT bool Canceled() {
  const key_t key = ftok(".", getpid());
  if (key == -1) return false;
  const int set = semget(key, 1, IPC_CREAT | 0600);
  if (set == -1) return false;
  const int value = semctl(set, 0, GETVAL);
  zel::detail::SemArgument zero;
  zero.val = 0;
  semctl(set, 0, SETVAL, zero);
  return value != 0;
}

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

// One per unit, for the whole process.
static inline zel::detail::ProgressMemory& zelProgressMemory() {
  static zel::detail::ProgressMemory memory;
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
      std::ostringstream text;
      text.imbue(std::locale::classic());  // digits only, whatever the global locale groups
      text << name << ":%" << percentage;
      LuaCallBack(L, text.str().c_str());
      // Read the clock after the script ran, so its time does not count.
      std::lock_guard<std::mutex> hold(memory.guard);
      memory.old = percentage;
      memory.timeout = ZEL_PROGRESS_CLOCK();
    }
  } catch (...) {
    // Out of memory for the text: the message is lost, the run goes on.
  }
  return true;
}

// Reporting helpers shared by the plug-in and every host module that includes this
// header: bounded string copies, error reports to standard error and the host log,
// status and progress messages into the running script's CallBack, the cancellation
// probe. All are inline (weak, mergeable, exported); none raises a Lua error or lets
// a C++ exception out. outProgress and its memory are private to each unit. A report
// chunk is compiled once per Lua state and text; the probe uses only the semaphore
// set its own process made (CancelSet.h), and that process removes it at exit.
#pragma once

#include <lua.hpp>

#include <LuaLock.h>
#include <rnlog.h>

#include "CancelSet.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
// only what such a literal cannot hold unchanged gets a backslash (the quote, the
// backslash, line feed as \n and carriage return as \r; a C text holds no NUL), so
// every other byte, TAB, other control bytes and 0x7F included, stands for itself
// and counts one. The result counts the escaped length.
inline size_t strlcatLuaQuoted(char* dst, const char* src, size_t size) {
  const void* end = size != 0 ? std::memchr(dst, '\0', size) : nullptr;
  size_t pos = end != nullptr ? static_cast<const char*>(end) - dst : size;
  size_t total = pos;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    const unsigned c = *p;
    char piece[2];
    size_t n = 0;
    if (c == '\'' || c == '\\') {
      piece[n++] = '\\';
      piece[n++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r') {
      piece[n++] = '\\';
      piece[n++] = c == '\n' ? 'n' : 'r';
    } else {
      piece[n++] = static_cast<char>(c);
    }
    total += n;
    for (size_t i = 0; i < n && end != nullptr && pos + 1 < size; ++i) dst[pos++] = piece[i];
  }
  if (end != nullptr) dst[pos] = '\0';
  return total;
}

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

namespace zel {
namespace detail {

// Compiled report chunks kept per Lua state: a state sees few distinct texts (the
// percentages and a handful of statuses), so most reports find theirs compiled.
// Past this many the cache starts afresh, which bounds what it holds.
const int MAX_CACHED_CHUNKS = 256;

// Registry keys: the table of compiled chunks (chunk text -> function, plus its
// count under [0]) and the slot through which the chunk to run is handed out.
inline const void* chunkCacheKey() {
  static const char key = 0;
  return &key;
}
inline const void* chunkSlotKey() {
  static const char key = 0;
  return &key;
}

struct ChunkRequest {
  const char* chunk;
  size_t length;
};

// Run under lua_cpcall, so that no allocation error escapes: finds or compiles
// the chunk exactly as luaL_loadstring would (the text is its own chunk name),
// gives it the calling thread's globals, as a fresh load would, and leaves it in
// the registry slot. Leaves nil there when the chunk does not compile.
inline int findChunk(lua_State* L) {
  const ChunkRequest* request = static_cast<const ChunkRequest*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushlightuserdata(L, const_cast<void*>(chunkSlotKey()));  /* slot */
  lua_pushlightuserdata(L, const_cast<void*>(chunkCacheKey())); /* slot ckey */
  lua_rawget(L, LUA_REGISTRYINDEX);                             /* slot cache */
  lua_Integer count = 0;
  if (lua_istable(L, 2)) {
    lua_rawgeti(L, 2, 0); /* slot cache count */
    count = lua_tointeger(L, -1);
    lua_pop(L, 1); /* slot cache */
  }
  if (!lua_istable(L, 2) || count >= MAX_CACHED_CHUNKS) {
    lua_pop(L, 1);
    lua_newtable(L); /* slot cache */
    lua_pushlightuserdata(L, const_cast<void*>(chunkCacheKey()));
    lua_pushvalue(L, 2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    count = 0;
  }
  lua_pushlstring(L, request->chunk, request->length); /* slot cache text */
  lua_pushvalue(L, 3);                                 /* slot cache text text */
  lua_rawget(L, 2);                                    /* slot cache text fn|nil */
  if (lua_isnil(L, 4)) {
    lua_pop(L, 1); /* slot cache text */
    if (luaL_loadbuffer(L, request->chunk, request->length, request->chunk) != 0) {
      lua_pushnil(L); /* slot cache text nil */
    } else {
      lua_pushvalue(L, 3); /* slot cache text fn text */
      lua_pushvalue(L, 4); /* slot cache text fn text fn */
      lua_rawset(L, 2);    /* slot cache text fn */
      lua_pushinteger(L, count + 1);
      lua_rawseti(L, 2, 0);
    }
  }
  if (lua_isfunction(L, 4)) {
    lua_pushvalue(L, LUA_GLOBALSINDEX); /* slot cache text fn globals */
    lua_setfenv(L, 4);                  /* slot cache text fn */
  }
  lua_replace(L, 2); /* slot fn text */
  lua_pop(L, 1);     /* slot fn */
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace detail
}  // namespace zel

// Hands text to the script: under the host's Lua lock, runs
// coroutine.resume(coroutine.create(CallBack('text'))) on L, text written as an
// escaped literal. Errors of the script are dropped and the stack is left as it
// was; a chunk over 1999 characters is reported through zelError and not run.
// The compiled chunk is kept per state and run again for the same text.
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
  zel::detail::ChunkRequest request{chunk, std::strlen(chunk)};
  if (!cut && lua_cpcall(L, zel::detail::findChunk, &request) == 0) {
    // Taken from the slot outside the lookup, so the script runs at the depth of C
    // calls it would run at from a fresh load. Neither push allocates.
    lua_pushlightuserdata(L, const_cast<void*>(zel::detail::chunkSlotKey())); /* slot */
    lua_rawget(L, LUA_REGISTRYINDEX);                                         /* fn|nil */
    if (lua_isfunction(L, -1)) lua_pcall(L, 0, LUA_MULTRET, 0);
  }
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

namespace zel {
namespace detail {

// The permission bits of a new set: 0600 unless FILTER_CANCEL_MODE names another
// octal mode that keeps the owner's read and write and adds only read and write.
inline int cancelSetMode() {
  const int fallback = 0600;
  const char* setting = std::getenv("FILTER_CANCEL_MODE");
  if (setting == nullptr || *setting == '\0') return fallback;
  char* end = nullptr;
  const long mode = std::strtol(setting, &end, 8);
  if (*end != '\0' || (mode & ~0666L) != 0 || (mode & 0600) != 0600) {
    zelError("Bad FILTER_CANCEL_MODE, using 0600:", setting);
    return fallback;
  }
  return static_cast<int>(mode);
}

// The set this process made and uses, found again at every probe without a lookup.
// Removed when the process exits (or the library is unloaded), and when the working
// directory, and so the key, changes.
struct CancelSet {
  std::mutex guard;
  pid_t pid = 0;  // the process that made id; a forked child makes its own
  key_t key = -1;
  int id = -1;
  dev_t dev = 0;  // the working directory key was derived from
  ino_t ino = 0;
  bool emptyPath = true;   // whether the kernel stats the directory with no path at all
  key_t reportedKey = -1;  // the last key and holder reported, so each is said once
  pid_t reportedHolder = 0;

  CancelSet();
  void Drop() {
    if (id != -1 && pid == getpid()) semctl(id, 0, IPC_RMID);
    id = -1;
  }
  ~CancelSet() { Drop(); }

  // The device and inode of the working directory, by the cheapest call the kernel
  // takes: statx with no path (called directly, so that no wrapper reads the path),
  // else with an empty one. False when neither works.
  bool StatWorkingDirectory(dev_t* device, ino_t* inode) {
#ifdef SYS_statx
    struct statx info;
    if (emptyPath && syscall(SYS_statx, AT_FDCWD, static_cast<const char*>(nullptr), AT_EMPTY_PATH,
                             STATX_INO, &info) == 0) {
      *device = makedev(info.stx_dev_major, info.stx_dev_minor);
      *inode = info.stx_ino;
      return true;
    }
    emptyPath = false;
#endif
    struct stat here;
    if (fstatat(AT_FDCWD, "", &here, AT_EMPTY_PATH) != 0) return false;
    *device = here.st_dev;
    *inode = here.st_ino;
    return true;
  }
};

// Exported like the probe, so that every module of the process shares one set.
inline ZEL_EXPORT CancelSet& cancelSet() {
  static CancelSet set;
  return set;
}

// This process's id once asked, 0 until then. A forked child is a process of its
// own: it sets this back to 0, so it asks the system once instead of at every probe.
// Constant-initialised, so the fork handler never waits for an initialisation.
inline ZEL_EXPORT std::atomic<pid_t>& cancelSelf() {
  static std::atomic<pid_t> self{0};
  return self;
}

// Around a fork the set's lock is held, so a child never starts with it taken by a
// thread that does not exist there.
inline void lockCancelSetForFork() { cancelSet().guard.lock(); }
inline void unlockCancelSetAfterFork() { cancelSet().guard.unlock(); }
inline void startForkedChild() {
  cancelSelf().store(0);
  cancelSet().guard.unlock();
}
inline CancelSet::CancelSet() {
  pthread_atfork(lockCancelSetForFork, unlockCancelSetAfterFork, startForkedChild);
}

// Makes, or takes over from a process that has ended, the set of key for this
// process. False when there is none to use: the system refused, or the key is held
// by a live process or another user (reported once per key).
inline bool obtainCancelSet(CancelSet& set, pid_t self, key_t key) {
  set.Drop();
  const int attempts = 3;  // a set removed or made by someone else meanwhile: look again
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int id = semget(key, SEM_COUNT, IPC_CREAT | IPC_EXCL | cancelSetMode());
    if (id != -1) {
      unsigned short values[SEM_COUNT] = {0, static_cast<unsigned short>(self & PID_HALF_MASK),
                                          static_cast<unsigned short>(self >> PID_HALF_BITS),
                                          static_cast<unsigned short>(CANCEL_SET_MARK)};
      SemArgument arg;
      arg.array = values;
      if (semctl(id, 0, SETALL, arg) == -1) {
        semctl(id, 0, IPC_RMID);
        continue;
      }
      set.pid = self;
      set.key = key;
      set.id = id;
      return true;
    }
    if (errno != EEXIST) return false;
    id = semget(key, 0, 0);
    if (id == -1) {
      if (errno == ENOENT) continue;
      id = -2;  // there, but not even readable: another user's
    }
    pid_t holder = -1;
    const SetHolder verdict =
        id == -2 ? HOLDER_FOREIGN : cancelSetHolder(id, self, geteuid(), false, &holder);
    if (verdict == HOLDER_ENDED || verdict == HOLDER_SELF) {
      // Nobody's request: a set of an ended process, or one this process touched
      // before it had a set of its own.
      semctl(id, 0, IPC_RMID);
      continue;
    }
    if (verdict == HOLDER_FOREIGN) holder = -1;
    if (set.reportedKey != key || set.reportedHolder != holder) {
      set.reportedKey = key;
      set.reportedHolder = holder;
      char detail[96];
      if (holder > 0)
        std::snprintf(detail, sizeof detail, "key 0x%08x: process %ld", unsigned(key),
                      long(holder));
      else
        std::snprintf(detail, sizeof detail, "key 0x%08x: another user or program", unsigned(key));
      zelError("Cancellation set taken, requests cannot reach this process:", detail);
    }
    return false;
  }
  return false;
}

}  // namespace detail
}  // namespace zel

// True when a cancellation request was pending, and consumes it. The request is a
// non-zero semaphore 0 in the set keyed by ftok(".", getpid()). The process makes
// that set (owner read and write, unless FILTER_CANCEL_MODE says otherwise) and uses
// only a set it made itself; it removes the set when it exits. No key or no set of
// its own means no request.
inline ZEL_EXPORT bool Canceled() {
  zel::detail::CancelSet& set = zel::detail::cancelSet();
  std::lock_guard<std::mutex> hold(set.guard);
  pid_t self = zel::detail::cancelSelf().load();
  if (self == 0) {
    self = getpid();
    zel::detail::cancelSelf().store(self);
  }
  // The key is ftok's of the working directory; while that directory stays the one
  // the key was derived from, the key stays too, and a stat of the directory itself
  // (no path to look up) tells so.
  dev_t device = 0;
  ino_t inode = 0;
  const bool known = set.StatWorkingDirectory(&device, &inode);
  if (set.id == -1 || set.pid != self || !known || device != set.dev || inode != set.ino) {
    const key_t key = ftok(".", self);
    if (key == -1) return false;
    if (set.id == -1 || set.pid != self || set.key != key) {
      if (!zel::detail::obtainCancelSet(set, self, key)) return false;
    }
    set.dev = known ? device : 0;
    set.ino = known ? inode : 0;
  }
  int value = semctl(set.id, zel::detail::SEM_REQUEST, GETVAL);
  if (value == -1 && (errno == EINVAL || errno == EIDRM)) {
    // Removed behind the process's back: a new set holds no request yet.
    set.id = -1;
    if (!zel::detail::obtainCancelSet(set, self, set.key)) return false;
    value = semctl(set.id, zel::detail::SEM_REQUEST, GETVAL);
  }
  if (value != 0) {
    zel::detail::SemArgument zero;
    zero.val = 0;
    semctl(set.id, zel::detail::SEM_REQUEST, SETVAL, zero);
  }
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
      // %d writes digits and a minus sign only, whatever the global locale; a text
      // cut here is longer than any report can carry, which LuaCallBack says.
      char text[2000];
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

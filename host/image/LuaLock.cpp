// The host's process-wide Lua lock: one recursive mutex, so a thread that already
// holds it (a script running Filter, which reports into the script) takes it again.
// The mutex is never destroyed, so a thread still holding it at exit is harmless.
#include "LuaLock.h"

#include <mutex>

namespace {

std::recursive_mutex& LuaMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

}  // namespace

void lock_for_Lua() { LuaMutex().lock(); }

void lock_for_Lua_release() { LuaMutex().unlock(); }

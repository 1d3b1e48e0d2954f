// SPDX-License-Identifier: MIT
// A stand-in plug-in for the engine's own tests: register_in_engine marks the
// state with a global, prints one line and logs one INFO record, so tests can
// see that the engine loaded it, registered it and configured the logger.
#include <lua.hpp>

#include <cstdio>

#include "rnlog.h"

extern "C" __attribute__((visibility("default"))) int register_in_engine(lua_State* L) {
  lua_pushliteral(L, "registered");
  lua_setfield(L, LUA_GLOBALSINDEX, "StubPlugin");
  std::printf("stub plug-in registered\n");
  std::fflush(stdout);
  log4cplus::Logger logger = CommonLogger();
  if (logger.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
    logger.forcedLog(log4cplus::INFO_LOG_LEVEL, "stub plug-in registered", __FILE__, __LINE__);
  return 0;
}

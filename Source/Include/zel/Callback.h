// SPDX-License-Identifier: MIT
// Texts into the running script: LuaCallBack runs CallBack('text') under the host's
// Lua lock, from a chunk compiled once per Lua state and text (the chunk cache, kept
// in the state's registry), and the status builders outOK, outFAIL and outFALSE
// compose name + status in a buffer of their own. A script error is dropped with the
// stack restored; nothing here raises a Lua error.
#pragma once

#include "ErrorReport.h"
#include "Export.h"
#include "Strings.h"

#include <lua.hpp>

#include <LuaLock.h>

#include <cstddef>
#include <cstring>

namespace zel {
namespace detail {

// The bytes of every report buffer: the chunk LuaCallBack builds and the texts the
// status builders and the progress reporter compose. The host's scripts are written
// for it: the longest text that reaches CallBack is 1951 characters (1999 less the
// chunk's head and tail).
constexpr size_t REPORT_BUFFER_BYTES = 2000;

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
  char chunk[zel::detail::REPORT_BUFFER_BYTES] = "coroutine.resume(coroutine.create(CallBack('";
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

// Composes name + status (+ " - " + message) in a report buffer, cut silently,
// and delivers it.
inline void sendStatus(lua_State* L, const char* name, const char* status, const char* message) {
  char text[REPORT_BUFFER_BYTES];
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

// SPDX-License-Identifier: MIT
// A stand-in for the host's "LBitmap" Lua type in tests that run the plug-in
// without the `bitmap` module: the metatable of that name, whose __gc deletes
// the wrapped buffer, so results the plug-in pushes are freed with the state.
#ifndef TESTS_COMMON_TESTBITMAPTYPE_H
#define TESTS_COMMON_TESTBITMAPTYPE_H

#include <filter_plugin/LBitmap.h>

#include <lua.hpp>

// __gc of the test type: frees the buffer of a userdata that is an LBitmap.
inline int CollectTestBitmap(lua_State* L) {
  if (lua_objlen(L, 1) == sizeof(LBitmap)) {
    LBitmap* record = static_cast<LBitmap*>(lua_touserdata(L, 1));
    delete record->buffer;
    record->buffer = nullptr;
  }
  return 0;
}

// Defines the "LBitmap" metatable on L; the stack is left as it was.
inline void RegisterTestBitmapType(lua_State* L) {
  luaL_newmetatable(L, "LBitmap");         /* mt */
  lua_pushcfunction(L, CollectTestBitmap); /* mt gc */
  lua_setfield(L, -2, "__gc");             /* mt */
  lua_pop(L, 1);
}

#endif

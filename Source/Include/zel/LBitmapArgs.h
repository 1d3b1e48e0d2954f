// SPDX-License-Identifier: MIT
// The one argument error of the functions that take bitmaps, the plug-in's
// checkBitmap and the host's bitmap module alike: "bad argument #arg to 'name'
// (message)", the name Lua knows the function by, else the function's own name
// (its upvalue 1), else LBITMAP_CALLER_NAME. Both functions raise and never return.
#pragma once

#include <lua.hpp>

#include <cstdlib>
#include <cstring>

// The name argument errors give when Lua cannot tell the called function's
// (a call through pcall) and the function carries no name of its own: the
// plug-in's one command that takes a bitmap.
#ifndef LBITMAP_CALLER_NAME
#define LBITMAP_CALLER_NAME "Filter"
#endif

// How a method call's arguments are counted in the message.
enum LBitmapSelf {
  LBITMAP_SELF_COUNTS,   // as the stack has them: self is argument 1
  LBITMAP_SELF_SKIPPED,  // from after self, as luaL_argerror counts them, and a bad
                         // self is "calling 'name' on bad self (message)"
};

// Raises the argument error for argument arg (absolute).
[[noreturn]] static inline void lbitmapArgError(lua_State* L, int arg, const char* message,
                                                LBitmapSelf self = LBITMAP_SELF_COUNTS) {
  lua_Debug ar;
  const char* name = nullptr;
  if (lua_getstack(L, 0, &ar) && lua_getinfo(L, "n", &ar)) {
    name = ar.name;
    if (self == LBITMAP_SELF_SKIPPED && ar.namewhat != nullptr &&
        std::strcmp(ar.namewhat, "method") == 0) {
      --arg;
      if (arg == 0) luaL_error(L, "calling '%s' on bad self (%s)", name, message);
    }
  }
  if (name == nullptr) name = lua_tostring(L, lua_upvalueindex(1));
  luaL_error(L, "bad argument #%d to '%s' (%s)", arg, name != nullptr ? name : LBITMAP_CALLER_NAME,
             message);
  std::abort();  // luaL_error does not return
}

// Raises the argument error "expected expected, got type" for argument arg.
[[noreturn]] static inline void lbitmapTypeError(lua_State* L, int arg, const char* expected,
                                                 LBitmapSelf self = LBITMAP_SELF_COUNTS) {
  lbitmapArgError(L, arg,
                  lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, arg)), self);
}

// SPDX-License-Identifier: MIT
// The plug-in's exported entry points: register_in_engine (defines the Lua
// global Filter), the Filter command itself and toIntArray, which reads the
// leading numbers of a Lua table; and the Lua module's luaopen_filter_plugin.
// None of them lets a C++ exception out.
#pragma once

#include <lua.hpp>

#define FILTER_PLUGIN_API __attribute__((visibility("default")))

// Defines the global Filter on L and prints "registered - Filter plug-in".
// Returns 0; the stack is left as it was.
extern "C" FILTER_PLUGIN_API int register_in_engine(lua_State* L);

// The entry point of the Lua module filter_plugin.so (`require "filter_plugin"`),
// which links this library: returns the module table {_VERSION, filter, kernels}
// and prints nothing and defines no global. May raise Lua's memory error.
extern "C" FILTER_PLUGIN_API int luaopen_filter_plugin(lua_State* L);

// Filter(bitmap, spec): the new filtered bitmap (1 result) on success, nothing
// otherwise; one status message reaches the script's CallBack in every call that
// returns. Raises only the argument error of the bitmap check (and Lua's memory
// error before anything is allocated).
FILTER_PLUGIN_API int l_Filter(lua_State* L);

// When the top value is a table: its values up to the first one that is not a
// number, as integers in reverse order, in a new array (array delete), or null
// when there are none or no memory. A full traversal pops the table; an early stop
// pops only the stopping value, leaving the table and that entry's key. Any other
// top value is popped and gives null.
FILTER_PLUGIN_API int* toIntArray(lua_State* L);

// SPDX-License-Identifier: MIT
// The Lua module's table, built inside the plug-in library (where the filter
// run is) and handed to the module file filter_plugin.so, which links the
// library: its luaopen_filter_plugin only calls this.
#pragma once

#include <lua.hpp>

#include "FilterPlugin.h"

// Pushes a new module table {_VERSION, filter, kernels}. Prints nothing and sets
// no global. May raise Lua's memory error.
extern "C" FILTER_PLUGIN_API int filter_plugin_open_module(lua_State* L);

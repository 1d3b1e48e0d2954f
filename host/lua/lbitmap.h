// SPDX-License-Identifier: MIT
// Entry point of the `bitmap` Lua module, for the engine that compiles the
// module in and for tests; Lua itself finds it in bitmap.so by name.
#pragma once

#include <lua.hpp>

#include <atomic>

#define BITMAP_MODULE_API __attribute__((visibility("default")))

extern "C" BITMAP_MODULE_API int luaopen_bitmap(lua_State* L);

// The same module as `filter_plugin.bitmap`: returns the table and sets no global.
extern "C" BITMAP_MODULE_API int luaopen_filter_plugin_bitmap(lua_State* L);

// A stop flag that loads and saves read between rows besides the cancellation set:
// when it is non-zero they stop ("cancelled"). The engine gives the plug-in's.
void lbitmapShareStopFlag(const std::atomic<int>* flag);

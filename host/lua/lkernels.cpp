// SPDX-License-Identifier: MIT
// Lua module `kernels` (also `filter_plugin.kernels`, the name installed beside
// the plug-in's module): the plug-in's 50 built-in filters as Lua values, read
// through the exported CImageFilter (Create by number, then GetFilterInfo), so
// scripts and tests see exactly what the engine holds. The filter object lives
// only inside a helper that makes no Lua call. `_VERSION` is the plug-in's.
#include <lua.hpp>

#include <cmath>

#include "BuiltinKernel.h"
#include "KernelNames.h"

#define KERNELS_MODULE_API __attribute__((visibility("default")))

#ifndef FILTER_PLUGIN_VERSION
#error "FILTER_PLUGIN_VERSION is set by the build"
#endif

namespace {

// The catalogue's table names, by filter number.
using filter_names::kKernelNames;
constexpr int kCount = filter_names::kKernelCount;

using image_filter::BuiltinKernel;
using image_filter::CopyBuiltinKernel;

// kernels.get(n): size, divisor, bias, weights (row by row from the top left),
// or nil when there is no built-in filter n.
int l_get(lua_State* L) {
  const lua_Number n = luaL_checknumber(L, 1);
  BuiltinKernel k;  // plain data: nothing to release if a push below raises
  if (n != std::floor(n) || n < -2147483648.0 || n > 2147483647.0 ||
      !CopyBuiltinKernel(int(n), &k)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, lua_Integer(k.size));
  lua_pushinteger(L, lua_Integer(k.divisor));
  lua_pushinteger(L, k.bias);
  const int count = int(k.size * k.size);
  lua_createtable(L, count, 0); /* ... weights */
  for (int i = 0; i < count; ++i) {
    lua_pushinteger(L, k.weights[i]); /* ... weights w */
    lua_rawseti(L, -2, i + 1);        /* ... weights */
  }
  return 4;
}

const luaL_Reg kFunctions[] = {
    {"get", l_get},
    {NULL, NULL},
};

}  // namespace

extern "C" KERNELS_MODULE_API int luaopen_kernels(lua_State* L) {
  lua_newtable(L); /* M */
  luaL_register(L, NULL, kFunctions);
  lua_pushinteger(L, kCount);        /* M count */
  lua_setfield(L, -2, "count");      /* M */
  lua_createtable(L, kCount - 1, 1); /* M names */
  for (int i = 0; i < kCount; ++i) {
    lua_pushstring(L, kKernelNames[i]); /* M names name */
    lua_rawseti(L, -2, i);              /* M names */
  }
  lua_setfield(L, -2, "names"); /* M */
  lua_pushliteral(L, FILTER_PLUGIN_VERSION);
  lua_setfield(L, -2, "_VERSION");
  return 1;
}

// `require "filter_plugin.kernels"`: the same module under the plug-in's name,
// which no host's own module can take.
extern "C" KERNELS_MODULE_API int luaopen_filter_plugin_kernels(lua_State* L) {
  return luaopen_kernels(L);
}

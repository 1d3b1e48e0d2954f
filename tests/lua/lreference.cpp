// SPDX-License-Identifier: MIT
// Lua module `reference` for the Lua-level tests: the shared C++ reference filter
// over an image given as its bytes, so that scripts compare Filter's results with
// the same definition the engine tests use, and the engine's switch that forces
// the per-sample path. All arguments are checked and the
// output block is a Lua userdata before any C++ object exists.
#include <dlfcn.h>
#include <lua.hpp>

#include <cstdint>
#include <cstring>

#include "ReferenceFilter.h"

namespace {

// reference.filter(bytes, width, height, channels, stride, size, divisor, bias, weights):
// the filtered image as a string of height * stride bytes, its row padding zero.
// weights run row by row from the top left.
int l_filter(lua_State* L) {
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, 1, &length);
  const lua_Integer width = luaL_checkinteger(L, 2), height = luaL_checkinteger(L, 3);
  const lua_Integer channels = luaL_checkinteger(L, 4), stride = luaL_checkinteger(L, 5);
  const lua_Integer size = luaL_checkinteger(L, 6);
  const lua_Integer divisor = luaL_checkinteger(L, 7), bias = luaL_checkinteger(L, 8);
  luaL_checktype(L, 9, LUA_TTABLE);
  luaL_argcheck(L, width >= 0 && height >= 0 && (channels == 1 || channels == 3), 2,
                "bad geometry");
  luaL_argcheck(L, stride >= width * channels && size_t(stride * height) == length, 5,
                "bad stride");
  luaL_argcheck(L, size >= 1 && size % 2 == 1 && lua_Integer(lua_objlen(L, 9)) == size * size, 6,
                "size and weights disagree");
  unsigned char* out = static_cast<unsigned char*>(lua_newuserdata(L, length + 1));
  std::memset(out, 0, length + 1);
  {
    reference::Kernel k;
    k.size = uint32_t(size);
    k.divisor = uint32_t(divisor);
    k.bias = uint32_t(bias);
    for (lua_Integer i = 1; i <= size * size; ++i) {
      lua_rawgeti(L, 9, int(i));
      k.weights.push_back(int32_t(lua_tointeger(L, -1)));
      lua_pop(L, 1);
    }
    reference::FilterImage(reinterpret_cast<const uint8_t*>(bytes), out, uint32_t(width),
                           uint32_t(height), uint32_t(channels), size_t(stride), k);
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(out), length);
  return 1;
}

// reference.forcescalar(on): the engine's switch for filters made from now on,
// Process for every sample or the fastest path, found in the plug-in library
// the process has loaded (by its C++ name); false when there is none.
int l_forcescalar(lua_State* L) {
  const bool on = lua_toboolean(L, 1) != 0;
  using Force = void (*)(bool);
  void* library = dlopen("libfilter_plugin.so.1", RTLD_NOW | RTLD_NOLOAD);
  Force force = library != nullptr
                    ? reinterpret_cast<Force>(dlsym(library, "_Z20zelFilterForceScalarb"))
                    : nullptr;
  if (force != nullptr) force(on);
  if (library != nullptr) dlclose(library);  // the reference NOLOAD took
  lua_pushboolean(L, force != nullptr);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"filter", l_filter},
    {"forcescalar", l_forcescalar},
    {NULL, NULL},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_reference(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, NULL, kFunctions);
  return 1;
}

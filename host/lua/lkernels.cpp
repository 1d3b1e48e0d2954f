// Lua module `kernels`: the plug-in's 50 built-in filters as Lua values, read
// through the exported CImageFilter (Create by number, then GetFilterInfo), so
// scripts and tests see exactly what the engine holds. The filter object lives
// only inside a helper that makes no Lua call.
#include <lua.hpp>

#include <cmath>

#include "ImageFilter.h"

#define KERNELS_MODULE_API __attribute__((visibility("default")))

namespace {

// The catalogue's table names, by filter number.
const char* const kNames[] = {
    "MASK_BLUR1_3X3",
    "MASK_BLUR2_3X3",
    "MASK_BLUR3_5X5",
    "MASK_BLUR4_5X5",
    "MASK_SHARP1_3X3",
    "MASK_SHARP2_3X3",
    "MASK_SHARP3_5X5",
    "MASK_SHARP4_5X5",
    "MASK_EDGE1_3X3",
    "MASK_EDGE2_3X3",
    "MASK_EDGE3_3X3",
    "MASK_EDGE4_3X3",
    "MASK_EDGE5_5X5",
    "MASK_EDGE_ROBERTS_ROW_3x3",
    "MASK_EDGE_ROBERTS_COL_3x3",
    "MASK_EDGE_PREWITT_ROW_3x3",
    "MASK_EDGE_PREWITT_COL_3x3",
    "MASK_EDGE_SOBEL_ROW_3x3",
    "MASK_EDGE_SOBEL_COL_3x3",
    "MASK_EMBOSS1_3X3",
    "MASK_EMBOSS2_3X3",
    "MASK_DIAMOND_3X3",
    "MASK_DIAMOND_5X5",
    "MASK_CIRCLE_5X5",
    "MASK_CROSS_3X3",
    "MASK_X_3X3",
    "MASK_X_5X5",
    "MASK_LAPLACIAN1_3X3",
    "MASK_LAPLACIAN2_3X3",
    "MASK_LAPLACIAN3_3X3",
    "MASK_RELIEF_90_3X3",
    "MASK_RELIEF_135_3X3",
    "MASK_NEWSPAPER_11X11",
    "MASK_MAGAZINE_9X9",
    "MASK_ARTPRINT_7X7",
    "MASK_NEWSPAPER_7X7",
    "MASK_MAGAZINE_5X5",
    "MASK_ARTPRINT_3X3",
    "MASK_BLUR1_150",
    "MASK_BLUR2_150",
    "MASK_BLUR3_150",
    "MASK_BLUR4_150",
    "MASK_BLUR1_300",
    "MASK_BLUR2_300",
    "MASK_BLUR3_300",
    "MASK_BLUR4_300",
    "MASK_BLUR1_600",
    "MASK_BLUR2_600",
    "MASK_BLUR3_600",
    "MASK_BLUR4_600",
};
constexpr int kCount = sizeof kNames / sizeof kNames[0];
static_assert(kCount == 50, "one name per built-in filter");

constexpr unsigned kMaxSize = 31;

struct Kernel {
  unsigned size;
  int divisor, bias;
  int weights[kMaxSize * kMaxSize];
};

// Copies built-in filter n into k; false when the engine has none by that number.
bool readkernel(int n, Kernel* k) {
  CImageFilter filter;
  if (!filter.Create(static_cast<SystemFilter>(n), 1)) return false;
  const tagFILTERINFO* info = filter.GetFilterInfo();
  if (info == nullptr || info->size > kMaxSize) return false;
  k->size = info->size;
  k->divisor = static_cast<int>(info->divisor);
  k->bias = static_cast<int>(info->bias);
  for (unsigned i = 0; i < k->size * k->size; ++i) k->weights[i] = info->kernel[i];
  return true;
}

// kernels.get(n): size, divisor, bias, weights (row by row from the top left),
// or nil when there is no built-in filter n.
int l_get(lua_State* L) {
  const lua_Number n = luaL_checknumber(L, 1);
  Kernel k;  // plain data: nothing to release if a push below raises
  if (n != std::floor(n) || n < -2147483648.0 || n > 2147483647.0 || !readkernel(int(n), &k)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushinteger(L, lua_Integer(k.size));
  lua_pushinteger(L, k.divisor);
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
    lua_pushstring(L, kNames[i]); /* M names name */
    lua_rawseti(L, -2, i);        /* M names */
  }
  lua_setfield(L, -2, "names"); /* M */
  return 1;
}

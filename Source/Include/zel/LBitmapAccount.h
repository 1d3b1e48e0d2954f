// The pixel memory of bitmaps, told to the Lua collector, which sees only the
// small userdata that holds a record: a step of the memory's size per bitmap made,
// so that a script dropping bitmaps frees them at the pace it makes new ones.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// Bitmaps smaller than this are not reported to the collector: a step for
// them would cost more than the memory it could find.
inline constexpr size_t LBITMAP_ACCOUNT_MIN_BYTES = 4096;

// Tells the collector that bytes of pixel memory are about to be held by a
// bitmap: a collector step of that size, so that a script dropping bitmaps
// frees them at the pace it makes new ones. The step may run finalizers (and
// so raise what a script's finalizer raises); call it before anything is
// attached that an error would lose.
static inline void lbitmapAccount(lua_State* L, uint64_t bytes) {
  if (bytes < LBITMAP_ACCOUNT_MIN_BYTES) return;
  const uint64_t kb = bytes / 1024;
  lua_gc(L, LUA_GCSTEP, kb > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int>(kb));
}

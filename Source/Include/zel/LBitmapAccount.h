// SPDX-License-Identifier: MIT
// The pixel memory of bitmaps, told to the Lua collector, which sees only the
// small userdata that holds a record: the bytes of the bitmaps made are added up
// per Lua state, and a collector step of their size runs once they reach the
// threshold, so that a script dropping bitmaps frees them at the pace it makes
// new ones.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// The least total of pixel memory that steps the collector: a step for less would
// cost more than the memory it could find.
inline constexpr size_t LBITMAP_ACCOUNT_MIN_BYTES = 4096;

// The registry field holding the bytes of bitmaps of this Lua state not yet told
// to the collector (any value that is not a number from 0 counts as none).
inline constexpr char LBITMAP_PENDING_REGISTRY_NAME[] = "LBitmap.pending";

// Tells the collector that bytes of pixel memory are about to be held by a
// bitmap. The bytes are added to the state's total, and once the total reaches
// the threshold, the larger of LBITMAP_ACCOUNT_MIN_BYTES and the state's own heap,
// the collector takes a step of that size: about one cycle for a heap's worth of
// pixels, as if they were the state's own memory, so that a script dropping
// bitmaps, small or large, frees them at the pace it makes new ones, and a script
// holding much Lua data does not run a whole cycle for every small bitmap. The
// step may run finalizers (and so raise what a script's finalizer raises), and the
// first total kept may raise Lua's memory error; call it before anything is
// attached that an error would lose.
static inline void lbitmapAccount(lua_State* L, uint64_t bytes) {
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_PENDING_REGISTRY_NAME); /* pending */
  const lua_Number pending = lua_tonumber(L, -1);
  lua_pop(L, 1);
  if (pending > 0 && pending < 9007199254740992.0) bytes += static_cast<uint64_t>(pending);
  uint64_t threshold = uint64_t(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
  if (threshold < LBITMAP_ACCOUNT_MIN_BYTES) threshold = LBITMAP_ACCOUNT_MIN_BYTES;
  const bool step = bytes >= threshold;
  lua_pushnumber(L, step ? 0 : lua_Number(bytes)); /* pending */
  lua_setfield(L, LUA_REGISTRYINDEX, LBITMAP_PENDING_REGISTRY_NAME);
  if (!step) return;
  const uint64_t kb = bytes / 1024;
  lua_gc(L, LUA_GCSTEP, kb > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int>(kb));
}

// The pixel memory of bitmaps, told to the Lua collector, which sees only the
// small userdata that holds a record: a step of the memory's size per bitmap made
// (small bitmaps added up per Lua state), so that a script dropping bitmaps frees
// them at the pace it makes new ones.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// Bitmaps smaller than this are not reported to the collector one by one: a step
// for each would cost more than the memory it could find. Their bytes are added
// up instead, and a step runs once the total reaches this much.
inline constexpr size_t LBITMAP_ACCOUNT_MIN_BYTES = 4096;

// The registry field holding the bytes of small bitmaps of this Lua state not yet
// told to the collector (less than LBITMAP_ACCOUNT_MIN_BYTES; any other value
// counts as none).
inline constexpr char LBITMAP_PENDING_REGISTRY_NAME[] = "LBitmap.pending";

// Tells the collector that bytes of pixel memory are about to be held by a
// bitmap: a collector step of that size, so that a script dropping bitmaps
// frees them at the pace it makes new ones; a small bitmap's bytes wait in the
// state's total until it reaches the threshold. The step may run finalizers (and
// so raise what a script's finalizer raises), and the first total kept may raise
// Lua's memory error; call it before anything is attached that an error would lose.
static inline void lbitmapAccount(lua_State* L, uint64_t bytes) {
  if (bytes < LBITMAP_ACCOUNT_MIN_BYTES) {
    lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_PENDING_REGISTRY_NAME); /* pending */
    const lua_Number pending = lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (pending > 0 && pending < lua_Number(LBITMAP_ACCOUNT_MIN_BYTES))
      bytes += static_cast<uint64_t>(pending);
    // What a step of whole kilobytes leaves over waits for the next one.
    const uint64_t kept = bytes < LBITMAP_ACCOUNT_MIN_BYTES ? bytes : bytes % 1024;
    lua_pushnumber(L, lua_Number(kept)); /* kept */
    lua_setfield(L, LUA_REGISTRYINDEX, LBITMAP_PENDING_REGISTRY_NAME);
    if (bytes < LBITMAP_ACCOUNT_MIN_BYTES) return;
  }
  const uint64_t kb = bytes / 1024;
  lua_gc(L, LUA_GCSTEP, kb > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int>(kb));
}

// SPDX-License-Identifier: MIT
// The records a bitmap argument is taken from: a userdata is read as an LBitmap
// record only when C++ code of this process made it (these helpers, or the host),
// as the host's record set (BitmapRecords.h) tells; nothing a script reaches, the
// debug library included, can add to that set. New records are made here, in a
// safe order: everything that can raise comes before the metatable.
#pragma once

#include "LBitmapRecord.h"

#include <lua.hpp>

#include <BitmapRecords.h>

#include <cstdint>
#include <new>

// Whether the value at index (absolute) is a userdata of a record's exact size
// that pushBitmap or the host made and that still names its own block, or one
// whose finalizer has run (out of the set, its buffer null, its self its own
// block: a script may call __gc itself and go on using the value), which holds
// nothing to follow. Never raises.
static inline bool lbitmapIsRecord(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(LBitmap)) return false;
  const void* block = lua_touserdata(L, index);
  const LBitmap* record = static_cast<const LBitmap*>(block);
  // A block whose address was a record's once holds something else now, unless it
  // is a record again.
  if (record->self != reinterpret_cast<intptr_t>(block)) return false;
  return record->buffer == nullptr || lbitmap_record_known(block) != 0;
}

// What the value at index (absolute) is as a bitmap argument. Each caller says
// in its own words what a value short of a record is.
enum LBitmapArgKind {
  LBITMAP_ARG_NOT_USERDATA,  // any value but a userdata
  LBITMAP_ARG_NOT_LBITMAP,   // a userdata without the registry's "LBitmap" metatable
  LBITMAP_ARG_NOT_RECORD,    // the metatable, but no record (lbitmapIsRecord)
  LBITMAP_ARG_RECORD,        // a record: lua_touserdata gives it
};

// The one test of a bitmap argument. Never raises.
static inline LBitmapArgKind lbitmapArgKind(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return LBITMAP_ARG_NOT_USERDATA;
  bool hasMetatable = false;
  if (lua_getmetatable(L, index)) {                            /* mt */
    lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_REGISTRY_NAME); /* mt LBitmap */
    hasMetatable = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
  }
  if (!hasMetatable) return LBITMAP_ARG_NOT_LBITMAP;
  return lbitmapIsRecord(L, index) ? LBITMAP_ARG_RECORD : LBITMAP_ARG_NOT_RECORD;
}

// Makes a new record userdata: noted in the host's record set, with the registry's
// "LBitmap" metatable, holding buffer. Everything that can raise (the userdata,
// the set's memory) comes before the metatable, so an error leaves a userdata
// without finalizer and the buffer with the caller.
static inline LBitmap* lbitmapNewRecord(lua_State* L, BitmapBuffer* buffer) {
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_REGISTRY_NAME); /* mt */
  void* block = lua_newuserdata(L, sizeof(LBitmap));         /* mt ud */
  LBitmap* record = new (block) LBitmap(buffer);
  record->self = reinterpret_cast<intptr_t>(block);
  if (lbitmap_record_add(block) == 0) luaL_error(L, "not enough memory");
  lua_insert(L, -2);       /* ud mt */
  lua_setmetatable(L, -2); /* ud */
  return record;
}

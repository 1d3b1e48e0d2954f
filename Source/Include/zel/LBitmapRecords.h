// The records a bitmap argument is taken from: a userdata is read as an LBitmap
// record only when these helpers (or the host) made it. New records are made here,
// in a safe order: everything that can raise comes before the metatable.
#pragma once

#include "LBitmapRecord.h"

#include <lua.hpp>

#include <new>

// The registry's weak-keyed set of the userdata that hold host records: a
// bitmap argument is taken only if it is in the set, so a userdata given the
// metatable by other means (debug.setmetatable) is never read as a record.
inline constexpr char LBITMAP_RECORDS_REGISTRY_NAME[] = "LBitmap.records";

namespace zel {
namespace detail {

// Pushes the record set, made on first use. May raise Lua's memory error.
static inline void lbitmapPushRecords(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_RECORDS_REGISTRY_NAME); /* set */
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);                                                   /* set */
  lua_createtable(L, 0, 1);                                          /* set mt */
  lua_pushliteral(L, "k");                                           /* set mt "k" */
  lua_setfield(L, -2, "__mode");                                     /* set mt */
  lua_setmetatable(L, -2);                                           /* set */
  lua_pushvalue(L, -1);                                              /* set set */
  lua_setfield(L, LUA_REGISTRYINDEX, LBITMAP_RECORDS_REGISTRY_NAME); /* set */
}

}  // namespace detail
}  // namespace zel

// Whether the value at index (absolute) is a userdata of a record's exact size
// that pushBitmap or the host made. Never raises.
static inline bool lbitmapIsRecord(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(LBitmap)) return false;
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_RECORDS_REGISTRY_NAME); /* set */
  bool member = false;
  if (lua_istable(L, -1)) {
    lua_pushvalue(L, index); /* set ud */
    lua_rawget(L, -2);       /* set flag */
    member = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1); /* set */
  }
  lua_pop(L, 1);
  return member;
}

// Makes a new record userdata: in the record set, with the registry's
// "LBitmap" metatable, holding buffer. Everything that can raise (the record
// set, the userdata, the set entry) comes before the metatable, so an error
// leaves a userdata without finalizer and the buffer with the caller.
static inline LBitmap* lbitmapNewRecord(lua_State* L, BitmapBuffer* buffer) {
  zel::detail::lbitmapPushRecords(L);                        /* set */
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_REGISTRY_NAME); /* set mt */
  void* block = lua_newuserdata(L, sizeof(LBitmap));         /* set mt ud */
  LBitmap* record = new (block) LBitmap(buffer);
  record->self = reinterpret_cast<intptr_t>(block);
  lua_pushvalue(L, -1);    /* set mt ud ud */
  lua_pushboolean(L, 1);   /* set mt ud ud true */
  lua_rawset(L, -5);       /* set mt ud */
  lua_pushvalue(L, -2);    /* set mt ud mt */
  lua_setmetatable(L, -2); /* set mt ud */
  lua_replace(L, -3);      /* ud mt */
  lua_pop(L, 1);           /* ud */
  return record;
}

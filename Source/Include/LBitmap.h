// The LBitmap record that a host bitmap userdata holds ({buffer, self}, the same
// layout as the host's own record) and the helpers that move bitmaps between the
// Lua stack and C++. The record methods are inline, weak and exported; the stack
// helpers have internal linkage, one copy per unit. Only checkBitmap may raise a
// Lua error (the argument check); pushBitmap raises only when Lua is out of memory.
// A record is taken only from a userdata that these helpers (or the host) made.
#pragma once

#include <lua.hpp>

#include <BitmapBuffer.h>
#include <rnlog.h>

#include "OutputStuff.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <sstream>

// The name of the bitmap metatable in the Lua registry.
inline constexpr char LBITMAP_REGISTRY_NAME[] = "LBitmap";

struct __attribute__((visibility("default"))) LBitmap {
  BitmapBuffer* buffer;  // the wrapped image, or null
  intptr_t self;         // the address of the userdata block; 0 until pushed

  __attribute__((used)) LBitmap(BitmapBuffer* buffer) : buffer(buffer), self(0) {}

  // The buffer's format code, -1 when the record holds no buffer.
  __attribute__((used)) int format() {
    return buffer != nullptr ? static_cast<int>(buffer->Format()) : -1;
  }

  __attribute__((used)) BitmapBuffer* GetBitmapBuffer() { return buffer; }
};

namespace zel {
namespace detail {

// Writes one DEBUG record from this header; the text is composed only when the
// shared logger wants DEBUG. Each logger copy lives only for its own use.
template <typename Compose>
static inline void lbitmapDebug(int line, Compose compose) {
  try {
    if (!CommonLogger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) return;
    std::ostringstream text;
    compose(text);
    CommonLogger().forcedLog(log4cplus::DEBUG_LOG_LEVEL, text.str(), __FILE__, line);
  } catch (...) {
    // A failing logger must not unwind into a Lua host.
  }
}

}  // namespace detail
}  // namespace zel

// The registry's weak-keyed set of the userdata that hold host records: a
// bitmap argument is taken only if it is in the set, so a userdata given the
// metatable by other means (debug.setmetatable) is never read as a record.
inline constexpr char LBITMAP_RECORDS_REGISTRY_NAME[] = "LBitmap.records";

// The name argument errors give when Lua cannot tell the called function's
// (a call through pcall): the plug-in's one command that takes a bitmap.
#ifndef LBITMAP_CALLER_NAME
#define LBITMAP_CALLER_NAME "Filter"
#endif

// Bitmaps smaller than this are not reported to the collector: a step for
// them would cost more than the memory it could find.
inline constexpr size_t LBITMAP_ACCOUNT_MIN_BYTES = 4096;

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

// Wraps buffer in a new LBitmap userdata with the registry's "LBitmap" metatable
// and leaves it on top of the stack; returns its record. A null buffer pushes
// nothing and returns null. Raises only Lua's memory error (or an error of a
// script's finalizer run by the collector step), and only before the userdata
// owns buffer: the caller still frees it then.
static inline LBitmap* pushBitmap(lua_State* L, BitmapBuffer* buffer) {
  if (buffer == nullptr) return nullptr;
  lbitmapAccount(L, uint64_t(buffer->Height()) * buffer->Stride());
  LBitmap* record = lbitmapNewRecord(L, buffer); /* ud */
  zel::detail::lbitmapDebug(430, [&](std::ostream& s) { s << "pushBitmap : " << record->self; });
  zel::detail::lbitmapDebug(431, [&](std::ostream& s) {
    s << "pushBitmap image : " << static_cast<const void*>(buffer);
  });
  zel::detail::lbitmapDebug(432, [&](std::ostream& s) {
    s << "pushBitmap image w,h: " << buffer->Width() << ' ' << buffer->Height();
  });
  return record;
}

// Raises the argument error for the value at arg (absolute): "bad argument #arg
// to 'name' (expected expected, got type)".
static inline int lbitmapTypeError(lua_State* L, int arg, const char* expected) {
  lua_Debug ar;
  const char* name = nullptr;
  if (lua_getstack(L, 0, &ar) && lua_getinfo(L, "n", &ar)) name = ar.name;
  return luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", arg,
                    name != nullptr ? name : LBITMAP_CALLER_NAME, expected, luaL_typename(L, arg));
}

// The record of the LBitmap userdata at index. Raises the Lua argument error for
// a value that is no userdata or lacks the "LBitmap" metatable. A userdata that
// has the metatable but was not made by pushBitmap or the host is reported and
// gives null. Before it returns a record it lets the collector step by the
// bitmap's size, as the caller is about to make one like it.
static inline LBitmap* checkBitmap(lua_State* L, int index) {
  // Absolute, so that the error names the argument's position.
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  if (lua_type(L, index) != LUA_TUSERDATA) lbitmapTypeError(L, index, "userdata");
  bool hasMetatable = false;
  if (lua_getmetatable(L, index)) {                            /* mt */
    lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_REGISTRY_NAME); /* mt LBitmap */
    hasMetatable = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
  }
  if (!hasMetatable) lbitmapTypeError(L, index, LBITMAP_REGISTRY_NAME);
  if (!lbitmapIsRecord(L, index)) {
    zelError("##err_argumrnt_not_LBitmap##", nullptr);
    return nullptr;
  }
  LBitmap* record = static_cast<LBitmap*>(lua_touserdata(L, index));
  if (record->buffer != nullptr)
    lbitmapAccount(L, uint64_t(record->buffer->Height()) * record->buffer->Stride());
  return record;
}

// The block of whatever userdata is at index, unchecked; null (reported) when
// the value is no userdata. Never raises.
static inline LBitmap* toBitmap(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (block == nullptr) {
    zelError("##err_argumrnt_not_LBitmap##", nullptr);
    return nullptr;
  }
  return static_cast<LBitmap*>(block);
}

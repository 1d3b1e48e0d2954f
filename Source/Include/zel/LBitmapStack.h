// SPDX-License-Identifier: MIT
// The stack helpers of the plug-in: pushBitmap wraps a buffer and pushes it,
// checkBitmap takes a checked bitmap argument, toBitmap takes any userdata. All
// have internal linkage, one copy per unit. Only checkBitmap raises (the argument
// error); pushBitmap raises only when Lua is out of memory. Included through
// LBitmap.h, whose path the DEBUG records name as their file.
#pragma once

#ifndef ZEL_LBITMAP_FILE_DEFINED
#error "include LBitmap.h: the DEBUG records name its path"
#endif

#include "LBitmapAccount.h"
#include "LBitmapArgs.h"
#include "LBitmapRecord.h"
#include "LBitmapRecords.h"

#include "../OutputStuff.h"

#include <lua.hpp>

#include <cstdint>
#include <ostream>

namespace zel {
namespace detail {

// The line numbers of pushBitmap's three DEBUG records: the host's log readers
// know them by these numbers, the lines they stood at when the records were
// defined; they stay whatever the layout of this file.
constexpr int PUSH_BITMAP_LINE_SELF = 430;
constexpr int PUSH_BITMAP_LINE_IMAGE = 431;
constexpr int PUSH_BITMAP_LINE_SIZE = 432;

}  // namespace detail
}  // namespace zel

// Wraps buffer in a new LBitmap userdata with the registry's "LBitmap" metatable
// and leaves it on top of the stack; returns its record. A null buffer pushes
// nothing and returns null. Raises only Lua's memory error (or an error of a
// script's finalizer run by the collector step), and only before the userdata
// owns buffer: the caller still frees it then.
static inline LBitmap* pushBitmap(lua_State* L, BitmapBuffer* buffer) {
  if (buffer == nullptr) return nullptr;
  lbitmapAccount(L, uint64_t(buffer->Height()) * buffer->Stride());
  LBitmap* record = lbitmapNewRecord(L, buffer); /* ud */
  using zel::detail::logRecord;
  const log4cplus::LogLevel debug = log4cplus::DEBUG_LOG_LEVEL;
  logRecord(debug, LBITMAP_FILE, zel::detail::PUSH_BITMAP_LINE_SELF,
            [&](std::ostream& s) { s << "pushBitmap : " << record->self; });
  logRecord(debug, LBITMAP_FILE, zel::detail::PUSH_BITMAP_LINE_IMAGE, [&](std::ostream& s) {
    s << "pushBitmap image : " << static_cast<const void*>(buffer);
  });
  logRecord(debug, LBITMAP_FILE, zel::detail::PUSH_BITMAP_LINE_SIZE, [&](std::ostream& s) {
    s << "pushBitmap image w,h: " << buffer->Width() << ' ' << buffer->Height();
  });
  return record;
}

// The record of the LBitmap userdata at index. Raises the Lua argument error for
// a value that is no userdata or lacks the "LBitmap" metatable. A userdata that
// has the metatable but was not made by pushBitmap or the host is reported and
// gives null. Before it returns a record it lets the collector step by the
// bitmap's size, as the caller is about to make one like it.
static inline LBitmap* checkBitmap(lua_State* L, int index) {
  // Absolute, so that the error names the argument's position.
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  switch (lbitmapArgKind(L, index)) {
    case LBITMAP_ARG_NOT_USERDATA:
      lbitmapTypeError(L, index, "userdata");
    case LBITMAP_ARG_NOT_LBITMAP:
      lbitmapTypeError(L, index, LBITMAP_REGISTRY_NAME);
    case LBITMAP_ARG_NOT_RECORD:
      zelError("##err_argumrnt_not_LBitmap##", nullptr);
      return nullptr;
    case LBITMAP_ARG_RECORD:
      break;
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

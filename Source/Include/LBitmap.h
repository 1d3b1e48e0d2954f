// The LBitmap record that a host bitmap userdata holds ({buffer, self}, the same
// layout as the host's own record) and the helpers that move bitmaps between the
// Lua stack and C++. The record methods are inline, weak and exported; the stack
// helpers have internal linkage, one copy per unit. Only checkBitmap may raise a
// Lua error (the argument check); pushBitmap raises only when Lua is out of memory.
#pragma once

#include <lua.hpp>

#include <BitmapBuffer.h>
#include <rnlog.h>

#include "OutputStuff.h"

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

// Wraps buffer in a new LBitmap userdata with the registry's "LBitmap" metatable
// and leaves it on top of the stack; returns its record. A null buffer pushes
// nothing and returns null. Raises only Lua's memory error (before any log record).
static inline LBitmap* pushBitmap(lua_State* L, BitmapBuffer* buffer) {
  if (buffer == nullptr) return nullptr;
  void* block = lua_newuserdata(L, sizeof(LBitmap)); /* ud */
  LBitmap* record = new (block) LBitmap(buffer);
  record->self = reinterpret_cast<intptr_t>(block);
  zel::detail::lbitmapDebug(430, [&](std::ostream& s) { s << "pushBitmap : " << record->self; });
  zel::detail::lbitmapDebug(431, [&](std::ostream& s) {
    s << "pushBitmap image : " << static_cast<const void*>(buffer);
  });
  zel::detail::lbitmapDebug(432, [&](std::ostream& s) {
    s << "pushBitmap image w,h: " << buffer->Width() << ' ' << buffer->Height();
  });
  lua_getfield(L, LUA_REGISTRYINDEX, LBITMAP_REGISTRY_NAME); /* ud mt */
  lua_setmetatable(L, -2);                                   /* ud */
  return record;
}

// The record of the LBitmap userdata at index. Raises the Lua argument error for
// any other value. A block too small to hold a record is reported and gives null.
static inline LBitmap* checkBitmap(lua_State* L, int index) {
  luaL_checktype(L, index, LUA_TUSERDATA);
  void* block = luaL_checkudata(L, index, LBITMAP_REGISTRY_NAME);
  // A userdata can carry the metatable without being one of the host's records
  // (debug.setmetatable); its block must not be read as one.
  if (block == nullptr || lua_objlen(L, index) < sizeof(LBitmap)) {
    zelError("##err_argumrnt_not_LBitmap##", nullptr);
    return nullptr;
  }
  return static_cast<LBitmap*>(block);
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

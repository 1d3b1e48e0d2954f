// The `bitmap` Lua module's entry point and the record its userdata hold: the
// buffer pointer first, then `self`, wide enough for the block's address. The
// plug-in reads the same record; the two layouts must stay identical.
#pragma once

#include <cstdint>
#include <lua.hpp>

#include "BitmapBuffer.h"

#define BITMAP_MODULE_API __attribute__((visibility("default")))

struct LBitmapRecord {
  explicit LBitmapRecord(BitmapBuffer* b) : buffer(b), self(0) {}
  BitmapBuffer* buffer;
  intptr_t self;
};

extern "C" BITMAP_MODULE_API int luaopen_bitmap(lua_State* L);

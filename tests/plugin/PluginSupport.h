// SPDX-License-Identifier: MIT
// Fixtures for the plug-in tests: a Lua state with the standard libraries and a
// test "LBitmap" metatable (its __gc frees the buffer), a CallBack that records
// status messages, and the shared log capture (tests/common/LogCapture.h).
#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include <filter_plugin/FilterPlugin.h>
#include <filter_plugin/LBitmap.h>
#include "LogCapture.h"
#include "TestBitmapType.h"

class LuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    RegisterTestBitmapType(L);
    Run("statuses = {} function CallBack(s) statuses[#statuses + 1] = s return function() end end");
  }
  void TearDown() override { lua_close(L); }

  void Run(const char* chunk) { ASSERT_EQ(0, luaL_dostring(L, chunk)) << lua_tostring(L, -1); }

  // Pushes a new LBitmap holding a zeroed buffer; the metatable's __gc frees it.
  BitmapBuffer* PushImage(unsigned width, unsigned height, ImageFormat format,
                          unsigned stride = 0) {
    if (stride == 0) stride = (width * (format == FORMAT_GRAY8 ? 1 : 3) + 3) & ~3u;
    BitmapBuffer* b = new BitmapBuffer(width, height, stride, format, 96, 0, nullptr, false);
    pushBitmap(L, b);
    return b;
  }

  // The statuses recorded since the last call, joined with " | ".
  std::string TakeStatuses() {
    lua_getglobal(L, "statuses"); /* statuses */
    std::string joined;
    for (int i = 1; i <= static_cast<int>(lua_objlen(L, -1)); ++i) {
      lua_rawgeti(L, -1, i);
      if (i > 1) joined += " | ";
      joined += lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    Run("statuses = {}");
    return joined;
  }

  lua_State* L = nullptr;
};

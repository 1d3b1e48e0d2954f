// SPDX-License-Identifier: MIT
// The plug-in's entry points on a real Lua state: register_in_engine's line and
// stack, toIntArray's arrays and stack effects, and the Filter paths a script
// cannot reach (records without a buffer, buffers without pixels) plus the stack
// and log records of a successful call.
#include "PluginSupport.h"

#include <memory>

namespace {

using FilterPluginTest = LuaTest;

TEST_F(FilterPluginTest, RegisterInEngineDefinesFilterAndPrintsOneLine) {
  lua_pushinteger(L, 1);
  lua_pushstring(L, "kept");
  const int top = lua_gettop(L);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, register_in_engine(L));
  EXPECT_EQ("registered - Filter plug-in\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(top, lua_gettop(L));
  EXPECT_STREQ("kept", lua_tostring(L, -1));
  lua_getglobal(L, "Filter");
  EXPECT_EQ(&l_Filter, lua_tocfunction(L, -1));
}

// Each case is a Lua expression for the value toIntArray finds on top.
TEST_F(FilterPluginTest, ToIntArray) {
  struct Case {
    const char* value;
    std::vector<int> expected;  // empty: null
    int left;                   // values left on the stack above the base
    const char* key;            // the key left on top, when left is 2
  };
  const Case cases[] = {
      {"{1, 2, 3, 'x', 5}", {3, 2, 1}, 2, "4"},
      {"{1, 2, 3}", {3, 2, 1}, 0, nullptr},
      {"{'7', 2.9, -2.9, false}", {-2, 2, 7}, 2, "4"},
      {"{}", {}, 0, nullptr},
      {"{'a', 1, 2}", {}, 2, "1"},
      {"42", {}, 0, nullptr},
      {"'text'", {}, 0, nullptr},
      {"{2^31 + 5, -1}", {-1, -2147483643}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const int base = lua_gettop(L);
    ASSERT_EQ(0, luaL_loadstring(L, (std::string("return ") + c.value).c_str()));
    ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
    std::unique_ptr<int[]> array(toIntArray(L));
    if (c.expected.empty()) {
      EXPECT_EQ(nullptr, array.get());
    } else {
      ASSERT_NE(nullptr, array.get());
      EXPECT_EQ(c.expected, std::vector<int>(array.get(), array.get() + c.expected.size()));
    }
    ASSERT_EQ(base + c.left, lua_gettop(L));
    if (c.left == 2) {
      EXPECT_EQ(LUA_TTABLE, lua_type(L, -2));
      EXPECT_STREQ(c.key, lua_tostring(L, -1));
    }
    lua_settop(L, base);
  }
}

TEST_F(FilterPluginTest, ToIntArrayOnAnEmptyStackTouchesNothing) {
  ASSERT_EQ(0, lua_gettop(L));
  EXPECT_EQ(nullptr, toIntArray(L));
  EXPECT_EQ(0, lua_gettop(L));
}

// Calls Filter(bitmap at -2, spec at -1) in protected mode and returns the
// number of results.
int CallFilter(lua_State* L) {
  lua_pushcfunction(L, l_Filter); /* bitmap spec Filter */
  lua_insert(L, -3);              /* Filter bitmap spec */
  const int base = lua_gettop(L) - 3;
  EXPECT_EQ(0, lua_pcall(L, 2, LUA_MULTRET, 0));
  return lua_gettop(L) - base;
}

TEST_F(FilterPluginTest, RecordWithoutABufferIsAnUnsupportedFormat) {
  lbitmapNewRecord(L, nullptr); /* ud */
  lua_pushinteger(L, 0);        /* ud 0 */
  EXPECT_EQ(0, CallFilter(L));
  EXPECT_EQ("Filter:FAIL - Only RGB or Gray images supported.", TakeStatuses());
}

// A stride too short for the row leaves the host's buffer without pixels, so
// its rows cannot be locked.
TEST_F(FilterPluginTest, SourceWithoutPixelsFails) {
  BitmapBuffer* b = PushImage(10, 5, FORMAT_GRAY8, 4);
  ASSERT_EQ(nullptr, b->Data());
  lua_pushinteger(L, 0);
  EXPECT_EQ(0, CallFilter(L));
  const std::string statuses = TakeStatuses();
  EXPECT_EQ("Filter:FAIL", statuses.substr(statuses.rfind(' ') + 1));
}

TEST_F(FilterPluginTest, SuccessLeavesOneNewBitmapAndLogsItsPush) {
  PushImage(640, 8, FORMAT_RGB24);
  lua_pushinteger(L, 0);
  CLogCapture log(log4cplus::DEBUG_LOG_LEVEL);
  ASSERT_EQ(1, CallFilter(L));
  LBitmap* result = checkBitmap(L, -1);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(reinterpret_cast<intptr_t>(result), result->self);
  const std::vector<LogRecord>& records = log.Records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ("pushBitmap image w,h: 640 8", records[2].message);
  const std::string statuses = TakeStatuses();
  EXPECT_EQ("Filter:OK", statuses.substr(statuses.rfind(' ') + 1));
}

}  // namespace

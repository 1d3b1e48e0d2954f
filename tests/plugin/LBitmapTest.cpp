// SPDX-License-Identifier: MIT
// The LBitmap header on a real Lua state: pushBitmap's userdata, metatable and
// DEBUG records, checkBitmap and toBitmap on every kind of value, the record
// methods, and the buffer accessors the plug-in computes its layout from.
#include "PluginSupport.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace {

using LBitmapTest = LuaTest;

// checkBitmap at index 1 under lua_pcall; pushes the record as a light userdata.
int CallCheck(lua_State* L) {
  lua_pushlightuserdata(L, checkBitmap(L, 1));
  return 1;
}

TEST_F(LBitmapTest, PushBitmapWrapsTheBufferAndLogsThreeDebugRecords) {
  CLogCapture log(log4cplus::DEBUG_LOG_LEVEL);
  BitmapBuffer* b = new BitmapBuffer(640, 480, 1920, FORMAT_RGB24, 72, 0, nullptr, false);
  const int top = lua_gettop(L);
  LBitmap* record = pushBitmap(L, b);
  ASSERT_EQ(top + 1, lua_gettop(L));
  ASSERT_EQ(LUA_TUSERDATA, lua_type(L, -1));
  EXPECT_EQ(lua_touserdata(L, -1), static_cast<void*>(record));
  EXPECT_EQ(sizeof(LBitmap), lua_objlen(L, -1));
  EXPECT_EQ(b, record->buffer);
  EXPECT_EQ(reinterpret_cast<intptr_t>(record), record->self);
  EXPECT_TRUE(lbitmapIsRecord(L, lua_gettop(L)));
  ASSERT_TRUE(lua_getmetatable(L, -1)); /* ud mt */
  luaL_getmetatable(L, "LBitmap");      /* ud mt LBitmap */
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);

  std::ostringstream self, address;
  self << "pushBitmap : " << record->self;
  address << "pushBitmap image : " << static_cast<const void*>(b);
  const std::vector<LogRecord>& records = log.Records();
  ASSERT_EQ(3u, records.size());
  const std::string expected[] = {self.str(), address.str(), "pushBitmap image w,h: 640 480"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log4cplus::DEBUG_LOG_LEVEL, records[i].level);
    EXPECT_EQ(expected[i], records[i].message);
    EXPECT_EQ(430 + i, records[i].line);
    const std::string tail = "Source/Include/LBitmap.h";
    ASSERT_GE(records[i].file.size(), tail.size());
    EXPECT_EQ(tail, records[i].file.substr(records[i].file.size() - tail.size()));
  }
  EXPECT_EQ(0, address.str().compare(0, 21, "pushBitmap image : 0x"));
}

TEST_F(LBitmapTest, PushBitmapWithDebugOffWritesNoRecord) {
  CLogCapture log(log4cplus::INFO_LOG_LEVEL);
  LBitmap* record = pushBitmap(L, new BitmapBuffer(4, 4, 4, FORMAT_GRAY8, 72, 0, nullptr, false));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(record, checkBitmap(L, -1));
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(LBitmapTest, PushBitmapOfNullPushesAndLogsNothing) {
  CLogCapture log(log4cplus::DEBUG_LOG_LEVEL);
  const int top = lua_gettop(L);
  EXPECT_EQ(nullptr, pushBitmap(L, nullptr));
  EXPECT_EQ(top, lua_gettop(L));
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(LBitmapTest, WithoutTheRegistryEntryTheUserdataHasNoMetatableAndIsRefused) {
  lua_pushnil(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "LBitmap");
  BitmapBuffer b(2, 2, 4, FORMAT_GRAY8, 72, 0, nullptr, false);
  ASSERT_NE(nullptr, pushBitmap(L, &b)); /* ud */
  EXPECT_FALSE(lua_getmetatable(L, -1));
  lua_pushcfunction(L, CallCheck); /* ud check */
  lua_pushvalue(L, -2);            /* ud check ud */
  EXPECT_NE(0, lua_pcall(L, 1, 1, 0));
}

// checkBitmap on values that are no LBitmap: each raises the argument error.
TEST_F(LBitmapTest, CheckBitmapRaisesForOtherValues) {
  struct Case {
    const char* name;
    void (*push)(lua_State*);
    const char* expected;
  };
  static int anchor;
  const Case cases[] = {
      {"number", [](lua_State* L) { lua_pushinteger(L, 3); }, "userdata expected, got number"},
      {"table", [](lua_State* L) { lua_newtable(L); }, "userdata expected, got table"},
      {"light userdata", [](lua_State* L) { lua_pushlightuserdata(L, &anchor); },
       "userdata expected, got userdata"},
      {"nil", [](lua_State* L) { lua_pushnil(L); }, "userdata expected, got nil"},
      {"userdata, no metatable", [](lua_State* L) { lua_newuserdata(L, sizeof(LBitmap)); },
       "LBitmap expected, got userdata"},
      {"userdata, other metatable",
       [](lua_State* L) {
         lua_newuserdata(L, sizeof(LBitmap)); /* ud */
         luaL_newmetatable(L, "Other");       /* ud mt */
         lua_setmetatable(L, -2);             /* ud */
       },
       "LBitmap expected, got userdata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int top = lua_gettop(L);
    lua_pushcfunction(L, CallCheck);
    c.push(L);
    ASSERT_NE(0, lua_pcall(L, 1, 1, 0));
    EXPECT_NE(nullptr, std::strstr(lua_tostring(L, -1), c.expected)) << lua_tostring(L, -1);
    lua_settop(L, top);
  }
}

TEST_F(LBitmapTest, CheckBitmapReturnsTheRecordAndLeavesTheStack) {
  PushImage(3, 3, FORMAT_GRAY8);
  lua_pushinteger(L, 7);
  const int top = lua_gettop(L);
  LBitmap* record = checkBitmap(L, -2);
  EXPECT_EQ(lua_touserdata(L, -2), static_cast<void*>(record));
  EXPECT_EQ(top, lua_gettop(L));
}

// Userdata that carry the metatable but were not made by pushBitmap are
// reported and give null, whatever their size: their blocks are never read.
TEST_F(LBitmapTest, CheckBitmapReportsUserdataNotMadeAsBitmaps) {
  const struct {
    const char* name;
    size_t size;
  } cases[] = {
      {"too small for a record", 4},
      {"a record's size", sizeof(LBitmap)},
      {"larger than a record", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = lua_newuserdata(L, c.size); /* ud */
    std::memset(block, 0x5A, c.size);         // a buffer pointer that was never allocated
    luaL_getmetatable(L, "LBitmap");          /* ud mt */
    lua_setmetatable(L, -2);                  /* ud */
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, checkBitmap(L, -1));
    EXPECT_EQ("Error:##err_argumrnt_not_LBitmap##\n", testing::internal::GetCapturedStderr());
    std::memset(block, 0, c.size);  // so the fixture's __gc frees nothing
    lua_pop(L, 1);
  }
  // One that pushBitmap made is taken.
  PushImage(2, 2, FORMAT_GRAY8);
  EXPECT_NE(nullptr, checkBitmap(L, -1));
}

// Only a block that C++ code of this process noted as a record is read as one: a
// perfect copy of a record in a userdata of its own (the real buffer, self its
// own block), given the metatable and listed in a registry table such as the one
// that once held the live records, is refused; after its finalizer a record
// reads as empty; a record the finalizer forgot is no longer known.
TEST_F(LBitmapTest, CheckBitmapTrustsOnlyRecordsThisProcessMade) {
  BitmapBuffer* real = PushImage(3, 2, FORMAT_GRAY8); /* real */
  const int realIndex = lua_gettop(L);
  LBitmap* record = checkBitmap(L, realIndex);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(1, lbitmap_record_known(record));

  LBitmap* forged = static_cast<LBitmap*>(lua_newuserdata(L, sizeof(LBitmap))); /* real ud */
  forged->buffer = real;
  forged->self = reinterpret_cast<intptr_t>(forged);
  luaL_getmetatable(L, "LBitmap");                       /* real ud mt */
  lua_setmetatable(L, -2);                               /* real ud */
  lua_newtable(L);                                       /* real ud t */
  lua_pushvalue(L, -2);                                  /* real ud t ud */
  lua_pushboolean(L, 1);                                 /* real ud t ud true */
  lua_rawset(L, -3);                                     /* real ud t */
  lua_setfield(L, LUA_REGISTRYINDEX, "LBitmap.records"); /* real ud */
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, checkBitmap(L, -1));
  EXPECT_EQ("Error:##err_argumrnt_not_LBitmap##\n", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(lbitmapIsRecord(L, lua_gettop(L)));
  forged->buffer = nullptr;  // so the fixture's __gc frees nothing
  lua_pop(L, 1);             /* real */

  // The host's finalizer frees the buffer and forgets the record; a script that
  // called it itself still holds an empty record, which hides nothing.
  delete real;
  record->buffer = nullptr;
  lbitmap_record_remove(record);
  EXPECT_EQ(0, lbitmap_record_known(record));
  EXPECT_TRUE(lbitmapIsRecord(L, realIndex));
  EXPECT_EQ(record, checkBitmap(L, realIndex));
  EXPECT_EQ(-1, record->format());
}

// Argument errors give the argument's position counted from the bottom and the
// function's name, also when it is called through pcall.
TEST_F(LBitmapTest, ArgumentErrorsNameThePositionAndTheFunction) {
  lua_register(L, "checkTop", [](lua_State* L) {
    checkBitmap(L, -1);
    return 0;
  });
  const struct {
    const char* chunk;
    const char* expected;
  } cases[] = {
      {"checkTop(3)", "bad argument #1 to 'checkTop' (userdata expected, got number)"},
      {"checkTop(1, 2, {})", "bad argument #3 to 'checkTop' (userdata expected, got table)"},
      {"checkTop(io.stdout)", "bad argument #1 to 'checkTop' (LBitmap expected, got userdata)"},
      {"assert(pcall(checkTop, 'x'))",
       "bad argument #1 to 'Filter' (userdata expected, got string)"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(0, luaL_dostring(L, c.chunk));
    EXPECT_NE(nullptr, std::strstr(lua_tostring(L, -1), c.expected)) << lua_tostring(L, -1);
    lua_pop(L, 1);
  }
}

TEST_F(LBitmapTest, ToBitmapTakesAnyUserdataAndReportsOtherValues) {
  lua_pushinteger(L, 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, toBitmap(L, -1));
  EXPECT_EQ("Error:##err_argumrnt_not_LBitmap##\n", testing::internal::GetCapturedStderr());
  void* plain = lua_newuserdata(L, 1);
  EXPECT_EQ(plain, static_cast<void*>(toBitmap(L, -1)));
  static int anchor;
  lua_pushlightuserdata(L, &anchor);
  EXPECT_EQ(static_cast<void*>(&anchor), static_cast<void*>(toBitmap(L, -1)));
}

TEST_F(LBitmapTest, RecordMethods) {
  LBitmap empty(nullptr);
  EXPECT_EQ(-1, empty.format());
  EXPECT_EQ(nullptr, empty.GetBitmapBuffer());
  EXPECT_EQ(0, empty.self);
  BitmapBuffer rgb(2, 2, 8, FORMAT_RGB24, 72, 0, nullptr, false);
  LBitmap record(&rgb);
  EXPECT_EQ(3, record.format());
  EXPECT_EQ(&rgb, record.GetBitmapBuffer());
}

// A Lua allocator that fails the countdown-th growing allocation from now on.
struct CFailingAllocator {
  long countdown = -1;
  static void* Allocate(void* self, void* block, size_t oldSize, size_t newSize) {
    CFailingAllocator* a = static_cast<CFailingAllocator*>(self);
    if (newSize == 0) {
      std::free(block);
      return nullptr;
    }
    if (newSize > oldSize && a->countdown >= 0 && a->countdown-- == 0) return nullptr;
    return std::realloc(block, newSize);
  }
};

std::set<BitmapBuffer*> g_collected;  // buffers the finalizer below freed

int CollectAndNote(lua_State* L) {
  if (lua_objlen(L, 1) == sizeof(LBitmap)) {
    LBitmap* record = static_cast<LBitmap*>(lua_touserdata(L, 1));
    g_collected.insert(record->buffer);
    delete record->buffer;
    record->buffer = nullptr;
  }
  return 0;
}

int CallPush(lua_State* L) {
  pushBitmap(L, static_cast<BitmapBuffer*>(lua_touserdata(L, 1)));
  return 1;
}

// Out of memory at any allocation of pushBitmap: the error is Lua's memory
// error and the buffer is still the caller's (no finalizer frees it); once
// pushed, the userdata owns it and the collector frees it exactly once.
TEST(LBitmapMemory, PushBitmapOutOfMemoryLeavesTheBufferWithTheCaller) {
  bool pushed = false;
  for (long failAt = 0; !pushed; ++failAt) {
    SCOPED_TRACE(failAt);
    ASSERT_LT(failAt, 100) << "pushBitmap never succeeded";
    CFailingAllocator allocator;
    lua_State* L = lua_newstate(CFailingAllocator::Allocate, &allocator);
    luaL_newmetatable(L, "LBitmap");      /* mt */
    lua_pushcfunction(L, CollectAndNote); /* mt gc */
    lua_setfield(L, -2, "__gc");          /* mt */
    lua_pop(L, 1);
    // Small enough for no collector step: Lua 5.1's collector does not survive
    // an allocation failing inside it, whoever starts the step.
    BitmapBuffer* b = new BitmapBuffer(16, 16, 16, FORMAT_GRAY8, 72, 0, nullptr, false);
    lua_pushcfunction(L, CallPush); /* f */
    lua_pushlightuserdata(L, b);    /* f b */
    g_collected.clear();
    allocator.countdown = failAt;
    const int rc = lua_pcall(L, 1, 1, 0);
    pushed = allocator.countdown >= 0;  // no allocation failed
    allocator.countdown = -1;
    if (rc != 0) {
      EXPECT_EQ(LUA_ERRMEM, rc);
      lua_close(L);
      EXPECT_EQ(0u, g_collected.count(b)) << "a failed push left the buffer to the collector";
      if (g_collected.count(b) == 0) delete b;
    } else {
      lua_close(L);
      EXPECT_EQ(1u, g_collected.count(b)) << "a pushed buffer was not collected";
    }
  }
}

// The accessors of the exported interface have definitions in the plug-in
// library itself, not only in the host's.
TEST(BitmapBufferAccessors, AreExportedByThePlugin) {
  // The plug-in this test links, found by one of its own symbols.
  Dl_info self;
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&register_in_engine), &self));
  void* plugin = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, plugin) << dlerror();
  const char* const symbols[] = {
      "_ZNK12BitmapBuffer5WidthEv",       "_ZNK12BitmapBuffer6HeightEv",
      "_ZNK12BitmapBuffer6StrideEv",      "_ZNK12BitmapBuffer6FormatEv",
      "_ZNK12BitmapBuffer10ResolutionEv", "_ZNK12BitmapBuffer3BppEv",
      "_ZNK12BitmapBuffer7PaddingEv",
  };
  for (const char* name : symbols) {
    void* address = dlsym(plugin, name);
    ASSERT_NE(nullptr, address) << name;
    Dl_info info;
    ASSERT_NE(0, dladdr(address, &info)) << name;
    EXPECT_NE(nullptr, std::strstr(info.dli_fname, "libfilter_plugin"))
        << name << " in " << info.dli_fname;
  }
  dlclose(plugin);
}

TEST(BitmapBufferAccessors, BppAndPadding) {
  struct Case {
    int format;
    unsigned bpp;
  };
  const Case bpp[] = {{0, 32}, {1, 32}, {2, 32},  {9, 32}, {3, 24}, {4, 24}, {5, 8},
                      {8, 8},  {6, 1},  {10, 16}, {7, 0},  {11, 0}, {-1, 0}};
  for (const Case& c : bpp) {
    BitmapBuffer b(0, 0, 0, static_cast<ImageFormat>(c.format), 0, 0, nullptr, false);
    EXPECT_EQ(c.bpp, b.Bpp()) << "format " << c.format;
  }
  EXPECT_EQ(1u, BitmapBuffer(4, 1, 12, FORMAT_RGB24, 0, 0, nullptr, false).Padding());
  EXPECT_EQ(2u, BitmapBuffer(5, 1, 16, FORMAT_RGB24, 0, 0, nullptr, false).Padding());
  EXPECT_EQ(3u, BitmapBuffer(10, 1, 12, FORMAT_GRAY8, 0, 0, nullptr, false).Padding());
}

}  // namespace

// SPDX-License-Identifier: MIT
// LuaCallBack and the status builders on real Lua states: the chunk that runs, the
// texts CallBack receives (hostile ones included), the coroutine it returns, a
// missing or failing CallBack, the 2000-byte limit, and the host's Lua lock.
#include "ReportSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using CallBackTest = LuaStateTest;

TEST_F(CallBackTest, RunsTheOneLineChunkAndDelivers) {
  Run("function CallBack(s) got[#got + 1] = s; source = debug.getinfo(2, 'S').source;"
      " return function() end end");
  outOK(L, "Filter");
  EXPECT_EQ(std::vector<std::string>{"Filter:OK"}, Delivered());
  lua_getglobal(L, "source");
  EXPECT_STREQ("coroutine.resume(coroutine.create(CallBack('Filter:OK')))", lua_tostring(L, -1));
  lua_pop(L, 1);
}

TEST_F(CallBackTest, StatusBuildersComposeTheirTexts) {
  const std::string longName(1940, 'n');
  const struct {
    void (*send)(lua_State*, const std::string&);
    std::string name;
    std::string expected;
  } cases[] = {
      {[](lua_State* s, const std::string& n) { outOK(s, n.c_str()); }, "Filter", "Filter:OK"},
      {[](lua_State* s, const std::string& n) { outFAIL(s, n.c_str()); }, "Filter", "Filter:FAIL"},
      {[](lua_State* s, const std::string& n) { outFAIL(s, n.c_str(), "wrong filter type"); },
       "Filter", "Filter:FAIL - wrong filter type"},
      {[](lua_State* s, const std::string& n) { outFAIL(s, n.c_str(), ""); }, "Filter",
       "Filter:FAIL - "},
      {[](lua_State* s, const std::string& n) { outFALSE(s, n.c_str()); }, "Filter",
       "Filter:FALSE"},
      {[](lua_State* s, const std::string& n) { outFALSE(s, n.c_str()); }, longName,
       longName + ":FALSE"},
  };
  for (const auto& c : cases) {
    Run("got = {}");
    StderrCapture err;
    c.send(L, c.name);
    EXPECT_EQ(std::vector<std::string>{c.expected}, Delivered());
    EXPECT_EQ("", err.Text());
  }
}

// A builder cuts its text to 1999 characters; the chunk then does not fit.
TEST_F(CallBackTest, OverlongStatusIsCutAndNotDelivered) {
  const std::string name(2500, 'n');
  StderrCapture err;
  outFAIL(L, name.c_str(), "message");
  EXPECT_EQ("Error:String too long\nError:String too long\n", err.Text());
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(CallBackTest, HostileTextsArriveVerbatimAndRunNothing) {
  const std::string texts[] = {
      "')) os.exit() --",
      "'..(function() pwned = true; return '' end)()..'",
      "\\')) pwned = true --",
      "\\",
      "'",
      "a\\b\\\\c\\'",
      "line\nend",
      "\n')) pwned = true --",
      "cr\rlf\n\r\n",
      std::string("\x01") + "23\x1f" + "9\x7f",
      "tab\tvt\vff\f\x1b[0m",
      "\\0\\9\\x41\\u{41}",
      "]]--[[ ]=]",
      "\xc3\xa9\xff\x80",
      "",
  };
  for (const std::string& text : texts) {
    Run("got = {}");
    lua_pushstring(L, "below");
    const int top = lua_gettop(L);
    LuaCallBack(L, text.c_str());
    EXPECT_EQ(std::vector<std::string>{text}, Delivered()) << text;
    EXPECT_FALSE(GlobalSet("pwned")) << text;
    EXPECT_EQ(top, lua_gettop(L));
    EXPECT_STREQ("below", lua_tostring(L, -1));
    lua_settop(L, 0);
  }
}

TEST_F(CallBackTest, CoroutineRunsToItsFirstYieldOnly) {
  Run("runs = 0\n"
      "function CallBack(s) return function(...) runs = runs + 1; args = select('#', ...);"
      " coroutine.yield(); resumed = true end end");
  outOK(L, "Filter");
  Run("assert(runs == 1 and args == 0 and not resumed)");
  outFALSE(L, "Filter");
  Run("collectgarbage()");
  Run("assert(runs == 2 and not resumed)");
}

TEST_F(CallBackTest, MissingOrFailingCallBackLeavesNoTrace) {
  const char* scripts[] = {
      "CallBack = nil",
      "CallBack = 42",
      "function CallBack(s) seen = s; error('boom') end",
      "function CallBack(s) seen = s; return 7 end",
      "function CallBack(s) seen = s; return print end",
      "function CallBack(s) seen = s; return function() error('inside') end end",
      "function CallBack(s) seen = s; return function() return 1, 2, 3 end end",
  };
  for (const char* script : scripts) {
    Run(std::string("seen = nil; ") + script);
    lua_pushinteger(L, 7);
    lua_pushstring(L, "keep");
    StderrCapture err;
    outFAIL(L, "Filter", "wrong filter type");
    EXPECT_EQ("", err.Text()) << script;
    ASSERT_EQ(2, lua_gettop(L)) << script;
    EXPECT_EQ(7, lua_tointeger(L, 1));
    EXPECT_STREQ("keep", lua_tostring(L, 2));
    lua_settop(L, 0);
    lua_getglobal(L, "seen");
    if (!lua_isnil(L, -1)) {
      EXPECT_STREQ("Filter:FAIL - wrong filter type", lua_tostring(L, -1)) << script;
    }
    lua_settop(L, 0);
  }
}

// Head and tail take 48 of the 1999 characters; the limit counts the text as written
// in the chunk, so a quote, a backslash, a line feed or a carriage return counts 2,
// and every other byte (TAB, the other control bytes, 0x7F, bytes above it) counts 1.
TEST_F(CallBackTest, ChunkLimitCountsTheWrittenText) {
  const std::string controls = std::string("\t\x01\x1f\x7f\v\f\x1b") + "\x80\xff";  // 9 bytes
  const struct {
    std::string text;
    bool delivered;
    int reports;
  } cases[] = {
      {std::string(1951, 'x'), true, 0},
      {std::string(1952, 'x'), false, 1},
      {std::string(1955, 'x'), false, 1},
      {std::string(1956, 'x'), false, 2},
      {std::string(975, '\'') + "x", true, 0},
      {std::string(976, '\''), false, 1},
      {std::string(975, '\n') + "x", true, 0},
      {std::string(975, '\r') + "xx", false, 1},
      {std::string(978, '\n'), false, 2},
      {std::string(1954, 'x') + "\\", false, 2},
      {std::string(1950, 'x') + "\t", true, 0},
      {std::string(1951, '\t'), true, 0},
      {std::string(1951, '\x7f'), true, 0},
      {std::string(1951, '\x01'), true, 0},
      {std::string(1942, 'x') + controls, true, 0},
      {std::string(1943, 'x') + controls, false, 1},
      {std::string(1947, 'x') + controls, false, 2},
      {std::string(1941, 'x') + controls + "\\", false, 1},
      {std::string(1940, 'x') + controls + "\\", true, 0},
  };
  for (const auto& c : cases) {
    Run("got = {}");
    StderrCapture err;
    LuaCallBack(L, c.text.c_str());
    std::string expected;
    for (int i = 0; i < c.reports; ++i) expected += "Error:String too long\n";
    EXPECT_EQ(expected, err.Text()) << c.text.size();
    EXPECT_EQ(c.delivered ? std::vector<std::string>{c.text} : std::vector<std::string>{},
              Delivered())
        << c.text.size();
    EXPECT_EQ(0, lua_gettop(L));
  }
}

// Only the four bytes a single-quoted literal cannot hold are escaped; the chunk
// that runs (the caller's source as the script sees it) shows every other byte as
// it is.
TEST_F(CallBackTest, ChunkEscapesOnlyWhatTheLiteralCannotHold) {
  Run("function CallBack(s) got[#got + 1] = s; source = debug.getinfo(2, 'S').source;"
      " return function() end end");
  const struct {
    std::string text, written;
  } cases[] = {
      {"a\tb", "a\tb"},
      {"\x01\x1f\x7f\x80\xff", "\x01\x1f\x7f\x80\xff"},
      {"q'b\\", "q\\'b\\\\"},
      {"n\nr\r", "n\\nr\\r"},
  };
  for (const auto& c : cases) {
    Run("got = {}");
    LuaCallBack(L, c.text.c_str());
    EXPECT_EQ(std::vector<std::string>{c.text}, Delivered());
    lua_getglobal(L, "source");
    EXPECT_EQ("coroutine.resume(coroutine.create(CallBack('" + c.written + "')))",
              std::string(lua_tostring(L, -1)));
    lua_pop(L, 1);
  }
}

// A chunk compiled once is run again for the same text, and runs as a fresh load
// would: on the caller's globals, looking CallBack and coroutine up at every run, on
// the thread it is called from.
TEST_F(CallBackTest, ARepeatedTextRunsAsAFreshChunkWould) {
  outOK(L, "Filter");
  Run("function CallBack(s) got[#got + 1] = 'second ' .. s; return function() end end");
  outOK(L, "Filter");
  Run("local real = coroutine\n"
      "coroutine = {create = real.create, resume = function(co) resumed = true;"
      " return real.resume(co) end}");
  outOK(L, "Filter");
  EXPECT_EQ((std::vector<std::string>{"Filter:OK", "second Filter:OK", "second Filter:OK"}),
            Delivered());
  EXPECT_TRUE(GlobalSet("resumed"));

  // A thread with globals of its own: the chunk sees that thread's table.
  lua_State* thread = lua_newthread(L); /* thread */
  Run("own = {got = {}, coroutine = coroutine, CallBack = function(s) own.got[1] = s;"
      " return function() end end}");
  lua_getglobal(L, "own"); /* thread own */
  lua_pushvalue(L, -1);    /* thread own own */
  lua_rawseti(L, -2, 0);   // own[0] = own, harmless
  lua_xmove(L, thread, 1); /* thread */
  lua_replace(thread, LUA_GLOBALSINDEX);
  outOK(thread, "Filter");
  lua_pop(L, 1);
  Run("assert(own.got[1] == 'Filter:OK', 'the CallBack of the thread was not called')");
  EXPECT_EQ(3u, Delivered().size());
  outOK(L, "Filter");
  EXPECT_EQ(4u, Delivered().size());
}

// A report made by a thread that already holds the Lua lock (a script running Filter
// under the host's lock) goes through.
TEST_F(CallBackTest, LockIsReentrantOnItsThread) {
  lock_for_Lua();
  outOK(L, "Filter");
  lock_for_Lua_release();
  EXPECT_EQ(std::vector<std::string>{"Filter:OK"}, Delivered());
}

TEST_F(CallBackTest, WaitsForTheLockHeldByAnotherThread) {
  std::atomic<bool> done{false};
  lock_for_Lua();
  std::thread reporter([&] {
    outOK(L, "Filter");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  lock_for_Lua_release();
  reporter.join();
  EXPECT_EQ(std::vector<std::string>{"Filter:OK"}, Delivered());
}

}  // namespace

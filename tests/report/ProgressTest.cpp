// SPDX-License-Identifier: MIT
// The progress throttle, driven by a clock of the test's own: which reports send,
// the 10-second rule, a clock set back, the first calls of a process, cancellation
// leaving the memory untouched, and the time the script takes not being counted.
#include <boost/date_time/posix_time/posix_time.hpp>

namespace {
boost::posix_time::ptime fakeNow(boost::gregorian::date(2031, 5, 17), boost::posix_time::hours(12));
boost::posix_time::ptime FakeClock() { return fakeNow; }
}  // namespace

#define ZEL_PROGRESS_CLOCK() FakeClock()
#include "ReportSupport.h"

#include <locale>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::seconds;

// advance(s) moves the fake clock, so a CallBack can take script time.
int l_advance(lua_State* L) {
  fakeNow += microseconds(static_cast<int64_t>(luaL_checknumber(L, 1) * 1e6));
  return 0;
}

class ProgressTest : public LuaStateTest {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    ASSERT_TRUE(dir_.Ready());
    dir_.Claim();
    lua_register(L, "advance", l_advance);
    Run("function CallBack(s) got[#got + 1] = s; if delay then advance(delay) end;"
        " return function() end end");
  }
  SemaphoreDir dir_;
};

// The whole memory of outProgress lives as long as the process, so the table is one
// history that starts from it untouched (as under ctest, one process per test).
TEST_F(ProgressTest, SendsOnChangeAndEveryTenSecondsOtherwise) {
  if (zelProgressMemory().started)
    GTEST_SKIP() << "the progress memory was used earlier in this process";
  const struct {
    const char* what;
    int64_t advanceMicros;
    bool cancel;
    const char* name;
    int percentage;
    bool result;
    const char* sent;  // null: nothing
    double scriptSeconds;
  } steps[] = {
      {"a cancelled first call remembers nothing", 0, true, "Filter", 0, false, nullptr, 0},
      {"-1 is the starting value; the clock starts now", 20000000, false, "Filter", -1, true,
       nullptr, 0},
      {"a new percentage sends", 0, false, "Filter", 0, true, "Filter:%0", 0},
      {"repeat after 5 s", 5000000, false, "Filter", 0, true, nullptr, 0},
      {"repeat after 9.999999 s", 4999999, false, "Filter", 0, true, nullptr, 0},
      {"repeat after 10 s", 1, false, "Filter", 0, true, "Filter:%0", 0},
      {"the memory is shared by every name", 1000000, false, "Other", 0, true, nullptr, 0},
      {"a change sends at once", 0, false, "Filter", 2, true, "Filter:%2", 0},
      {"the script takes 30 s", 0, false, "Filter", 3, true, "Filter:%3", 30},
      {"its time does not count", 5000000, false, "Filter", 3, true, nullptr, 0},
      {"the clock set back never sends a repeat", -100000000, false, "Filter", 3, true, nullptr, 0},
      {"but a change still sends", 0, false, "Filter", 4, true, "Filter:%4", 0},
      {"cancelled with a new percentage", 1000000, true, "Filter", 5, false, nullptr, 0},
      {"old is still 4", 1000000, false, "Filter", 4, true, nullptr, 0},
      {"timeout is still that of the last send", 8000000, false, "Filter", 4, true, "Filter:%4", 0},
      {"the request was consumed", 0, false, "Filter", 7, true, "Filter:%7", 0},
      {"negative percentages", 0, false, "Filter", -5, true, "Filter:%-5", 0},
      {"back to the starting value", 0, false, "Filter", -1, true, "Filter:%-1", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Run("got = {}; delay = " + std::to_string(step.scriptSeconds));
    fakeNow += microseconds(step.advanceMicros);
    if (step.cancel) dir_.Request(1);
    EXPECT_EQ(step.result, outProgress(L, step.name, step.percentage));
    EXPECT_EQ(step.sent ? std::vector<std::string>{step.sent} : std::vector<std::string>{},
              Delivered());
    EXPECT_EQ(0, dir_.Value());
    EXPECT_EQ(0, lua_gettop(L));
  }
}

// Digits only, even when the global locale groups thousands.
TEST_F(ProgressTest, PercentageIgnoresTheGlobalLocale) {
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
  };
  fakeNow += seconds(10);  // sends whatever was sent before
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_TRUE(outProgress(L, "Filter", 1234567));
  std::locale::global(previous);
  EXPECT_EQ(std::vector<std::string>{"Filter:%1234567"}, Delivered());
}

}  // namespace

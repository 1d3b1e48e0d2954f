// SPDX-License-Identifier: MIT
// Hostile CallBack functions: ones that raise, yield, return what a coroutine
// cannot be made of, start many coroutines, collect garbage, or call Filter
// from inside a report (once, or until Lua's C stack limit). The run they
// report on must complete with an exact result and its own status last.
#include "Allocator.h"
#include "LuaHost.h"

namespace harden {
namespace {

struct AbuseCase {
  const char* name;
  const char* setup;  // defines CallBack; `statuses` records what it sees
  const char* call;   // sets the global `result` from src
  int finals;         // final statuses recorded; -1: not counted
  bool outerLast;     // the last text recorded is the outer run's "Filter:OK"
  int minEntered;     // nested Filter calls that must have been made
};

// Test output and CTest show a case by its name, not as the struct's bytes.
void PrintTo(const AbuseCase& c, std::ostream* os) { *os << c.name; }

const char* const kRecord = "statuses[#statuses + 1] = s ";

std::string Callback(const char* body) {
  return std::string("function CallBack(s) ") + kRecord + body + " end";
}

class CallbackAbuse : public ::testing::TestWithParam<AbuseCase> {};

TEST_P(CallbackAbuse, RunCompletesWithItsOwnStatus) {
  const AbuseCase c = GetParam();
  CLuaHost host;
  BitmapBuffer* src = host.MakeImage("src", 23, 420, 3, 7);
  BitmapBuffer* other = host.MakeImage("other", 11, 9, 5, 8);
  ASSERT_TRUE(src != nullptr && other != nullptr);
  const Shape shape = Shape::Of(src), otherShape = Shape::Of(other);
  const std::vector<uint8_t> expected = CLuaHost::Expected(src, BuiltinKernel(0));
  const std::vector<uint8_t> otherExpected = CLuaHost::Expected(other, BuiltinKernel(5));
  host.Run("entered, returned, nested = 0, 0, nil");
  // A first run settles what the process allocates once (locales, logger);
  // it ends on a percentage other than 0, so the next run's first is sent.
  host.Run("Filter(src, 0) collectgarbage('collect')");
  host.Run(c.setup);
  host.TakeStatuses();

  const std::string call = c.call;
  const std::string restore = "coroutine = package.loaded.coroutine CallBack = nil";
  // Twice: results made by finalizers during the first collection are garbage
  // only for the second.
  const std::string release =
      "result, nested = nil, nil collectgarbage('collect') collectgarbage('collect')";
  const int64_t live = LiveAllocations();
  host.Run(call);
  host.Run("log = statuses statuses = {}");  // what the outer run and its nested ones sent
  host.Run(restore);
  const bool resultExact = host.ResultEquals("result", shape, expected);
  const bool nestedExact =
      host.Buffer("nested") == nullptr || host.ResultEquals("nested", otherShape, otherExpected);
  // A source the call alone held is gone now, with its two blocks.
  const int64_t sourceBlocks = host.Buffer("src") == nullptr ? 2 : 0;
  host.Run(release);
  EXPECT_EQ(live - sourceBlocks, LiveAllocations()) << "memory was left behind";
  EXPECT_TRUE(resultExact) << "the outer result is wrong";
  EXPECT_TRUE(nestedExact) << "the nested result is wrong";
  host.Run("assert(entered == returned, 'a nested Filter call did not return')");
  host.Run("assert(entered >= " + std::to_string(c.minEntered) +
           ", 'too few nested calls: ' .. entered)");

  const std::vector<std::string> log = host.Texts("log");
  // Nested runs interleave their progress with the outer run's, so each text
  // is checked for its kind, then the finals are counted.
  int finals = 0;
  for (const std::string& s : log) {
    std::vector<RunLog> one;
    std::string why;
    ASSERT_TRUE(SplitRuns({s}, &one, &why) || why.find("progress after") != std::string::npos) << s;
    finals += int(one.size());
  }
  if (c.finals >= 0) {
    EXPECT_EQ(c.finals, finals);
  }
  if (c.outerLast) {
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Filter:OK", log.back()) << "the outer run's status must come last";
  }
}

const std::string kRaises = Callback("error('boom')");
const std::string kRaisesTable = Callback("error({})");
const std::string kNumber = Callback("return 42");
const std::string kCFunction = Callback("return print");
const std::string kYields =
    Callback("return function() coroutine.yield(1) error('never resumed') end");
const std::string kYieldsItself = Callback("coroutine.yield() return function() end");
const std::string kCoroutines = Callback(
    "for i = 1, 300 do local co = coroutine.create(function(n) coroutine.yield(n) end) "
    "coroutine.resume(co, i) end "
    "return function() for i = 1, 50 do coroutine.wrap(function() coroutine.yield() end)() end "
    "end");
const std::string kCollects =
    Callback("collectgarbage('collect') return function() collectgarbage('collect') end");
const std::string kNestedOnce = Callback(
    "if entered == 0 and s:find('%%') then entered = 1 nested = Filter(other, 5) "
    "returned = 1 end return function() end");
const std::string kNestedSame = Callback(
    "if entered == 0 and s:find('%%') then entered = 1 Filter(src, 0) returned = 1 end return "
    "function() end");
// Each run's first report starts another run, until Lua refuses to go deeper.
const std::string kRecursive = Callback(
    "if s == 'Filter:%0' then entered = entered + 1 Filter(src, 0) returned = returned + 1 end "
    "return function() end");
const std::string kDropsCoroutine = Callback("coroutine = nil return function() end");
// Finalizers of garbage proxies run Filter whenever the collector gets to them
// during the call: inside a report, or at an allocation the plug-in makes.
const std::string kFinalizers =
    "function makeGarbage() for i = 1, 200 do local p = newproxy(true) getmetatable(p).__gc = "
    "function() "
    "if inFilter then entered = entered + 1 Filter(other, 5) returned = returned + 1 end end end "
    "end " +
    Callback("collectgarbage('step') return function() end");

const char* const kPlain = "result = Filter(src, 0)";
// The source's only reference is the call's own stack.
const char* const kOnlyOnStack =
    "local function take() local s = src src = nil return s end result = Filter(take(), 0)";
const char* const kAmidGarbage =
    "makeGarbage() inFilter = true result = Filter(src, 0) inFilter = false";
const char* const kInCoroutine =
    "local co = coroutine.create(function() result = Filter(src, 0) end) "
    "assert(coroutine.resume(co)) assert(coroutine.status(co) == 'dead')";

// 420 rows: 50 bands of 8 rows, 50 progress reports per run.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, CallbackAbuse,
    ::testing::Values(
        AbuseCase{"raises", kRaises.c_str(), kPlain, 1, true, 0},
        AbuseCase{"raises_a_table", kRaisesTable.c_str(), kPlain, 1, true, 0},
        AbuseCase{"returns_a_number", kNumber.c_str(), kPlain, 1, true, 0},
        AbuseCase{"returns_a_c_function", kCFunction.c_str(), kPlain, 1, true, 0},
        AbuseCase{"is_not_a_function", "CallBack = 7", kPlain, 0, false, 0},
        AbuseCase{"is_undefined", "CallBack = nil", kPlain, 0, false, 0},
        AbuseCase{"coroutine_yields", kYields.c_str(), kPlain, 1, true, 0},
        AbuseCase{"yields_across_the_report", kYieldsItself.c_str(), kInCoroutine, 1, true, 0},
        AbuseCase{"many_coroutines", kCoroutines.c_str(), kPlain, 1, true, 0},
        AbuseCase{"collects_the_source", kCollects.c_str(), kOnlyOnStack, 1, true, 0},
        AbuseCase{"filters_another_image", kNestedOnce.c_str(), kPlain, 2, true, 1},
        AbuseCase{"filters_its_source", kNestedSame.c_str(), kPlain, 2, true, 1},
        AbuseCase{"recurses_without_limit", kRecursive.c_str(), kPlain, -1, true, 50},
        AbuseCase{"removes_coroutine", kDropsCoroutine.c_str(), kPlain, 0, false, 0},
        AbuseCase{"finalizers_filter", kFinalizers.c_str(), kAmidGarbage, -1, true, 1}),
    [](const ::testing::TestParamInfo<AbuseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harden

// SPDX-License-Identifier: MIT
// Cancellation at every band: a request set through the semaphore just before
// the probe of band k ends that run with "Filter:FALSE" after the reports of
// bands 0 to k-1, frees everything the run allocated, and leaves the next run
// on the same state complete and exact.
#include "Allocator.h"
#include "HostGuards.h"
#include "LuaHost.h"

namespace harden {
namespace {

struct CancelCase {
  unsigned width, height;
  int format, builtin;
  bool lockChecking;
};

class CancelEveryBand : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelEveryBand, EndsThatRunOnlyAndFreesItsDestination) {
  const CancelCase c = GetParam();
  const CLockChecking locks(c.lockChecking);
  CLuaHost host;
  ClearCancel();
  host.Run(
      "cancelOn = nil\n"
      "function CallBack(s)\n"
      "  statuses[#statuses + 1] = s\n"
      "  if s == cancelOn then assert(request_cancel()) end\n"
      "  return function() end\n"
      "end");
  BitmapBuffer* src = host.MakeImage("src", c.width, c.height, c.format, c.height);
  ASSERT_NE(nullptr, src);
  const Shape shape = Shape::Of(src);
  const std::vector<uint8_t> expected = CLuaHost::Expected(src, BuiltinKernel(c.builtin));
  const std::vector<int> percentages = BandPercentages(c.height);
  const std::string call = "result = Filter(src, " + std::to_string(c.builtin) + ")";

  // A first run settles what the process allocates once (locales, logger).
  host.Run(call + " result = nil collectgarbage('collect')");
  host.TakeStatuses();

  const std::string cancelledCall = call + " cancelled = result result = nil";
  const std::string nextCall = "cancelOn = nil " + call;
  for (size_t k = 0; k < percentages.size(); ++k) {
    SCOPED_TRACE("cancelled before band " + std::to_string(k));
    if (k == 0) {
      host.Run("cancelOn = nil");
      ASSERT_TRUE(RequestCancel());
    } else {
      host.Run("cancelOn = 'Filter:%" + std::to_string(percentages[k - 1]) + "'");
    }
    EXPECT_EQ(0, LeftBehind(host.L, cancelledCall.c_str()))
        << "the cancelled run left memory behind";
    host.Run("assert(cancelled == nil, 'a cancelled run returned a value')");
    std::vector<RunLog> runs;
    std::string why;
    ASSERT_TRUE(SplitRuns(host.TakeStatuses(), &runs, &why)) << why;
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("Filter:FALSE", runs[0].final);
    EXPECT_TRUE(ProgressMatches(runs[0].progress,
                                std::vector<int>(percentages.begin(), percentages.begin() + k)));

    // The request was consumed: the next run goes through.
    host.Run(nextCall);
    runs.clear();
    ASSERT_TRUE(SplitRuns(host.TakeStatuses(), &runs, &why)) << why;
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("Filter:OK", runs[0].final);
    EXPECT_TRUE(ProgressMatches(runs[0].progress, percentages));
    EXPECT_TRUE(host.ResultEquals("result", shape, expected));
    host.Run("result = nil collectgarbage('collect')");
  }
}

// 1000 rows: 49 bands of 20; 449 rows: 50 bands of 8 and the rest with the last;
// 30 rows: a single band, so only a request made before the call stops it;
// 3 rows under an 11 x 11 kernel: an image shorter than the kernel's half.
INSTANTIATE_TEST_SUITE_P(Images, CancelEveryBand,
                         ::testing::Values(CancelCase{5, 1000, 5, 0, false},
                                           CancelCase{7, 449, 3, 32, true},
                                           CancelCase{9, 30, 5, 2, false},
                                           CancelCase{9, 3, 3, 32, true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                           const CancelCase& c = info.param;
                           return std::string(c.format == 5 ? "gray_" : "rgb_") +
                                  std::to_string(c.height) + "_rows_builtin_" +
                                  std::to_string(c.builtin) +
                                  (c.lockChecking ? "_lock_checking" : "");
                         });

}  // namespace
}  // namespace harden

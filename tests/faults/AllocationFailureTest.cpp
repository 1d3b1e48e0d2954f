// SPDX-License-Identifier: MIT
// Memory exhaustion where the plug-in allocates: every allocation of a run is
// made to fail in turn (the countdown), and the ones that matter are named
// (the destination, the filter record, the kernel array, the stream's block of
// Apply). A run then ends with one "Filter:FAIL" and no result,
// or, where the allocation only carried a progress text, completes exactly;
// nothing is leaked and the next run on the same state succeeds.
#include "Allocator.h"
#include "LuaHost.h"
#include "RowKernel.h"

namespace harden {
namespace {

// The main image: 13 x 420 RGB, stride 40 (50 bands of 8 rows). Beside it one
// whose stride (42) is no aligned row length, so its rows go through scratch
// rows, and one of 3 rows, fewer than an 11 x 11 kernel reaches. The table
// kernel is an asymmetric 5 x 5 with divisor 7.
const unsigned kWidth = 13, kHeight = 420, kStride = 40;

struct Image {
  const char* name;
  unsigned height, stride;
};
const Image kMain{"src", kHeight, kStride}, kStaged{"staged", 60, 42}, kShort{"short", 3, kStride};

reference::Kernel TableKernel() {
  reference::Kernel k;
  k.size = 5;
  k.divisor = 7;
  for (int i = 0; i < 25; ++i) k.weights.push_back((i * 7) % 5 - 1);
  return k;
}

struct Outcome {
  std::string final;   // the run's one final status ("" when the log was wrong)
  int64_t leftBehind;  // operator-new blocks alive after the result was released
};

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearCancel();
    StopFailing();
    TakeFailedAllocations();
    RegisterFailureFunctions(host_.L);
    for (const Image& image : {kMain, kStaged, kShort}) {
      BitmapBuffer* b =
          host_.MakeImage(image.name, kWidth, image.height, 3, image.height, image.stride);
      ASSERT_NE(nullptr, b);
      buffers_.push_back(b);
    }
    host_.Run(
        "result = Filter(src, 0) result = Filter(staged, 32) result = nil "
        "collectgarbage('collect')");
    host_.TakeStatuses();  // the process's one-time allocations are made
  }
  void TearDown() override {
    StopFailing();
    BitmapBuffer::SetLockChecking(false);
  }

  BitmapBuffer* Buffer(const Image& image) { return host_.Buffer(image.name); }

  // Runs `result = Filter(image, spec)` with the trigger `arm` set just around
  // the call, checks the result against the run's only final status, releases
  // the result and counts what stayed allocated.
  Outcome RunOnce(const Image& image, const std::string& spec, const std::vector<uint8_t>& expected,
                  const std::string& arm = "") {
    const std::string call =
        arm + " result = Filter(" + image.name + ", " + spec + ") stop_failing()";
    const std::string release = "result = nil collectgarbage('collect')";
    const Shape shape = Shape::Of(Buffer(image));
    const int64_t live = LiveAllocations();
    host_.Run(call);
    const bool returned = host_.Buffer("result") != nullptr;
    const bool exact = returned && host_.ResultEquals("result", shape, expected);
    host_.Run(release);
    Outcome outcome{"", LiveAllocations() - live};

    std::vector<RunLog> runs;
    std::string why;
    if (!SplitRuns(host_.TakeStatuses(), &runs, &why)) {
      ADD_FAILURE() << why;
    } else if (runs.size() != 1) {
      ADD_FAILURE() << runs.size() << " final statuses";
    } else {
      outcome.final = runs[0].final;
      if (outcome.final == "Filter:OK") {
        EXPECT_TRUE(exact) << "the result is wrong";
      } else {
        EXPECT_FALSE(returned) << "a failed run returned a value";
      }
    }
    return outcome;
  }

  CLuaHost host_;
  std::vector<BitmapBuffer*> buffers_;
};

TEST_F(AllocationFailure, EveryAllocationOfARunMayFail) {
  struct Case {
    Image image;
    std::string spec;
    reference::Kernel kernel;
    bool lockChecking;
  };
  const std::string table = KernelTable(TableKernel());
  const Case cases[] = {
      {kMain, "0", BuiltinKernel(0), false},    {kMain, "32", BuiltinKernel(32), false},
      {kMain, table, TableKernel(), false},     {kMain, "0", BuiltinKernel(0), true},
      {kMain, "32", BuiltinKernel(32), true},   {kMain, table, TableKernel(), true},
      {kStaged, "0", BuiltinKernel(0), false},  {kStaged, table, TableKernel(), true},
      {kShort, "32", BuiltinKernel(32), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image.name) + " with " + c.spec +
                 (c.lockChecking ? ", lock checking" : ""));
    BitmapBuffer::SetLockChecking(c.lockChecking);
    const std::vector<uint8_t> expected = CLuaHost::Expected(Buffer(c.image), c.kernel);
    EXPECT_EQ("Filter:OK", RunOnce(c.image, c.spec, expected).final);
    int failures = 0;
    for (int64_t n = 0;; ++n) {
      ASSERT_LT(n, 20000) << "the countdown never ran out";
      const Outcome outcome =
          RunOnce(c.image, c.spec, expected, "fail_allocation_in(" + std::to_string(n) + ")");
      const bool hit = TakeFailedAllocations() != 0;
      ASSERT_EQ(0, outcome.leftBehind)
          << "allocation " << n << " failed and memory was left behind";
      if (!hit) {
        EXPECT_EQ("Filter:OK", outcome.final);
        break;
      }
      ASSERT_TRUE(outcome.final == "Filter:OK" || outcome.final == "Filter:FAIL")
          << "allocation " << n << ": " << outcome.final;
      failures += outcome.final == "Filter:FAIL";
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ("Filter:OK", RunOnce(c.image, c.spec, expected).final) << "the host does not go on";
  }
}

TEST_F(AllocationFailure, NamedAllocationsEndTheRunWithFail) {
  // The stream's rows are the pixels' bytes long, whatever the buffer's stride.
  const size_t L = size_t(kWidth) * 3;
  // A stream's block: 2 * half carried rows and a window of the first band's rows
  // past its first half (half to 2 * half), then the kernel scratch.
  const size_t kStreamScratch =
      image_filter::KERNEL_SCRATCH_ALIGN + image_filter::KERNEL_SCRATCH_BYTES;
  struct Case {
    const char* what;
    std::string spec;
    reference::Kernel kernel;
    size_t bytes;
  };
  const Case cases[] = {
      {"destination object", "0", BuiltinKernel(0), sizeof(BitmapBuffer)},
      {"destination pixels", "0", BuiltinKernel(0), size_t(kHeight) * kStride},
      {"filter record (11 x 11)", "32", BuiltinKernel(32), (121 + 3) * sizeof(int32_t)},
      {"kernel array of a table", KernelTable(TableKernel()), TableKernel(),
       (2 + 25) * sizeof(int)},
      {"stream block of the first band (5 x 5)", "2", BuiltinKernel(2), 8 * L + kStreamScratch},
      {"stream block of the first band (11 x 11)", "32", BuiltinKernel(32),
       15 * L + kStreamScratch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> expected = CLuaHost::Expected(Buffer(kMain), c.kernel);
    const std::string arm = "fail_allocation_of_size(" + std::to_string(c.bytes) + ")";
    const Outcome failed = RunOnce(kMain, c.spec, expected, arm);
    EXPECT_EQ("Filter:FAIL", failed.final);
    EXPECT_EQ(0, failed.leftBehind);
    EXPECT_EQ(1, TakeFailedAllocations());
    EXPECT_EQ("Filter:OK", RunOnce(kMain, c.spec, expected).final);
  }
}

}  // namespace
}  // namespace harden

// SPDX-License-Identifier: MIT
// Concurrency: two Lua states on two threads filtering at once, with progress
// reports, cancellation requests and the host's lock checking on, and filter
// objects streaming on several threads. Meant for ThreadSanitizer (the tsan
// build), and run in every other build too. The two states' images have
// disjoint sets of progress percentages, so a report delivered to the wrong
// state shows, and are wide enough that their bands take the worker pool,
// which one of them holds while the other runs inline.
#include "FilterPaths.h"
#include "HostGuards.h"
#include "LuaHost.h"

extern "C" int filter_plugin_open_module(lua_State* L);

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace harden {
namespace {

// Lets the threads start their work together.
class CStartLine {
 public:
  explicit CStartLine(int count) : waiting_(count) {}
  void Arrive() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (--waiting_ == 0) ready_.notify_all();
    ready_.wait(hold, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int waiting_;
};

struct Worker {
  unsigned width, height;
  int format;
  std::vector<std::string> specs;  // one run each: a built-in number or a kernel table
  std::vector<reference::Kernel> kernels;
  int cancelRun;  // the run whose report asks for cancellation, or -1
  int cancelAt;   // ... at this percentage
  // Filled by the thread.
  int ok = 0, cancelled = 0;
};

reference::Kernel Asymmetric7() {
  reference::Kernel k;
  k.size = 7;
  k.divisor = 0;  // taken as 1
  for (int i = 0; i < 49; ++i) k.weights.push_back(i % 3 == 0 ? 2 : i % 5 == 0 ? -3 : 0);
  return k;
}

void RunWorker(Worker* w, CStartLine* start) {
  CLuaHost host;
  host.Run(
      "cancelOn = nil\n"
      "function CallBack(s)\n"
      "  statuses[#statuses + 1] = s\n"
      "  if s == cancelOn then request_cancel() end\n"
      "  return function() coroutine.yield() end\n"
      "end");
  BitmapBuffer* src = host.MakeImage("src", w->width, w->height, w->format, w->height);
  ASSERT_NE(nullptr, src);
  const Shape shape = Shape::Of(src);
  const std::vector<int> percentages = BandPercentages(w->height);
  const std::set<int> own(percentages.begin(), percentages.end());
  start->Arrive();
  for (size_t i = 0; i < w->specs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + " of the " + std::to_string(w->height) +
                 "-row image");
    host.Run(int(i) == w->cancelRun ? "cancelOn = 'Filter:%" + std::to_string(w->cancelAt) + "'"
                                    : "cancelOn = nil");
    host.Run("result = Filter(src, " + w->specs[i] + ")");
    std::vector<RunLog> runs;
    std::string why;
    ASSERT_TRUE(SplitRuns(host.TakeStatuses(), &runs, &why)) << why;
    ASSERT_EQ(1u, runs.size()) << "each run ends with exactly one status of its own";
    // The throttle is process-wide: the other state's reports may make this
    // one's drop, but never add to them.
    for (int p : runs[0].progress)
      EXPECT_TRUE(own.count(p)) << "progress " << p << " belongs to the other run";
    if (runs[0].final == "Filter:OK") {
      ++w->ok;
      EXPECT_TRUE(host.ResultEquals("result", shape, CLuaHost::Expected(src, w->kernels[i])));
    } else {
      EXPECT_EQ("Filter:FALSE", runs[0].final);
      ++w->cancelled;
      host.Run("assert(result == nil)");
    }
    host.Run("result = nil collectgarbage('step')");
  }
}

TEST(Threads, TwoStatesFilterAtOnceWithReportsAndCancellation) {
  const CLockChecking checking(true);
  ClearCancel();
  const reference::Kernel asym = Asymmetric7();
  // 1000 rows report 0, 2, ..., 96; 401 rows report 0, 1, 3, ..., 97.
  Worker a{1000,
           1000,
           5,
           {"0", "32", KernelTable(asym), "17", "0", "32", "45", "8"},
           {BuiltinKernel(0), BuiltinKernel(32), asym, BuiltinKernel(17), BuiltinKernel(0),
            BuiltinKernel(32), BuiltinKernel(45), BuiltinKernel(8)},
           2,
           50};
  Worker b{600,
           401,
           3,
           {"33", "0", "19", KernelTable(asym), "33", "2", "49", "30"},
           {BuiltinKernel(33), BuiltinKernel(0), BuiltinKernel(19), asym, BuiltinKernel(33),
            BuiltinKernel(2), BuiltinKernel(49), BuiltinKernel(30)},
           5,
           51};
  CStartLine start(2);
  std::thread ta(RunWorker, &a, &start);
  std::thread tb(RunWorker, &b, &start);
  ta.join();
  tb.join();
  // Each request is consumed by the next probe of either run; the probe reads
  // and then resets, so both runs may see one request. Two requests set before
  // any probe runs are one value in the semaphore, so they may also merge.
  const int requests = 2, cancelled = a.cancelled + b.cancelled;
  EXPECT_GE(cancelled, 1);
  EXPECT_LE(cancelled, 2 * requests);
  EXPECT_EQ(int(a.specs.size() + b.specs.size()), a.ok + b.ok + cancelled);
}

// Separate filter objects on separate threads stream their images without
// sharing anything: every result equals the reference for every band split.
TEST(Threads, FilterObjectsStreamIndependently) {
  const int threads = 4;
  std::vector<std::thread> pool;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &mismatches] {
      std::mt19937 rng(1234 + t);
      for (int round = 0; round < 12; ++round) {
        const int builtin = int(rng() % 50);
        const reference::Kernel k = BuiltinKernel(builtin);
        const unsigned bpp = rng() % 2 ? 24 : 8, width = 1 + rng() % 70, height = 1 + rng() % 60;
        const unsigned alignment = 1u << (rng() % 4);
        const size_t L = ImageWidthBytes(width, bpp, alignment);
        std::vector<uint8_t> src(L * height), dst(L * height, 0), expected(L * height, 0);
        for (auto& byte : src) byte = uint8_t(rng());
        reference::FilterImage(src.data(), expected.data(), width, height, bpp / 8, L, k);
        CImageFilter f;
        f.Create(SystemFilter(builtin), alignment);
        const unsigned half = f.GetHalf();
        if (height < half) continue;  // a first band needs half rows
        unsigned fed = 0, written = 0;
        while (fed < height) {
          unsigned count =
              fed == 0 ? half + rng() % (height - half + 1) : rng() % (height - fed + 1);
          const int r =
              f.Apply(width, count, bpp, src.data() + size_t(fed) * L,
                      fed == 0 ? STAGE_FIRST : STAGE_MIDDLE, dst.data() + size_t(written) * L);
          if (r < 0) {
            ++mismatches;
            return;
          }
          fed += count;
          written += unsigned(r) / L;
        }
        if (f.Apply(width, 0, bpp, nullptr, STAGE_LAST, dst.data() + size_t(written) * L) < 0 ||
            dst != expected)
          ++mismatches;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(0, mismatches.load());
}

// fp.filter's threads option holds for its own call: two states filtering at
// once with different counts each get correct bytes, and neither call changes
// the process-wide setting that the other (and the global Filter) would read.
TEST(Threads, ThreadsOptionIsPerCall) {
  const CLockChecking checking(true);
  ClearCancel();
  const unsigned defaultThreads = zelFilterThreads();
  std::atomic<bool> running{true};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (running.load())
      if (zelFilterThreads() != defaultThreads) ++changed;
  });
  struct Run {
    unsigned threads, width, height;
    int format;
    int ok = 0;
  };
  Run runs[2] = {{2, 700, 500, 5}, {7, 300, 400, 3}};
  CStartLine start(2);
  auto work = [&start](Run* r) {
    CLuaHost host;
    lua_pushcfunction(host.L, filter_plugin_open_module); /* open */
    lua_call(host.L, 0, 1);                               /* fp */
    lua_setglobal(host.L, "fp");
    BitmapBuffer* src = host.MakeImage("src", r->width, r->height, r->format, r->height);
    ASSERT_NE(nullptr, src);
    const Shape shape = Shape::Of(src);
    start.Arrive();
    for (int spec : {0, 32, 33, 17}) {
      host.Run("result = assert(fp.filter(src, " + std::to_string(spec) +
               ", { threads = " + std::to_string(r->threads) + " }))");
      if (host.ResultEquals("result", shape, CLuaHost::Expected(src, BuiltinKernel(spec)))) ++r->ok;
      host.Run("result = nil collectgarbage('step')");
    }
  };
  std::thread ta(work, &runs[0]);
  std::thread tb(work, &runs[1]);
  ta.join();
  tb.join();
  running.store(false);
  watcher.join();
  EXPECT_EQ(4, runs[0].ok);
  EXPECT_EQ(4, runs[1].ok);
  EXPECT_EQ(0, changed.load()) << "a call changed the process-wide thread setting";
}

}  // namespace
}  // namespace harden

// SPDX-License-Identifier: MIT
// The whole-image slab schedule: byte-identical to the band stream and the
// reference for tall, short, narrow and one-row images, every kernel size,
// every row path, 1 to 8 threads, whole images and row ranges; its progress
// reports; a stop from the progress function or the probe ending every
// worker within a chunk.
#include "BandStream.h"
#include "FilterPaths.h"
#include <filter_plugin/ImageFilter.h>
#include "FilterKernels.h"
#include "ReferenceFilter.h"
#include "RowKernel.h"
#include "Slabs.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using image_filter::CSlabStream;

// Restores the engine's switches however a test ends.
struct SlabGuard {
  SlabGuard() {
    // Small fixtures are cut into several slabs and chunks too.
    image_filter::SetPoolMinSliceWork(1);
    image_filter::SetSubRunWork(1);
  }
  ~SlabGuard() {
    image_filter::SetPoolMinSliceWork(image_filter::POOL_MIN_SLICE_WORK);
    image_filter::SetSubRunWork(0);
    image_filter::ForceRowPath(image_filter::ROW_PATH_BEST);
    // Slab calls grow the pool to the threads they ask for; later tests
    // count the workers of their own settings.
    image_filter::StopPoolWorkers();
  }
};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

struct Picture {
  uint32_t width, height, bpp;
  size_t stride;
  std::vector<uint8_t> bytes;
  size_t PixelBytes() const { return size_t(width) * (bpp / 8); }
};

// The reference result of rows [first, end) in a destination laid out like
// `before` (rows dstStride apart), every other byte kept.
std::vector<uint8_t> Expected(const Picture& p, size_t dstStride, const reference::Kernel& k,
                              std::vector<uint8_t> before, uint32_t first, uint32_t end) {
  std::vector<uint8_t> packed(p.PixelBytes() * p.height), out(packed.size());
  for (uint32_t y = 0; y < p.height; ++y)
    std::memcpy(&packed[y * p.PixelBytes()], &p.bytes[y * p.stride], p.PixelBytes());
  reference::FilterImage(packed.data(), out.data(), p.width, p.height, p.bpp / 8, p.PixelBytes(),
                         k);
  for (uint32_t y = first; y < end; ++y)
    std::memcpy(&before[y * dstStride], &out[y * p.PixelBytes()], p.PixelBytes());
  return before;
}

// The band stream's result: the image in one first band and the flush.
std::vector<uint8_t> Banded(CImageFilter& f, const Picture& p, size_t dstStride,
                            std::vector<uint8_t> dst) {
  image_filter::CBandStream stream(f, p.width, p.height, p.bpp);
  const image_filter::BandFed first = stream.Feed(p.bytes.data(), p.stride, p.height, STAGE_FIRST,
                                                  dst.data(), dstStride, nullptr, nullptr);
  EXPECT_EQ(image_filter::BAND_OK, first.outcome);
  if (first.rows == p.height) return dst;  // an image shorter than half, flushed already
  const image_filter::BandFed flush =
      stream.Feed(nullptr, p.stride, 0, STAGE_LAST, dst.data() + first.rows * dstStride, dstStride,
                  nullptr, nullptr);
  EXPECT_EQ(image_filter::BAND_OK, flush.outcome);
  EXPECT_EQ(p.height, first.rows + flush.rows);
  return dst;
}

reference::Kernel RandomKernel(std::mt19937& rng, uint32_t size) {
  reference::Kernel k;
  k.size = size;
  k.divisor = 1 + rng() % 40;
  k.bias = rng() % 7;
  k.weights.resize(size * size);
  for (auto& w : k.weights) w = int32_t(rng() % 21) - 10;
  // Half the kernels mirror-symmetric, for the folded row kernels.
  if (rng() % 2 == 0)
    for (uint32_t i = 0; i < size; ++i)
      for (uint32_t j = 0; j < size; ++j)
        k.weights[i * size + j] =
            k.weights[std::min(i, size - 1 - i) * size + std::min(j, size - 1 - j)];
  return k;
}

}  // namespace

TEST(Slabs, MatchTheBandStreamAndTheReference) {
  SlabGuard guard;
  std::mt19937 rng(26);
  for (uint32_t size : {3u, 5u, 7u, 9u, 11u, 13u, 31u}) {
    const reference::Kernel k = RandomKernel(rng, size);
    const uint32_t h = size / 2;
    struct Shape {
      const char* what;
      uint32_t width, height;
    };
    const Shape shapes[] = {
        {"tall", 9, 150},      {"short", 40, h > 1 ? h - 1 : 1}, {"half high", 23, h + 1},
        {"narrow", 2 * h, 40}, {"just wide", 2 * h + 1, 41},     {"one row", 70, 1},
        {"wide", 131, 37}};
    for (const Shape& s : shapes)
      for (uint32_t bpp : {8u, 24u}) {
        Picture p{s.width, s.height, bpp, 0, {}};
        p.stride = p.PixelBytes() + rng() % 5;
        p.bytes = RandomBytes(rng, p.stride * p.height + 1);
        const size_t dstStride = p.PixelBytes() + rng() % 7;
        const std::vector<uint8_t> before = RandomBytes(rng, dstStride * p.height + 1);
        // The whole image, and a range of rows inside it.
        const uint32_t first = p.height > 4 ? 1 + rng() % (p.height / 2) : 0;
        const uint32_t end = p.height > 4 ? p.height - rng() % (p.height - first) : p.height;
        for (auto path : {image_filter::ROW_PATH_PROCESS_ONLY, image_filter::ROW_PATH_PORTABLE,
                          image_filter::ROW_PATH_BEST}) {
          image_filter::ForceRowPath(path);
          CImageFilter f;
          ASSERT_EQ(1, f.Create(k.size, k.divisor, k.bias, k.weights.data(), 1));
          const std::vector<uint8_t> whole = Expected(p, dstStride, k, before, 0, p.height);
          ASSERT_TRUE(Banded(f, p, dstStride, before) == whole) << s.what << " size " << size;
          const std::vector<uint8_t> range = Expected(p, dstStride, k, before, first, end);
          for (unsigned threads : {1u, 2u, 3u, 8u}) {
            std::vector<uint8_t> dst = before;
            EXPECT_EQ(1, f.FilterImage(p.width, p.height, bpp, p.bytes.data(), p.stride, dst.data(),
                                       dstStride, 0, p.height, threads, nullptr, nullptr));
            EXPECT_TRUE(dst == whole)
                << s.what << " " << p.width << "x" << p.height << " bpp " << bpp << " size " << size
                << " path " << path << " threads " << threads;
            dst = before;
            EXPECT_EQ(1, f.FilterImage(p.width, p.height, bpp, p.bytes.data(), p.stride, dst.data(),
                                       dstStride, first, end, threads, nullptr, nullptr));
            EXPECT_TRUE(dst == range) << s.what << " rows " << first << ".." << end << " size "
                                      << size << " path " << path << " threads " << threads;
          }
        }
      }
  }
}

namespace {

struct Seen {
  std::vector<unsigned> percents;
  unsigned stopAt = 1000;
  bool Add(unsigned p) {
    percents.push_back(p);
    return p >= stopAt;
  }
};

bool Record(void* context, unsigned percent) { return static_cast<Seen*>(context)->Add(percent); }

}  // namespace

// 0 first, then every even percentage in order, never 100; one thread passes
// each of them once.
TEST(Slabs, ReportEveryEvenPercentage) {
  SlabGuard guard;
  std::mt19937 rng(5);
  CImageFilter f;
  ASSERT_EQ(1, f.Create(SystemFilter(0), 1));
  const uint32_t W = 33, H = 1000;
  const std::vector<uint8_t> src = RandomBytes(rng, W * H);
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    std::vector<uint8_t> dst(W * H);
    Seen seen;
    ASSERT_EQ(1,
              f.FilterImage(W, H, 8, src.data(), W, dst.data(), W, 0, H, threads, Record, &seen));
    ASSERT_FALSE(seen.percents.empty());
    EXPECT_EQ(0u, seen.percents[0]);
    for (size_t i = 1; i < seen.percents.size(); ++i) {
      const unsigned step = seen.percents[i] - seen.percents[i - 1];
      EXPECT_TRUE(step == 0 || step == 2) << "threads " << threads << " report " << i;
    }
    EXPECT_LT(seen.percents.back(), 100u);
    if (threads == 1) {
      std::vector<unsigned> every;
      for (unsigned p = 0; p <= 98; p += 2) every.push_back(p);
      EXPECT_EQ(every, seen.percents);
    }
  }
}

namespace {

// Rows in memory, counting the chunks whose output rows were opened.
struct Counted {
  const std::vector<uint8_t>* src;
  std::vector<uint8_t>* dst;
  size_t stride;
  std::atomic<unsigned> opened{0};
  std::atomic<unsigned> openedAtStop{0};
  std::atomic<bool> stopped{false};
  unsigned stopAt = 0;  // percent at which the progress function stops
  bool probeStops = false;
  uint32_t height = 0;
};

const unsigned char* CountedSource(void* c, uint32_t first, uint32_t, size_t* stride) {
  Counted& r = *static_cast<Counted*>(c);
  *stride = r.stride;
  return r.src->data() + first * r.stride;
}

unsigned char* CountedTarget(void* c, uint32_t first, uint32_t, size_t* stride) {
  Counted& r = *static_cast<Counted*>(c);
  *stride = r.stride;
  // However the threads are scheduled, the stop comes before the last half
  // of the rows (the watch reports and probes while the workers wait here);
  // a stop that never comes fails the test after a while instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (first >= r.height / 2 && !r.stopped.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  r.opened.fetch_add(1);
  return r.dst->data() + first * r.stride;
}

void CountedRelease(void*, const unsigned char*, bool) {}

bool CountedProgress(void* c, unsigned percent) {
  Counted& r = *static_cast<Counted*>(c);
  if (percent < r.stopAt) return false;
  r.openedAtStop = r.opened.load();
  r.stopped.store(true);
  return true;
}

bool CountedProbe(void* c) {
  Counted& r = *static_cast<Counted*>(c);
  if (!r.probeStops) return false;
  r.openedAtStop = r.opened.load();
  r.stopped.store(true);
  return true;
}

}  // namespace

// A stop from the progress function (at 0 % or later) or from the probe ends
// the run: it reports a stop, and each worker opens at most the one chunk it
// was about to start when the stop came. Without a progress function the
// calling thread filters too and probes between its chunks, first before it
// starts one.
TEST(Slabs, StopWithinOneChunk) {
  SlabGuard guard;
  std::mt19937 rng(9);
  CImageFilter f;
  ASSERT_EQ(1, f.Create(SystemFilter(32), 1));  // 11 x 11
  const uint32_t W = 64, H = 2000;
  const std::vector<uint8_t> src = RandomBytes(rng, W * H);
  for (unsigned threads : {1u, 4u}) {
    for (int stop : {0, 10, -1, -2}) {
      std::vector<uint8_t> dst(W * H);
      Counted rows;
      rows.src = &src;
      rows.dst = &dst;
      rows.stride = W;
      rows.stopAt = stop >= 0 ? unsigned(stop) : 1000;
      rows.probeStops = stop < 0;
      rows.height = H;
      const image_filter::SlabRows io{CountedSource, CountedTarget, CountedRelease, &rows};
      const image_filter::SlabWatch watch{stop != -2 ? CountedProgress : nullptr, CountedProbe,
                                          &rows, false};
      EXPECT_EQ(image_filter::SLAB_STOPPED, CSlabStream::Run(f, W, H, 8, 0, H, threads, io, watch));
      EXPECT_LE(rows.opened.load(), rows.openedAtStop + threads)
          << "threads " << threads << " stop " << stop;
      EXPECT_LE(rows.opened.load(), H / 2 + threads) << "threads " << threads << " stop " << stop;
    }
  }
}

// The threads asked for are the call's own: alone, a call runs on as many as
// it asked; two calls at once on two threads each run on their own count, or
// on their calling thread alone while the other holds the pool, with correct
// bytes either way.
TEST(Slabs, ThreadsAreTheCallsOwn) {
  SlabGuard guard;
  std::mt19937 rng(28);
  CImageFilter f;
  ASSERT_EQ(1, f.Create(SystemFilter(33), 1));
  const uint32_t W = 80, H = 400;
  const std::vector<uint8_t> src = RandomBytes(rng, W * 3 * H);
  Picture p{W, H, 24, W * 3, src};
  const std::vector<uint8_t> expected = Expected(p, W * 3, reference::KernelOf(*f.GetFilterInfo()),
                                                 std::vector<uint8_t>(W * 3 * H), 0, H);
  for (unsigned threads : {2u, 5u}) {
    std::vector<uint8_t> dst(W * 3 * H);
    ASSERT_EQ(1, f.FilterImage(W, H, 24, src.data(), W * 3, dst.data(), W * 3, 0, H, threads,
                               nullptr, nullptr));
    EXPECT_EQ(threads, CSlabStream::LastThreads());
    EXPECT_TRUE(dst == expected);
  }
  std::atomic<int> wrong{0}, bad{0};
  auto run = [&](unsigned threads) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> dst(W * 3 * H);
      CImageFilter mine;
      mine.Create(SystemFilter(33), 1);
      if (mine.FilterImage(W, H, 24, src.data(), W * 3, dst.data(), W * 3, 0, H, threads, nullptr,
                           nullptr) != 1 ||
          dst != expected)
        ++bad;
      const unsigned used = CSlabStream::LastThreads();
      if (used != threads && used != 1) ++wrong;
    }
  };
  std::thread a(run, 2u), b(run, 6u);
  a.join();
  b.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, bad.load());
}

// SPDX-License-Identifier: MIT
// The worker pool under the engine: results byte-identical to the reference
// for thread counts 1, 2, 3 and the default over a table of kernels, shapes and
// band splits; two filters streaming on two threads at once; a job started
// from inside a job; threads that cannot be started; the FILTER_THREADS values.
#include "FilterPaths.h"
#include <filter_plugin/ImageFilter.h>
#include "EngineGuards.h"
#include "FilterKernels.h"
#include "ReferenceFilter.h"
#include "StreamHarness.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using image_filter::PoolWorkers;
using image_filter::SetThreadStarter;
using image_filter::StopPoolWorkers;
using image_filter::TileShape;

const TileShape SHAPES[] = {image_filter::TILE_AUTO, image_filter::TILE_STRIPS,
                            image_filter::TILE_ROWS, image_filter::TILE_BLOCKS};

// Restores the default thread setting and thread starter when a test ends,
// however it ends.
class CPoolSettings {
 public:
  CPoolSettings() = default;
  ~CPoolSettings() {
    SetThreadStarter(nullptr);
    image_filter::SetTileShape(image_filter::TILE_AUTO);
  }
  CPoolSettings(const CPoolSettings&) = delete;
  CPoolSettings& operator=(const CPoolSettings&) = delete;

 private:
  CThreadCount threads_{0};  // the default count again at the end
};

reference::Kernel KernelOf(const CImageFilter& f) {
  return reference::KernelOf(*f.GetFilterInfo());
}

// A kernel of the given size with seeded weights in [-spread, spread].
std::vector<int> RandomWeights(std::mt19937& rng, unsigned size, int spread) {
  std::vector<int> w(size * size);
  for (int& x : w) x = int(rng() % (2 * spread + 1)) - spread;
  return w;
}

using Picture = streamtest::Image;

Picture RandomPicture(std::mt19937& rng, unsigned width, unsigned height, unsigned bpp,
                      unsigned alignment) {
  return streamtest::RandomImage(rng, width, height, bpp, alignment);
}

// Streams p through f in the given bands (the first at least half rows) and
// the flush; the destination starts as 0x5A everywhere, padding included.
std::vector<uint8_t> Stream(CImageFilter& f, const Picture& p, const std::vector<unsigned>& bands) {
  std::vector<uint8_t> dst(p.bytes.size(), 0x5A);
  streamtest::StreamBands(f, p, bands, dst);
  return dst;
}

std::vector<uint8_t> Reference(const CImageFilter& f, const Picture& p) {
  return streamtest::Expected(p, KernelOf(f), std::vector<uint8_t>(p.bytes.size(), 0x5A));
}

// Bands: the whole image at once; after a first band of half rows, bands
// cycling through 1, 2 * half, 0, 2 * half + 1 and 2 * half - 1 rows; a
// random split.
std::vector<std::vector<unsigned>> Splits(std::mt19937& rng, unsigned height, unsigned half) {
  const unsigned cycle[] = {1, 2 * half, 0, 2 * half + 1, 2 * half - 1};
  std::vector<unsigned> small = {half}, random = {half + unsigned(rng() % (height - half + 1))};
  for (unsigned fed = half, i = 0; fed < height; ++i) {
    small.push_back(std::min(height - fed, cycle[i % 5]));
    fed += small.back();
  }
  for (unsigned fed = random[0]; fed < height;) {
    random.push_back(std::min(height - fed, unsigned(rng() % 300)));
    fed += random.back();
  }
  return {{height}, small, random};
}

TEST(Pool, ResultsAreTheSameForEveryThreadCount) {
  CPoolSettings restore;
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    int builtin;  // or -1: `size` random weights in [-spread, spread]
    unsigned size;
    int spread, divisor;
    unsigned width, height, bpp, alignment;
  };
  // Wide and tall enough that every thread gets rows, and taller than the
  // vector kernels' runs of 256 rows; narrow and short ones run inline.
  const Case cases[] = {
      {"3x3 blur, RGB", 0, 0, 0, 0, 1203, 301, 24, 4},
      {"3x3 Sobel, gray", 17, 0, 0, 0, 1500, 530, 8, 1},
      {"11x11, RGB", 32, 0, 0, 0, 517, 277, 24, 8},
      {"9x9, gray, odd width", 33, 0, 0, 0, 999, 263, 8, 2},
      {"5x5 asymmetric", -1, 5, 9, 17, 641, 300, 24, 4},
      {"3x3 large weights", -1, 3, 30000, 7, 700, 290, 8, 4},
      {"19x19, past the vector kernels", -1, 19, 3, 50, 160, 120, 8, 4},
      {"7x7, as wide as the kernel", -1, 7, 5, 3, 6, 40, 24, 1},
      {"3x3, half rows only", 1, 0, 0, 0, 2000, 1, 8, 4},
      {"9x9, narrow", 45, 0, 0, 0, 9, 200, 8, 4},
  };
  const unsigned counts[] = {1, 2, 3, 0};
  bool someWorkers = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CImageFilter f;
    if (c.builtin >= 0) {
      ASSERT_EQ(1, f.Create(SystemFilter(c.builtin), c.alignment));
    } else {
      const std::vector<int> w = RandomWeights(rng, c.size, c.spread);
      ASSERT_EQ(1, f.Create(c.size, unsigned(c.divisor), 0, w.data(), c.alignment));
    }
    const Picture p = RandomPicture(rng, c.width, c.height, c.bpp, c.alignment);
    const std::vector<uint8_t> expected = Reference(f, p);
    for (const std::vector<unsigned>& bands : Splits(rng, c.height, f.GetHalf())) {
      for (unsigned threads : counts) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", " + std::to_string(bands.size()) +
                     " bands");
        zelFilterSetThreads(threads);
        ASSERT_TRUE(Stream(f, p, bands) == expected);
        someWorkers = someWorkers || PoolWorkers() >= 2;
      }
    }
  }
  EXPECT_TRUE(someWorkers) << "no job ever started the pool's threads";
}

// Tiles: every cell of the job exactly once, strips a multiple of the unit
// wide (the last takes the rest), for shapes around the strip counts.
struct TileCells {
  unsigned columns, unit;
  std::vector<std::atomic<int>>* cells;
  std::atomic<int> badStrip{0};
};

void CountTile(void* context, uint32_t first, uint32_t end, uint32_t column0, uint32_t column1,
               unsigned char*) {
  TileCells& t = *static_cast<TileCells*>(context);
  if (column0 % t.unit != 0 || (column1 != t.columns && column1 % t.unit != 0) || column1 < column0)
    t.badStrip.fetch_add(1);
  for (uint32_t r = first; r < end; ++r)
    for (uint32_t c = column0; c < column1; ++c) (*t.cells)[size_t(r) * t.columns + c].fetch_add(1);
}

TEST(Pool, TilesCoverEveryCellOnce) {
  CPoolSettings restore;
  struct Case {
    unsigned rows, columns, unit, threads;
  };
  const Case cases[] = {
      {60, 3992, 64, 8}, {60, 64 * 6 - 1, 64, 3}, {60, 64 * 6, 64, 3}, {60, 64 * 6 + 1, 64, 3},
      {7, 63, 64, 4},    {7, 65, 64, 4},          {3, 129, 64, 8},     {1, 1000, 64, 3},
      {300, 1, 1, 3},    {5, 10, 3, 16},          {2, 0, 64, 3},       {0, 100, 64, 3},
  };
  for (TileShape shape : SHAPES)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.columns) + " columns, " +
                   std::to_string(c.threads) + " threads, shape " + std::to_string(int(shape)));
      zelFilterSetThreads(c.threads);
      image_filter::SetTileShape(shape);
      std::vector<std::atomic<int>> cells(size_t(c.rows) * c.columns);
      TileCells t{c.columns, c.unit, &cells};
      image_filter::RunTiles(c.rows, c.columns, c.unit, uint64_t(1) << 40, CountTile, &t, nullptr);
      EXPECT_EQ(0, t.badStrip.load());
      size_t wrong = 0;
      for (const auto& cell : cells) wrong += cell.load() != 1;
      EXPECT_EQ(0u, wrong) << "cells not visited exactly once";
    }
}

// Strip boundaries inside the filtered pixels: widths around multiples of the
// strip unit for 2 and 3 threads, every filter form, both depths, every tile
// shape, against the reference, with every band worth splitting.
TEST(Pool, StripsMeetExactly) {
  CPoolSettings restore;
  std::mt19937 rng(11);
  struct Form {
    const char* name;
    int builtin;  // or -1: 7 x 7 random weights
  };
  const Form forms[] = {{"3x3 blur", 0}, {"9x9", 33}, {"11x11", 32}, {"7x7 random", -1}};
  image_filter::SetPoolMinSliceWork(1);
  for (const Form& form : forms) {
    CImageFilter f;
    if (form.builtin >= 0) {
      ASSERT_EQ(1, f.Create(SystemFilter(form.builtin), 4));
    } else {
      const std::vector<int> w = RandomWeights(rng, 7, 9);
      ASSERT_EQ(1, f.Create(7, 13, 0, w.data(), 4));
    }
    const unsigned h = f.GetHalf();
    for (unsigned bpp : {8u, 24u})
      for (unsigned pixels : {63u, 64u, 65u, 127u, 128u, 129u, 191u, 256u, 383u, 384u, 385u}) {
        const Picture p = RandomPicture(rng, pixels + 2 * h, 4 * h + 7, bpp, 4);
        const std::vector<uint8_t> expected = Reference(f, p);
        for (unsigned threads : {2u, 3u})
          for (TileShape shape : SHAPES) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(bpp) + " bpp, " +
                         std::to_string(pixels) + " filtered pixels, " + std::to_string(threads) +
                         " threads, shape " + std::to_string(int(shape)));
            zelFilterSetThreads(threads);
            image_filter::SetTileShape(shape);
            EXPECT_TRUE(Stream(f, p, {h + 2, 1, 2 * h + 3, h + 1}) == expected);
          }
      }
  }
  image_filter::SetPoolMinSliceWork(image_filter::POOL_MIN_SLICE_WORK);
}

// Two filters stream tall images on two threads at once, both with the
// default threads: one holds the pool, the other runs inline, or they take
// turns; neither waits for the other and both results are exact.
TEST(Pool, TwoFiltersStreamOnTwoThreadsAtOnce) {
  CPoolSettings restore;
  StopPoolWorkers();  // a test before it in the same process may have grown the pool
  zelFilterSetThreads(4);
  std::mt19937 rng(11);
  const Picture a = RandomPicture(rng, 900, 400, 24, 4), b = RandomPicture(rng, 1300, 350, 8, 4);
  CImageFilter fa, fb;
  ASSERT_EQ(1, fa.Create(SystemFilter(33), 4));
  ASSERT_EQ(1, fb.Create(SystemFilter(0), 4));
  const std::vector<uint8_t> wantA = Reference(fa, a), wantB = Reference(fb, b);
  std::atomic<int> wrong{0};
  auto run = [&wrong](CImageFilter* f, const Picture* p, const std::vector<uint8_t>* want) {
    for (int round = 0; round < 4; ++round) {
      std::vector<unsigned> bands = {p->height / 3, p->height / 3, p->height - 2 * (p->height / 3)};
      if (Stream(*f, *p, bands) != *want) ++wrong;
    }
  };
  std::thread ta(run, &fa, &a, &wantA), tb(run, &fb, &b, &wantB);
  ta.join();
  tb.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(PoolWorkers(), 3u) << "the pool grew past its setting";
}

// A slice that starts a job of its own gets it run inline: no deadlock, every
// row of both jobs done once.
struct Nested {
  std::atomic<unsigned> outer{0}, inner{0};
};

void InnerSlice(void* context, uint32_t first, uint32_t end, uint32_t, uint32_t,
                unsigned char* scratch) {
  EXPECT_NE(nullptr, scratch);
  static_cast<Nested*>(context)->inner += end - first;
}

void OuterSlice(void* context, uint32_t first, uint32_t end, uint32_t, uint32_t,
                unsigned char* scratch) {
  EXPECT_NE(nullptr, scratch);
  static_cast<Nested*>(context)->outer += end - first;
  image_filter::RunTiles(100, 1, 1, 100 * image_filter::POOL_MIN_SLICE_WORK, InnerSlice, context,
                         scratch);
}

TEST(Pool, JobFromInsideAJobRunsInline) {
  CPoolSettings restore;
  zelFilterSetThreads(3);
  Nested n;
  std::vector<unsigned char> scratch(64);
  image_filter::RunTiles(30, 1, 1, 30 * image_filter::POOL_MIN_SLICE_WORK, OuterSlice, &n,
                         scratch.data());
  EXPECT_EQ(30u, n.outer.load());
  EXPECT_EQ(100u * 3, n.inner.load()) << "one inner job per outer slice";
}

std::atomic<int> g_starts{0};
int g_allowed = 0;
int StartSome(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
              void* argument) {
  if (g_starts++ >= g_allowed) return EAGAIN;
  return pthread_create(thread, attributes, entry, argument);
}

// Threads that cannot be started leave fewer of them, down to the calling
// thread alone; the call still succeeds with the exact result.
TEST(Pool, ThreadsThatCannotStartLeaveFewer) {
  CPoolSettings restore;
  std::mt19937 rng(5);
  const Picture p = RandomPicture(rng, 1200, 200, 24, 4);
  CImageFilter f;
  ASSERT_EQ(1, f.Create(SystemFilter(32), 4));
  const std::vector<uint8_t> expected = Reference(f, p);
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(std::to_string(allowed) + " threads may start");
    StopPoolWorkers();
    ASSERT_EQ(0u, PoolWorkers());
    g_starts = 0;
    g_allowed = allowed;
    SetThreadStarter(StartSome);
    zelFilterSetThreads(4);
    EXPECT_TRUE(Stream(f, p, {100, 100}) == expected);
    EXPECT_EQ(unsigned(allowed), PoolWorkers());
    EXPECT_EQ(allowed + 1, g_starts.load()) << "a failed start is not retried on every call";
    EXPECT_TRUE(Stream(f, p, {200}) == expected);
    EXPECT_EQ(allowed + 1, g_starts.load());
  }
  StopPoolWorkers();
}

TEST(Pool, ThreadCountsFromTheEnvironment) {
  struct Case {
    const char* text;
    unsigned count;  // 0: not a count, the default stays
  };
  const Case cases[] = {
      {"1", 1},
      {"8", 8},
      {"16", 16},
      {"17", 17},
      {"64", 64},
      {"65", 64},
      {"99999999999999999999", 64},
      {"0", 0},
      {"-2", 0},
      {"", 0},
      {"x", 0},
      {"4x", 0},
      {" 4", 0},
      {"4 ", 0},
      {"+4", 0},
      {"0x10", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.count, image_filter::ParseThreadCount(c.text)) << c.text;
  EXPECT_EQ(0u, image_filter::ParseThreadCount(nullptr));
}

TEST(Pool, DefaultFollowsTheAffinityMask) {
  CPoolSettings restore;
  zelFilterSetThreads(0);
  if (std::getenv("FILTER_THREADS") != nullptr) GTEST_SKIP() << "FILTER_THREADS is set";
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  const unsigned cpus = unsigned(CPU_COUNT(&set));
  EXPECT_EQ(std::min(cpus, image_filter::POOL_DEFAULT_MAX_THREADS), zelFilterThreads());
  zelFilterSetThreads(5);
  EXPECT_EQ(5u, zelFilterThreads());
}

}  // namespace

// SPDX-License-Identifier: MIT
// Every path the machine runs against the reference, byte for byte: each
// vector target, the best choice, the portable kernel and Process alone
// stream the same images (catalogue and random kernels, widths around every
// vector width, both depths, alignments, patterns, band splits, bands taller
// than the vector kernels' window of rows), also on a thread with a small
// stack, and images with alpha against their colour planes alone. Also the
// exactness of the two reciprocals the vector kernels divide with, and which
// form each kernel takes.
#include "BandStream.h"
#include "EngineSupport.h"
#include "FilterPaths.h"
#include "RowKernel.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using image_filter::ForceRowPath;
using image_filter::RowPath;

// One column of the table of runs: a path and, for ROW_PATH_VECTOR, its target.
struct PathCase {
  RowPath path;
  int64_t target;
  std::string name;
};

// Every path this machine runs: each vector target, the best choice, the
// portable kernel, Process alone.
std::vector<PathCase> EveryPath() {
  std::vector<PathCase> paths;
  int64_t targets[16];
  const size_t n = image_filter::VectorTargets(targets, 16);
  for (size_t i = 0; i < n && i < 16; ++i)
    paths.push_back(
        {image_filter::ROW_PATH_VECTOR, targets[i], image_filter::VectorTargetName(targets[i])});
  paths.push_back({image_filter::ROW_PATH_BEST, 0, "best"});
  paths.push_back({image_filter::ROW_PATH_PORTABLE, 0, "portable"});
  paths.push_back({image_filter::ROW_PATH_PROCESS_ONLY, 0, "process-only"});
  return paths;
}

// The thread counts each path runs with: a column of the table (0 = the
// default). Where FILTER_THREADS=1 is set (the arm64 run under qemu, whose
// user mode cannot start threads here) only one thread.
std::vector<unsigned> ThreadCounts() {
  const char* env = std::getenv("FILTER_THREADS");
  if (env != nullptr && std::string(env) == "1") return {1};
  return {1, 2, 3, 0};
}
const std::vector<unsigned> THREAD_COUNTS = ThreadCounts();

// Restores the default path, thread count and slice size however a test ends.
struct PathGuard {
  ~PathGuard() {
    ForceRowPath(image_filter::ROW_PATH_BEST);
    zelFilterSetThreads(0);
    image_filter::SetPoolMinSliceWork(image_filter::POOL_MIN_SLICE_WORK);
  }
};

enum Pattern { FLAT_0, FLAT_255, CHECKER, RANDOM, PATTERNS };

Image PatternImage(std::mt19937& rng, uint32_t width, uint32_t height, uint32_t bpp,
                   uint32_t alignment, int pattern) {
  Image img = RandomImage(rng, width, height, bpp, alignment);
  const uint32_t channels = bpp / 8;
  for (uint32_t y = 0; y < height; ++y)
    for (size_t i = 0; i < img.rowBytes; ++i) {
      uint8_t& b = img.bytes[y * img.rowBytes + i];
      if (pattern == FLAT_0)
        b = 0;
      else if (pattern == FLAT_255)
        b = 255;
      else if (pattern == CHECKER)
        b = ((i / channels + y) & 1) ? 255 : 0;
    }
  return img;
}

// Filters img with a filter created on `path` with `threads` threads, in the
// given bands.
std::vector<uint8_t> Run(const PathCase& path, unsigned threads, const reference::Kernel& k,
                         const Image& img, const std::vector<uint32_t>& bands,
                         const std::vector<uint8_t>& before) {
  // Every slice worth a thread, so even small fixtures are split.
  zelFilterSetThreads(threads);
  image_filter::SetPoolMinSliceWork(1);
  ForceRowPath(path.path, path.target);
  CImageFilter f;
  EXPECT_EQ(CreateFrom(f, k, img.alignment), 1);
  std::vector<uint8_t> dst = before;
  StreamBands(f, img, bands, dst);
  return dst;
}

// Widths in pixels: 2h plus 1, lanes - 1, lanes, lanes + 1 and 3 lanes + 5
// samples for every vector width (8, 16 and 32 16-bit lanes) and the blocks
// of 4 vectors of each, and one row long enough to cross the kernels'
// chunks of samples.
std::vector<uint32_t> Widths(uint32_t h, uint32_t channels) {
  std::vector<uint32_t> w;
  for (uint32_t lanes : {8u, 16u, 32u, 64u, 128u})
    for (uint32_t n : {1u, lanes - 1, lanes, lanes + 1, 3 * lanes + 5})
      w.push_back(2 * h + (n + channels - 1) / channels);
  w.push_back(2 * h + 4100 / channels + 3);
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

// Every path and thread count against the reference for one kernel, over
// the widths, both depths, a pattern per image (or the one given) and random
// band splits.
void CompareEveryPath(const reference::Kernel& k, std::mt19937& rng, bool wide = true,
                      int only = -1) {
  PathGuard guard;
  const uint32_t h = k.size / 2;
  const uint32_t alignments[] = {1, 2, 4, 8};
  const std::vector<PathCase> paths = EveryPath();
  for (uint32_t bpp : {8u, 24u}) {
    const std::vector<uint32_t> widths = Widths(h, bpp / 8);
    for (size_t w = 0; w < widths.size(); ++w) {
      const bool last = w + 1 == widths.size();
      if (last && !wide) continue;
      const uint32_t height = last ? h + 2 : 2 * h + 1 + rng() % 6;
      const uint32_t alignment = alignments[rng() % 4];
      const int pattern = only >= 0 ? only : static_cast<int>(rng() % PATTERNS);
      const Image img = PatternImage(rng, widths[w], height, bpp, alignment, pattern);
      std::vector<uint8_t> before(img.bytes.size());
      for (auto& b : before) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> want = Expected(img, k, before);
      for (size_t i = 0; i < paths.size(); ++i) {
        // The thread counts take turns over images and paths, so the table
        // covers every pair at the cost of one run per image and path.
        const PathCase& p = paths[i];
        const unsigned threads = THREAD_COUNTS[(w + i + bpp) % THREAD_COUNTS.size()];
        const std::vector<uint8_t> got =
            Run(p, threads, k, img, RandomBands(rng, height, h), before);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0)
            << "path " << p.name << " threads " << threads << " size " << k.size << " divisor "
            << static_cast<int32_t>(k.divisor) << " bias " << static_cast<int32_t>(k.bias)
            << " width " << img.width << " height " << height << " bpp " << bpp << " alignment "
            << alignment << " pattern " << pattern;
      }
    }
  }
}

// The form a filter takes on the best path (the path is left there).
image_filter::RowForm BestForm(const reference::Kernel& k) {
  ForceRowPath(image_filter::ROW_PATH_BEST);
  Peek f;
  EXPECT_EQ(CreateFrom(f, k, 1), 1);
  return f.Fast() != nullptr ? f.Fast()->form : image_filter::FORM_PROCESS_ONLY;
}

// Whether a vector form carries its sums in 16 bits.
bool NarrowForm(image_filter::RowForm form) {
  return form == image_filter::FORM_PAIRS || form == image_filter::FORM_FUSED3 ||
         form == image_filter::FORM_CACHED_NARROW || form == image_filter::FORM_DIRECT_NARROW;
}

const uint32_t DIVISORS[] = {0,   1,     0xFFFFFFFFu, 2,           3,           7,          98, 257,
                             999, 65536, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFDu, 0xFFFFFC18u};
const uint32_t BIASES[] = {0,     128,         0xFFFFFF9Cu, 255,
                           32767, 0xFFFF8000u, 0xFFFF8100u, 0xFFFF80FFu,
                           40000, 0xFFFF63C0u, 0x7FFFFFFFu, 0x80000000u};

template <size_t N>
uint32_t Pick(std::mt19937& rng, const uint32_t (&values)[N]) {
  return values[rng() % N];
}

}  // namespace

TEST(PathTest, CatalogueOnEveryPath) {
  std::mt19937 rng(11);
  for (int n = 0; n <= 49; ++n) {
    CImageFilter f;
    ASSERT_EQ(f.Create(SystemFilter(n), 1), 1);
    const tagFILTERINFO* r = f.GetFilterInfo();
    SCOPED_TRACE(n);
    CompareEveryPath(MakeKernel(r->size, r->divisor, r->bias,
                                std::vector<int32_t>(r->kernel, r->kernel + r->size * r->size)),
                     rng, n % 5 == 0);
    if (HasFatalFailure()) return;
  }
}

// Random kernels of every size the plan takes: mirror-symmetric, rows that
// negate each other, any weights, weights at the ends of the 16-bit range and
// past them, huge weights whose sums wrap, and rows that are symmetric or
// antisymmetric with the rows below the centre repeating or negating those
// above (small weights, and weights large enough to need several 16-bit
// segments per column); with divisors and biases that reach every way of
// dividing and clamping.
TEST(PathTest, RandomKernelsOnEveryPath) {
  std::mt19937 rng(12);
  for (uint32_t s = 3; s <= 17; s += 2) {
    const uint32_t h = s / 2;
    for (int kind = 0; kind < 9; ++kind) {
      std::vector<int32_t> w(s * s);
      const int32_t edges[] = {-32767, 32767, -32768, 32768, 1, -1, 0};
      const int32_t range = kind >= 7 ? 40 / static_cast<int32_t>(h) : 9;
      for (auto& v : w) {
        switch (kind) {
          case 3:
            v = edges[rng() % (s > 5 ? 7 : 4)];
            break;
          case 4:
            v = static_cast<int32_t>(rng() % (1u << 21)) - (1 << 20);
            break;
          default:
            v = static_cast<int32_t>(rng() % (2 * range + 1)) - range;
            break;
        }
      }
      std::vector<int> flip(s);
      for (auto& f : flip) f = rng() % 2 ? 1 : -1;
      for (uint32_t i = 0; i < s; ++i)
        for (uint32_t j = 0; j < s; ++j) {
          int32_t& v = w[i * s + j];
          const uint32_t mi = std::min(i, s - 1 - i), mj = std::min(j, s - 1 - j);
          if (kind == 0)  // mirror-symmetric
            v = w[mi * s + mj];
          else if (kind == 1 && i > h)  // rows that negate the rows above
            v = -w[(s - 1 - i) * s + j];
          else if (kind == 5 || kind == 7)  // symmetric rows, repeated or negated below
            v = (i > h ? flip[i] : 1) * w[mi * s + mj];
          else if (kind == 6 || kind == 8)  // antisymmetric rows, repeated or negated below
            v = j == h ? 0 : (i > h ? flip[i] : 1) * (j > h ? -1 : 1) * w[mi * s + mj];
        }
      const reference::Kernel k = MakeKernel(s, Pick(rng, DIVISORS), Pick(rng, BIASES), w);
      SCOPED_TRACE(testing::Message() << "size " << s << " kind " << kind);
      CompareEveryPath(k, rng, kind == 3);
      if (HasFatalFailure()) return;
    }
  }
}

// The small kernels scripts write, as a table of shapes: random 3 x 3, 5 x 5
// and 7 x 7 with small (-4..4), large (-200..199), byte-sized (-128..127)
// and non-negative weights, sparse ones, and pairs of weights at the bound
// of the pairs form (one sign adding up to 128 fits a pair, 129 does not);
// each on every path, once as the planner chooses and once with the pairs
// form wherever the kernel allows it.
TEST(PathTest, SmallKernelShapesOnEveryPath) {
  struct Shape {
    const char* what;
    int32_t low, high;  // the range of the random weights
    uint32_t taps;      // nonzero weights, 0 for all of them
  };
  const Shape shapes[] = {
      {"small", -4, 4, 0},           {"large", -200, 199, 0},    {"byte", -128, 127, 0},
      {"non-negative", 0, 9, 0},     {"sparse small", -4, 4, 3}, {"sparse large", -200, 199, 2},
      {"sparse byte", -128, 127, 5},
  };
  struct PreferPairs {
    explicit PreferPairs(bool on) { image_filter::PreferPairsForm(on); }
    ~PreferPairs() { image_filter::PreferPairsForm(false); }
  };
  std::mt19937 rng(23);
  for (bool pairs : {false, true}) {
    PreferPairs prefer(pairs);
    for (uint32_t s = 3; s <= 7; s += 2) {
      for (const Shape& shape : shapes) {
        std::vector<int32_t> w(s * s, 0);
        const uint32_t span = static_cast<uint32_t>(shape.high - shape.low + 1);
        for (uint32_t t = 0; t < (shape.taps != 0 ? shape.taps : s * s); ++t)
          w[shape.taps != 0 ? rng() % (s * s) : t] = shape.low + static_cast<int32_t>(rng() % span);
        int32_t sum = 0;
        for (int32_t v : w) sum += v;
        const uint32_t divisor = static_cast<uint32_t>(sum != 0 ? sum : 1);
        SCOPED_TRACE(testing::Message()
                     << shape.what << " " << s << "x" << s << " pairs " << pairs);
        CompareEveryPath(MakeKernel(s, divisor, Pick(rng, BIASES), w), rng, s == 5);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The fused 3 x 3 forms filter several output rows per pass: every run
// length from 1 to 13 rows in one band (whole passes and every remainder),
// on rows of one vector, one block of vectors and a few blocks, for the
// symmetric and antisymmetric kernels with the bottom row repeating or
// negating the top one, each on every path, one thread.
TEST(PathTest, Fused3RowRuns) {
  PathGuard guard;
  const reference::Kernel kernels[] = {
      MakeKernel(3, 16, 0, {1, 2, 1, 2, 4, 2, 1, 2, 1}),
      MakeKernel(3, 1, 128, {-1, -2, -1, 0, 0, 0, 1, 2, 1}),
      MakeKernel(3, 1, 128, {-1, 0, 1, -2, 0, 2, -1, 0, 1}),
      MakeKernel(3, 7, 3, {3, -2, 3, 5, 9, 5, -3, 2, -3}),
      MakeKernel(3, 3, 0, {2, 0, -2, -1, 0, 1, -2, 0, 2}),
  };
  std::mt19937 rng(31);
  for (const reference::Kernel& k : kernels) {
    ASSERT_TRUE(BestForm(k) == image_filter::FORM_FUSED3);
    for (uint32_t bpp : {8u, 24u})
      for (uint32_t samples : {40u, 600u, 1300u})
        for (uint32_t rows = 1; rows <= 13; ++rows) {
          const Image img = PatternImage(rng, 2 + samples / (bpp / 8), rows + 2, bpp, 1, RANDOM);
          const std::vector<uint8_t> before(img.bytes.size(), 7);
          const std::vector<uint8_t> want = Expected(img, k, before);
          for (const PathCase& p : EveryPath()) {
            const std::vector<uint8_t> got = ::Run(p, 1, k, img, {img.height}, before);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0)
                << "path " << p.name << " bpp " << bpp << " samples " << samples << " rows " << rows
                << " divisor " << k.divisor;
          }
        }
  }
}

// The pairs form's bound on flat 255 images, where x86's saturating pairs
// would show: non-negative weights of one pair adding up to 128 (a pair) and
// 129 or more (a tap alone), divided so that one unit of the sum shows.
TEST(PathTest, PairsAtTheirBound) {
  struct Case {
    std::vector<int32_t> weights;
    uint32_t divisor;
  };
  const Case cases[] = {
      {{100, 28, 0, 0, 0, 0, 0, 0, 0}, 128},  {{100, 29, 0, 0, 0, 0, 0, 0, 0}, 129},
      {{127, 127, 3, 0, 0, 0, 0, 0, 0}, 257}, {{0, 0, 0, 0, 64, 65, 0, 0, 0}, 129},
      {{127, 0, 0, 0, 0, 0, 0, 0, 2}, 129},
  };
  image_filter::PreferPairsForm(true);
  struct Restore {
    ~Restore() { image_filter::PreferPairsForm(false); }
  } restore;
  std::mt19937 rng(24);
  for (const Case& c : cases) {
    const reference::Kernel k = MakeKernel(3, c.divisor, 0, c.weights);
    EXPECT_EQ(BestForm(k), image_filter::FORM_PAIRS);
    SCOPED_TRACE(testing::Message() << c.weights[0] << "," << c.weights[1] << " / " << c.divisor);
    CompareEveryPath(k, rng, false, FLAT_255);
    if (HasFatalFailure()) return;
  }
}

// Kernels at the ends of the 16-bit form: non-negative weights adding up to
// 257 (255 * 257 = 65535) and 258, and checkerboard kernels whose positive
// and negative weights add up to 128 and 129 each, on images (flat 255,
// checkerboard) that reach those sums.
TEST(PathTest, SumsAtTheEndsOfSixteenBits) {
  std::mt19937 rng(13);
  struct Case {
    uint32_t size;
    int32_t positive, negative;  // the totals of the weights of each sign
    bool narrow;
  };
  const Case cases[] = {
      {3, 257, 0, true},    {3, 258, 0, false},  {5, 257, 0, true},   {3, 128, 128, true},
      {3, 129, 128, false}, {5, 128, 127, true}, {7, 120, 128, true}, {3, 0, 128, true},
  };
  for (const Case& c : cases) {
    const uint32_t s = c.size;
    std::vector<int32_t> w(s * s, 0);
    // In an odd-sized kernel, cell i has the colour (row + column) % 2 = i % 2.
    for (int32_t n = 0; n < c.positive; ++n) w[(2 * n) % (s * s + 1)] += 1;
    for (int32_t n = 0; n < c.negative; ++n) w[(2 * n + 1) % (s * s - 1)] -= 1;
    for (uint32_t divisor : {1u, 0xFFFFFFFFu, 2u, 3u, 257u, 0xFFFFFFFDu}) {
      for (uint32_t bias : {0u, 128u, 0xFFFF8100u, 0xFFFF80FFu, 0xFFFF8000u}) {
        const reference::Kernel k = MakeKernel(s, divisor, bias, w);
        const int32_t b = static_cast<int32_t>(bias);
        SCOPED_TRACE(testing::Message()
                     << "size " << s << " +" << c.positive << " -" << c.negative << " divisor "
                     << static_cast<int32_t>(divisor) << " bias " << b);
        // Unsigned sums past 32767 cannot be negated in 16 bits, and
        // are clamped to 32767 before a bias that must then be -32512
        // or more.
        const bool past = c.negative == 0 && 255 * c.positive > 32767;
        const bool expect =
            c.narrow && !(past && (divisor == 0xFFFFFFFFu || (divisor == 1 && b < -32512)));
        EXPECT_EQ(NarrowForm(BestForm(k)), expect);
        CompareEveryPath(k, rng, false);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The cached form's columns at the ends of 16 bits: each row of a 3 x 3 of
// -21 sums to -16065 at most, two rows fit in signed 16 bits, three do not;
// each row of a 5 x 5 of 51 sums to 65025, one row per unsigned segment.
TEST(PathTest, ColumnSegmentsAtTheEndsOfSixteenBits) {
  std::mt19937 rng(17);
  struct Case {
    uint32_t size;
    int32_t weight;
    uint32_t divisor, segments;
  };
  const Case cases[] = {
      {3, -21, 0xFFFFFF38u, 2}, {3, -21, 1, 2}, {5, 51, 1300, 5}, {5, 51, 0xFFFFFFFDu, 5}};
  for (const Case& c : cases) {
    const reference::Kernel k =
        MakeKernel(c.size, c.divisor, 3, std::vector<int32_t>(c.size * c.size, c.weight));
    // 3 x 3 kernels take the fused form, the others the cached one, both
    // with 32-bit sums.
    EXPECT_EQ(BestForm(k),
              c.size == 3 ? image_filter::FORM_FUSED3_WIDE : image_filter::FORM_CACHED_WIDE);
    image_filter::CachedPlan cached;
    ASSERT_TRUE(image_filter::PlanCached(k.weights.data(), c.size, &cached));
    EXPECT_EQ(cached.segments, c.segments);
    SCOPED_TRACE(testing::Message() << "size " << c.size << " weight " << c.weight);
    CompareEveryPath(k, rng, false);
    if (HasFatalFailure()) return;
  }
}

// The 3 x 3 kernels of the cached form in 16 bits, filtered in one pass
// without the ring: symmetric and antisymmetric rows, the bottom row
// repeating or negating the top, zero rows and columns, weights of 1, -1 and
// larger, each divisor path of the narrow form, biases at the clamps.
TEST(PathTest, ThreeByThreeInOnePass) {
  std::mt19937 rng(19);
  image_filter::PreferCachedForm(true);  // the sparse ones would go direct
  struct Restore {
    ~Restore() { image_filter::PreferCachedForm(false); }
  } restore;
  const std::vector<int32_t> kernels[] = {
      {1, 0, -1, 2, 0, -2, 1, 0, -1},   // Sobel, columns
      {1, 2, 1, 0, 0, 0, -1, -2, -1},   // Sobel, rows: the bottom negates the top
      {-1, 0, 1, -1, 0, 1, -1, 0, 1},   // Prewitt
      {1, 2, 1, 2, 4, 2, 1, 2, 1},      // blur
      {0, -1, 0, -1, 5, -1, 0, -1, 0},  // sharpen
      {0, 0, 0, 3, -7, 3, 0, 0, 0},     // zero top and bottom rows
      {5, 0, -5, 0, 0, 0, -5, 0, 5},    // antisymmetric, zero centre row, negated bottom
      {-9, 4, -9, 6, 11, 6, 9, -4, 9},  // symmetric, negated bottom
      {0, 0, 0, -13, 0, 13, 0, 0, 0},   // the centre row alone, antisymmetric
  };
  for (const std::vector<int32_t>& w : kernels) {
    for (uint32_t divisor : {1u, 0xFFFFFFFFu, 3u, 16u, 0xFFFFFFF9u}) {
      for (uint32_t bias : {0u, 128u, 255u, 0xFFFFFF9Cu}) {
        const reference::Kernel k = MakeKernel(3, divisor, bias, w);
        EXPECT_EQ(BestForm(k), image_filter::FORM_FUSED3);
        SCOPED_TRACE(testing::Message()
                     << "kernel " << w[0] << "," << w[1] << "," << w[2] << " divisor "
                     << static_cast<int32_t>(divisor) << " bias " << static_cast<int32_t>(bias));
        CompareEveryPath(k, rng, divisor == 1);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Kernels whose sums need 32 bits with one weight shared by so many samples
// that its 16-bit group sum must be split: 17 x 17 ones (mirrored rows, but a
// 2 in the centre row breaks the column symmetry), a 17 x 17 of -3 whose rows
// differ, and a 17 x 17 of 32767 whose sums wrap past INT32_MAX; on flat and
// random images.
TEST(PathTest, LargeGroupsOfOneWeight) {
  std::mt19937 rng(16);
  const uint32_t s = 17;
  std::vector<int32_t> ones(s * s, 1), threes(s * s, -3), largest(s * s, 32767);
  ones[(s / 2) * s] = 2;
  threes[s * s - 1] = 5;
  for (const std::vector<int32_t>& w : {ones, threes, largest}) {
    for (uint32_t divisor : {1u, 290u, 0xFFFFFC00u, 9000000u}) {
      const reference::Kernel k = MakeKernel(s, divisor, 7, w);
      ASSERT_EQ(BestForm(k), image_filter::FORM_DIRECT_WIDE);
      image_filter::DirectPlan direct;
      image_filter::PlanDirect(w.data(), s, false, &direct);
      EXPECT_GT(direct.groups, 2u);  // the shared weight's group was split
      SCOPED_TRACE(testing::Message()
                   << "weight " << w[0] << " divisor " << static_cast<int32_t>(divisor));
      CompareEveryPath(k, rng, false);
      if (HasFatalFailure()) return;
    }
  }
}

// Each form of the table in RowKernel.h, chosen for the kernel it is meant
// for, and each filtered exactly on every path.
TEST(PlanTest, EachFormForItsKernel) {
  using namespace image_filter;
  struct Case {
    const char* what;
    reference::Kernel kernel;
    RowForm form;
  };
  std::vector<int32_t> ones17(17 * 17, 1);
  ones17[8 * 17] = 2;  // breaks the column symmetry: direct form
  const Case cases[] = {
      {"3x3 blur", MakeKernel(3, 16, 0, {1, 2, 1, 2, 4, 2, 1, 2, 1}), FORM_FUSED3},
      {"5x5 box", MakeKernel(5, 25, 0, std::vector<int32_t>(25, 1)), FORM_CACHED_NARROW},
      {"5x5 of 51", MakeKernel(5, 1300, 3, std::vector<int32_t>(25, 51)), FORM_CACHED_WIDE},
      {"3x3 Roberts", MakeKernel(3, 1, 128, {0, 0, 0, 0, 1, 0, 0, 0, -1}), FORM_PAIRS},
      {"3x3 random -4..4", MakeKernel(3, 5, 0, {3, -4, 1, 0, 4, 2, -1, -3, 3}), FORM_PAIRS},
      {"3x3 of 200", MakeKernel(3, 201, 0, {200, 0, 0, 0, 1, 0, 0, 0, 0}), FORM_DIRECT_NARROW},
      {"3x3 of 300", MakeKernel(3, 999, 0, {300, 1, 0, 0, 300, 0, 0, 0, 300}), FORM_DIRECT_WIDE},
      {"3x3 blur of 1000", MakeKernel(3, 995, 0, {11, 83, 11, 83, 619, 83, 11, 83, 11}),
       FORM_FUSED3_WIDE},
      // Bottom row negated, signed sums, a negative divisor.
      {"3x3 rows of 300 negated",
       MakeKernel(3, 0xFFFFFFF9u, 128, {-300, 700, -300, 5, -9000, 5, 300, -700, 300}),
       FORM_FUSED3_WIDE},
      // Antisymmetric rows, bottom row repeated and negated, wrapping biases.
      {"3x3 antisymmetric of 30000",
       MakeKernel(3, 3, 0xFFFF8000u, {30000, 0, -30000, -32767, 0, 32767, 30000, 0, -30000}),
       FORM_FUSED3_WIDE},
      {"3x3 antisymmetric negated", MakeKernel(3, 1, 40000, {-400, 0, 400, 1, 0, -1, 400, 0, -400}),
       FORM_FUSED3_WIDE},
      {"17x17 ones", MakeKernel(17, 290, 0, ones17), FORM_DIRECT_WIDE},
  };
  std::mt19937 rng(21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(FormName(BestForm(c.kernel)), FormName(c.form));
    CompareEveryPath(c.kernel, rng, false);
    if (HasFatalFailure()) return;
  }
}

// The force switch: each path takes what it names, and the best path the
// widest target; Process alone keeps no fast-path state, kernels larger
// than the portable kernel takes neither.
TEST(PathTest, ForcedPathTakesWhatItNames) {
  PathGuard guard;
  const int32_t blur[] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  int64_t targets[16];
  const size_t n = image_filter::VectorTargets(targets, 16);
  for (const PathCase& p : EveryPath()) {
    SCOPED_TRACE(p.name);
    ForceRowPath(p.path, p.target);
    Peek f;
    ASSERT_EQ(f.Create(3, 16, 0, blur, 1), 1);
    const image_filter::FastPath* fast = f.Fast();
    const image_filter::RowPathCost cost = image_filter::FastPathCost(fast, f.GetFilterInfo());
    if (p.path == image_filter::ROW_PATH_PROCESS_ONLY) {
      EXPECT_EQ(fast, nullptr);
      EXPECT_EQ(cost.form, image_filter::FORM_PROCESS_ONLY);
      EXPECT_EQ(cost.taps, 9u);
      continue;
    }
    ASSERT_NE(fast, nullptr);
    int64_t want = 0;
    if (p.path == image_filter::ROW_PATH_VECTOR) want = p.target;
    if (p.path == image_filter::ROW_PATH_BEST && n != 0) want = targets[0];
    EXPECT_EQ(fast->target, want);
    EXPECT_EQ(fast->rowsKernel != nullptr, want != 0);
    EXPECT_EQ(fast->form, want != 0 ? image_filter::FORM_FUSED3 : image_filter::FORM_PORTABLE);
    EXPECT_EQ(cost.form, fast->form);
    EXPECT_EQ(cost.target, want);
    // The fused form: two rows of two pattern weights, a column of three.
    EXPECT_EQ(cost.taps, want != 0 ? 7u : 9u);
    Peek roberts;
    const int32_t diagonal[] = {0, 0, 0, 0, 1, 0, 0, 0, -1};
    ASSERT_EQ(roberts.Create(3, 1, 128, diagonal, 1), 1);
    EXPECT_EQ(image_filter::FastPathCost(roberts.Fast(), roberts.GetFilterInfo()).taps, 2u);
  }
  // Each target its own kernel.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      EXPECT_NE(image_filter::VectorKernelFor(targets[i]),
                image_filter::VectorKernelFor(targets[j]));
  ForceRowPath(image_filter::ROW_PATH_BEST);
  Peek big;
  std::vector<int> w(27 * 27, 1);
  ASSERT_EQ(big.Create(27, 1, 0, w.data(), 1), 1);
  EXPECT_EQ(big.Fast(), nullptr);
}

// One kernel of each vector form on wide images taller than two windows of
// rows, in bands that hold several windows and bands that start inside one.
const reference::Kernel& FormKernel(int form) {
  static const reference::Kernel kernels[] = {
      MakeKernel(3, 16, 0, {1, 2, 1, 2, 4, 2, 1, 2, 1}),
      MakeKernel(5, 25, 3, std::vector<int32_t>(25, 1)),
      MakeKernel(5, 1300, 3, std::vector<int32_t>(25, 51)),
      MakeKernel(3, 1, 128, {0, 0, 0, 0, 1, 0, 0, 0, -1}),
      MakeKernel(7, 0xFFFFFC18u, 128, std::vector<int32_t>(49, -300)),
  };
  return kernels[form];
}
const int FORM_KERNELS = 5;

struct TallCase {
  uint32_t width, bpp;
  std::vector<uint32_t> bands;  // the first band, then the rest; they add up to the height
};

const TallCase TALL_CASES[] = {
    {700, 24, {2 * image_filter::ROWS_WINDOW + 45}},
    {1203, 8, {5, image_filter::ROWS_WINDOW + 1, image_filter::ROWS_WINDOW * 2 - 3, 17}},
    {301, 24, {image_filter::ROWS_WINDOW + 3, 3 * image_filter::ROWS_WINDOW + 9}},
};

// Every path on one tall case; an empty string when all equal the reference.
std::string CompareTall(const TallCase& c, const reference::Kernel& k) {
  std::mt19937 rng(c.width + k.size);
  uint32_t height = 0;
  for (uint32_t b : c.bands) height += b;
  const Image img = RandomImage(rng, c.width, height, c.bpp, 4);
  std::vector<uint8_t> before(img.bytes.size(), 0x5A);
  const std::vector<uint8_t> want = Expected(img, k, before);
  const std::vector<PathCase> paths = EveryPath();
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathCase& p = paths[i];
    // One thread, and one of the other counts in turn.
    std::vector<unsigned> counts = {1};
    if (THREAD_COUNTS.size() > 1)
      counts.push_back(THREAD_COUNTS[1 + (i + c.width) % (THREAD_COUNTS.size() - 1)]);
    for (unsigned threads : counts) {
      const std::vector<uint8_t> got = Run(p, threads, k, img, c.bands, before);
      if (got != want) {
        size_t at = 0;
        while (got[at] == want[at]) ++at;
        return p.name + " differs at row " + std::to_string(at / img.rowBytes) + " byte " +
               std::to_string(at % img.rowBytes);
      }
    }
  }
  return "";
}

TEST(PathTest, BandsTallerThanTheWindow) {
  PathGuard guard;
  for (const TallCase& c : TALL_CASES)
    for (int form = 0; form < FORM_KERNELS; ++form) {
      SCOPED_TRACE(testing::Message()
                   << "width " << c.width << " bpp " << c.bpp << " kernel " << form);
      EXPECT_EQ(CompareTall(c, FormKernel(form)), "");
    }
}

// Every path on a thread whose stack is 16 KiB (more under the sanitizers,
// whose frames are larger): the kernels keep their working memory in the
// scratch block, not on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t SMALL_STACK = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const size_t SMALL_STACK = 256 * 1024;
#else
const size_t SMALL_STACK = 16 * 1024;
#endif
#else
const size_t SMALL_STACK = 16 * 1024;
#endif

struct SmallStackRun {
  const TallCase* tall;
  std::string failures;
};

void* RunOnSmallStack(void* arg) {
  SmallStackRun* run = static_cast<SmallStackRun*>(arg);
  for (int form = 0; form < FORM_KERNELS; ++form) {
    const std::string got = CompareTall(*run->tall, FormKernel(form));
    if (!got.empty()) run->failures += "kernel " + std::to_string(form) + ": " + got + "\n";
  }
  return nullptr;
}

TEST(PathTest, EveryPathOnASmallStack) {
  PathGuard guard;
  // Filters made before the thread starts reach every lazily made table.
  for (int form = 0; form < FORM_KERNELS; ++form) BestForm(FormKernel(form));
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  const size_t stack = least > 0 && static_cast<size_t>(least) > SMALL_STACK
                           ? static_cast<size_t>(least)
                           : SMALL_STACK;
  for (const TallCase& c : TALL_CASES) {
    SmallStackRun run{&c, ""};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunOnSmallStack, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.failures, "") << "width " << c.width;
  }
}

// The 16-bit reciprocal is exact for every sum it is made for.
TEST(PlanTest, MagicDivisionIsExact) {
  std::mt19937 rng(14);
  std::vector<uint32_t> divisors;
  for (uint32_t d = 2; d <= 130; ++d) divisors.push_back(d);
  for (uint32_t d :
       {255u, 257u, 641u, 999u, 1006u, 4095u, 32767u, 32768u, 65535u, 65536u, 1u << 31})
    divisors.push_back(d);
  int made = 0;
  for (uint32_t d : divisors) {
    for (uint32_t amax : {24990u, 65535u, static_cast<uint32_t>(1000 + rng() % 64000)}) {
      uint16_t magic = 0, shift = 0;
      if (!image_filter::FindMagic16(d, amax, &magic, &shift)) continue;
      ++made;
      for (uint32_t a = 0; a <= amax; ++a) {
        const uint32_t q = ((a * magic) >> 16) >> shift;
        ASSERT_EQ(q, a / d) << "a " << a << " d " << d << " amax " << amax;
      }
    }
  }
  EXPECT_GT(made, static_cast<int>(divisors.size()) * 2);  // most pairs have one
}

// The reciprocal within 32-bit products is exact for every sum it is made
// for, and its products stay below 2^32; powers of two always have one.
TEST(PlanTest, LowMagicDivisionIsExact) {
  std::mt19937 rng(17);
  std::vector<uint32_t> divisors;
  for (uint32_t d = 2; d <= 70; ++d) divisors.push_back(d);
  for (uint32_t d : {98u, 255u, 641u, 995u, 1002u, 1006u, 4096u, 65535u, 1u << 20, 1u << 31})
    divisors.push_back(d);
  for (uint32_t d : divisors) {
    for (uint32_t amax : {510u, 65535u, 255u * 1002u, static_cast<uint32_t>(rng() % 2000000)}) {
      uint32_t magic = 0, shift = 0;
      const bool power = (d & (d - 1)) == 0;
      if (!image_filter::FindMagicLow32(d, amax, &magic, &shift)) {
        EXPECT_FALSE(power) << "d " << d << " amax " << amax;
        continue;
      }
      ASSERT_LE(uint64_t(amax) * magic, uint64_t(UINT32_MAX)) << "d " << d;
      for (uint32_t a = 0; a <= amax; ++a)
        ASSERT_EQ((a * magic) >> shift, a / d) << "a " << a << " d " << d << " amax " << amax;
    }
  }
}

// The 32-bit reciprocal is exact for every magnitude of a 32-bit sum (up to
// 2^31), also next to the multiples of the divisor and at the ends.
TEST(PlanTest, Magic32DivisionIsExact) {
  std::mt19937 rng(15);
  std::vector<uint32_t> divisors = {
      2,       3,       5,     7,     98,          641,      999,
      1000,    1006,    46341, 65536, 0x7FFFFFFFu, 1u << 31, (1u << 30) + 1,
      0xFFFFu, 0x10001u};
  while (divisors.size() < 80) {
    const uint32_t d = static_cast<uint32_t>(rng()) >> (rng() % 31);
    if (d >= 2 && d <= (1u << 31)) divisors.push_back(d);
  }
  for (uint32_t d : divisors) {
    uint32_t magic = 0, shift = 0;
    image_filter::FindMagic32(d, &magic, &shift);
    std::vector<uint64_t> sums = {0,      1,           2,           d - 1u,     d,
                                  d + 1u, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFEu};
    for (int i = 0; i < 3000; ++i) {
      const uint64_t q = (rng() & 0x7FFFFFFFu) / d;
      for (int64_t e : {-1, 0, 1}) sums.push_back(q * d + e);
      sums.push_back(rng() & 0x7FFFFFFFu);
    }
    for (uint64_t a : sums) {
      if (a > 0x80000000u) continue;
      ASSERT_EQ((a * magic) >> (32 + shift), a / d) << "a " << a << " d " << d;
    }
  }
}

// Images with an alpha byte after gray or RGB, through the band stream on
// every path and thread count, in random bands and sub-runs of a few rows:
// the colour bytes equal the colour planes filtered alone (by the reference,
// which every path matches on plain images), the alpha bytes are the source's,
// and the destination's padding is untouched.
TEST(PathTest, AlphaKeptColourAsTheImageWithout) {
  PathGuard guard;
  struct SubRuns {
    ~SubRuns() { image_filter::SetSubRunWork(0); }
  } subRuns;
  std::mt19937 rng(29);
  std::vector<reference::Kernel> kernels;
  for (int form = 0; form < FORM_KERNELS; ++form) kernels.push_back(FormKernel(form));
  for (uint32_t s : {9u, 27u}) {  // the portable kernel; past it, Process alone
    std::vector<int32_t> w(s * s);
    for (auto& v : w) v = static_cast<int32_t>(rng() % 19) - 9;
    kernels.push_back(MakeKernel(s, 7, 5, w));
  }
  const std::vector<PathCase> paths = EveryPath();
  for (const reference::Kernel& k : kernels) {
    const uint32_t h = k.size / 2;
    for (uint32_t colour : {1u, 3u}) {
      const uint32_t step = colour + 1;
      const std::vector<uint32_t> widths = Widths(h, step);
      const size_t every = k.size > 9 ? 4 : 1;  // the large kernels on fewer widths
      for (size_t wi = 0; wi < widths.size(); wi += every) {
        const uint32_t width = widths[wi], height = 2 * h + 1 + rng() % 6;
        const size_t plainRow = size_t(width) * colour, stride = size_t(width) * step + rng() % 5;
        std::vector<uint8_t> with(stride * height), plain(plainRow * height);
        for (auto& b : with) b = static_cast<uint8_t>(rng());
        for (uint32_t y = 0; y < height; ++y)
          for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < colour; ++c)
              plain[y * plainRow + x * colour + c] = with[y * stride + x * step + c];
        std::vector<uint8_t> want(plain.size());
        reference::FilterImage(plain.data(), want.data(), width, height, colour, plainRow, k);
        std::vector<uint32_t> bands;
        for (uint32_t b : RandomBands(rng, height, h))
          if (b != 0) bands.push_back(b);
        for (size_t i = 0; i < paths.size(); ++i) {
          const PathCase& p = paths[i];
          const unsigned threads = THREAD_COUNTS[(wi + i + colour) % THREAD_COUNTS.size()];
          zelFilterSetThreads(threads);
          image_filter::SetPoolMinSliceWork(1);
          image_filter::SetSubRunWork(i % 2 == 0 ? 1 : 0);  // one row per sub-run, or the default
          ForceRowPath(p.path, p.target);
          CImageFilter f;
          ASSERT_EQ(CreateFrom(f, k, 1), 1);
          image_filter::CBandStream stream(f, width, height, step * 8);
          std::vector<uint8_t> out(with.size(), 0x5A);
          size_t fed = 0, written = 0;
          for (size_t b = 0; b <= bands.size(); ++b) {
            const bool flush = b == bands.size();
            const FilterStage stage = flush ? STAGE_LAST : b == 0 ? STAGE_FIRST : STAGE_MIDDLE;
            const uint32_t count = flush ? 0 : bands[b];
            if (flush && written == height) break;  // a short image, flushed by its first band
            const image_filter::BandFed got =
                stream.Feed(flush ? nullptr : &with[fed * stride], stride, count, stage,
                            &out[written * stride], stride, nullptr, nullptr);
            ASSERT_EQ(image_filter::BAND_OK, got.outcome);
            fed += count;
            written += got.rows;
          }
          ASSERT_EQ(written, height);
          std::string diff;
          for (uint32_t y = 0; y < height && diff.empty(); ++y)
            for (size_t at = 0; at < stride && diff.empty(); ++at) {
              const uint32_t x = uint32_t(at / step), c = uint32_t(at % step);
              uint8_t expect = 0x5A;  // padding
              if (at < size_t(width) * step)
                expect = c == colour ? with[y * stride + at] : want[y * plainRow + x * colour + c];
              if (out[y * stride + at] != expect)
                diff = "row " + std::to_string(y) + " pixel " + std::to_string(x) + " byte " +
                       std::to_string(c);
            }
          ASSERT_EQ(diff, "") << "path " << p.name << " threads " << threads << " size " << k.size
                              << " colour " << colour << " width " << width;
        }
      }
    }
  }
}

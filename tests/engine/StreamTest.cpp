// SPDX-License-Identifier: MIT
// Band streaming: Apply against the reference over kernels, widths around
// 2 * half, alignments, formats and band splits on both row paths; the row
// length; carried rows; padding; every refused call, which must leave the
// stream able to go on as if it had not happened; and the band stream at any
// strides, its sub-runs and its stops.
#include "BandStream.h"
#include "EngineSupport.h"
#include "FilterPaths.h"
#include "RowKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using image_filter::ForceRowPath;
using image_filter::ROW_PATH_BEST;
using image_filter::ROW_PATH_PORTABLE;
using image_filter::ROW_PATH_PROCESS_ONLY;

reference::Kernel KernelOf(const CImageFilter& f) {
  const tagFILTERINFO* r = f.GetFilterInfo();
  return MakeKernel(r->size, r->divisor, r->bias,
                    std::vector<int32_t>(r->kernel, r->kernel + r->size * r->size));
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Streams seeded images through the kernel at widths 1, 2h-1, 2h, 2h+1 and
// wider, heights from h up, both formats, alignments 1 to 8 and random band
// splits, on the per-sample path and on the row-kernel path.
void CompareWithReference(const reference::Kernel& k, std::mt19937& rng, bool wideRows = true) {
  const uint32_t h = k.size / 2;
  // The widest rows cross the row kernel's chunks of 512 samples.
  std::vector<uint32_t> widths = {1,
                                  2 * h - 1,
                                  2 * h,
                                  2 * h + 1,
                                  2 * h + 3,
                                  2 * h + 21,
                                  530 + static_cast<uint32_t>(rng() % 200)};
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  const uint32_t alignments[] = {1, 2, 4, 8};
  for (size_t w = 0; w < widths.size() * 3; ++w) {
    const bool wide = w / 3 == widths.size() - 1;
    const uint32_t bpp = (w + w / 3 + k.size / 2) % 2 ? 24 : 8;
    const uint32_t alignment = alignments[rng() % 4];
    const uint32_t heights[] = {h, h + 1, 2 * h + 1 + static_cast<uint32_t>(rng() % (2 * h + 6))};
    const uint32_t height = heights[w % 3];
    if (wide && (w % 3 != 2 || !wideRows)) continue;
    const Image img = RandomImage(rng, widths[w / 3], height, bpp, alignment);
    const std::vector<uint8_t> before = RandomBytes(rng, img.bytes.size());
    const std::vector<uint8_t> expected = Expected(img, k, before);
    for (auto path : {ROW_PATH_PROCESS_ONLY, ROW_PATH_PORTABLE}) {
      ForceRowPath(path);
      CImageFilter f;
      ASSERT_EQ(CreateFrom(f, k, alignment), 1);
      for (int split = 0; split < 2; ++split) {
        std::vector<uint8_t> dst = before;
        const std::vector<uint32_t> bands = RandomBands(rng, height, h);
        StreamBands(f, img, bands, dst);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_EQ(std::memcmp(dst.data(), expected.data(), dst.size()), 0)
            << "size " << k.size << " width " << img.width << " height " << height << " bpp " << bpp
            << " alignment " << alignment << " path " << path << " bands " << bands.size();
      }
    }
  }
  ForceRowPath(ROW_PATH_BEST);
}

}  // namespace

TEST(Stream, ImageWidthBytes) {
  struct Case {
    unsigned long width;
    unsigned bpp, alignment, expected;
  };
  const Case cases[] = {
      {5, 24, 1, 15}, {5, 24, 2, 16}, {5, 24, 4, 16},
      {10, 8, 4, 12}, {7, 24, 4, 24}, {6, 24, 3, 20},
      {0, 24, 4, 0},  {5, 24, 0, 0},  {(1ul << 32) + 5, 24, 1, 15},  // 32-bit arithmetic throughout
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageWidthBytes(c.width, c.bpp, c.alignment), c.expected)
        << c.width << " " << c.bpp << " " << c.alignment;
}

TEST(Stream, BytesWrittenPerStage) {
  CImageFilter f;
  ASSERT_EQ(f.Create(SystemFilter(0), 4), 1);
  std::vector<uint8_t> src(10 * 24), dst(10 * 24);
  EXPECT_EQ(f.Apply(7, 10, 24, src.data(), STAGE_FIRST, dst.data()), 216);
  EXPECT_EQ(f.Apply(7, 10, 24, src.data(), STAGE_MIDDLE, dst.data()), 240);
  EXPECT_EQ(f.Apply(7, 10, 24, nullptr, STAGE_LAST, dst.data()), 24);
}

TEST(Stream, CarriedRows) {
  std::mt19937 rng(3);
  const std::vector<int> w(25, 1);
  Peek f;
  ASSERT_EQ(f.Create(5, 25, 0, w.data(), 2), 1);
  const Image img = RandomImage(rng, 5, 6, 8, 2);  // L = 6, padding included
  const size_t L = img.rowBytes;
  std::vector<uint8_t> dst(L, 0x5A);

  // A first band of half rows writes nothing and carries two copies of row 0, then rows 0 and 1.
  ASSERT_EQ(f.Apply(5, 2, 8, img.bytes.data(), STAGE_FIRST, dst.data()), 0);
  std::vector<uint8_t> carry(f.Carry(), f.Carry() + 4 * L);
  std::vector<uint8_t> want;
  for (int r : {0, 0, 0, 1})
    want.insert(want.end(), img.bytes.begin() + r * L, img.bytes.begin() + (r + 1) * L);
  EXPECT_EQ(carry, want);

  // A middle band of no rows changes nothing.
  EXPECT_EQ(f.Apply(5, 0, 8, nullptr, STAGE_MIDDLE, nullptr), 0);
  EXPECT_EQ(std::vector<uint8_t>(f.Carry(), f.Carry() + 4 * L), want);
  EXPECT_EQ(dst, std::vector<uint8_t>(L, 0x5A));

  // One row in, one row out; the flush carries the last row twice more.
  ASSERT_EQ(f.Apply(5, 1, 8, img.bytes.data() + 2 * L, STAGE_MIDDLE, dst.data()),
            static_cast<int>(L));
  std::vector<uint8_t> out(2 * L);
  ASSERT_EQ(f.Apply(5, 0, 8, nullptr, STAGE_LAST, out.data()), static_cast<int>(2 * L));
  want.clear();
  for (int r : {1, 2, 2, 2})
    want.insert(want.end(), img.bytes.begin() + r * L, img.bytes.begin() + (r + 1) * L);
  EXPECT_EQ(std::vector<uint8_t>(f.Carry(), f.Carry() + 4 * L), want);
}

TEST(Stream, CatalogueMatchesReference) {
  std::mt19937 rng(1);
  for (int n = 0; n <= 49; ++n) {
    CImageFilter f;
    ASSERT_EQ(f.Create(SystemFilter(n), 1), 1);
    SCOPED_TRACE(n);
    CompareWithReference(KernelOf(f), rng);
    if (HasFatalFailure()) return;
  }
}

// Trials: mirror-symmetric small weights, any small weights, huge weights
// (sums that wrap), and large non-negative weights divided by about their sum,
// whose quotients land in 0..255 and so show any inexact division.
TEST(Stream, RandomKernelsMatchReference) {
  std::mt19937 rng(2);
  const uint32_t divisors[] = {0, 1, 3, 16, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x7FFFFFFFu};
  const uint32_t biases[] = {0, 128, 0xFFFFFF9Cu, 1000, 0x80000000u};
  // Up to 17, and 25 and 27 around the largest size the row kernel takes.
  for (uint32_t s : {3u, 5u, 7u, 9u, 11u, 13u, 15u, 17u, 25u, 27u}) {
    for (int trial = 0; trial < (s > 17 ? 1 : 4); ++trial) {
      const int range = trial == 2 ? 1 << 20 : trial == 3 ? 8421504 / static_cast<int>(s * s) : 9;
      std::vector<int32_t> w(s * s);
      int64_t total = 0;
      for (auto& v : w) {
        v = trial == 3 ? static_cast<int32_t>(rng() % (range + 1))
                       : static_cast<int32_t>(rng() % (2 * range + 1)) - range;
        total += v;
      }
      if (trial == 0) {  // mirror-symmetric, so the shortcuts of Process run
        for (uint32_t i = 0; i < s; ++i)
          for (uint32_t j = 0; j < s; ++j)
            w[i * s + j] = w[std::min(i, s - 1 - i) * s + std::min(j, s - 1 - j)];
      }
      uint32_t divisor = divisors[rng() % 7], bias = biases[rng() % 5];
      if (trial == 3) {
        divisor = static_cast<uint32_t>(total - 2 + static_cast<int64_t>(rng() % 5));
        bias = rng() % 3;
      }
      const reference::Kernel k = MakeKernel(s, divisor, bias, w);
      SCOPED_TRACE(testing::Message() << "size " << s << " trial " << trial);
      CompareWithReference(k, rng, s <= 17);
      if (HasFatalFailure()) return;
    }
  }
}

// Each byte of an RGB pixel is filtered as if its channel were a gray image.
TEST(Stream, ChannelsAreIndependent) {
  std::mt19937 rng(4);
  const Image rgb = RandomImage(rng, 13, 9, 24, 4);
  CImageFilter f;
  ASSERT_EQ(f.Create(SystemFilter(17), 4), 1);  // Sobel row: not symmetric
  std::vector<uint8_t> out(rgb.bytes.size());
  StreamBands(f, rgb, {3, 4, 2}, out);
  for (uint32_t c = 0; c < 3; ++c) {
    Image gray;
    gray.width = rgb.width;
    gray.height = rgb.height;
    gray.rowBytes = rgb.width;
    for (uint32_t y = 0; y < rgb.height; ++y)
      for (uint32_t x = 0; x < rgb.width; ++x)
        gray.bytes.push_back(rgb.bytes[y * rgb.rowBytes + 3 * x + c]);
    ASSERT_EQ(f.Create(SystemFilter(17), 1), 1);
    std::vector<uint8_t> grayOut(gray.bytes.size());
    StreamBands(f, gray, {9}, grayOut);
    for (uint32_t y = 0; y < rgb.height; ++y) {
      for (uint32_t x = 0; x < rgb.width; ++x) {
        ASSERT_EQ(out[y * rgb.rowBytes + 3 * x + c], grayOut[y * gray.rowBytes + x])
            << c << " " << x << " " << y;
      }
    }
    ASSERT_EQ(f.Create(SystemFilter(17), 4), 1);
  }
}

// Padding is neither read into a filtered byte nor written.
TEST(Stream, PaddingBytes) {
  std::mt19937 rng(6);
  for (uint32_t bpp : {8u, 24u}) {
    Image a = RandomImage(rng, 11, 12, bpp, 8);
    Image b = a;
    const size_t pixelBytes = 11 * bpp / 8;
    for (size_t y = 0; y < a.height; ++y)
      for (size_t i = pixelBytes; i < a.rowBytes; ++i) {
        a.bytes[y * a.rowBytes + i] = 0;
        b.bytes[y * b.rowBytes + i] = 255;
      }
    ASSERT_GT(a.rowBytes, pixelBytes);
    CImageFilter f;
    ASSERT_EQ(f.Create(SystemFilter(32), 8), 1);  // 11 x 11: reaches 5 pixels aside
    std::vector<uint8_t> outA(a.bytes.size(), 0x33), outB(b.bytes.size(), 0x33);
    StreamBands(f, a, {5, 7}, outA);
    StreamBands(f, b, {12}, outB);
    EXPECT_EQ(outA, outB);
    for (size_t y = 0; y < a.height; ++y) {
      for (size_t i = pixelBytes; i < a.rowBytes; ++i) {
        ASSERT_EQ(outA[y * a.rowBytes + i], 0x33);
      }
    }
  }
}

// Calls the filter cannot serve: -1, and the stream goes on untouched.
TEST(Stream, RefusedCallsChangeNothing) {
  std::mt19937 rng(7);
  const Image img = RandomImage(rng, 9, 16, 24, 4);  // L = 28
  const size_t L = img.rowBytes;
  std::vector<uint8_t> band(L * 4, 1), guard(L * 4, 0x5A);
  uint8_t* dst = guard.data();
  const uint8_t* src = band.data();
  using Call = std::function<int(Peek&)>;
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"bpp 16", [&](Peek& f) { return f.Apply(9, 2, 16, src, STAGE_MIDDLE, dst); }},
      {"bpp 32", [&](Peek& f) { return f.Apply(9, 2, 32, src, STAGE_MIDDLE, dst); }},
      {"bpp 0 at the flush", [&](Peek& f) { return f.Apply(9, 0, 0, src, STAGE_LAST, dst); }},
      {"stage 3", [&](Peek& f) { return f.Apply(9, 2, 24, src, FilterStage(3), dst); }},
      {"other width", [&](Peek& f) { return f.Apply(8, 2, 24, src, STAGE_MIDDLE, dst); }},
      {"other bpp", [&](Peek& f) { return f.Apply(9, 2, 8, src, STAGE_MIDDLE, dst); }},
      {"width beyond 32 bits",
       [&](Peek& f) { return f.Apply((1ul << 32) + 9, 2, 24, src, STAGE_MIDDLE, dst); }},
      {"count beyond 32 bits",
       [&](Peek& f) { return f.Apply(9, (1ul << 32) + 1, 24, src, STAGE_MIDDLE, dst); }},
      {"result beyond int",
       [&](Peek& f) { return f.Apply(9, INT_MAX / 28 + 1, 24, src, STAGE_MIDDLE, dst); }},
      {"first band under half rows",
       [&](Peek& f) { return f.Apply(9, 1, 24, src, STAGE_FIRST, dst); }},
      {"first band under half rows of no bytes",
       [&](Peek& f) { return f.Apply(0, 1, 24, src, STAGE_FIRST, dst); }},
      {"null source", [&](Peek& f) { return f.Apply(9, 2, 24, nullptr, STAGE_MIDDLE, dst); }},
      {"null destination", [&](Peek& f) { return f.Apply(9, 2, 24, src, STAGE_MIDDLE, nullptr); }},
      {"null destination at the flush",
       [&](Peek& f) { return f.Apply(9, 0, 24, src, STAGE_LAST, nullptr); }},
      {"alignment changed by a rejected Create",
       [&](Peek& f) {
         EXPECT_EQ(f.Create(4, 1, 0, nullptr, 8), 0);
         const int r = f.Apply(9, 2, 24, src, STAGE_MIDDLE, dst);
         EXPECT_EQ(f.Create(4, 1, 0, nullptr, 4), 0);
         return r;
       }},
  };
  const std::vector<int> w(25, 1);
  Peek ref;
  ASSERT_EQ(ref.Create(5, 0xFFFFFFE7u, 255, w.data(), 4), 1);  // negative divisor
  const std::vector<uint8_t> before(img.bytes.size(), 0xEE);
  const std::vector<uint8_t> expected = Expected(img, KernelOf(ref), before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peek f;
    ASSERT_EQ(f.Create(5, 0xFFFFFFE7u, 255, w.data(), 4), 1);
    std::vector<uint8_t> out = before;
    ASSERT_EQ(f.Apply(9, 6, 24, img.bytes.data(), STAGE_FIRST, out.data()),
              static_cast<int>(4 * L));
    const std::vector<uint8_t> carry(f.Carry(), f.Carry() + 4 * L);
    EXPECT_EQ(c.call(f), -1);
    EXPECT_EQ(guard, std::vector<uint8_t>(L * 4, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>(f.Carry(), f.Carry() + 4 * L), carry);
    ASSERT_EQ(f.Apply(9, 10, 24, img.bytes.data() + 6 * L, STAGE_MIDDLE, out.data() + 4 * L),
              static_cast<int>(10 * L));
    ASSERT_EQ(f.Apply(9, 0, 24, nullptr, STAGE_LAST, out.data() + 14 * L), static_cast<int>(2 * L));
    EXPECT_EQ(out, expected);
  }
}

// Calls refused for what the object or the arguments are, outside a stream.
TEST(Stream, RefusedWithoutAStream) {
  std::vector<uint8_t> src(64, 9), dst(64, 0x5A);
  const int k[] = {0, 1, 0, 1, -4, 1, 0, 1, 0};
  auto all = [&](CImageFilter& f, unsigned long width, unsigned bpp) {
    for (FilterStage s : {STAGE_FIRST, STAGE_MIDDLE, STAGE_LAST})
      EXPECT_EQ(f.Apply(width, 2, bpp, src.data(), s, dst.data()), -1) << "stage " << s;
  };
  CImageFilter none;
  all(none, 4, 8);
  ASSERT_EQ(none.Create(FILTER_NONE, 4), 1);
  all(none, 4, 8);

  CImageFilter unaligned;
  ASSERT_EQ(unaligned.Create(3, 1, 0, k, 0), 1);
  all(unaligned, 4, 8);

  CImageFilter f;
  ASSERT_EQ(f.Create(3, 1, 0, k, 1), 1);
  EXPECT_EQ(f.Apply(4, 2, 8, src.data(), STAGE_MIDDLE, dst.data()), -1);
  EXPECT_EQ(f.Apply(4, 2, 8, src.data(), STAGE_LAST, dst.data()), -1);
  EXPECT_EQ(f.Apply(0x20000000ul, 2, 24, src.data(), STAGE_FIRST, dst.data()),
            -1);  // row length wraps
  EXPECT_EQ(f.Apply(0xFFFFFFFFul, 2, 8, src.data(), STAGE_FIRST, dst.data()), -1);
  CImageFilter wide;
  ASSERT_EQ(wide.Create(3, 1, 0, k, 0x20000000u), 1);  // 8 * alignment wraps
  all(wide, 4, 8);
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x5A));
}

// Every allocation of every stage may fail: the call gives -1, writes
// nothing, and repeating it later gives the same image as if none had failed.
// Only the first band allocates (the stream's block); later bands reuse it.
TEST(Stream, FailedAllocationsChangeNothing) {
  if (!CanFailAllocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
  std::mt19937 rng(8);
  const Image img = RandomImage(rng, 10, 13, 8, 2);
  const size_t L = img.rowBytes;
  const std::vector<int> w(9, 1);
  Peek f;
  ASSERT_EQ(f.Create(3, 9, 0, w.data(), 2), 1);
  const std::vector<uint8_t> before(img.bytes.size(), 0x11);
  const std::vector<uint8_t> expected = Expected(img, KernelOf(f), before);
  std::vector<uint8_t> out = before;
  struct Band {
    FilterStage stage;
    uint32_t rows, written;
  };
  const Band bands[] = {{STAGE_FIRST, 4, 3},
                        {STAGE_MIDDLE, 1, 1},
                        {STAGE_MIDDLE, 6, 6},
                        {STAGE_MIDDLE, 2, 2},
                        {STAGE_LAST, 0, 1}};
  size_t fed = 0, written = 0;
  int failures = 0;
  for (const Band& b : bands) {
    for (long n = 0;; ++n) {
      std::vector<uint8_t> in(img.bytes.begin() + fed * L, img.bytes.begin() + (fed + b.rows) * L);
      std::vector<uint8_t> dst(b.written * L, 0x77);
      const std::vector<uint8_t> carry =
          f.Carry() ? std::vector<uint8_t>(f.Carry(), f.Carry() + 2 * L) : std::vector<uint8_t>();
      const long failed = FailedAllocations();
      FailAllocationAfter(n);
      const int r = f.Apply(10, b.rows, 8, in.data(), b.stage, dst.data());
      FailAllocationAfter(-1);
      if (FailedAllocations() == failed) {
        ASSERT_EQ(r, static_cast<int>(b.written * L));
        std::copy(dst.begin(), dst.end(), out.begin() + written * L);
        break;
      }
      ++failures;
      ASSERT_EQ(r, -1) << "stage " << b.stage << " allocation " << n;
      ASSERT_EQ(dst, std::vector<uint8_t>(b.written * L, 0x77));
      if (!carry.empty()) {
        ASSERT_EQ(std::vector<uint8_t>(f.Carry(), f.Carry() + 2 * L), carry);
      }
    }
    fed += b.rows;
    written += b.written;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(out, expected);
}

// A stream keeps one block: with every allocation failing, a second image of
// the same geometry streams whole, bands of every size included; an image of
// another geometry is refused at its first band and the old stream goes on.
TEST(Stream, LaterBandsAndImagesReuseTheBlock) {
  if (!CanFailAllocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
  std::mt19937 rng(12);
  const std::vector<int> w(49, 1);
  CImageFilter f;
  ASSERT_EQ(f.Create(7, 49, 0, w.data(), 4), 1);
  const reference::Kernel k = MakeKernel(7, 49, 0, std::vector<int32_t>(w.begin(), w.end()));
  const Image first = RandomImage(rng, 40, 30, 24, 4);
  std::vector<uint8_t> dst(first.bytes.size(), 0);
  StreamBands(f, first, {30}, dst);
  ASSERT_EQ(dst, Expected(first, k, std::vector<uint8_t>(first.bytes.size(), 0)));

  const Image second = RandomImage(rng, 40, 61, 24, 4);
  const Image other = RandomImage(rng, 41, 10, 24, 4);
  std::vector<uint8_t> out(second.bytes.size(), 0), scrap(other.bytes.size(), 0);
  const size_t L = second.rowBytes;
  FailAllocationAfter(0);
  const long failed = FailedAllocations();
  const uint32_t bands[] = {3, 0, 1, 5, 6, 7, 20, 19};
  uint32_t fed = 0, written = 0;
  for (uint32_t rows : bands) {
    const int r = f.Apply(40, rows, 24, second.bytes.data() + fed * L,
                          fed == 0 ? STAGE_FIRST : STAGE_MIDDLE, out.data() + written * L);
    ASSERT_GE(r, 0) << "band at row " << fed;
    if (fed == 0) {
      EXPECT_EQ(-1, f.Apply(41, 10, 24, other.bytes.data(), STAGE_FIRST, scrap.data()));
      FailAllocationAfter(0);  // armed again for the bands that follow
    }
    fed += rows;
    written += uint32_t(r) / L;
  }
  ASSERT_EQ(fed, second.height);
  ASSERT_GE(f.Apply(40, 0, 24, nullptr, STAGE_LAST, out.data() + written * L), 0);
  FailAllocationAfter(-1);
  EXPECT_EQ(failed + 1, FailedAllocations()) << "only the refused image tried to allocate";
  EXPECT_EQ(out, Expected(second, k, std::vector<uint8_t>(second.bytes.size(), 0)));
}

// The band stream: rows at the caller's strides, in bands and sub-runs, the
// flush and images shorter than half included.
namespace {

using image_filter::BAND_OK;
using image_filter::BAND_STOPPED;
using image_filter::CBandStream;

// Restores the sub-run work, the row path and the threads however a test ends.
struct BandGuard {
  ~BandGuard() {
    image_filter::SetSubRunWork(0);
    ForceRowPath(ROW_PATH_BEST);
    zelFilterSetThreads(0);
  }
};

// Pixels of `height` rows `stride` bytes apart, padding included, seeded.
struct Strided {
  uint32_t width, height, bpp;
  size_t stride;
  std::vector<uint8_t> bytes;
  size_t PixelBytes() const { return size_t(width) * (bpp / 8); }
};

Strided RandomStrided(std::mt19937& rng, uint32_t width, uint32_t height, uint32_t bpp,
                      size_t extra) {
  Strided s{width, height, bpp, size_t(width) * (bpp / 8) + extra, {}};
  s.bytes = RandomBytes(rng, s.stride * height + 1);
  return s;
}

// The reference result in a destination laid out like `before`.
std::vector<uint8_t> ExpectedStrided(const Strided& src, size_t dstStride,
                                     const reference::Kernel& k, std::vector<uint8_t> before) {
  std::vector<uint8_t> packed(src.PixelBytes() * src.height), out(packed.size());
  for (uint32_t y = 0; y < src.height; ++y)
    std::memcpy(&packed[y * src.PixelBytes()], &src.bytes[y * src.stride], src.PixelBytes());
  reference::FilterImage(packed.data(), out.data(), src.width, src.height, src.bpp / 8,
                         src.PixelBytes(), k);
  for (uint32_t y = 0; y < src.height; ++y)
    std::memcpy(&before[y * dstStride], &out[y * src.PixelBytes()], src.PixelBytes());
  return before;
}

// Feeds the image in `bands` (the first at least FirstRows) and the flush;
// `stopAt` asks to stop at that probe (counted from 1; 0 never). Returns the
// outcome of the band that ended the stream and counts the probes.
struct Fed {
  image_filter::BandOutcome outcome;
  unsigned probes;
};

bool CountingProbe(void* context) {
  auto* p = static_cast<std::pair<unsigned, unsigned>*>(context);
  return ++p->first == p->second;
}

Fed FeedBands(CImageFilter& f, const Strided& src, const std::vector<uint32_t>& bands,
              std::vector<uint8_t>& dst, size_t dstStride, unsigned stopAt = 0) {
  CBandStream stream(f, src.width, src.height, src.bpp);
  const size_t half = f.GetHalf();
  std::pair<unsigned, unsigned> probes(0, stopAt);
  size_t fed = 0, written = 0;
  for (size_t b = 0; b <= bands.size(); ++b) {
    const bool flush = b == bands.size();
    const FilterStage stage = flush ? STAGE_LAST : b == 0 ? STAGE_FIRST : STAGE_MIDDLE;
    const uint32_t count = flush ? 0 : bands[b];
    // An image shorter than half was flushed by its first band.
    if (flush && written == src.height && src.height < half) break;
    const image_filter::BandFed got =
        stream.Feed(flush ? nullptr : &src.bytes[fed * src.stride], src.stride, count, stage,
                    &dst[written * dstStride], dstStride, CountingProbe, &probes);
    if (got.outcome != BAND_OK) return {got.outcome, probes.first};
    // A band writes the rows whose neighbourhood it completes, all those fed
    // so far but the last half; the flush writes the rest, and the first band
    // of an image shorter than half is its flush too.
    fed += count;
    const bool last = flush || (src.height < half && b == 0);
    const size_t upTo = last ? src.height : fed > half ? fed - half : 0;
    EXPECT_EQ(upTo - written, got.rows) << "band " << b;
    EXPECT_EQ(got.rows, stream.RowsOut(count, stage)) << "band " << b;
    written = upTo;
  }
  EXPECT_EQ(src.height, fed);
  EXPECT_EQ(src.height, written);
  return {BAND_OK, probes.first};
}

}  // namespace

// Byte-identical to the reference for every stride of source and destination,
// band split and sub-run size, on the per-sample, portable and best paths,
// with the padding bytes of the destination untouched; images shorter than
// half are taken whole by the first band.
TEST(BandStream, RowsAtAnyStrideMatchReference) {
  BandGuard guard;
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    int builtin;  // or -1: random weights of `size`
    uint32_t size;
  };
  const Case kernels[] = {
      {"3x3 blur", 0, 3}, {"9x9", 33, 9}, {"11x11", 32, 11}, {"7x7 random", -1, 7}};
  for (const Case& c : kernels) {
    CImageFilter probe;
    reference::Kernel k;
    if (c.builtin >= 0) {
      ASSERT_EQ(1, probe.Create(SystemFilter(c.builtin), 1));
      k = KernelOf(probe);
    } else {
      std::vector<int32_t> w(c.size * c.size);
      for (auto& x : w) x = int32_t(rng() % 19) - 9;
      k = MakeKernel(c.size, 11, 3, w);
    }
    const uint32_t h = c.size / 2;
    for (uint32_t height : {1u, h - (h > 1), h, h + 1, 2 * h + 5, 37u})
      for (uint32_t width : {1u, 2 * h + 1, 70u})
        for (uint32_t bpp : {8u, 24u}) {
          const size_t srcExtra = rng() % 5, dstExtra = rng() % 9;
          const Strided src = RandomStrided(rng, width, height, bpp, srcExtra);
          const size_t dstStride = src.PixelBytes() + dstExtra;
          const std::vector<uint8_t> before = RandomBytes(rng, dstStride * height + 1);
          const std::vector<uint8_t> expected = ExpectedStrided(src, dstStride, k, before);
          for (auto path : {ROW_PATH_PROCESS_ONLY, ROW_PATH_PORTABLE, ROW_PATH_BEST}) {
            ForceRowPath(path);
            CImageFilter f;
            ASSERT_EQ(1, CreateFrom(f, k, 1));
            for (uint64_t subRun : {uint64_t(1), uint64_t(1) << 40}) {
              image_filter::SetSubRunWork(subRun);
              const std::vector<uint32_t> bands =
                  height < h ? std::vector<uint32_t>{height} : RandomBands(rng, height, h);
              std::vector<uint32_t> nonEmpty;
              for (uint32_t b : bands)
                if (b != 0) nonEmpty.push_back(b);
              std::vector<uint8_t> dst = before;
              const Fed fed = FeedBands(f, src, nonEmpty, dst, dstStride);
              EXPECT_EQ(BAND_OK, fed.outcome);
              EXPECT_TRUE(dst == expected)
                  << c.what << " width " << width << " height " << height << " bpp " << bpp
                  << " strides " << src.stride << "/" << dstStride << " path " << path << " bands "
                  << nonEmpty.size() << " sub-run work " << subRun;
            }
          }
        }
  }
}

// Sub-runs are sized by the taps the running path pays: all size * size on
// the per-sample path, the non-zero ones on the row and vector kernels; a
// sub-run is the rows of 1000 RGB pixels (3000 samples) that its work pays
// for, whole rows only, and at least one row for each thread.
TEST(BandStream, SubRunsFollowThePathThatRuns) {
  BandGuard guard;
  struct Case {
    const char* what;
    uint32_t size;
    bool sparse;  // two non-zero taps, else all
    image_filter::RowPath path;
    uint64_t work;  // of one sub-run, 0 for SUBRUN_WORK
    unsigned threads;
    uint64_t taps;
    uint32_t rows;
  };
  const Case cases[] = {
      // 2^27 / (3000 * 25) = 1789.6
      {"5x5 box, row kernels", 5, false, ROW_PATH_BEST, 0, 1, 25, 1789},
      {"5x5 box, row kernels, 10 rows of work", 5, false, ROW_PATH_BEST, 750000, 1, 25, 10},
      {"5x5 two taps, row kernels", 5, true, ROW_PATH_BEST, 750000, 1, 2, 125},
      {"5x5 two taps, per-sample forced", 5, true, ROW_PATH_PROCESS_ONLY, 750000, 1, 25, 10},
      // 2^27 / (3000 * 3721) = 12.02
      {"61x61 two taps, per-sample (past every row kernel)", 61, true, ROW_PATH_BEST, 0, 1, 3721,
       12},
      {"61x61 box, per-sample", 61, false, ROW_PATH_BEST, 0, 1, 3721, 12},
      {"less than a row of work", 5, false, ROW_PATH_BEST, 74999, 1, 25, 1},
      {"less than a row for each of 4 threads", 5, false, ROW_PATH_BEST, 3 * 75000, 4, 25, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForceRowPath(c.path);
    image_filter::SetSubRunWork(c.work);
    zelFilterSetThreads(c.threads);
    std::vector<int32_t> w(c.size * c.size, c.sparse ? 0 : 1);
    if (c.sparse) w.front() = w.back() = 1;
    CImageFilter f;
    ASSERT_EQ(1, CreateFrom(f, MakeKernel(c.size, 2, 0, w), 1));
    EXPECT_EQ(c.taps, CBandStream::TapsPerSample(f));
    EXPECT_EQ(c.rows, CBandStream(f, 1000, 100, 24).SubRunRows());
  }
}

// A stop asked for at a probe ends the band, the flush or the short image
// after exactly one more sub-run: its rows are written, none after them.
TEST(BandStream, StopsWithinOneSubRun) {
  BandGuard guard;
  zelFilterSetThreads(1);
  std::mt19937 rng(3);
  struct Case {
    const char* what;
    uint32_t size, height;
    bool sparse;
    std::vector<uint32_t> bands;  // the flush follows
    unsigned stopAt;              // the probe that asks to stop
    uint32_t rows;                // output rows written when it stopped
  };
  // Sub-runs write 4 rows; the first of a first band also takes the half
  // rows that write nothing.
  const Case cases[] = {
      {"a long first band", 9, 200, false, {200}, 1, 4},
      {"a later band", 9, 200, false, {20, 180}, 4, 20},
      {"the flush", 21, 30, false, {30}, 5, 24},
      {"an image shorter than half", 21, 7, false, {7}, 1, 4},
      {"a sparse kernel past the row kernels", 41, 120, true, {120}, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> w(c.size * c.size, c.sparse ? 0 : 1);
    if (c.sparse) w.front() = w.back() = 1;
    CImageFilter f;
    ASSERT_EQ(1, CreateFrom(f, MakeKernel(c.size, c.sparse ? 2 : c.size * c.size, 0, w), 1));
    const Strided src = RandomStrided(rng, 50, c.height, 8, 2);
    const size_t dstStride = 52;
    const uint8_t sentinel = 0xA5;
    // Sub-runs of 4 output rows.
    image_filter::SetSubRunWork(4 * 50 * CBandStream::TapsPerSample(f));
    ASSERT_EQ(4u, CBandStream(f, 50, c.height, 8).SubRunRows());
    std::vector<uint8_t> dst(dstStride * c.height + 1, sentinel);
    const Fed fed = FeedBands(f, src, c.bands, dst, dstStride, c.stopAt);
    EXPECT_EQ(BAND_STOPPED, fed.outcome);
    EXPECT_EQ(c.stopAt, fed.probes);
    auto written = [&](uint32_t row) {
      for (size_t i = 0; i < src.PixelBytes(); ++i)
        if (dst[row * dstStride + i] != sentinel) return true;
      return false;
    };
    uint32_t rows = 0;
    while (rows < c.height && written(rows)) ++rows;
    EXPECT_EQ(c.rows, rows) << "rows written before the stop";
    for (uint32_t y = rows; y < c.height; ++y) EXPECT_FALSE(written(y)) << "row " << y;
  }
}

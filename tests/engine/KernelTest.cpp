// SPDX-License-Identifier: MIT
// The kernel of CImageFilter: creation and its checks, the symmetry test, the
// accessors and Process, whose shortcuts must equal the full correlation.
#include "EngineSupport.h"
#include "RowKernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

const int CROSS_3X3[] = {0, 1, 0, 1, -4, 1, 0, 1, 0};

// A filter of size 3 that carries rows, as in the middle of an image.
void CreateStreaming(Peek& f) {
  ASSERT_EQ(f.Create(3, 1, 0, CROSS_3X3, 1), 1);
  std::vector<uint8_t> src(4 * 4, 7), dst(3 * 4);
  ASSERT_EQ(f.Apply(4, 4, 8, src.data(), STAGE_FIRST, dst.data()), 12);
  ASSERT_NE(f.Carry(), nullptr);
}

std::vector<int32_t> RecordWeights(const CImageFilter& f) {
  const tagFILTERINFO* r = f.GetFilterInfo();
  return std::vector<int32_t>(r->kernel, r->kernel + r->size * r->size);
}

// A random kernel of odd size, mirror-symmetric both ways when asked.
std::vector<int32_t> RandomWeights(std::mt19937& rng, uint32_t s, bool mirror, int range) {
  std::vector<int32_t> w(s * s);
  for (auto& v : w) v = static_cast<int32_t>(rng() % (2 * range + 1)) - range;
  if (mirror)
    for (uint32_t i = 0; i < s; ++i)
      for (uint32_t j = 0; j < s; ++j)
        w[i * s + j] = w[std::min(i, s - 1 - i) * s + std::min(j, s - 1 - j)];
  return w;
}

}  // namespace

TEST(Kernel, NewObjectHoldsNothing) {
  Peek f;
  EXPECT_EQ(f.GetHalf(), 0u);
  EXPECT_FALSE(f.IsSymmetric());
  EXPECT_EQ(f.GetFilterInfo(), nullptr);
  EXPECT_EQ(f.Alignment(), 1u);
  EXPECT_EQ(f.Carry(), nullptr);
  const unsigned char byte = 200;
  EXPECT_EQ(f.Process(&byte, 1, 1), 0);
}

TEST(Kernel, CreateStoresTheRecord) {
  Peek f;
  const int w[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(f.Create(3, 0, 0xFFFFFF9Cu, w, 4), 1);
  const tagFILTERINFO* r = f.GetFilterInfo();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<const void*>(r), static_cast<const void*>(f.Record()));
  EXPECT_EQ(r->size, 3u);
  EXPECT_EQ(r->divisor, 1u);  // 0 becomes 1
  EXPECT_EQ(r->bias, 0xFFFFFF9Cu);
  EXPECT_EQ(RecordWeights(f), std::vector<int32_t>(w, w + 9));
  EXPECT_EQ(f.GetHalf(), 1u);
  EXPECT_EQ(f.Half(), 1u);
  EXPECT_EQ(f.Alignment(), 4u);

  // From a record, including the object's own one.
  Peek g;
  ASSERT_EQ(g.Create(r, 2), 1);
  EXPECT_EQ(RecordWeights(g), RecordWeights(f));
  EXPECT_EQ(g.GetFilterInfo()->bias, 0xFFFFFF9Cu);
  ASSERT_EQ(g.Create(g.GetFilterInfo(), 8), 1);
  EXPECT_EQ(RecordWeights(g), RecordWeights(f));
  EXPECT_EQ(g.Alignment(), 8u);
}

// Rejected calls store the alignment and keep the filter and its carried rows.
TEST(Kernel, RejectedCreateKeepsTheFilter) {
  const std::vector<int> big(25, 1);
  struct Case {
    unsigned size;
    const int* kernel;
  };
  const Case cases[] = {
      {0, big.data()},
      {1, big.data()},
      {2, big.data()},
      {4, big.data()},
      {16, big.data()},
      {5, nullptr},
      {3, nullptr},
      {65537, big.data()},  // 65537^2 + 3 words do not fit 32 bits
      {0xFFFFFFFFu, big.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Peek f;
    CreateStreaming(f);
    const int* record = f.Record();
    const unsigned char* carry = f.Carry();
    EXPECT_EQ(f.Create(c.size, 1, 0, c.kernel, 8), 0);
    EXPECT_EQ(f.Alignment(), 8u);
    EXPECT_EQ(f.Record(), record);
    EXPECT_EQ(f.Carry(), carry);
    EXPECT_EQ(f.GetHalf(), 1u);
    EXPECT_TRUE(f.IsSymmetric());
  }
  Peek f;
  CreateStreaming(f);
  EXPECT_EQ(f.Create(static_cast<const tagFILTERINFO*>(nullptr), 8), 0);
  EXPECT_EQ(f.Alignment(), 1u);
  EXPECT_NE(f.Carry(), nullptr);
}

TEST(Kernel, ReplacingTheFilterEndsTheStream) {
  Peek f;
  CreateStreaming(f);
  const std::vector<int> w(25, 1);
  ASSERT_EQ(f.Create(5, 25, 0, w.data(), 1), 1);
  EXPECT_EQ(f.GetHalf(), 2u);
  EXPECT_EQ(f.Carry(), nullptr);
  std::vector<uint8_t> src(4 * 4), dst(4 * 4);
  EXPECT_EQ(f.Apply(4, 4, 8, src.data(), STAGE_MIDDLE, dst.data()), -1);
}

TEST(Kernel, CreateWithoutMemoryLeavesNoFilter) {
  if (!CanFailAllocations()) GTEST_SKIP() << "allocations cannot be made to fail here";
  Peek f;
  CreateStreaming(f);
  const long before = FailedAllocations();
  FailAllocationAfter(0);
  EXPECT_EQ(f.Create(3, 1, 0, CROSS_3X3, 2), 0);
  FailAllocationAfter(-1);
  EXPECT_EQ(FailedAllocations(), before + 1);
  EXPECT_EQ(f.GetFilterInfo(), nullptr);
  EXPECT_EQ(f.Carry(), nullptr);
  EXPECT_EQ(f.GetHalf(), 0u);
  EXPECT_FALSE(f.IsSymmetric());
  std::vector<uint8_t> src(16), dst(16);
  EXPECT_EQ(f.Apply(4, 4, 8, src.data(), STAGE_FIRST, dst.data()), -1);
}

TEST(Kernel, MirrorSymmetryTable) {
  struct Case {
    const char* name;
    std::vector<int> w;
    bool symmetric;
  };
  const Case cases[] = {
      {"cross 1 above, 2 beside", {0, 1, 0, 2, 5, 2, 0, 1, 0}, true},
      {"own transpose only", {-1, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"Prewitt row", {1, 0, -1, 1, 0, -1, 1, 0, -1}, false},
      {"Prewitt column", {-1, -1, -1, 0, 0, 0, 1, 1, 1}, false},
      {"Sobel row", {1, 0, -1, 2, 0, -2, 1, 0, -1}, false},
      {"Sobel column", {-1, -2, -1, 0, 0, 0, 1, 2, 1}, false},
      {"corners differ", {1, 0, 2, 0, 0, 0, 1, 0, 2}, false},
  };
  for (const Case& c : cases) {
    CImageFilter f;
    ASSERT_EQ(f.Create(3, 1, 0, c.w.data(), 1), 1);
    EXPECT_EQ(f.IsSymmetric(), c.symmetric) << c.name;
  }

  // Mirror-symmetric kernels pass; changing any weight but the centre fails.
  std::mt19937 rng(11);
  for (uint32_t s : {3u, 5u, 7u, 9u}) {
    const std::vector<int32_t> w = RandomWeights(rng, s, true, 50);
    CImageFilter f;
    ASSERT_EQ(f.Create(s, 1, 0, w.data(), 1), 1);
    EXPECT_TRUE(f.IsSymmetric()) << s;
    for (uint32_t at = 0; at < s * s; ++at) {
      std::vector<int32_t> v = w;
      v[at] += 1000;
      ASSERT_EQ(f.Create(s, 1, 0, v.data(), 1), 1);
      EXPECT_EQ(f.IsSymmetric(), at == s * s / 2) << "size " << s << " weight " << at;
    }
  }
}

// Divisor, bias and clamping, seen through a kernel that only weights the
// centre, in Process and in both row paths of Apply (a uniform row).
TEST(Kernel, DivisionBiasAndClamp) {
  struct Case {
    int centre;
    unsigned char sample;
    unsigned divisor, bias;
    int expected;
  };
  const Case cases[] = {
      {-7, 1, 2, 10, 7},    // -7 / 2 truncates to -3
      {-7, 1, 2, 0, 0},     // clamped below
      {601, 1, 2, 0, 255},  // 300, clamped above
      {7, 1, 2, 0, 3},
      {-100, 1, 0xFFFFFFFFu, 0, 100},     // all bits set divides by -1
      {150, 1, 1, 0xFFFFFF9Cu, 50},       // 2^32 - 100 subtracts 100
      {200, 1, 0, 0, 200},                // divisor 0 acts as 1
      {1, 255, 1, 0x7FFFFFFFu, 0},        // quotient plus bias wraps, no fault
      {INT32_MIN, 1, 0xFFFFFFFFu, 0, 0},  // INT32_MIN / -1 wraps, no fault
      // Quotients just below 1 and -1 that single precision would round to them.
      {8421504, 255, 2147483521u, 0, 0},
      {8421503, 255, 2147483266u, 0, 0},
      {2147483457, 1, 2147483458u, 0, 0},
      {-8421504, 255, 2147483521u, 5, 5},
      {8421504, 255, 0x80000000u, 1, 1},  // INT32_MIN divides to 0
  };
  for (const Case& c : cases) {
    for (unsigned s : {3u, 5u}) {
      SCOPED_TRACE(testing::Message()
                   << "centre " << c.centre << " divisor " << c.divisor << " size " << s);
      std::vector<int32_t> w(s * s, 0);
      w[s * s / 2] = c.centre;
      const reference::Kernel k = MakeKernel(s, c.divisor, c.bias, w);
      unsigned char img[25] = {};
      img[12] = c.sample;
      CImageFilter f;
      ASSERT_EQ(CreateFrom(f, k, 1), 1);
      EXPECT_EQ(f.Process(img + 12, 1, 5), c.expected);
      EXPECT_EQ(reference::Evaluate(img + 12, 1, 5, k), c.expected);

      for (auto path : {image_filter::ROW_PATH_PROCESS_ONLY, image_filter::ROW_PATH_PORTABLE}) {
        image_filter::ForceRowPath(path);
        CImageFilter g;
        ASSERT_EQ(CreateFrom(g, k, 1), 1);
        Image row;
        row.width = s + 2;
        row.height = s / 2;
        row.rowBytes = row.width;
        row.bytes.assign(row.width * row.height, c.sample);
        std::vector<uint8_t> out(row.bytes.size());
        StreamBands(g, row, {row.height}, out);
        EXPECT_EQ(out[s / 2 + 1], c.expected) << "path " << path;
      }
      image_filter::ForceRowPath(image_filter::ROW_PATH_BEST);
    }
  }
}

// Process against the full correlation, at the centre of an exactly sized
// patch so that a read beyond the kernel's reach shows under the sanitizer.
TEST(Kernel, ProcessEqualsCorrelation) {
  std::mt19937 rng(5);
  const unsigned divisors[] = {1, 2, 7, 0xFFFFFFFFu, 0xFFFFFFF9u, 1000};
  for (uint32_t s = 3; s <= 17; s += 2) {
    for (int trial = 0; trial < 6; ++trial) {
      const bool mirror = trial % 2 == 0;
      const int range = trial < 4 ? 20 : 100000;
      reference::Kernel k = MakeKernel(s, divisors[trial], static_cast<uint32_t>(rng() % 300) - 100,
                                       RandomWeights(rng, s, mirror, range));
      CImageFilter f;
      ASSERT_EQ(CreateFrom(f, k, 1), 1);
      ASSERT_EQ(f.IsSymmetric(), mirror);
      for (uint32_t step : {1u, 3u}) {
        const size_t stride = s * step + 2;
        std::vector<uint8_t> patch(stride * (s - 1) + s * step - (step - 1));
        for (int sample = 0; sample < 20; ++sample) {
          for (auto& b : patch) b = static_cast<uint8_t>(sample == 0 ? 255 : rng());
          const uint8_t* centre = patch.data() + (s / 2) * stride + (s / 2) * step;
          ASSERT_EQ(f.Process(centre, step, stride), reference::Evaluate(centre, step, stride, k))
              << "size " << s << " trial " << trial << " step " << step;
        }
      }
    }
  }
}

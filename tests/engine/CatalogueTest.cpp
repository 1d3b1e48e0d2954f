// SPDX-License-Identifier: MIT
// The built-in catalogue: every entry's record against the weights typed
// here, the symmetry flags, the numbers that select nothing, and the value an
// entry gives on a uniform image.
#include "EngineSupport.h"

#include "BuiltinKernel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The expected values are typed by hand, so the tests compare the engine with a second source, not
// with its own table. `symmetric` means mirrored both left to right and top to bottom: entry 15
// repeats its rows downwards but negates them sideways, so it is false.
struct Entry {
  int number;
  uint32_t size, divisor, bias;
  bool symmetric;
  const char* weights;  // rows from the top, separated by slashes
};

// UniformImages relies on two properties of these rows: weights with bias 128 add up to 0, and the
// others add up to their divisor, except in entry 32 (998 against 999). A row that breaks this
// needs its own case there.
const Entry ENTRIES[] = {
    {0, 3, 98, 0, true, "1 8 1 / 8 62 8 / 1 8 1"},
    {1, 3, 98, 0, true, "5 12 5 / 12 30 12 / 5 12 5"},
    {2, 5, 96, 0, true, "0 1 2 1 0 / 1 6 10 6 1 / 2 10 16 10 2 / 1 6 10 6 1 / 0 1 2 1 0"},
    {3, 5, 99, 0, true, "1 2 3 2 1 / 2 6 8 6 2 / 3 8 11 8 3 / 2 6 8 6 2 / 1 2 3 2 1"},
    {4, 3, 4, 0, true, "-1 -2 -1 / -2 16 -2 / -1 -2 -1"},
    {5, 3, 2, 0, true, "-1 -2 -1 / -2 14 -2 / -1 -2 -1"},
    {6, 5, 3, 0, true, "0 -1 -2 -1 0 / -1 0 1 0 -1 / -2 1 15 1 -2 / -1 0 1 0 -1 / 0 -1 -2 -1 0"},
    {7, 5, 2, 0, true, "0 -1 -2 -1 0 / -1 0 1 0 -1 / -2 1 14 1 -2 / -1 0 1 0 -1 / 0 -1 -2 -1 0"},
    {8, 3, 1, 128, true, "0 1 0 / 1 -4 1 / 0 1 0"},
    {9, 3, 1, 128, true, "1 1 1 / 1 -8 1 / 1 1 1"},
    {10, 3, 1, 128, true, "2 -1 2 / -1 -4 -1 / 2 -1 2"},
    {11, 3, 1, 128, true, "-1 2 -1 / 2 -4 2 / -1 2 -1"},
    {12, 5, 1, 128, true, "0 0 -1 0 0 / 0 -1 -2 -1 0 / -1 -2 16 -2 -1 / 0 -1 -2 -1 0 / 0 0 -1 0 0"},
    {13, 3, 1, 128, false, "0 0 -1 / 0 1 0 / 0 0 0"},
    {14, 3, 1, 128, false, "-1 0 0 / 0 1 0 / 0 0 0"},
    {15, 3, 1, 128, false, "1 0 -1 / 1 0 -1 / 1 0 -1"},
    {16, 3, 1, 128, false, "-1 -1 -1 / 0 0 0 / 1 1 1"},
    {17, 3, 1, 128, false, "1 0 -1 / 2 0 -2 / 1 0 -1"},
    {18, 3, 1, 128, false, "-1 -2 -1 / 0 0 0 / 1 2 1"},
    {19, 3, 1, 128, false, "1 2 1 / 0 0 0 / -1 -2 -1"},
    {20, 3, 1, 128, false, "-1 0 0 / 0 0 0 / 0 0 1"},
    {21, 3, 5, 0, true, "0 1 0 / 1 1 1 / 0 1 0"},
    {22, 5, 13, 0, true, "0 0 1 0 0 / 0 1 1 1 0 / 1 1 1 1 1 / 0 1 1 1 0 / 0 0 1 0 0"},
    {23, 5, 21, 0, true, "0 1 1 1 0 / 1 1 1 1 1 / 1 1 1 1 1 / 1 1 1 1 1 / 0 1 1 1 0"},
    {24, 3, 5, 0, true, "0 1 0 / 1 1 1 / 0 1 0"},
    {25, 3, 5, 0, true, "1 0 1 / 0 1 0 / 1 0 1"},
    {26, 5, 9, 0, true, "1 0 0 0 1 / 0 1 0 1 0 / 0 0 1 0 0 / 0 1 0 1 0 / 1 0 0 0 1"},
    {27, 3, 1, 128, true, "0 1 0 / 1 -4 1 / 0 1 0"},
    {28, 3, 1, 128, true, "1 1 1 / 1 -8 1 / 1 1 1"},
    {29, 3, 1, 128, true, "-1 2 -1 / 2 -4 2 / -1 2 -1"},
    {30, 3, 1, 128, false, "0 1 0 / 0 0 0 / 0 -1 0"},
    {31, 3, 1, 128, false, "1 0 0 / 0 0 0 / 0 0 -1"},
    {32, 11, 999, 0, true,
     "6 6 7 7 8 8 8 7 7 6 6 / 6 7 8 8 8 9 8 8 8 7 6 / 7 8 8 9 9 9 9 9 8 8 7 / 7 8 9 10 10 10 10 10 "
     "9 8 7 / 8 8 9 10 10 10 10 10 9 8 8 / 8 9 9 10 10 10 10 10 9 9 8 / 8 8 9 10 10 10 10 10 9 8 8 "
     "/ 7 8 9 10 10 10 10 10 9 8 7 / 7 8 8 9 9 9 9 9 8 8 7 / 6 7 8 8 8 9 8 8 8 7 6 / 6 6 7 7 8 8 8 "
     "7 7 6 6"},
    {33, 9, 1006, 0, true,
     "7 8 10 11 11 11 10 8 7 / 8 10 12 13 14 13 12 10 8 / 10 12 14 16 16 16 14 12 10 / 11 13 16 17 "
     "18 17 16 13 11 / 11 14 16 18 18 18 16 14 11 / 11 13 16 17 18 17 16 13 11 / 10 12 14 16 16 16 "
     "14 12 10 / 8 10 12 13 14 13 12 10 8 / 7 8 10 11 11 11 10 8 7"},
    {34, 7, 1004, 0, true,
     "7 11 15 17 15 11 7 / 11 18 25 27 25 18 11 / 15 25 33 37 33 25 15 / 17 27 37 40 37 27 17 / 15 "
     "25 33 37 33 25 15 / 11 18 25 27 25 18 11 / 7 11 15 17 15 11 7"},
    {35, 7, 1003, 0, true,
     "11 15 18 19 18 15 11 / 15 20 23 25 23 20 15 / 18 23 27 29 27 23 18 / 19 25 29 31 29 25 19 / "
     "18 23 27 29 27 23 18 / 15 20 23 25 23 20 15 / 11 15 18 19 18 15 11"},
    {36, 5, 998, 0, true,
     "29 36 39 36 29 / 36 46 50 46 36 / 39 50 54 50 39 / 36 46 50 46 36 / 29 36 39 36 29"},
    {37, 3, 1002, 0, true, "88 121 88 / 121 166 121 / 88 121 88"},
    {38, 3, 995, 0, true, "11 83 11 / 83 619 83 / 11 83 11"},
    {39, 3, 995, 0, true, "67 124 67 / 124 231 124 / 67 124 67"},
    {40, 5, 984, 0, true,
     "9 23 31 23 9 / 23 57 77 57 23 / 31 77 104 77 31 / 23 57 77 57 23 / 9 23 31 23 9"},
    {41, 7, 967, 0, true,
     "2 6 10 12 10 6 2 / 6 14 24 29 24 14 6 / 10 24 41 49 41 24 10 / 12 29 49 59 49 29 12 / 10 24 "
     "41 49 41 24 10 / 6 14 24 29 24 14 6 / 2 6 10 12 10 6 2"},
    {42, 3, 995, 0, true, "11 83 11 / 83 619 83 / 11 83 11"},
    {43, 5, 986, 0, true,
     "2 13 21 13 2 / 13 59 98 59 13 / 21 98 162 98 21 / 13 59 98 59 13 / 2 13 21 13 2"},
    {44, 7, 977, 0, true,
     "1 4 7 9 7 4 1 / 4 12 24 30 24 12 4 / 7 24 46 58 46 24 7 / 9 30 58 73 58 30 9 / 7 24 46 58 46 "
     "24 7 / 4 12 24 30 24 12 4 / 1 4 7 9 7 4 1"},
    {45, 9, 953, 0, true,
     "0 1 3 4 5 4 3 1 0 / 1 4 8 11 13 11 8 4 1 / 3 8 15 22 25 22 15 8 3 / 4 11 22 32 36 32 22 11 4 "
     "/ 5 13 25 36 41 36 25 13 5 / 4 11 22 32 36 32 22 11 4 / 3 8 15 22 25 22 15 8 3 / 1 4 8 11 13 "
     "11 8 4 1 / 0 1 3 4 5 4 3 1 0"},
    {46, 3, 995, 0, true, "11 83 11 / 83 619 83 / 11 83 11"},
    {47, 5, 990, 0, true,
     "6 19 27 19 6 / 19 59 86 59 19 / 27 86 126 86 27 / 19 59 86 59 19 / 6 19 27 19 6"},
    {48, 7, 978, 0, true,
     "3 7 11 13 11 7 3 / 7 15 25 29 25 15 7 / 11 25 39 46 39 25 11 / 13 29 46 54 46 29 13 / 11 25 "
     "39 46 39 25 11 / 7 15 25 29 25 15 7 / 3 7 11 13 11 7 3"},
    {49, 9, 954, 0, true,
     "2 3 5 7 7 7 5 3 2 / 3 6 10 13 14 13 10 6 3 / 5 10 15 19 21 19 15 10 5 / 7 13 19 25 27 25 19 "
     "13 7 / 7 14 21 27 30 27 21 14 7 / 7 13 19 25 27 25 19 13 7 / 5 10 15 19 21 19 15 10 5 / 3 6 "
     "10 13 14 13 10 6 3 / 2 3 5 7 7 7 5 3 2"},
};

// Returns the weights row by row, so "0 1 0 / 1 -4 1 / 0 1 0" gives nine values with -4 at index
// 4.
std::vector<int32_t> Parse(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (c == '/') c = ' ';
  std::istringstream in(s);
  std::vector<int32_t> w;
  // Extraction stops at the end of the text or at the first token that is no number, so a typing
  // slip gives a shorter vector, which the comparisons with size * size weights catch.
  for (int32_t v; in >> v;) w.push_back(v);
  return w;
}

}  // namespace

TEST(Catalogue, EveryEntryAsListed) {
  // The loops below run over whatever the table holds; without this count a deleted row would go
  // unnoticed.
  ASSERT_EQ(sizeof ENTRIES / sizeof ENTRIES[0], 50u);
  for (const Entry& e : ENTRIES) {
    SCOPED_TRACE(e.number);
    Peek f;
    // Alignment 4 differs from the 1 of a new object, so the last check of the loop shows that
    // this call stored it.
    ASSERT_EQ(f.Create(SystemFilter(e.number), 4), 1);
    const tagFILTERINFO* r = f.GetFilterInfo();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, e.size);
    EXPECT_EQ(r->divisor, e.divisor);
    EXPECT_EQ(r->bias, e.bias);
    const std::vector<int32_t> want = Parse(e.weights);
    // Checks the typed text itself: an entry of size 5 must list 25 weights before they are
    // compared with the record.
    ASSERT_EQ(want.size(), e.size * e.size);
    EXPECT_EQ(std::vector<int32_t>(r->kernel, r->kernel + e.size * e.size), want);
    // Half is the kernel's reach on each side of its centre: 1 for size 3, 5 for size 11.
    EXPECT_EQ(f.GetHalf(), (e.size - 1) / 2);
    EXPECT_EQ(f.IsSymmetric(), e.symmetric);
    EXPECT_EQ(f.Alignment(), 4u);
  }
}

// The copy the Lua tables of the catalogue make: every entry whole, the 11 x 11
// one at the copy's limit included; numbers with no entry copy nothing.
TEST(Catalogue, CopiedOutAsListed) {
  for (const Entry& e : ENTRIES) {
    SCOPED_TRACE(e.number);
    image_filter::BuiltinKernel k;
    ASSERT_TRUE(image_filter::CopyBuiltinKernel(e.number, &k));
    EXPECT_EQ(k.size, e.size);
    EXPECT_EQ(k.divisor, e.divisor);
    EXPECT_EQ(uint32_t(k.bias), e.bias);
    EXPECT_EQ(std::vector<int32_t>(k.weights, k.weights + e.size * e.size), Parse(e.weights));
  }
  // The numbers just outside 0 to 49 and the ends of the int range. -1 is refused here, although
  // Create returns 1 for it.
  for (int n : {-1, -2, 50, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(n);
    image_filter::BuiltinKernel k;
    EXPECT_FALSE(image_filter::CopyBuiltinKernel(n, &k));
    // After a refused copy, size 0 tells the caller that the structure holds no kernel.
    EXPECT_EQ(k.size, 0u);
  }
}

TEST(Catalogue, NumbersThatSelectNothing) {
  Peek fresh;
  // Selecting no filter counts as success, but it stores nothing: the alignment stays at the
  // initial 1, not the 4 passed here.
  EXPECT_EQ(fresh.Create(FILTER_NONE, 4), 1);
  EXPECT_EQ(fresh.GetFilterInfo(), nullptr);
  EXPECT_EQ(fresh.GetHalf(), 0u);
  EXPECT_EQ(fresh.Alignment(), 1u);

  for (int n : {-1, -2, 50, 51, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(n);
    Peek f;
    // A new object must refuse these numbers too, not just one that already holds a filter. -1 is
    // left out because Create returns 1 for it.
    if (n != -1) {
      EXPECT_EQ(Peek().Create(SystemFilter(n), 4), 0);
    }
    // Entry 32 is 11 x 11, so its half is 5, and the alignment 2 differs from the 8 passed later;
    // a change to either would show.
    ASSERT_EQ(f.Create(SystemFilter(32), 2), 1);
    std::vector<uint8_t> src(12 * 5, 1), dst(12 * 5);
    // Puts the filter in the middle of a stream. A row of 11 pixels takes 12 bytes at alignment 2,
    // and a first band of 5 rows, just the kernel's half, completes no output row yet, hence 0.
    ASSERT_EQ(f.Apply(11, 5, 8, src.data(), STAGE_FIRST, dst.data()), 0);
    const int* record = f.Record();
    const unsigned char* carry = f.Carry();
    // A return of 1 does not prove that a filter was loaded: -1 gives 1 and yet keeps the old
    // record, carried rows and alignment. The Create that takes weights differs, as it stores the
    // alignment even when it rejects them.
    EXPECT_EQ(f.Create(SystemFilter(n), 8), n == -1 ? 1 : 0);
    EXPECT_EQ(f.Record(), record);
    EXPECT_EQ(f.Carry(), carry);
    EXPECT_EQ(f.GetHalf(), 5u);
    EXPECT_EQ(f.Alignment(), 2u);
  }
}

// A uniform image of value v: the zero-sum entries give 128, entry 32 (whose
// divisor exceeds its weights' sum by one) gives v - 1, the others keep v.
TEST(Catalogue, UniformImages) {
  for (const Entry& e : ENTRIES) {
    // With h rows, a window of 2h + 1 rows reaches past the top or bottom wherever it is centred,
    // so the result also depends on how the filter fills in rows outside the image. Size 3 gives
    // an image of 4 x 1, size 11 one of 12 x 5.
    const uint32_t h = e.size / 2;
    for (int v = 0; v <= 255; ++v) {
      Image img;
      img.width = 2 * h + 2;
      img.height = h;
      img.rowBytes = img.width;
      img.bytes.assign(img.rowBytes * img.height, static_cast<uint8_t>(v));
      CImageFilter f;
      ASSERT_EQ(f.Create(SystemFilter(e.number), 1), 1);
      std::vector<uint8_t> out(img.bytes.size());
      StreamBands(f, img, {h}, out);
      // Zero-sum weights leave just the bias. For entry 32, 255 * 998 / 999 is 254.7, truncated to
      // 254; v = 0 stays 0. Elsewhere the sum cancels the divisor and v comes back.
      const int want = e.bias == 128 ? 128 : e.number == 32 ? (v == 0 ? 0 : v - 1) : v;
      for (uint32_t y = 0; y < img.height; ++y) {
        // Skips the h columns at each side, where the window would cross the left or right edge.
        // Two columns remain, x = 5 and 6 for size 11.
        for (uint32_t x = h; x < img.width - h; ++x) {
          ASSERT_EQ(out[y * img.rowBytes + x], want) << "entry " << e.number << " value " << v;
        }
      }
    }
  }
}

// SPDX-License-Identifier: MIT
// The 50 built-in kernels and Create(SystemFilter). Each table holds exactly
// size * size weights, row by row from the top left; the tables have internal
// linkage and are only read, and a filter copies its table at creation, so no
// filter refers to one afterwards.
#include "ImageFilter.h"

#include "BuiltinKernel.h"

#include <cstdint>

namespace {

// The kernels are laid out as grids.
// clang-format off
const int32_t MASK_BLUR1_3X3[] = {
     1,  8,  1,
     8, 62,  8,
     1,  8,  1
};
// The weights add up to 98 (30 + 4 * 12 + 4 * 5), the divisor of its CATALOGUE row, so a flat area
// keeps its level. Changing a weight here means changing that divisor too, or the filter brightens
// or darkens the whole image.
const int32_t MASK_BLUR2_3X3[] = {
     5, 12,  5,
    12, 30, 12,
     5, 12,  5
};
// The row sums 4, 24, 40, 24 and 4 make the divisor 96. The zero corners still take their place in
// the table, because weights are found by position, row times size plus column.
const int32_t MASK_BLUR3_5X5[] = {
     0,  1,  2,  1,  0,
     1,  6, 10,  6,  1,
     2, 10, 16, 10,  2,
     1,  6, 10,  6,  1,
     0,  1,  2,  1,  0
};
const int32_t MASK_BLUR4_5X5[] = {
     1,  2,  3,  2,  1,
     2,  6,  8,  6,  2,
     3,  8, 11,  8,  3,
     2,  6,  8,  6,  2,
     1,  2,  3,  2,  1
};
// The centre outweighs its neighbours by 16 - 12 = 4, which is also the divisor, so flat areas are
// unchanged. A centre of 110 among samples of 100 gives (1760 - 1200) / 4 = 140.
const int32_t MASK_SHARP1_3X3[] = {
    -1, -2, -1,
    -2, 16, -2,
    -1, -2, -1
};
// With the centre lowered to 14 the sum and the divisor are 2, which makes the effect stronger
// than in MASK_SHARP1_3X3: the same 110 among 100s gives (1540 - 1200) / 2 = 170.
const int32_t MASK_SHARP2_3X3[] = {
    -1, -2, -1,
    -2, 14, -2,
    -1, -2, -1
};
// The inner ring adds 4 and the outer weights take away 16, so the sum is 15 + 4 - 16 = 3,
// matching the divisor.
const int32_t MASK_SHARP3_5X5[] = {
     0, -1, -2, -1,  0,
    -1,  0,  1,  0, -1,
    -2,  1, 15,  1, -2,
    -1,  0,  1,  0, -1,
     0, -1, -2, -1,  0
};
const int32_t MASK_SHARP4_5X5[] = {
     0, -1, -2, -1,  0,
    -1,  0,  1,  0, -1,
    -2,  1, 14,  1, -2,
    -1,  0,  1,  0, -1,
     0, -1, -2, -1,  0
};
// The weights cancel to 0, so a flat area contributes nothing and comes out at the bias of 128.
// Differences then show as values above or below that level.
const int32_t MASK_EDGE1_3X3[] = {
     0,  1,  0,
     1, -4,  1,
     0,  1,  0
};
const int32_t MASK_EDGE2_3X3[] = {
     1,  1,  1,
     1, -8,  1,
     1,  1,  1
};
// The corners give 8, the sides -4 and the centre -4, which again cancel to 0.
const int32_t MASK_EDGE3_3X3[] = {
     2, -1,  2,
    -1, -4, -1,
     2, -1,  2
};
const int32_t MASK_EDGE4_3X3[] = {
    -1,  2, -1,
     2, -4,  2,
    -1,  2, -1
};
// The 12 negative neighbours total -16 against the centre's 16, so this larger kernel also sums to
// 0.
const int32_t MASK_EDGE5_5X5[] = {
     0,  0, -1,  0,  0,
     0, -1, -2, -1,  0,
    -1, -2, 16, -2, -1,
     0, -1, -2, -1,  0,
     0,  0, -1,  0,  0
};
// Only the centre and its upper right neighbour count. The table has no mirror symmetry, so
// Process multiplies all nine weights one by one instead of grouping samples that share a weight.
const int32_t MASK_EDGE_ROBERTS_ROW_3x3[] = {
     0,  0, -1,
     0,  1,  0,
     0,  0,  0
};
const int32_t MASK_EDGE_ROBERTS_COL_3x3[] = {
    -1,  0,  0,
     0,  1,  0,
     0,  0,  0
};
// Left column minus right column: the result lies above the bias where the left side is brighter.
// Top and bottom mirror each other but left and right differ in sign, so MirrorSymmetric rejects
// it.
const int32_t MASK_EDGE_PREWITT_ROW_3x3[] = {
     1,  0, -1,
     1,  0, -1,
     1,  0, -1
};
const int32_t MASK_EDGE_PREWITT_COL_3x3[] = {
    -1, -1, -1,
     0,  0,  0,
     1,  1,  1
};
const int32_t MASK_EDGE_SOBEL_ROW_3x3[] = {
     1,  0, -1,
     2,  0, -2,
     1,  0, -1
};
// Bottom row minus top row with the middle column doubled. Before the bias the sum can range from
// -1020 to 1020 (4 * 255), far beyond one output byte.
const int32_t MASK_EDGE_SOBEL_COL_3x3[] = {
    -1, -2, -1,
     0,  0,  0,
     1,  2,  1
};
// Top row minus bottom row, the exact negation of MASK_EDGE_SOBEL_COL_3x3, so light and dark sides
// of an edge trade places.
const int32_t MASK_EMBOSS1_3X3[] = {
     1,  2,  1,
     0,  0,  0,
    -1, -2, -1
};
// Lower right sample minus upper left one; the centre has weight 0, so the input sample itself
// does not affect its own output.
const int32_t MASK_EMBOSS2_3X3[] = {
    -1,  0,  0,
     0,  0,  0,
     0,  0,  1
};
const int32_t MASK_DIAMOND_3X3[] = {
    0, 1, 0,
    1, 1, 1,
    0, 1, 0
};
// The 13 ones match the divisor 13, which makes this a plain average over the marked samples. The
// other shape tables follow the same rule, with 21 ones in MASK_CIRCLE_5X5 and 9 in MASK_X_5X5.
const int32_t MASK_DIAMOND_5X5[] = {
    0, 0, 1, 0, 0,
    0, 1, 1, 1, 0,
    1, 1, 1, 1, 1,
    0, 1, 1, 1, 0,
    0, 0, 1, 0, 0
};
const int32_t MASK_CIRCLE_5X5[] = {
    0, 1, 1, 1, 0,
    1, 1, 1, 1, 1,
    1, 1, 1, 1, 1,
    1, 1, 1, 1, 1,
    0, 1, 1, 1, 0
};
// Same weights, divisor and bias as MASK_DIAMOND_3X3, so filters 21 and 24 give the same output.
const int32_t MASK_CROSS_3X3[] = {
    0, 1, 0,
    1, 1, 1,
    0, 1, 0
};
const int32_t MASK_X_3X3[] = {
    1, 0, 1,
    0, 1, 0,
    1, 0, 1
};
const int32_t MASK_X_5X5[] = {
    1, 0, 0, 0, 1,
    0, 1, 0, 1, 0,
    0, 0, 1, 0, 0,
    0, 1, 0, 1, 0,
    1, 0, 0, 0, 1
};
// Equal to MASK_EDGE1_3X3; likewise the next two tables equal MASK_EDGE2_3X3 and MASK_EDGE4_3X3,
// with the same divisor and bias.
const int32_t MASK_LAPLACIAN1_3X3[] = {
     0,  1,  0,
     1, -4,  1,
     0,  1,  0
};
const int32_t MASK_LAPLACIAN2_3X3[] = {
     1,  1,  1,
     1, -8,  1,
     1,  1,  1
};
const int32_t MASK_LAPLACIAN3_3X3[] = {
    -1,  2, -1,
     2, -4,  2,
    -1,  2, -1
};
const int32_t MASK_RELIEF_90_3X3[] = {
     0,  1,  0,
     0,  0,  0,
     0, -1,  0
};
// The negation of MASK_EMBOSS2_3X3: upper left minus lower right.
const int32_t MASK_RELIEF_135_3X3[] = {
     1,  0,  0,
     0,  0,  0,
     0,  0, -1
};
const int32_t MASK_NEWSPAPER_11X11[] = {
     6,  6,  7,  7,  8,  8,  8,  7,  7,  6,  6,
     6,  7,  8,  8,  8,  9,  8,  8,  8,  7,  6,
     7,  8,  8,  9,  9,  9,  9,  9,  8,  8,  7,
     7,  8,  9, 10, 10, 10, 10, 10,  9,  8,  7,
     8,  8,  9, 10, 10, 10, 10, 10,  9,  8,  8,
     8,  9,  9, 10, 10, 10, 10, 10,  9,  9,  8,
     8,  8,  9, 10, 10, 10, 10, 10,  9,  8,  8,
     7,  8,  9, 10, 10, 10, 10, 10,  9,  8,  7,
     7,  8,  8,  9,  9,  9,  9,  9,  8,  8,  7,
     6,  7,  8,  8,  8,  9,  8,  8,  8,  7,  6,
     6,  6,  7,  7,  8,  8,  8,  7,  7,  6,  6
};
const int32_t MASK_MAGAZINE_9X9[] = {
     7,  8, 10, 11, 11, 11, 10,  8,  7,
     8, 10, 12, 13, 14, 13, 12, 10,  8,
    10, 12, 14, 16, 16, 16, 14, 12, 10,
    11, 13, 16, 17, 18, 17, 16, 13, 11,
    11, 14, 16, 18, 18, 18, 16, 14, 11,
    11, 13, 16, 17, 18, 17, 16, 13, 11,
    10, 12, 14, 16, 16, 16, 14, 12, 10,
     8, 10, 12, 13, 14, 13, 12, 10,  8,
     7,  8, 10, 11, 11, 11, 10,  8,  7
};
// The row sums 83, 135, 183, 202, 183, 135 and 83 make the divisor 1004. Weights on this larger
// scale are rounded to integers more finely than those of the small blurs.
const int32_t MASK_ARTPRINT_7X7[] = {
     7, 11, 15, 17, 15, 11,  7,
    11, 18, 25, 27, 25, 18, 11,
    15, 25, 33, 37, 33, 25, 15,
    17, 27, 37, 40, 37, 27, 17,
    15, 25, 33, 37, 33, 25, 15,
    11, 18, 25, 27, 25, 18, 11,
     7, 11, 15, 17, 15, 11,  7
};
const int32_t MASK_NEWSPAPER_7X7[] = {
    11, 15, 18, 19, 18, 15, 11,
    15, 20, 23, 25, 23, 20, 15,
    18, 23, 27, 29, 27, 23, 18,
    19, 25, 29, 31, 29, 25, 19,
    18, 23, 27, 29, 27, 23, 18,
    15, 20, 23, 25, 23, 20, 15,
    11, 15, 18, 19, 18, 15, 11
};
const int32_t MASK_MAGAZINE_5X5[] = {
    29, 36, 39, 36, 29,
    36, 46, 50, 46, 36,
    39, 50, 54, 50, 39,
    36, 46, 50, 46, 36,
    29, 36, 39, 36, 29
};
const int32_t MASK_ARTPRINT_3X3[] = {
     88, 121,  88,
    121, 166, 121,
     88, 121,  88
};
const int32_t MASK_BLUR1_150[] = {
     11,  83,  11,
     83, 619,  83,
     11,  83,  11
};
const int32_t MASK_BLUR2_150[] = {
     67, 124,  67,
    124, 231, 124,
     67, 124,  67
};
const int32_t MASK_BLUR3_150[] = {
      9,  23,  31,  23,   9,
     23,  57,  77,  57,  23,
     31,  77, 104,  77,  31,
     23,  57,  77,  57,  23,
      9,  23,  31,  23,   9
};
const int32_t MASK_BLUR4_150[] = {
     2,  6, 10, 12, 10,  6,  2,
     6, 14, 24, 29, 24, 14,  6,
    10, 24, 41, 49, 41, 24, 10,
    12, 29, 49, 59, 49, 29, 12,
    10, 24, 41, 49, 41, 24, 10,
     6, 14, 24, 29, 24, 14,  6,
     2,  6, 10, 12, 10,  6,  2
};
// The same weights and divisor as MASK_BLUR1_150 and MASK_BLUR1_600, so filters 38, 42 and 46 are
// interchangeable in output.
const int32_t MASK_BLUR1_300[] = {
     11,  83,  11,
     83, 619,  83,
     11,  83,  11
};
const int32_t MASK_BLUR2_300[] = {
      2,  13,  21,  13,   2,
     13,  59,  98,  59,  13,
     21,  98, 162,  98,  21,
     13,  59,  98,  59,  13,
      2,  13,  21,  13,   2
};
const int32_t MASK_BLUR3_300[] = {
     1,  4,  7,  9,  7,  4,  1,
     4, 12, 24, 30, 24, 12,  4,
     7, 24, 46, 58, 46, 24,  7,
     9, 30, 58, 73, 58, 30,  9,
     7, 24, 46, 58, 46, 24,  7,
     4, 12, 24, 30, 24, 12,  4,
     1,  4,  7,  9,  7,  4,  1
};
// Mirror symmetric, so Process multiplies once per group of up to four samples: 25 products for
// the 81 weights. An edit that breaks the symmetry of a table is noticed at creation and only
// costs speed.
const int32_t MASK_BLUR4_300[] = {
     0,  1,  3,  4,  5,  4,  3,  1,  0,
     1,  4,  8, 11, 13, 11,  8,  4,  1,
     3,  8, 15, 22, 25, 22, 15,  8,  3,
     4, 11, 22, 32, 36, 32, 22, 11,  4,
     5, 13, 25, 36, 41, 36, 25, 13,  5,
     4, 11, 22, 32, 36, 32, 22, 11,  4,
     3,  8, 15, 22, 25, 22, 15,  8,  3,
     1,  4,  8, 11, 13, 11,  8,  4,  1,
     0,  1,  3,  4,  5,  4,  3,  1,  0
};
const int32_t MASK_BLUR1_600[] = {
     11,  83,  11,
     83, 619,  83,
     11,  83,  11
};
const int32_t MASK_BLUR2_600[] = {
      6,  19,  27,  19,   6,
     19,  59,  86,  59,  19,
     27,  86, 126,  86,  27,
     19,  59,  86,  59,  19,
      6,  19,  27,  19,   6
};
const int32_t MASK_BLUR3_600[] = {
     3,  7, 11, 13, 11,  7,  3,
     7, 15, 25, 29, 25, 15,  7,
    11, 25, 39, 46, 39, 25, 11,
    13, 29, 46, 54, 46, 29, 13,
    11, 25, 39, 46, 39, 25, 11,
     7, 15, 25, 29, 25, 15,  7,
     3,  7, 11, 13, 11,  7,  3
};
const int32_t MASK_BLUR4_600[] = {
     2,  3,  5,  7,  7,  7,  5,  3,  2,
     3,  6, 10, 13, 14, 13, 10,  6,  3,
     5, 10, 15, 19, 21, 19, 15, 10,  5,
     7, 13, 19, 25, 27, 25, 19, 13,  7,
     7, 14, 21, 27, 30, 27, 21, 14,  7,
     7, 13, 19, 25, 27, 25, 19, 13,  7,
     5, 10, 15, 19, 21, 19, 15, 10,  5,
     3,  6, 10, 13, 14, 13, 10,  6,  3,
     2,  3,  5,  7,  7,  7,  5,  3,  2
};
// clang-format on

struct CatalogueEntry {
  // Carries no length: creation copies size * size weights from here, so a size larger than the
  // table's would read past its end, and no assertion below compares the two.
  const int32_t* kernel;
  // Must be odd and at least 3, or the general Create returns 0.
  uint32_t size;
  // A 0 here would be stored as 1 by the general Create.
  uint32_t divisor;
  // 128 for the kernels whose weights sum to 0, which centres their signed result in the byte
  // range; 0 for the others.
  uint32_t bias;
};

// Indexed by SystemFilter.
constexpr CatalogueEntry CATALOGUE[] = {
    {MASK_BLUR1_3X3, 3, 98, 0},
    {MASK_BLUR2_3X3, 3, 98, 0},
    {MASK_BLUR3_5X5, 5, 96, 0},
    {MASK_BLUR4_5X5, 5, 99, 0},
    {MASK_SHARP1_3X3, 3, 4, 0},
    {MASK_SHARP2_3X3, 3, 2, 0},
    {MASK_SHARP3_5X5, 5, 3, 0},
    {MASK_SHARP4_5X5, 5, 2, 0},
    {MASK_EDGE1_3X3, 3, 1, 128},
    {MASK_EDGE2_3X3, 3, 1, 128},
    {MASK_EDGE3_3X3, 3, 1, 128},
    {MASK_EDGE4_3X3, 3, 1, 128},
    {MASK_EDGE5_5X5, 5, 1, 128},
    {MASK_EDGE_ROBERTS_ROW_3x3, 3, 1, 128},
    {MASK_EDGE_ROBERTS_COL_3x3, 3, 1, 128},
    {MASK_EDGE_PREWITT_ROW_3x3, 3, 1, 128},
    {MASK_EDGE_PREWITT_COL_3x3, 3, 1, 128},
    {MASK_EDGE_SOBEL_ROW_3x3, 3, 1, 128},
    {MASK_EDGE_SOBEL_COL_3x3, 3, 1, 128},
    {MASK_EMBOSS1_3X3, 3, 1, 128},
    {MASK_EMBOSS2_3X3, 3, 1, 128},
    {MASK_DIAMOND_3X3, 3, 5, 0},
    {MASK_DIAMOND_5X5, 5, 13, 0},
    {MASK_CIRCLE_5X5, 5, 21, 0},
    {MASK_CROSS_3X3, 3, 5, 0},
    {MASK_X_3X3, 3, 5, 0},
    {MASK_X_5X5, 5, 9, 0},
    {MASK_LAPLACIAN1_3X3, 3, 1, 128},
    {MASK_LAPLACIAN2_3X3, 3, 1, 128},
    {MASK_LAPLACIAN3_3X3, 3, 1, 128},
    {MASK_RELIEF_90_3X3, 3, 1, 128},
    {MASK_RELIEF_135_3X3, 3, 1, 128},
    {MASK_NEWSPAPER_11X11, 11, 999, 0},
    {MASK_MAGAZINE_9X9, 9, 1006, 0},
    {MASK_ARTPRINT_7X7, 7, 1004, 0},
    {MASK_NEWSPAPER_7X7, 7, 1003, 0},
    {MASK_MAGAZINE_5X5, 5, 998, 0},
    {MASK_ARTPRINT_3X3, 3, 1002, 0},
    {MASK_BLUR1_150, 3, 995, 0},
    {MASK_BLUR2_150, 3, 995, 0},
    {MASK_BLUR3_150, 5, 984, 0},
    {MASK_BLUR4_150, 7, 967, 0},
    {MASK_BLUR1_300, 3, 995, 0},
    {MASK_BLUR2_300, 5, 986, 0},
    {MASK_BLUR3_300, 7, 977, 0},
    {MASK_BLUR4_300, 9, 953, 0},
    {MASK_BLUR1_600, 3, 995, 0},
    {MASK_BLUR2_600, 5, 990, 0},
    {MASK_BLUR3_600, 7, 978, 0},
    {MASK_BLUR4_600, 9, 954, 0},
};

// Signed, so that the range check in Create compares it with a possibly negative number without
// conversion.
const int32_t CATALOGUE_SIZE = static_cast<int32_t>(sizeof CATALOGUE / sizeof CATALOGUE[0]);
// Catches a missing or surplus row, but not two rows in the wrong order. A kernel appended to
// SystemFilter must replace FILTER_BLUR4_600 here as the last number.
static_assert(CATALOGUE_SIZE == FILTER_BLUR4_600 + 1, "one entry per SystemFilter");

// Every built-in fits the copy that the Lua tables of the catalogue make.
constexpr bool FitsBuiltinCopy() {
  for (const CatalogueEntry& e : CATALOGUE)
    if (e.size > image_filter::kBuiltinMaxSize) return false;
  return true;
}
// CopyBuiltinKernel writes into a fixed array of 121 weights and refuses anything larger, so a
// bigger table would otherwise be left out of the copies only at run time.
static_assert(FitsBuiltinCopy(), "a built-in larger than kBuiltinMaxSize (BuiltinKernel.h)");

}  // namespace

// A result of 1 does not prove that a kernel is held: after FILTER_NONE a new object still has no
// record, which is why CopyBuiltinKernel also checks GetFilterInfo for null.
int CImageFilter::Create(SystemFilter filter, unsigned align) {
  const int32_t number = static_cast<int32_t>(filter);
  if (number == FILTER_NONE) return 1;
  // Callers may cast any integer to SystemFilter, so both ends are checked before indexing: 49 is
  // the last valid number, 50 and -2 are rejected.
  if (number < 0 || number >= CATALOGUE_SIZE) return 0;
  const CatalogueEntry& e = CATALOGUE[number];
  // From here on the previous filter is replaced. If memory for the new record runs out, the call
  // returns 0 with the old filter already released, unlike the rejection above.
  return Create(e.size, e.divisor, e.bias, e.kernel, align);
}

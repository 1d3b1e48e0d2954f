// SPDX-License-Identifier: MIT
// The planner's steps, each by itself: the choice of form over a table of
// what a kernel allows, the division, the pairs, the fused and cached
// forms' rows, the direct form's sources and groups, the one reciprocal
// search; and the form table in RowPlan.h against FORMS.
#include "RowPlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace image_filter;

// The table's rows as RowPlan.h must hold them, one per FORMS entry.
std::string FormTable() {
  std::string rows;
  for (size_t i = 0; i < FORM_COUNT; ++i)
    rows += std::string("// | ") + FORMS[i].name + " | " + FORMS[i].when + " | " + FORMS[i].runner +
            " |\n";
  return rows;
}

}  // namespace

// The documented table is FORMS, row for row; a failure prints the rows to
// paste into RowPlan.h.
TEST(PlanTest, FormTableIsForms) {
  std::ifstream header(ENGINE_SOURCE_DIR "/RowPlan.h");
  ASSERT_TRUE(header.good());
  std::string line, rows;
  while (std::getline(header, line))
    if (line.rfind("// | ", 0) == 0 && line.rfind("// | form |", 0) != 0) rows += line + "\n";
  EXPECT_EQ(rows, FormTable()) << "RowPlan.h's form table should read:\n" << FormTable();
  for (size_t i = 0; i < FORM_COUNT; ++i) EXPECT_STREQ(FormName(FORMS[i].form), FORMS[i].name);
}

// What a kernel allows, and the form chosen for it.
TEST(PlanTest, ChooseFormTakesTheFirstThatHolds) {
  struct Case {
    PlanChoice choice;
    RowForm form;
  };
  // narrow, sparse, pairs, pairsCheaper, pairsBeforeCached, fused3, cached, preferPairs
  const Case cases[] = {
      {{true, false, true, true, false, false, false, false}, FORM_PAIRS},
      {{true, false, true, false, false, false, false, false},
       FORM_DIRECT_NARROW},  // pairs cost more
      {{true, true, true, true, false, true, false, false},
       FORM_PAIRS},  // sparse: no mirrored form
      {{true, false, true, true, true, true, false, false}, FORM_FUSED3},  // fused3 comes first
      {{true, false, true, false, false, true, false, true}, FORM_PAIRS},  // preferred
      {{true, false, true, true, false, false, true, false}, FORM_CACHED_NARROW},
      {{true, false, true, true, true, false, true, false}, FORM_PAIRS},  // cheaper than cached
      {{true, false, true, false, true, false, true, false}, FORM_CACHED_NARROW},
      {{false, false, true, true, true, true, false, false}, FORM_FUSED3_WIDE},
      {{false, true, false, false, false, true, false, false}, FORM_DIRECT_WIDE},
      {{false, false, false, false, false, false, true, false}, FORM_CACHED_WIDE},
      {{true, true, false, false, false, false, true, false}, FORM_DIRECT_NARROW},
      {{true, false, false, false, false, false, false, false}, FORM_DIRECT_NARROW},
      {{false, false, true, true, true, false, false, true}, FORM_DIRECT_WIDE},  // 16-bit sums only
  };
  for (const Case& c : cases) {
    const PlanChoice& p = c.choice;
    SCOPED_TRACE(testing::Message()
                 << "narrow " << p.narrow << " sparse " << p.sparse << " pairs " << p.pairs
                 << " cheaper " << p.pairsCheaper << " fused3 " << p.fused3 << " cached "
                 << p.cached << " prefer " << p.preferPairs);
    EXPECT_STREQ(FormName(ChooseForm(p)), FormName(c.form));
  }
}

// The 16-bit division where the range allows it, and its limits.
TEST(PlanTest, DivisionOfEachRange) {
  struct Case {
    int64_t lo, hi;
    int32_t divisor, bias;
    bool narrow, narrowSigned, clamp, wideUnsigned, wideLow;
    uint8_t kind;
    bool floor;
  };
  const Case cases[] = {
      {0, 65535, 1, 0, true, false, true, true, false, NARROW_ONE, false},
      {0, 65535, 1, -32513, false, false, true, true, false, NARROW_ONE, false},  // clamp breaks it
      {0, 65535, -1, 0, false, false, false, true, false, NARROW_MINUS_ONE, false},
      {0, 32767, -1, 0, true, false, false, true, false, NARROW_MINUS_ONE, false},
      // Negative sums end as 0 with a bias of 0 or less: max(sum, 0) divided.
      {-32767, 32767, 7, 0, true, true, false, false, true, NARROW_MAGIC, true},
      {-32767, 32767, 7, -5, true, true, false, false, true, NARROW_MAGIC, true},
      {-32767, 32767, 7, 1, true, true, false, false, true, NARROW_MAGIC, false},
      {-32767, 32767, -7, 0, true, true, false, false, true, NARROW_MAGIC, false},
      {0, 32767, 7, 0, true, false, false, true, true, NARROW_MAGIC, false},
      {-32768, 32767, 7, 0, false, true, false, false, true, NARROW_MAGIC, false},
      {0, 1000, 3, 40000, false, false, false, true, true, NARROW_MAGIC,
       false},  // bias past 16 bits
      {-255 * 32767, 255 * 32767, 1003, 0, false, true, false, false, false, NARROW_MAGIC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.lo << ".." << c.hi << " / " << c.divisor << " + " << c.bias);
    const DivisionPlan d = PlanDivision(c.lo, c.hi, c.divisor, c.bias);
    EXPECT_EQ(d.narrow, c.narrow);
    EXPECT_EQ(d.wideUnsigned, c.wideUnsigned);
    EXPECT_EQ(d.wideLow, c.wideLow);
    EXPECT_EQ(d.divisor, c.divisor);
    EXPECT_EQ(d.bias, c.bias);
    if (c.narrow) {
      EXPECT_EQ(d.narrowSigned, c.narrowSigned);
      EXPECT_EQ(d.narrowClamp, c.clamp);
      EXPECT_EQ(d.narrowKind, c.kind);
      EXPECT_EQ(d.negate, c.divisor < 0);
      EXPECT_EQ(d.narrowFloor, c.floor);
    }
  }
}

// Taps two by two in record order, a tap alone where its sign's weights in
// the pair would pass 128, and no pairs for weights past a signed byte.
TEST(PlanTest, PairsWithinTheirBound) {
  struct Case {
    std::vector<int32_t> kernel;
    bool taken;
    std::vector<int> weights;  // the pairs' weights in order, two per pair
  };
  const Case cases[] = {
      {{100, 28, 100, 29, 0, 0, 0, 0, 0}, true, {100, 28, 100, 0, 29, 0}},
      {{-128, -1, 127, 1, 0, 0, 0, 0, -5}, true, {-128, 0, -1, 127, 1, -5}},
      {{0, 0, 0, 0, 7, 0, 0, 0, 0}, true, {7, 0}},
      {{0, 0, 0, 0, 128, 0, 0, 0, 0}, false, {}},
      {{0, 0, 0, 0, -129, 0, 0, 0, 0}, false, {}},
  };
  for (const Case& c : cases) {
    PairsPlan p;
    ASSERT_EQ(PlanPairs(c.kernel.data(), 3, &p), c.taken);
    if (!c.taken) continue;
    std::vector<int> got;
    for (uint32_t q = 0; q < p.count; ++q) {
      got.push_back(p.pair[q].weight[0]);
      got.push_back(p.pair[q].weight[1]);
    }
    EXPECT_EQ(got, c.weights);
  }
  // Positions: the tap at row 1, column 2 of a 5 x 5 lies one row above the
  // centre, in its column; the one at row 2, column 3 one pixel right of it.
  std::vector<int32_t> k(25, 0);
  k[7] = 3;
  PairsPlan p;
  ASSERT_TRUE(PlanPairs(k.data(), 5, &p));
  ASSERT_EQ(p.count, 1u);
  EXPECT_EQ(p.pair[0].row[0], -1);
  EXPECT_EQ(p.pair[0].column[0], 0);
  k[7] = 0;
  k[13] = 3;
  ASSERT_TRUE(PlanPairs(k.data(), 5, &p));
  EXPECT_EQ(p.pair[0].row[0], 0);
  EXPECT_EQ(p.pair[0].column[0], 1);
}

// The rows the fused and cached forms take: repeated or negated below,
// symmetric or antisymmetric; and the cached form's 16-bit segments.
TEST(PlanTest, MirroredRowsOfTheFusedAndCachedForms) {
  struct Case {
    std::vector<int32_t> kernel;
    bool taken, anti, minus;
  };
  const Case cases[] = {
      {{1, 2, 1, 2, 4, 2, 1, 2, 1}, true, false, false},     // blur
      {{1, 0, -1, 2, 0, -2, 1, 0, -1}, true, true, false},   // Sobel, columns
      {{1, 2, 1, 0, 0, 0, -1, -2, -1}, true, false, true},   // Sobel, rows
      {{0, 0, 0, 0, 1, 0, 0, 0, 0}, true, false, false},     // the centre alone
      {{1, 2, 1, 0, 0, 0, 1, 2, 2}, false, false, false},    // bottom row differs
      {{1, 0, -1, 2, 4, 2, 1, 0, -1}, false, false, false},  // rows of both kinds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel[0] << "," << c.kernel[1] << "," << c.kernel[2]
                                    << " / " << c.kernel[3] << "," << c.kernel[4]);
    Fused3Plan f;
    ASSERT_EQ(PlanFused3(c.kernel.data(), &f), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(f.anti, c.anti);
    EXPECT_EQ(f.minus, c.minus);
    EXPECT_EQ(f.weight[0], c.kernel[1]);
    EXPECT_EQ(f.weight[3], c.kernel[5]);
  }
  // A 5 x 5 of 51: each row sums to 65025, one unsigned segment per row; of
  // 1, one segment; of 300, a row leaves 16 bits.
  for (int32_t w : {51, 1, 300}) {
    std::vector<int32_t> k(25, w);
    CachedPlan p;
    const bool taken = PlanCached(k.data(), 5, &p);
    EXPECT_EQ(taken, w != 300) << w;
    if (taken) {
      EXPECT_EQ(p.segments, w == 51 ? 5u : 1u) << w;
    }
  }
}

// Mirrored rows fold into one source, equal magnitudes share a group; with
// 32-bit sums a large group is split.
TEST(PlanTest, DirectSourcesAndGroups) {
  const std::vector<int32_t> blur = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  DirectPlan p;
  PlanDirect(blur.data(), 3, true, &p);
  ASSERT_EQ(p.sources, 2u);
  EXPECT_EQ(p.source[0].kind, SOURCE_SUM);
  EXPECT_EQ(p.source[0].top, -1);
  EXPECT_EQ(p.source[0].bottom, 1);
  EXPECT_EQ(p.source[1].kind, SOURCE_ROW);
  EXPECT_EQ(p.groups, 3u);  // weights 1, 2 and 4
  EXPECT_EQ(p.terms, 6u);
  const std::vector<int32_t> roberts = {0, 0, 0, 0, 1, 0, 0, 0, -1};
  PlanDirect(roberts.data(), 3, true, &p);
  EXPECT_EQ(p.sources, 2u);
  ASSERT_EQ(p.groups, 1u);
  EXPECT_EQ(p.group[0].plus, 1u);
  EXPECT_EQ(p.group[0].minus, 1u);
  const std::vector<int32_t> ones(17 * 17, 1);
  PlanDirect(ones.data(), 17, false, &p);
  EXPECT_GT(p.groups, 2u);
}

// The one search behind every reciprocal: its limits on the magic number and
// the product hold, and what it finds divides exactly.
TEST(PlanTest, ReciprocalSearchKeepsItsLimits) {
  struct Case {
    uint32_t divisor, amax, minShift;
    uint64_t magicMax, productMax;
    bool found;
  };
  const Case cases[] = {
      {3, 65535, 16, 65535, UINT64_MAX, true},
      {7, 65535, 16, 65535, UINT64_MAX, false},
      {641, 65535, 16, 65535, UINT64_MAX, false},
      {1000, 5000, 0, UINT32_MAX, UINT32_MAX, true},
      {3, 2000000000u, 0, UINT32_MAX, UINT32_MAX, false},
      {5, 4, 0, 1, 1, true},
      {1, 10, 0, UINT32_MAX, UINT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.divisor << " up to " << c.amax);
    uint32_t m = 0, k = 0;
    ASSERT_EQ(FindReciprocal(c.divisor, c.amax, c.minShift, c.magicMax, c.productMax, &m, &k),
              c.found);
    if (!c.found) continue;
    EXPECT_LE(m, c.magicMax);
    EXPECT_LE(uint64_t(m) * c.amax, c.productMax);
    for (uint64_t a = 0; a <= c.amax; a += 1 + c.amax / 4096)
      ASSERT_EQ((a * m) >> (k + c.minShift), a / c.divisor) << a;
  }
}

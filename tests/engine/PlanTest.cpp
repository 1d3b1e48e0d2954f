// SPDX-License-Identifier: MIT
// The planner's steps, each by itself: the choice of form over a table of
// what a kernel allows, the division, the pairs, the fused and cached
// forms' rows, the direct form's sources and groups, the one reciprocal
// search; the form each kernel takes on each path; and the form table in
// RowPlan.h against FORMS.
#include "EngineSupport.h"
#include "FormTable.h"
#include "RowKernel.h"
#include "RowPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace image_filter;

// A size x size kernel of one weight.
std::vector<int32_t> Filled(uint32_t size, int32_t weight) {
  return std::vector<int32_t>(size * size, weight);
}

// A 5 x 5 kernel mirrored both ways from its top left 3 x 3 quarter.
std::vector<int32_t> Mirrored5(const std::vector<int32_t>& quarter) {
  std::vector<int32_t> w(25);
  for (uint32_t i = 0; i < 5; ++i)
    for (uint32_t j = 0; j < 5; ++j)
      w[i * 5 + j] = quarter[std::min(i, 4 - i) * 3 + std::min(j, 4 - j)];
  return w;
}

// A 5 x 5 plus: `row` across the centre row, `column` down the centre column.
std::vector<int32_t> Plus5(const std::vector<int32_t>& row, const std::vector<int32_t>& column) {
  std::vector<int32_t> w(25, 0);
  for (uint32_t j = 0; j < 5; ++j) w[10 + j] = row[j];
  for (uint32_t i = 0; i < 5; ++i)
    if (i != 2) w[i * 5 + 2] = column[i];
  return w;
}

// Restores the path and the planner's test switches however a test ends.
struct ChoiceGuard {
  ~ChoiceGuard() {
    ForceRowPath(ROW_PATH_BEST);
    PreferPairsForm(false);
    PreferCachedForm(false);
  }
};

// The form a filter of `k` takes on the path the switch forces now.
RowForm FormOnPath(const reference::Kernel& k) {
  Peek f;
  EXPECT_EQ(CreateFrom(f, k, 1), 1);
  return f.Fast() != nullptr ? f.Fast()->form : FORM_PROCESS_ONLY;
}

}  // namespace

// RowPlan.h holds the form table generated from FORMS, and FormName names
// each form as FORMS does.
TEST(PlanTest, FormTableIsCurrent) {
  std::ifstream header(ENGINE_SOURCE_DIR "/RowPlan.h");
  ASSERT_TRUE(header.good());
  std::stringstream text;
  text << header.rdbuf();
  EXPECT_EQ(formtable::Current(text.str()), formtable::Rows())
      << "RowPlan.h's form table is stale: run make docs";
  for (size_t i = 0; i < FORM_COUNT; ++i) {
    const FormEntry& e = FORMS[i];
    EXPECT_STREQ(FormName(e.form), e.name);
    // Clauses that can hold, and none past the count.
    ASSERT_LE(e.clauses, FORM_MAX_CLAUSES) << e.name;
    for (size_t c = 0; c < FORM_MAX_CLAUSES; ++c) {
      EXPECT_EQ(e.when[c].holds & e.when[c].fails, 0u) << e.name << " clause " << c;
      if (c >= e.clauses) {
        EXPECT_EQ(e.when[c].holds | e.when[c].fails, 0u) << e.name;
      }
    }
  }
  // Each fact of FACTS is one field of PlanChoice and one bit.
  uint32_t bits = 0;
  for (size_t f = 0; f < FACT_COUNT; ++f) {
    PlanChoice only = {};
    only.*FACTS[f].field = true;
    EXPECT_EQ(FactsOf(only), FACTS[f].fact) << FACTS[f].holds;
    bits |= FACTS[f].fact;
  }
  EXPECT_EQ(FACT_COUNT * sizeof(bool), sizeof(PlanChoice));
  EXPECT_EQ(bits, (1u << FACT_COUNT) - 1);
}

// The form each kernel takes, worked out by hand from the rules (the cost of
// each form in RowPlan.cpp's cost model, the sums' range in 16 bits), on the
// best path and on each vector target; where Process or the portable kernel
// is forced, those forms, the kernels too large for the portable kernel
// always Process. Divisors of 1 keep the 16-bit question plain: sums whose
// range fits -32767..32767, or 0..65535, are carried in 16 bits.
TEST(PlanTest, FormOfEachKernel) {
  enum Switch { NONE, PREFER_PAIRS, PREFER_CACHED };
  struct Case {
    const char* what;
    uint32_t size, divisor;
    std::vector<int32_t> weights;
    Switch prefer;
    RowForm form;  // on the best path
  };
  const std::vector<int32_t> blur = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  const std::vector<int32_t> identity = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<int32_t> eightOnes = {1, 1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<int32_t> identity5(25, 0), onesWithATwo = Filled(17, 1);
  identity5[12] = 1;
  onesWithATwo[8 * 17] = 2;  // the centre row is no longer symmetric
  const Case cases[] = {
      // Larger than the portable kernel takes: Process alone.
      {"27 x 27 box", 27, 729, Filled(27, 1), NONE, FORM_PROCESS_ONLY},
      // No vector plan: larger than 17, or a weight past 16 bits.
      {"25 x 25 box", 25, 625, Filled(25, 1), NONE, FORM_PORTABLE},
      {"19 x 19 box", 19, 361, Filled(19, 1), NONE, FORM_PORTABLE},
      {"3 x 3 of 32768", 3, 1, {0, 0, 0, 0, 32768, 0, 0, 0, 0}, NONE, FORM_PORTABLE},
      // Pairs: 16-bit sums, byte weights, one pair (cost 3) below the direct
      // form's one row term and group (4), the kernel sparse (2 * 4 < 20).
      {"3 x 3 diagonal", 3, 1, {0, 0, 0, 0, 1, 0, 0, 0, -1}, NONE, FORM_PAIRS},
      // Five pairs (15) below the direct form's 3 groups and 11 term costs
      // (17), sparse (2 * 17 < 38).
      {"5 x 5 plus of 1 2 3", 5, 1, Plus5({1, 2, 3, 2, 1}, {1, 2, 0, 2, 1}), NONE, FORM_PAIRS},
      // Not sparse (5 groups, 21: 42 >= 38) and mirrored, but five pairs
      // (15) below both the direct (21) and the cached (38) forms.
      {"5 x 5 plus of 1 2 5 / 3 4", 5, 1, Plus5({1, 2, 5, 2, 1}, {3, 4, 0, 4, 3}), NONE,
       FORM_PAIRS},
      {"3 x 3 blur, pairs preferred", 3, 16, blur, PREFER_PAIRS, FORM_PAIRS},
      {"3 x 3 of eight ones, pairs preferred", 3, 8, eightOnes, PREFER_PAIRS, FORM_PAIRS},
      // Fused: mirrored 3 x 3 rows, not sparse (18: 36 >= 20); five pairs
      // (15) would be cheaper than direct, but not before a mirrored form.
      {"3 x 3 blur", 3, 16, blur, NONE, FORM_FUSED3},
      {"3 x 3 rows negated", 3, 1, {-1, -2, -1, 0, 0, 0, 1, 2, 1}, NONE, FORM_FUSED3},
      {"3 x 3 identity, cached preferred", 3, 1, identity, PREFER_CACHED, FORM_FUSED3},
      // Fused, 32-bit sums: 255 * 995 passes 65535; byte weights do not
      // bring pairs, which need 16-bit sums.
      {"3 x 3 blur of 995", 3, 1, {11, 83, 11, 83, 619, 83, 11, 83, 11}, NONE, FORM_FUSED3_WIDE},
      {"3 x 3 of 127, pairs preferred", 3, 1, Filled(3, 127), PREFER_PAIRS, FORM_FUSED3_WIDE},
      // Cached: 13 pairs (39) cost more than direct (2 + 30 + 5 = 37).
      {"5 x 5 box", 5, 25, Filled(5, 1), NONE, FORM_CACHED_NARROW},
      // 13 pairs (39) beat direct (9 groups, 35: 53) but not cached (38).
      {"5 x 5 of 1 to 9", 5, 1, Mirrored5({1, 2, 3, 4, 5, 6, 7, 8, 9}), NONE, FORM_CACHED_NARROW},
      // 41 pairs (123) above direct (2 + 108 + 9 = 119); one 16-bit segment.
      {"9 x 9 box", 9, 81, Filled(9, 1), NONE, FORM_CACHED_NARROW},
      {"5 x 5 identity, cached preferred", 5, 1, identity5, PREFER_CACHED, FORM_CACHED_NARROW},
      // Cached, 32-bit sums: each pattern's sums fit 16 bits.
      {"5 x 5 of 51", 5, 1300, Filled(5, 51), NONE, FORM_CACHED_WIDE},
      {"17 x 17 box", 17, 289, Filled(17, 1), NONE, FORM_CACHED_WIDE},
      // Direct: not mirrored and pairs no cheaper (4 pairs, 12, against 10).
      {"3 x 3 of eight ones", 3, 8, eightOnes, NONE, FORM_DIRECT_NARROW},
      // Sparse (one term, 3: 6 < 20) and one pair costs no less.
      {"3 x 3 identity", 3, 1, identity, NONE, FORM_DIRECT_NARROW},
      {"5 x 5 identity", 5, 1, identity5, NONE, FORM_DIRECT_NARROW},
      // A weight past a byte: no pairs; 255 * 201 fits 0..65535.
      {"3 x 3 of 200", 3, 1, {200, 0, 0, 0, 1, 0, 0, 0, 0}, NONE, FORM_DIRECT_NARROW},
      // Direct, 32-bit sums.
      {"3 x 3 of 300", 3, 1, {300, 1, 0, 0, 300, 0, 0, 0, 300}, NONE, FORM_DIRECT_WIDE},
      {"3 x 3 of 300, pairs preferred",
       3,
       1,
       {300, 1, 0, 0, 300, 0, 0, 0, 300},
       PREFER_PAIRS,
       FORM_DIRECT_WIDE},
      // Mirrored, but one pattern's sums leave 16 bits: no cached form.
      {"7 x 7 of -300", 7, 1, Filled(7, -300), NONE, FORM_DIRECT_WIDE},
      {"17 x 17 ones and a 2", 17, 290, onesWithATwo, NONE, FORM_DIRECT_WIDE},
  };
  ChoiceGuard guard;
  int64_t targets[16];
  const size_t n = VectorTargets(targets, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreferPairsForm(c.prefer == PREFER_PAIRS);
    PreferCachedForm(c.prefer == PREFER_CACHED);
    const reference::Kernel k = MakeKernel(c.size, c.divisor, 0, c.weights);
    const bool vector = c.form != FORM_PROCESS_ONLY && c.form != FORM_PORTABLE;
    ForceRowPath(ROW_PATH_BEST);
    EXPECT_STREQ(FormName(FormOnPath(k)), FormName(vector && n == 0 ? FORM_PORTABLE : c.form));
    for (size_t t = 0; t < n; ++t) {
      ForceRowPath(ROW_PATH_VECTOR, targets[t]);
      EXPECT_STREQ(FormName(FormOnPath(k)), FormName(c.form)) << VectorTargetName(targets[t]);
    }
    ForceRowPath(ROW_PATH_PORTABLE);
    EXPECT_STREQ(FormName(FormOnPath(k)), FormName(vector ? FORM_PORTABLE : c.form));
    ForceRowPath(ROW_PATH_PROCESS_ONLY);
    EXPECT_STREQ(FormName(FormOnPath(k)), FormName(FORM_PROCESS_ONLY));
  }
}

// The facts named, the form chosen for them: each clause of FORMS, and the
// first form that holds where two do.
TEST(PlanTest, ChooseFormTakesTheFirstThatHolds) {
  using C = PlanChoice;
  struct Case {
    std::vector<bool C::*> facts;  // those that hold
    RowForm form;
  };
  const std::vector<bool C::*> vector = {&C::vectorTarget, &C::vectorPlan};
  auto with = [&](std::vector<bool C::*> facts) {
    facts.insert(facts.end(), vector.begin(), vector.end());
    return facts;
  };
  const Case cases[] = {
      {{&C::processForced}, FORM_PROCESS_ONLY},
      {{&C::large, &C::vectorTarget}, FORM_PROCESS_ONLY},
      {with({&C::processForced, &C::narrow, &C::fused3}), FORM_PROCESS_ONLY},
      {{}, FORM_PORTABLE},
      {{&C::vectorTarget, &C::narrow, &C::fused3}, FORM_PORTABLE},  // no vector plan
      {{&C::vectorPlan, &C::narrow}, FORM_PORTABLE},                // no vector target
      {with({&C::narrow, &C::pairs, &C::pairsCheaper}), FORM_PAIRS},
      {with({&C::narrow, &C::pairs}), FORM_DIRECT_NARROW},  // pairs cost more
      {with({&C::narrow, &C::sparse, &C::pairs, &C::pairsCheaper, &C::fused3}),
       FORM_PAIRS},  // sparse: no mirrored form
      {with({&C::narrow, &C::pairs, &C::pairsCheaper, &C::pairsBeforeCached, &C::fused3}),
       FORM_FUSED3},  // fused3 comes first
      {with({&C::narrow, &C::pairs, &C::fused3, &C::preferPairs}), FORM_PAIRS},  // preferred
      {with({&C::narrow, &C::pairs, &C::pairsCheaper, &C::cached}), FORM_CACHED_NARROW},
      {with({&C::narrow, &C::pairs, &C::pairsCheaper, &C::pairsBeforeCached, &C::cached}),
       FORM_PAIRS},  // cheaper than cached
      {with({&C::narrow, &C::pairs, &C::pairsBeforeCached, &C::cached}), FORM_CACHED_NARROW},
      {with({&C::pairs, &C::pairsCheaper, &C::pairsBeforeCached, &C::fused3}), FORM_FUSED3_WIDE},
      {with({&C::sparse, &C::fused3}), FORM_DIRECT_WIDE},
      {with({&C::cached}), FORM_CACHED_WIDE},
      {with({&C::narrow, &C::sparse, &C::fused3}), FORM_DIRECT_NARROW},
      {with({&C::narrow, &C::sparse, &C::cached}), FORM_DIRECT_NARROW},
      {with({&C::narrow}), FORM_DIRECT_NARROW},
      {with({&C::pairs, &C::pairsCheaper, &C::pairsBeforeCached, &C::preferPairs}),
       FORM_DIRECT_WIDE},  // 16-bit sums only
      {with({}), FORM_DIRECT_WIDE},
  };
  for (const Case& c : cases) {
    PlanChoice p = {};
    std::string named;
    for (bool C::*fact : c.facts) p.*fact = true;
    for (size_t f = 0; f < FACT_COUNT; ++f)
      if (p.*FACTS[f].field) named += std::string(" ") + FACTS[f].holds + ";";
    SCOPED_TRACE(named);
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

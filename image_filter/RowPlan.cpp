// SPDX-License-Identifier: MIT
// The vector kernels' plan (RowPlan.h), made once at Create by small pure
// steps: the division and each form's own plan, which tell the facts of the
// kernel; then CreateFastPath takes the first form of FORMS those facts
// choose. Zero weights cost nothing, equal weights share a multiply, and
// 16-bit arithmetic is used only where the weights bound every sum within 16
// bits; otherwise sums are 32-bit and wrap as Process's.
#include "RowKernel.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

namespace image_filter {

namespace {

std::atomic<bool> cachedWherePossible{false};
std::atomic<bool> pairsWherePossible{false};

// The largest 16-bit group sum the direct form with 32-bit sums may multiply.
const int32_t WIDE_GROUP_BOUND = 32767;
// The pairs form's bound: x86 adds each pair's two products with signed
// saturation, so the weights of one sign in a pair add up to at most this.
const int32_t PAIR_WEIGHT_BOUND = 32767 / 255;

// The cost model, in vector operations per output vector, counted from the
// kernels' inner loops (not timed). The direct form: a term of one input row
// is one widening load, a term of two rows two loads and an add, a group a
// multiply and an add. The cached form: per row of the window the folding
// loads and the column's add, per pattern weight a multiply and an add.
const uint32_t DIRECT_COST_ROW_TERM = 1;
const uint32_t DIRECT_COST_FOLDED_TERM = 3;
const uint32_t DIRECT_COST_GROUP = 2;
// The pairs form: per pair of taps an interleave, a multiply-add and an
// add for two output vectors, counted as 3 per output vector: on AVX3
// (bench/engine.cpp) that puts the direct form ahead for the catalogue's
// 3 x 3 crosses and the random 7 x 7 kernels and behind for the random 3 x 3
// ones, and the cached form behind for the 5 x 5 built-ins of 21 taps or
// fewer, as measured (the fused 3 x 3 forms measured faster than pairs
// whatever the count); on AVX2 and SSE4 the pairs form measured faster
// still, but the plan does not depend on the target.
const uint32_t PAIRS_COST_PAIR = 3;
const uint32_t CACHED_COST_WINDOW_ROW = 4;
const uint32_t CACHED_COST_PATTERN_WEIGHT = 2;
// A kernel is sparse, and goes to the direct (or pairs) form, while its
// direct cost stays below 1 / SPARSE_FACTOR of the cached one: the cached
// form filters every row with every pattern however few the taps are. The
// factor keeps the catalogue's sparse kernels (13, 14, 20 to 26, 30, 31)
// off the cached form.
const uint32_t SPARSE_FACTOR = 2;

bool SameRow(const int32_t* a, const int32_t* b, uint32_t s, int sign) {
  for (uint32_t j = 0; j < s; ++j)
    if (a[j] != sign * b[j]) return false;
  return true;
}

bool ZeroRow(const int32_t* a, uint32_t s) {
  for (uint32_t j = 0; j < s; ++j)
    if (a[j] != 0) return false;
  return true;
}

uint32_t Magnitude(int32_t divisor) {
  return divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
}

// The 16-bit half of PlanDivision: false when 16 bits cannot carry every
// sum in lo..hi and its quotient exactly.
bool PlanNarrow(int64_t lo, int64_t hi, int32_t divisor, int32_t bias, DivisionPlan* d) {
  if (bias < -32768 || bias > 32767) return false;
  d->narrowSigned = lo < 0;
  if (d->narrowSigned ? (lo < -32767 || hi > 32767) : hi > 65535) return false;
  d->negate = divisor < 0;
  d->narrowBias = static_cast<int16_t>(bias);
  if (divisor == 1) {
    d->narrowKind = NARROW_ONE;
    // Unsigned quotients above 32767 are clamped there before the bias;
    // that keeps the clamped result only while the bias cannot bring
    // 32767 below 255.
    if (hi > 32767) {
      if (bias < 255 - 32767) return false;
      d->narrowClamp = true;
    }
    return true;
  }
  if (divisor == -1) {
    d->narrowKind = NARROW_MINUS_ONE;
    return hi <= 32767;
  }
  d->narrowKind = NARROW_MAGIC;
  // With a positive divisor and a bias of 0 or less, a negative sum ends
  // as 0 whatever its quotient: only max(sum, 0) is divided.
  d->narrowFloor = d->narrowSigned && divisor > 0 && bias <= 0;
  const int64_t amax = d->narrowSigned && !d->narrowFloor ? (-lo > hi ? -lo : hi) : hi;
  return FindMagic16(Magnitude(divisor), static_cast<uint32_t>(amax), &d->magic, &d->shift);
}

// The direct form's sources: mirrored pairs of kernel rows fold into one;
// weights[q] is source q's row of weights.
uint32_t FoldSources(const int32_t* k, uint32_t s, PlanSource* source, const int32_t** weights) {
  const uint32_t h = (s - 1) / 2;
  uint32_t n = 0;
  auto add = [&](uint32_t top, uint32_t bottom, SourceKind kind) {
    source[n] = PlanSource{static_cast<int8_t>(static_cast<int32_t>(top - h)),
                           static_cast<int8_t>(static_cast<int32_t>(bottom - h)),
                           static_cast<uint8_t>(kind)};
    weights[n++] = k + static_cast<size_t>(top) * s;
  };
  for (uint32_t i = 0; i < h; ++i) {
    const uint32_t b = s - 1 - i;
    const int32_t* upper = k + static_cast<size_t>(i) * s;
    const int32_t* lower = k + static_cast<size_t>(b) * s;
    const bool upperZero = ZeroRow(upper, s), lowerZero = ZeroRow(lower, s);
    if (upperZero && lowerZero) continue;
    if (SameRow(upper, lower, s, 1)) {
      add(i, b, SOURCE_SUM);
    } else if (SameRow(upper, lower, s, -1)) {
      add(i, b, SOURCE_DIFF);
    } else {
      if (!upperZero) add(i, i, SOURCE_ROW);
      if (!lowerZero) add(b, b, SOURCE_ROW);
    }
  }
  if (!ZeroRow(k + static_cast<size_t>(h) * s, s)) add(h, h, SOURCE_ROW);
  return n;
}

// A nonzero weight of a source row.
struct Candidate {
  int32_t weight;
  uint8_t source;
  int8_t column;
};

uint32_t CollectTerms(const int32_t* const* weights, uint32_t sources, uint32_t s, Candidate* all) {
  const int32_t h = static_cast<int32_t>((s - 1) / 2);
  uint32_t n = 0;
  for (uint32_t q = 0; q < sources; ++q)
    for (uint32_t j = 0; j < s; ++j)
      if (weights[q][j] != 0)
        all[n++] = Candidate{weights[q][j], static_cast<uint8_t>(q),
                             static_cast<int8_t>(static_cast<int32_t>(j) - h)};
  return n;
}

// Groups: the terms of one magnitude, added where the weight is positive
// and subtracted where it is negative; with 32-bit sums a group is split
// wherever its 16-bit sum could pass WIDE_GROUP_BOUND.
void GroupTerms(const Candidate* all, uint32_t count, bool narrow, DirectPlan* p) {
  bool taken[PLAN_MAX_TERMS] = {};
  for (uint32_t a = 0; a < count; ++a) {
    if (taken[a]) continue;
    const int32_t magnitude = all[a].weight < 0 ? -all[a].weight : all[a].weight;
    uint32_t members[PLAN_MAX_TERMS];
    uint32_t n = 0;
    for (int sign = 1; sign >= -1; sign -= 2)
      for (uint32_t b = a; b < count; ++b)
        if (!taken[b] && all[b].weight == sign * magnitude) {
          taken[b] = true;
          members[n++] = b;
        }
    for (uint32_t m = 0; m < n;) {
      PlanGroup& g = p->group[p->groups++];
      g = PlanGroup{static_cast<int16_t>(magnitude), static_cast<uint16_t>(p->terms), 0, 0};
      int32_t bound = 0;
      for (; m < n; ++m) {
        const Candidate& c = all[members[m]];
        const int32_t reach = p->source[c.source].kind == SOURCE_SUM ? 510 : 255;
        if (!narrow && bound + reach > WIDE_GROUP_BOUND) break;
        bound += reach;
        p->term[p->terms++] = PlanTerm{c.source, c.column};
        (c.weight > 0 ? g.plus : g.minus)++;
      }
      if (g.plus == 0) {  // only subtracted terms: add them with the weight negated
        g.weight = static_cast<int16_t>(-magnitude);
        g.plus = g.minus;
        g.minus = 0;
      }
    }
  }
}

// The cached form's rows: sign[i] -1 where row i below the centre negates
// its mirror image, 1 where it repeats it; anti where the rows are
// antisymmetric. False for any other kernel.
bool MirroredRows(const int32_t* k, uint32_t s, int* sign, bool* anti) {
  const uint32_t h = (s - 1) / 2;
  for (uint32_t i = 0; i < s; ++i) {
    sign[i] = 1;
    if (i <= h) continue;
    const int32_t* row = k + static_cast<size_t>(i) * s;
    const int32_t* mirror = k + static_cast<size_t>(s - 1 - i) * s;
    if (SameRow(row, mirror, s, -1) && !ZeroRow(row, s))
      sign[i] = -1;
    else if (!SameRow(row, mirror, s, 1))
      return false;
  }
  bool symmetric = false, antisymmetric = false;
  for (uint32_t i = 0; i <= h; ++i) {
    const int32_t* row = k + static_cast<size_t>(i) * s;
    bool sym = true, isAnti = row[h] == 0;
    for (uint32_t c = 1; c <= h; ++c) {
      sym = sym && row[h - c] == row[h + c];
      isAnti = isAnti && row[h - c] == -row[h + c];
    }
    if (sym && isAnti) continue;  // a row of zeros
    if (!sym && !isAnti) return false;
    (sym ? symmetric : antisymmetric) = true;
  }
  *anti = antisymmetric;
  return !(symmetric && antisymmetric);
}

}  // namespace

const FactEntry FACTS[] = {
    {FACT_PROCESS_FORCED, &PlanChoice::processForced, "Process forced", "Process not forced"},
    {FACT_LARGE, &PlanChoice::large, "larger than PORTABLE_MAX_SIZE",
     "PORTABLE_MAX_SIZE or smaller"},
    {FACT_VECTOR_TARGET, &PlanChoice::vectorTarget, "a vector target", "no vector target"},
    {FACT_VECTOR_PLAN, &PlanChoice::vectorPlan, "a vector plan", "no vector plan"},
    {FACT_PREFER_PAIRS, &PlanChoice::preferPairs, "pairs preferred", "pairs not preferred"},
    {FACT_NARROW, &PlanChoice::narrow, "16-bit sums", "32-bit sums"},
    {FACT_PAIRS, &PlanChoice::pairs, "byte weights", "weights past a byte"},
    {FACT_PAIRS_CHEAPER, &PlanChoice::pairsCheaper, "pairs cheaper than direct",
     "pairs no cheaper than direct"},
    {FACT_PAIRS_BEFORE_CACHED, &PlanChoice::pairsBeforeCached, "pairs cheaper than cached",
     "pairs no cheaper than cached"},
    {FACT_SPARSE, &PlanChoice::sparse, "sparse", "not sparse"},
    {FACT_FUSED3, &PlanChoice::fused3, "mirrored 3 x 3", "no mirrored 3 x 3"},
    {FACT_CACHED, &PlanChoice::cached, "mirrored 5 x 5 or larger", "no mirrored 5 x 5 or larger"},
};
const size_t FACT_COUNT = sizeof FACTS / sizeof FACTS[0];

namespace {

// The pairs form's clauses share these facts: where the test switch asks for
// the form, or where its pairs are cheaper than the direct form and no
// mirrored form would take the kernel first (one does where the kernel is not
// sparse, unless, with half 2 or more, the pairs are cheaper than it too).
const uint32_t PAIRS_TAKEN = FACT_NARROW | FACT_PAIRS;
const uint32_t PAIRS_WIN = PAIRS_TAKEN | FACT_PAIRS_CHEAPER;

}  // namespace

// Each form's clauses: {the facts that hold, the facts that do not}.
// clang-format off
const FormEntry FORMS[] = {
    {FORM_PROCESS_ONLY, "process-only", "Process", 2,
     {{FACT_PROCESS_FORCED,                   0},
      {FACT_LARGE,                            0}}},
    {FORM_PORTABLE, "portable", "PortableRowKernel", 2,
     {{0,                                     FACT_VECTOR_TARGET},
      {0,                                     FACT_VECTOR_PLAN}}},
    {FORM_PAIRS, "pairs", "RunPairs", 4,
     {{PAIRS_TAKEN | FACT_PREFER_PAIRS,       0},
      {PAIRS_WIN | FACT_SPARSE,               0},
      {PAIRS_WIN,                             FACT_FUSED3 | FACT_CACHED},
      {PAIRS_WIN | FACT_PAIRS_BEFORE_CACHED,  FACT_FUSED3}}},
    {FORM_FUSED3, "fused3", "RunFused3", 1,
     {{FACT_NARROW | FACT_FUSED3,             FACT_SPARSE}}},
    {FORM_FUSED3_WIDE, "fused3-wide", "RunFused3Wide", 1,
     {{FACT_FUSED3,                           FACT_NARROW | FACT_SPARSE}}},
    {FORM_CACHED_NARROW, "cached-narrow", "RunCached", 1,
     {{FACT_NARROW | FACT_CACHED,             FACT_SPARSE}}},
    {FORM_CACHED_WIDE, "cached-wide", "RunCached", 1,
     {{FACT_CACHED,                           FACT_NARROW | FACT_SPARSE}}},
    {FORM_DIRECT_NARROW, "direct-narrow", "RunDirect", 1,
     {{FACT_NARROW,                           0}}},
    {FORM_DIRECT_WIDE, "direct-wide", "RunDirect", 1,
     {{0,                                     0}}},
};
// clang-format on
const size_t FORM_COUNT = sizeof FORMS / sizeof FORMS[0];

uint32_t FactsOf(const PlanChoice& choice) {
  uint32_t held = 0;
  for (const FactEntry& f : FACTS)
    if (choice.*f.field) held |= f.fact;
  return held;
}

const char* FormName(RowForm form) {
  for (const FormEntry& e : FORMS)
    if (e.form == form) return e.name;
  return "?";
}

RowForm ChooseForm(const PlanChoice& choice) {
  const uint32_t held = FactsOf(choice);
  for (const FormEntry& e : FORMS)
    for (size_t i = 0; i < e.clauses; ++i)
      if ((held & e.when[i].holds) == e.when[i].holds && (held & e.when[i].fails) == 0)
        return e.form;
  return FORMS[FORM_COUNT - 1].form;
}

DivisionPlan PlanDivision(int64_t lo, int64_t hi, int32_t divisor, int32_t bias) {
  DivisionPlan d;
  std::memset(&d, 0, sizeof d);
  d.narrow = PlanNarrow(lo, hi, divisor, bias, &d);
  d.divisor = divisor;
  d.bias = bias;
  d.wideUnsigned = lo == 0 && hi <= INT32_MAX;
  if (divisor != 1 && divisor != -1) {
    FindMagic32(Magnitude(divisor), &d.wideMagic, &d.wideShift);
    // Sums within the int32 range never wrap, so |sum| is at most amax.
    const int64_t amax = -lo > hi ? -lo : hi;
    if (amax <= INT32_MAX)
      d.wideLow =
          FindMagicLow32(Magnitude(divisor), static_cast<uint32_t>(amax), &d.lowMagic, &d.lowShift);
  }
  return d;
}

void PlanDirect(const int32_t* k, uint32_t s, bool narrow, DirectPlan* p) {
  std::memset(p, 0, sizeof *p);
  const int32_t* weights[PLAN_MAX_SIZE];
  p->sources = FoldSources(k, s, p->source, weights);
  Candidate all[PLAN_MAX_TERMS];
  const uint32_t count = CollectTerms(weights, p->sources, s, all);
  GroupTerms(all, count, narrow, p);
}

uint32_t DirectCost(const DirectPlan& p) {
  uint32_t cost = DIRECT_COST_GROUP * p.groups;
  for (uint32_t t = 0; t < p.terms; ++t)
    cost += p.source[p.term[t].source].kind == SOURCE_ROW ? DIRECT_COST_ROW_TERM
                                                          : DIRECT_COST_FOLDED_TERM;
  return cost;
}

uint32_t PairsCost(const PairsPlan& p) { return PAIRS_COST_PAIR * p.count; }

uint32_t CachedCost(uint32_t half) {
  return CACHED_COST_WINDOW_ROW * (2 * half + 1) +
         CACHED_COST_PATTERN_WEIGHT * (half + 1) * (half + 1);
}

// The cached form's column: rows nearest the centre first, those that
// negate their mirror image subtracted, in segments that grow while their
// sums fit in 16 bits, signed or unsigned; lo[p]..hi[p] is pattern p's
// range. False when one row alone leaves 16 bits.
bool SegmentColumn(uint32_t h, const int* sign, const int64_t* lo, const int64_t* hi,
                   CachedPlan* p) {
  uint32_t n = 0;
  p->columnOrder[n++] = static_cast<uint8_t>(h);
  for (uint32_t d = 1; d <= h; ++d) {
    p->columnOrder[n++] = static_cast<uint8_t>(h - d);
    p->columnOrder[n++] = static_cast<uint8_t>(h + d);
  }
  auto fits = [](int64_t a, int64_t b, bool* isSigned) {
    *isSigned = a < 0;
    return a < 0 ? (a >= -32768 && b <= 32767) : b <= 65535;
  };
  int64_t segLo = 0, segHi = 0;
  bool isSigned = false;
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t row = p->columnOrder[j];
    const uint32_t pattern = row <= h ? row : 2 * h - row;
    p->columnNegated[j] = sign[row] < 0;
    const int64_t rowLo = sign[row] < 0 ? -hi[pattern] : lo[pattern];
    const int64_t rowHi = sign[row] < 0 ? -lo[pattern] : hi[pattern];
    bool joinedSigned = false;
    if (j != 0 && !fits(segLo + rowLo, segHi + rowHi, &joinedSigned)) {
      p->segmentSigned[p->segments] = isSigned;
      p->segmentEnd[p->segments++] = static_cast<uint8_t>(j);
      segLo = segHi = 0;
    }
    segLo += rowLo;
    segHi += rowHi;
    if (!fits(segLo, segHi, &isSigned)) return false;
  }
  p->segmentSigned[p->segments] = isSigned;
  p->segmentEnd[p->segments++] = static_cast<uint8_t>(n);
  return true;
}

bool PlanCached(const int32_t* k, uint32_t s, CachedPlan* p) {
  std::memset(p, 0, sizeof *p);
  const uint32_t h = (s - 1) / 2;
  int sign[PLAN_MAX_COLUMN];
  if (h < 1 || !MirroredRows(k, s, sign, &p->anti)) return false;
  // Each pattern's range: F(0) is 0..255, F(c) 0..510, D(c) -255..255.
  int64_t lo[PLAN_MAX_PATTERNS], hi[PLAN_MAX_PATTERNS];
  for (uint32_t i = 0; i <= h; ++i) {
    lo[i] = hi[i] = 0;
    for (uint32_t c = 0; c <= h; ++c) {
      const int32_t w = k[static_cast<size_t>(i) * s + h + c];
      const int64_t reach = int64_t(255) * w * (p->anti || c == 0 ? 1 : 2);
      p->patternWeight[i * (h + 1) + c] = static_cast<int16_t>(w);
      if (p->anti) {
        lo[i] -= reach < 0 ? -reach : reach;
        hi[i] += reach < 0 ? -reach : reach;
      } else {
        (w > 0 ? hi[i] : lo[i]) += reach;
      }
    }
  }
  return SegmentColumn(h, sign, lo, hi, p);
}

// Every sum of a 3 x 3 kernel fits in 32 bits (9 * 255 * 32767 < 2^31), so
// the fused forms never wrap; their folded columns fit in 16 bits.
bool PlanFused3(const int32_t* k, Fused3Plan* p) {
  std::memset(p, 0, sizeof *p);
  int sign[3];
  if (!MirroredRows(k, 3, sign, &p->anti)) return false;
  p->minus = sign[2] < 0;
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t c = 0; c < 2; ++c) p->weight[i * 2 + c] = static_cast<int16_t>(k[3 * i + 1 + c]);
  return true;
}

// A tap that would break PAIR_WEIGHT_BOUND with the one before goes alone,
// its second weight 0.
bool PlanPairs(const int32_t* k, uint32_t s, PairsPlan* p) {
  const int32_t h = static_cast<int32_t>((s - 1) / 2);
  p->count = 0;
  PlanPair* open = nullptr;
  int32_t plus = 0, minus = 0;  // the open pair's weights of each sign
  for (uint32_t i = 0; i < s * s; ++i) {
    const int32_t w = k[i];
    if (w == 0) continue;
    if (w < INT8_MIN || w > INT8_MAX) return false;
    const int8_t row = static_cast<int8_t>(static_cast<int32_t>(i / s) - h);
    const int8_t column = static_cast<int8_t>(static_cast<int32_t>(i % s) - h);
    if (open != nullptr && (w > 0 ? plus + w : -(minus + w)) <= PAIR_WEIGHT_BOUND) {
      open->row[1] = row;
      open->column[1] = column;
      open->weight[1] = static_cast<int8_t>(w);
      open = nullptr;
      continue;
    }
    open = &p->pair[p->count++];
    *open = PlanPair{{row, row}, {column, column}, {static_cast<int8_t>(w), 0}};
    plus = w > 0 ? w : 0;
    minus = w < 0 ? w : 0;
  }
  return true;
}

bool FindReciprocal(uint32_t divisor, uint32_t amax, uint32_t minShift, uint64_t magicMax,
                    uint64_t productMax, uint32_t* magic, uint32_t* shift) {
  if (divisor < 2) return false;
  if (divisor > amax) {  // every quotient is 0
    *magic = 0;
    *shift = 0;
    return true;
  }
  // With m = ceil(2^k / d) = (2^k + e) / d, a * m / 2^k = a / d + a * e / (d * 2^k):
  // when a * e < 2^k the excess stays below 1/d and cannot reach the next
  // integer, so the floor is the quotient. m only grows with k, so the first
  // m past either limit ends the search.
  for (uint32_t k = minShift; k < 64; ++k) {
    const uint64_t two = uint64_t(1) << k;
    const uint64_t m = (two + divisor - 1) / divisor;
    if (m > magicMax || m * amax > productMax) break;
    const uint64_t e = m * divisor - two;
    if (e * amax < two) {
      *magic = static_cast<uint32_t>(m);
      *shift = k - minShift;
      return true;
    }
  }
  return false;
}

bool FindMagic16(uint32_t divisor, uint32_t amax, uint16_t* magic, uint16_t* shift) {
  uint32_t m = 0, k = 0;
  if (amax > 65535 || !FindReciprocal(divisor, amax, 16, 65535, UINT64_MAX, &m, &k)) return false;
  *magic = static_cast<uint16_t>(m);
  *shift = static_cast<uint16_t>(k);
  return true;
}

bool FindMagicLow32(uint32_t divisor, uint32_t amax, uint32_t* magic, uint32_t* shift) {
  return FindReciprocal(divisor, amax, 0, UINT32_MAX, UINT32_MAX, magic, shift);
}

void FindMagic32(uint32_t divisor, uint32_t* magic, uint32_t* shift) {
  // Always found: with s = ceil(log2 d) - 1, m = ceil(2^(32 + s) / d) stays
  // below 2^32 and its excess below d, so a * e < 2^(32 + s) for every a up
  // to 2^31.
  FindReciprocal(divisor, uint32_t(1) << 31, 32, UINT32_MAX, UINT64_MAX, magic, shift);
}

bool MakeRowPlan(const tagFILTERINFO* f, RowPlan* p, PlanChoice* c) {
  const uint32_t s = f->size;
  if (s < 3 || s > PLAN_MAX_SIZE || (s & 1u) == 0) return false;
  const int32_t* k = f->kernel;
  int64_t positive = 0, negative = 0;  // the totals of the weights of each sign
  for (uint32_t i = 0; i < s * s; ++i) {
    if (k[i] < -PLAN_MAX_WEIGHT || k[i] > PLAN_MAX_WEIGHT) return false;
    (k[i] > 0 ? positive : negative) += k[i];
  }
  std::memset(p, 0, sizeof *p);
  const uint32_t h = (s - 1) / 2;
  p->division = PlanDivision(255 * negative, 255 * positive, static_cast<int32_t>(f->divisor),
                             static_cast<int32_t>(f->bias));
  PlanDirect(k, s, p->division.narrow, &p->direct);
  const uint32_t directCost = DirectCost(p->direct);
  const bool sparse = SPARSE_FACTOR * directCost < CachedCost(h);
  // Reading terms where they lie beats building 16-bit rows while the
  // terms are few or every source is one row.
  bool rowsOnly = true;
  for (uint32_t q = 0; q < p->direct.sources; ++q)
    rowsOnly = rowsOnly && p->direct.source[q].kind == SOURCE_ROW;
  p->direct.fromRows = rowsOnly || h == 1 || sparse;
  c->narrow = p->division.narrow;
  c->sparse = sparse && !cachedWherePossible.load(std::memory_order_relaxed);
  c->preferPairs = pairsWherePossible.load(std::memory_order_relaxed);
  c->pairs = PlanPairs(k, s, &p->pairs);
  c->pairsCheaper = c->pairs && PairsCost(p->pairs) < directCost;
  c->pairsBeforeCached = c->pairs && PairsCost(p->pairs) < CachedCost(h);
  c->fused3 = h == 1 && PlanFused3(k, &p->fused3);
  c->cached = h > 1 && PlanCached(k, s, &p->cached);
  c->vectorPlan = true;
  return true;
}

// The facts that need no plan first; the vector plan only where a vector
// target could run it.
FastPath* CreateFastPath(const tagFILTERINFO* info) {
  if (info == nullptr) return nullptr;
  FastPath* fast = new (std::nothrow) FastPath;
  if (fast == nullptr) return nullptr;
  int64_t target = 0;
  PlanChoice choice = {};
  choice.processForced = CurrentRowPath(&target) == ROW_PATH_PROCESS_ONLY;
  choice.large = info->size > PORTABLE_MAX_SIZE;
  const RowsKernel kernel = target != 0 ? VectorKernelFor(target) : nullptr;
  choice.vectorTarget = kernel != nullptr;
  if (choice.vectorTarget) MakeRowPlan(info, &fast->plan, &choice);
  fast->form = ChooseForm(choice);
  if (fast->form == FORM_PROCESS_ONLY) {
    delete fast;
    return nullptr;
  }
  fast->rowKernel = PortableRowKernel;
  MakePortablePlan(info, &fast->portable);
  const bool vector = fast->form != FORM_PORTABLE;
  fast->rowsKernel = vector ? kernel : nullptr;
  fast->target = vector ? target : 0;
  fast->plan.form = fast->form;
  return fast;
}

void DestroyFastPath(FastPath* fast) { delete fast; }

RowPathCost FastPathCost(const FastPath* fast, const tagFILTERINFO* info) {
  const uint32_t s = info != nullptr ? info->size : 0;
  if (fast == nullptr) return RowPathCost{FORM_PROCESS_ONLY, 0, s * s};
  const uint32_t nonzero = uint32_t(NonZeroWeights(info));
  const uint32_t h = (s - 1) / 2;
  uint32_t taps = nonzero;
  if (fast->form == FORM_FUSED3 || fast->form == FORM_FUSED3_WIDE ||
      fast->form == FORM_CACHED_NARROW || fast->form == FORM_CACHED_WIDE)
    taps = (h + 1) * (h + 1) + 2 * h + 1;
  return RowPathCost{fast->form, fast->target, taps};
}

void PreferCachedForm(bool always) { cachedWherePossible.store(always, std::memory_order_relaxed); }

void PreferPairsForm(bool always) { pairsWherePossible.store(always, std::memory_order_relaxed); }

}  // namespace image_filter

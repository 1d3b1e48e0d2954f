// The vector kernels' plan and the choice of a filter's form and kernels,
// made once at Create: folded mirror rows, one multiply per group of equal
// weights (zero weights cost nothing), the cached form where rows mirror
// (RowKernel.h), and 16-bit arithmetic only where the weights bound every sum
// within 16 bits; otherwise sums are 32-bit and wrap as Process's.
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

const int32_t PLAN_MAX_WEIGHT = 32767;
// The largest 16-bit group sum the wide form may multiply.
const int32_t WIDE_GROUP_BOUND = 32767;

struct Candidate {
  int32_t weight;
  uint8_t source;
  int8_t column;
};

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

// The weights of a narrow plan: every sum lies in lo..hi, and so does every
// quotient path below. False when 16 bits cannot carry them exactly.
bool MakeNarrow(int64_t lo, int64_t hi, int32_t divisor, int32_t bias, RowPlan* p) {
  if (bias < -32768 || bias > 32767) return false;
  p->narrowSigned = lo < 0;
  if (p->narrowSigned ? (lo < -32767 || hi > 32767) : hi > 65535) return false;
  p->narrowClamp = false;
  p->negate = divisor < 0;
  p->narrowBias = static_cast<int16_t>(bias);
  p->magic = 0;
  p->shift = 0;
  if (divisor == 1) {
    p->division = NARROW_ONE;
    // Unsigned quotients above 32767 are clamped there before the bias;
    // that keeps the clamped result only while the bias cannot bring
    // 32767 below 255.
    if (hi > 32767) {
      if (bias < 255 - 32767) return false;
      p->narrowClamp = true;
    }
    return true;
  }
  if (divisor == -1) {
    p->division = NARROW_MINUS_ONE;
    return hi <= 32767;
  }
  p->division = NARROW_MAGIC;
  const uint32_t d =
      divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
  const int64_t amax = p->narrowSigned ? (-lo > hi ? -lo : hi) : hi;
  return FindMagic16(d, static_cast<uint32_t>(amax), &p->magic, &p->shift);
}

// The cached form (RowKernel.h): the patterns' weights, the column's order,
// signs and segments. False when the kernel's rows do not mirror that way or
// some pattern's or row's sums could leave 16 bits.
bool MakeCached(const int32_t* k, uint32_t s, RowPlan* p) {
  const uint32_t h = (s - 1) / 2;
  auto at = [k, s](uint32_t i, uint32_t j) { return k[static_cast<size_t>(i) * s + j]; };
  int sign[2 * PLAN_MAX_HALF + 1];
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
    bool sym = true, anti = at(i, h) == 0;
    for (uint32_t c = 1; c <= h; ++c) {
      sym = sym && at(i, h - c) == at(i, h + c);
      anti = anti && at(i, h - c) == -at(i, h + c);
    }
    if (sym && anti)  // a row of zeros
      continue;
    if (!sym && !anti) return false;
    (sym ? symmetric : antisymmetric) = true;
  }
  if (symmetric && antisymmetric) return false;
  p->cachedAnti = antisymmetric;

  // Each pattern's range: F(0) is 0..255, F(c) 0..510, D(c) -255..255.
  int64_t lo[PLAN_MAX_PATTERNS], hi[PLAN_MAX_PATTERNS];
  for (uint32_t i = 0; i <= h; ++i) {
    lo[i] = hi[i] = 0;
    for (uint32_t c = 0; c <= h; ++c) {
      const int32_t w = at(i, h + c);
      p->patternWeight[i * (h + 1) + c] = static_cast<int16_t>(w);
      if (antisymmetric) {
        lo[i] -= int64_t(255) * (w < 0 ? -w : w);
        hi[i] += int64_t(255) * (w < 0 ? -w : w);
      } else {
        (w > 0 ? hi[i] : lo[i]) += int64_t(255) * w * (c == 0 ? 1 : 2);
      }
    }
  }
  // Rows nearest the centre first; a segment grows while its sums fit in
  // 16 bits, signed or unsigned.
  uint32_t n = 0;
  p->columnOrder[n++] = static_cast<uint8_t>(h);
  for (uint32_t d = 1; d <= h; ++d) {
    p->columnOrder[n++] = static_cast<uint8_t>(h - d);
    p->columnOrder[n++] = static_cast<uint8_t>(h + d);
  }
  p->segments = 0;
  int64_t segLo = 0, segHi = 0;
  auto fits = [](int64_t a, int64_t b, bool* isSigned) {
    *isSigned = a < 0;
    return a < 0 ? (a >= -32768 && b <= 32767) : b <= 65535;
  };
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
    if (!fits(segLo, segHi, &isSigned)) return false;  // one row alone leaves 16 bits
  }
  p->segmentSigned[p->segments] = isSigned;
  p->segmentEnd[p->segments++] = static_cast<uint8_t>(n);
  return true;
}

// The 3 x 3 kernels of the one-pass form with 32-bit sums: the bottom row
// repeats or negates the top one, and every row is symmetric (or every row
// antisymmetric). Sets the patterns' weights, cachedAnti and the bottom
// row's sign (columnNegated[2], the column's order being centre, top,
// bottom); false for any other kernel. Every sum of such a kernel fits in
// 32 bits (9 * 255 * 32767 < 2^31), so nothing wraps.
bool MakeFused3Wide(const int32_t* k, RowPlan* p) {
  const int32_t* top = k;
  const int32_t* bottom = k + 6;
  const bool minus = SameRow(bottom, top, 3, -1) && !ZeroRow(top, 3);
  if (!minus && !SameRow(bottom, top, 3, 1)) return false;
  bool sym = true, anti = true;
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t* row = k + 3 * i;
    sym = sym && row[0] == row[2];
    anti = anti && row[1] == 0 && row[0] == -row[2];
  }
  if (!sym && !anti) return false;
  p->cachedAnti = !sym;
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t c = 0; c < 2; ++c)
      p->patternWeight[i * 2 + c] = static_cast<int16_t>(k[3 * i + 1 + c]);
  p->columnOrder[0] = 1;
  p->columnOrder[1] = 0;
  p->columnOrder[2] = 2;
  p->columnNegated[2] = minus;
  return true;
}

// The pairs form: the kernel's taps two by two, each weight within a signed
// byte and each pair's products within 16 signed bits (x86 saturates them);
// a tap that would break that bound with the next one goes alone, its
// second weight 0. False when some weight leaves a signed byte.
bool MakePairs(const int32_t* k, uint32_t s, RowPlan* p) {
  const int32_t h = static_cast<int32_t>((s - 1) / 2);
  const int32_t PAIR_LIMIT = 32767 / 255;  // the largest total weight of one sign in a pair
  p->pairs = 0;
  PlanPair* open = nullptr;
  int32_t plus = 0, minus = 0;
  for (uint32_t i = 0; i < s * s; ++i) {
    const int32_t w = k[i];
    if (w == 0) continue;
    if (w < -128 || w > 127) return false;
    const int8_t row = static_cast<int8_t>(static_cast<int32_t>(i / s) - h);
    const int8_t column = static_cast<int8_t>(static_cast<int32_t>(i % s) - h);
    if (open != nullptr && (w > 0 ? plus + w : -minus - w) <= PAIR_LIMIT) {
      open->row[1] = row;
      open->column[1] = column;
      open->weight[1] = static_cast<int8_t>(w);
      open = nullptr;
      continue;
    }
    open = &p->pair[p->pairs++];
    *open = PlanPair{{row, row}, {column, column}, {static_cast<int8_t>(w), 0}};
    plus = w > 0 ? w : 0;
    minus = w < 0 ? w : 0;
  }
  return true;
}

}  // namespace

bool FindMagic16(uint32_t divisor, uint32_t amax, uint16_t* magic, uint16_t* shift) {
  if (divisor < 2 || amax > 65535) return false;
  if (divisor > amax) {  // every quotient is 0
    *magic = 0;
    *shift = 0;
    return true;
  }
  // With m = ceil(2^k / d) = (2^k + e) / d, a * m / 2^k = a / d + a * e / (d * 2^k):
  // when a * e < 2^k the excess stays below 1/d and cannot reach the next
  // integer, so the floor is the quotient.
  for (uint32_t s = 0; s < 16; ++s) {
    const uint64_t k = uint64_t(1) << (16 + s);
    const uint64_t m = (k + divisor - 1) / divisor;
    if (m > 65535) break;
    const uint64_t e = m * divisor - k;
    if (e * amax < k) {
      *magic = static_cast<uint16_t>(m);
      *shift = static_cast<uint16_t>(s);
      return true;
    }
  }
  return false;
}

bool FindMagicLow32(uint32_t divisor, uint32_t amax, uint32_t* magic, uint32_t* shift) {
  if (divisor < 2) return false;
  if (divisor > amax) {  // every quotient is 0
    *magic = 0;
    *shift = 0;
    return true;
  }
  // The bound of FindMagic16 (a * e < 2^s), with the product a * m kept
  // below 2^32; m only grows with s, so the first product past it ends the
  // search.
  for (uint32_t s = 0; s < 32; ++s) {
    const uint64_t k = uint64_t(1) << s;
    const uint64_t m = (k + divisor - 1) / divisor;
    if (m * amax > UINT32_MAX) break;
    const uint64_t e = m * divisor - k;
    if (e * amax < k) {
      *magic = static_cast<uint32_t>(m);
      *shift = s;
      return true;
    }
  }
  return false;
}

void FindMagic32(uint32_t divisor, uint32_t* magic, uint32_t* shift) {
  // s = ceil(log2 d) - 1, so 2^s < d <= 2^(s + 1), and m = ceil(2^(32 + s) / d)
  // stays below 2^32. The excess e = m * d - 2^(32 + s) is below d, so
  // a * e < 2^(s + 1) * 2^31 = 2^(32 + s) for every a up to 2^31, and the
  // floor of a * m / 2^(32 + s) is the quotient (see FindMagic16).
  uint32_t s = 0;
  while ((uint64_t(2) << s) < divisor) ++s;
  const uint64_t k = uint64_t(1) << (32 + s);
  *magic = static_cast<uint32_t>((k + divisor - 1) / divisor);
  *shift = s;
}

bool MakeRowPlan(const tagFILTERINFO* f, RowPlan* p) {
  const uint32_t s = f->size;
  if (s < 3 || s > PLAN_MAX_SIZE || (s & 1u) == 0) return false;
  const uint32_t h = (s - 1) / 2;
  const int32_t* k = f->kernel;
  int64_t positive = 0, negative = 0;  // the totals of the weights of each sign
  for (uint32_t i = 0; i < s * s; ++i) {
    if (k[i] < -PLAN_MAX_WEIGHT || k[i] > PLAN_MAX_WEIGHT) return false;
    (k[i] > 0 ? positive : negative) += k[i];
  }
  std::memset(p, 0, sizeof *p);

  // Source rows: mirrored pairs of kernel rows fold into one.
  const int32_t* weights[PLAN_MAX_SIZE];
  auto addSource = [&](uint32_t top, uint32_t bottom, SourceKind kind) {
    PlanSource& src = p->source[p->sources];
    src.top = static_cast<int8_t>(static_cast<int32_t>(top) - static_cast<int32_t>(h));
    src.bottom = static_cast<int8_t>(static_cast<int32_t>(bottom) - static_cast<int32_t>(h));
    src.kind = kind;
    weights[p->sources++] = k + static_cast<size_t>(top) * s;
  };
  for (uint32_t i = 0; i < h; ++i) {
    const uint32_t b = s - 1 - i;
    const int32_t* upper = k + static_cast<size_t>(i) * s;
    const int32_t* lower = k + static_cast<size_t>(b) * s;
    const bool upperZero = ZeroRow(upper, s), lowerZero = ZeroRow(lower, s);
    if (upperZero && lowerZero) continue;
    if (SameRow(upper, lower, s, 1)) {
      addSource(i, b, SOURCE_SUM);
    } else if (SameRow(upper, lower, s, -1)) {
      addSource(i, b, SOURCE_DIFF);
    } else {
      if (!upperZero) addSource(i, i, SOURCE_ROW);
      if (!lowerZero) addSource(b, b, SOURCE_ROW);
    }
  }
  if (!ZeroRow(k + static_cast<size_t>(h) * s, s)) addSource(h, h, SOURCE_ROW);

  Candidate all[PLAN_MAX_TERMS];
  uint32_t count = 0;
  for (uint32_t q = 0; q < p->sources; ++q)
    for (uint32_t j = 0; j < s; ++j)
      if (weights[q][j] != 0)
        all[count++] =
            Candidate{weights[q][j], static_cast<uint8_t>(q),
                      static_cast<int8_t>(static_cast<int32_t>(j) - static_cast<int32_t>(h))};

  const int32_t divisor = static_cast<int32_t>(f->divisor);
  const int32_t bias = static_cast<int32_t>(f->bias);
  p->narrow = MakeNarrow(255 * negative, 255 * positive, divisor, bias, p);
  p->divisor = divisor;
  p->bias = bias;
  p->wideUnsigned = negative == 0 && 255 * positive <= INT32_MAX;
  p->wideMagic = p->wideShift = 0;
  p->wideLow = false;
  p->lowMagic = p->lowShift = 0;
  if (divisor != 1 && divisor != -1) {
    const uint32_t d =
        divisor < 0 ? 0u - static_cast<uint32_t>(divisor) : static_cast<uint32_t>(divisor);
    FindMagic32(d, &p->wideMagic, &p->wideShift);
    // Sums within the int32 range never wrap, so |sum| is at most amax.
    const int64_t amax = 255 * (positive > -negative ? positive : -negative);
    if (amax <= INT32_MAX)
      p->wideLow = FindMagicLow32(d, static_cast<uint32_t>(amax), &p->lowMagic, &p->lowShift);
  }

  // Groups: the terms of one magnitude, added where the weight is positive
  // and subtracted where it is negative; the wide form splits a group
  // wherever its 16-bit sum could pass WIDE_GROUP_BOUND.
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
    uint32_t m = 0;
    while (m < n) {
      PlanGroup& g = p->group[p->groups++];
      g.first = static_cast<uint16_t>(p->terms);
      int32_t bound = 0;
      for (; m < n; ++m) {
        const Candidate& c = all[members[m]];
        const int32_t reach = p->source[c.source].kind == SOURCE_SUM ? 510 : 255;
        if (!p->narrow && bound + reach > WIDE_GROUP_BOUND) break;
        bound += reach;
        p->term[p->terms++] = PlanTerm{c.source, c.column};
        (c.weight > 0 ? g.plus : g.minus)++;
      }
      g.weight = static_cast<int16_t>(magnitude);
      if (g.plus == 0) {  // only subtracted terms: add them with the weight negated
        g.weight = static_cast<int16_t>(-magnitude);
        g.plus = g.minus;
        g.minus = 0;
      }
    }
  }
  // Sparse kernels cost no more than their taps: the direct form reads its
  // few terms where they lie, where the cached form would filter every row
  // with every pattern. The costs count vector operations per output vector.
  uint32_t direct = 2 * p->groups;
  for (uint32_t t = 0; t < p->terms; ++t)
    direct += p->source[p->term[t].source].kind == SOURCE_ROW ? 1 : 3;
  const uint32_t cachedCost = 3 * (2 * h + 1) + 2 * (h + 1) * (h + 1) + 2 * h + 1;
  const bool sparse =
      2 * direct < cachedCost && !cachedWherePossible.load(std::memory_order_relaxed);
  p->cached = !sparse && MakeCached(k, s, p);
  // 3 x 3 kernels that mirror but whose patterns leave 16 bits: one pass
  // with 32-bit sums.
  const bool fused3Wide = !sparse && !p->narrow && h == 1 && MakeFused3Wide(k, p);
  if (fused3Wide) p->cached = true;
  // Reading terms where they lie beats building 16-bit rows while the
  // terms are few or every source is one row.
  bool rowsOnly = true;
  for (uint32_t q = 0; q < p->sources; ++q) rowsOnly = rowsOnly && p->source[q].kind == SOURCE_ROW;
  p->fromRows = rowsOnly || h == 1 || 2 * direct < cachedCost;
  // Kernels that would go direct with 16-bit sums and whose weights fit in
  // bytes take the pairs form: its interleaved bytes need neither widening
  // nor one multiply per weight group.
  const bool pairsFirst = pairsWherePossible.load(std::memory_order_relaxed);
  if (p->narrow && (pairsFirst || !p->cached) && MakePairs(k, s, p))
    p->form = FORM_PAIRS;
  else if (fused3Wide)
    p->form = FORM_FUSED3_WIDE;
  else if (p->cached)
    p->form = !p->narrow ? FORM_CACHED_WIDE : h == 1 ? FORM_FUSED3 : FORM_CACHED_NARROW;
  else
    p->form = p->narrow ? FORM_DIRECT_NARROW : FORM_DIRECT_WIDE;
  return true;
}

const char* FormName(RowForm form) {
  switch (form) {
    case FORM_PROCESS_ONLY:
      return "process-only";
    case FORM_PORTABLE:
      return "portable";
    case FORM_DIRECT_NARROW:
      return "direct-narrow";
    case FORM_DIRECT_WIDE:
      return "direct-wide";
    case FORM_CACHED_NARROW:
      return "cached-narrow";
    case FORM_CACHED_WIDE:
      return "cached-wide";
    case FORM_FUSED3:
      return "fused3";
    case FORM_FUSED3_WIDE:
      return "fused3-wide";
    case FORM_PAIRS:
      return "pairs";
  }
  return "?";
}

FastPath* CreateFastPath(const tagFILTERINFO* info) {
  int64_t target = 0;
  const RowPath path = CurrentRowPath(&target);
  if (info == nullptr || path == ROW_PATH_PROCESS_ONLY || info->size > PORTABLE_MAX_SIZE)
    return nullptr;
  FastPath* fast = new (std::nothrow) FastPath;
  if (fast == nullptr) return nullptr;
  fast->form = FORM_PORTABLE;
  fast->rowKernel = PortableRowKernel;
  fast->rowsKernel = nullptr;
  fast->target = 0;
  MakePortablePlan(info, &fast->portable);
  const RowsKernel kernel = target != 0 ? VectorKernelFor(target) : nullptr;
  if (kernel != nullptr && MakeRowPlan(info, &fast->plan)) {
    fast->rowsKernel = kernel;
    fast->target = target;
    fast->form = fast->plan.form;
  }
  return fast;
}

void DestroyFastPath(FastPath* fast) { delete fast; }

void PreferCachedForm(bool always) { cachedWherePossible.store(always, std::memory_order_relaxed); }

void PreferPairsForm(bool always) { pairsWherePossible.store(always, std::memory_order_relaxed); }

}  // namespace image_filter

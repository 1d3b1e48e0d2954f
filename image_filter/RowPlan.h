// SPDX-License-Identifier: MIT
// Private to the engine: the vector kernels' plan for one filter, the pure
// steps that make it (fold the rows, collect and group the terms, plan the
// division, plan each form, choose the form) and FORMS, the table of forms
// that drives the choice and documents it. A plan is made once, at Create,
// and only read after.
#ifndef IMAGE_FILTER_ROWPLAN_H
#define IMAGE_FILTER_ROWPLAN_H

#include "ImageFilter.h"

#include <cstddef>
#include <cstdint>

namespace image_filter {

// Largest kernel the vector plan takes.
const uint32_t PLAN_MAX_SIZE = 17;
const uint32_t PLAN_MAX_HALF = (PLAN_MAX_SIZE - 1) / 2;
const uint32_t PLAN_MAX_TERMS = PLAN_MAX_SIZE * PLAN_MAX_SIZE;
const uint32_t PLAN_MAX_PATTERNS = PLAN_MAX_HALF + 1;
const uint32_t PLAN_MAX_COLUMN = 2 * PLAN_MAX_HALF + 1;
// The largest weight the vector kernels multiply by (16-bit lanes).
const int32_t PLAN_MAX_WEIGHT = 32767;

// How one filter is evaluated, chosen once at Create. The row kernel takes
// each row's prefix, the rows kernel (if any) runs of rows first; Process
// finishes whatever they leave. In every vector form rows shorter than one
// vector go to PortableRowKernel. CreateFastPath gathers the facts of
// PlanChoice and takes the first form of FORMS that one of its clauses
// chooses (a filter whose state cannot be allocated runs Process alone).
// The table below is FORMS, written by `make docs` (PlanTest fails while
// it is stale); PlanTest.FormOfEachKernel pins the form of each kind of kernel.
//
// | form | chosen when | runs it |
// | process-only | Process forced; or larger than PORTABLE_MAX_SIZE | Process |
// | portable | no vector target; or no vector plan | PortableRowKernel |
// | pairs | pairs preferred, 16-bit sums, byte weights; or 16-bit sums, byte weights, pairs cheaper than direct, sparse; or 16-bit sums, byte weights, pairs cheaper than direct, no mirrored 3 x 3, no mirrored 5 x 5 or larger; or 16-bit sums, byte weights, pairs cheaper than direct, pairs cheaper than cached, no mirrored 3 x 3 | RunPairs |
// | fused3 | 16-bit sums, not sparse, mirrored 3 x 3 | RunFused3 |
// | fused3-wide | 32-bit sums, not sparse, mirrored 3 x 3 | RunFused3Wide |
// | cached-narrow | 16-bit sums, not sparse, mirrored 5 x 5 or larger | RunCached |
// | cached-wide | 32-bit sums, not sparse, mirrored 5 x 5 or larger | RunCached |
// | direct-narrow | 16-bit sums | RunDirect |
// | direct-wide | always | RunDirect |
enum RowForm : uint8_t {
  FORM_PROCESS_ONLY,
  FORM_PORTABLE,
  FORM_PAIRS,
  FORM_FUSED3,
  FORM_FUSED3_WIDE,
  FORM_CACHED_NARROW,
  FORM_CACHED_WIDE,
  FORM_DIRECT_NARROW,
  FORM_DIRECT_WIDE
};

// What CreateFastPath found out about a filter, the input of ChooseForm: the
// path and the kernel's size, then (from MakeRowPlan, false where it does not
// take the kernel) what the kernel allows, and the planner's test switch.
struct PlanChoice {
  bool processForced;      // the path switch forces Process
  bool large;              // the kernel is larger than PORTABLE_MAX_SIZE
  bool vectorTarget;       // the path runs a vector target
  bool vectorPlan;         // MakeRowPlan took the kernel
  bool preferPairs;        // the test switch PreferPairsForm
  bool narrow;             // every sum fits in 16 bits (DivisionPlan::narrow)
  bool pairs;              // PlanPairs took the kernel: every weight fits a signed byte
  bool pairsCheaper;       // and its pairs cost less than the direct form (PairsCost)
  bool pairsBeforeCached;  // and less than the cached form (CachedCost)
  bool sparse;             // the direct form costs less than 1 / SPARSE_FACTOR of the cached form
                           // (never while PreferCachedForm is on)
  bool fused3;             // PlanFused3 took the kernel: 3 x 3, mirrored rows
  bool cached;             // PlanCached took it: half 2 or more, mirrored rows, 16-bit pattern sums
};

// The facts of PlanChoice as bits, one per field in the order above.
enum PlanFact : uint32_t {
  FACT_PROCESS_FORCED = 1u << 0,
  FACT_LARGE = 1u << 1,
  FACT_VECTOR_TARGET = 1u << 2,
  FACT_VECTOR_PLAN = 1u << 3,
  FACT_PREFER_PAIRS = 1u << 4,
  FACT_NARROW = 1u << 5,
  FACT_PAIRS = 1u << 6,
  FACT_PAIRS_CHEAPER = 1u << 7,
  FACT_PAIRS_BEFORE_CACHED = 1u << 8,
  FACT_SPARSE = 1u << 9,
  FACT_FUSED3 = 1u << 10,
  FACT_CACHED = 1u << 11
};

// One fact: its bit, its field, and the words the form table says where it
// holds and where it does not.
struct FactEntry {
  uint32_t fact;
  bool PlanChoice::*field;
  const char* holds;
  const char* fails;
};
extern const FactEntry FACTS[];
extern const size_t FACT_COUNT;

// The facts of `choice` that hold, as bits.
uint32_t FactsOf(const PlanChoice& choice);

// One way to choose a form: every fact of `holds` holds and none of `fails`.
struct FormClause {
  uint32_t holds;
  uint32_t fails;
};
const size_t FORM_MAX_CLAUSES = 4;  // the most any form needs (pairs)

struct FormEntry {
  RowForm form;
  const char* name;    // FormName
  const char* runner;  // the function that runs it
  size_t clauses;      // chosen where any of its first `clauses` clauses holds
  FormClause when[FORM_MAX_CLAUSES];
};
extern const FormEntry FORMS[];
extern const size_t FORM_COUNT;

const char* FormName(RowForm form);
// The first form of FORMS that one of its clauses chooses (the last one,
// direct-wide, has one clause that always holds).
RowForm ChooseForm(const PlanChoice& choice);

// How a weighted sum becomes the stored byte. Narrow: the weights' bound
// proves that every sum fits in 16 bits, where it is carried; otherwise
// sums are 32-bit, wrapped exactly as Process wraps them.
enum NarrowDivision : uint8_t {
  NARROW_ONE,        // divisor 1
  NARROW_MINUS_ONE,  // divisor -1
  NARROW_MAGIC       // |sum| / |divisor| as mulhi(|sum|, magic) >> shift
};

struct DivisionPlan {
  bool narrow;
  // 16-bit sums
  bool narrowSigned;   // sums may be negative: divide |sum|, then restore the sign
  bool narrowClamp;    // quotients may exceed 32767: clamp them there first
  bool narrowFloor;    // NARROW_MAGIC of signed sums that end as 0 below 0: divide max(sum, 0)
  uint8_t narrowKind;  // NarrowDivision
  bool negate;         // the divisor is negative
  uint16_t magic;
  uint16_t shift;
  int16_t narrowBias;
  // 32-bit sums
  int32_t divisor;
  int32_t bias;
  bool wideUnsigned;   // no weight is negative and no sum can wrap: every sum is 0 or more
  uint32_t wideMagic;  // |sum| / |divisor| as mulhi32(|sum|, wideMagic) >> wideShift
  uint32_t wideShift;
  // Where every |sum| times a smaller reciprocal stays below 2^32: |sum| /
  // |divisor| as (|sum| * lowMagic) >> lowShift, one 32-bit multiply in
  // place of two widening ones.
  bool wideLow;
  uint32_t lowMagic;
  uint32_t lowShift;
};

// The direct form: every weighted sum is the sum over the groups, each a
// weight times a 16-bit sum of terms (in 32 bits, each group's sum fits in
// 16 signed bits). A term is one sample of a source row: one input row
// (ROW), or two rows at the same distance above and below the centre row
// added (SUM, for kernel rows that mirror each other) or subtracted (DIFF,
// for kernel rows that are each other's negation).
enum SourceKind : uint8_t { SOURCE_ROW, SOURCE_SUM, SOURCE_DIFF };

struct PlanSource {
  int8_t top;     // row offset from the centre row, the row taken as it is
  int8_t bottom;  // the row added or subtracted (SUM, DIFF)
  uint8_t kind;
};

// One sample of a source row, `column` pixels from the output pixel.
struct PlanTerm {
  uint8_t source;
  int8_t column;
};

// weight * (the sum of `plus` terms - the sum of `minus` terms), the terms
// from `first` on in PlanTerm order.
struct PlanGroup {
  int16_t weight;
  uint16_t first;
  uint16_t plus;
  uint16_t minus;
};

struct DirectPlan {
  uint32_t sources;
  uint32_t groups;
  uint32_t terms;
  bool fromRows;  // terms read from the input rows, no 16-bit rows built
  PlanSource source[PLAN_MAX_SIZE];
  PlanGroup group[PLAN_MAX_TERMS];
  PlanTerm term[PLAN_MAX_TERMS];
};

// The cached form filters every input row once with each distinct kernel
// row (the pattern p = min(i, size - 1 - i)), keeps the last 2 * half + 1
// such rows, and sums each output sample down its column, in segments of
// rows whose sum fits in 16 bits. It takes kernels whose rows below the
// centre repeat or negate their mirror images above, and whose rows are all
// symmetric, over the folded columns F(c) = S(+c) + S(-c) (F(0) = S(0)), or
// all antisymmetric, over D(c) = S(+c) - S(-c); and only where every
// pattern's sums fit in 16 bits.
struct CachedPlan {
  bool anti;  // the patterns run over D(c), else over F(c)
  uint32_t segments;
  // [p * (half + 1) + c]: the weight c columns right of the centre in kernel row p
  int16_t patternWeight[PLAN_MAX_PATTERNS * PLAN_MAX_PATTERNS];
  // The rows of a column (0 = the top) in the order they are added, those
  // that negate their mirror image subtracted; segment s ends before
  // position segmentEnd[s], and its 16-bit sum is signed or unsigned.
  uint8_t columnOrder[PLAN_MAX_COLUMN];
  bool columnNegated[PLAN_MAX_COLUMN];
  uint8_t segmentEnd[PLAN_MAX_COLUMN];
  bool segmentSigned[PLAN_MAX_COLUMN];
};

// The fused 3 x 3 forms, the cached form's 3 x 3 kernels in one pass
// without the ring: the bottom row repeats (or, minus, negates) the top one
// and every row is symmetric (or, anti, every row antisymmetric).
// weight[p * 2 + c]: the weight c columns right of the centre in row p.
struct Fused3Plan {
  bool anti;
  bool minus;
  int16_t weight[4];
};

// The pairs form: the kernel's taps two by two, each pair's two input
// bytes interleaved and multiplied by its two signed 8-bit weights in one
// multiply-add, the sums carried in 16 bits. Two taps: samples row[k] rows
// from the centre row and column[k] pixels from the output pixel, weighted
// by weight[k].
struct PlanPair {
  int8_t row[2];
  int8_t column[2];
  int8_t weight[2];
};

struct PairsPlan {
  uint32_t count;
  PlanPair pair[PLAN_MAX_TERMS];
};

// The vector kernels' recipe for one filter, made by MakeRowPlan: the
// division every form ends with and the plan of each form the kernel allows,
// each made once; the vector kernel runs `form` (set by CreateFastPath) and
// reads only the member it names.
struct RowPlan {
  RowForm form;
  DivisionPlan division;
  DirectPlan direct;  // FORM_DIRECT_*
  CachedPlan cached;  // FORM_CACHED_*
  Fused3Plan fused3;  // FORM_FUSED3*
  PairsPlan pairs;    // FORM_PAIRS
};

// Fills `plan` for the record, each form's plan once, and the facts of
// `choice` that the kernel decides (narrow to cached, vectorPlan);
// false when the vector kernels cannot take the kernel (size above
// PLAN_MAX_SIZE or even, a weight outside -PLAN_MAX_WEIGHT..PLAN_MAX_WEIGHT).
bool MakeRowPlan(const tagFILTERINFO* info, RowPlan* plan, PlanChoice* choice);

// The steps MakeRowPlan takes, each a pure function of the kernel `k` of
// size `s` (row by row from the top left) and what the steps before found.
//
// The division of sums whose range is lo..hi (255 times the totals of the
// negative and the positive weights).
DivisionPlan PlanDivision(int64_t lo, int64_t hi, int32_t divisor, int32_t bias);
// The direct form: mirrored rows folded into sources, the terms grouped by
// the magnitude of their weight (narrow: whole groups; else split where a
// group's 16-bit sum could pass 32767); fromRows is left false.
void PlanDirect(const int32_t* k, uint32_t s, bool narrow, DirectPlan* plan);
// False where the kernel's rows do not mirror as each form needs, or (cached)
// some pattern's or row's sums could leave 16 bits, or (pairs) a weight
// leaves a signed byte.
bool PlanCached(const int32_t* k, uint32_t s, CachedPlan* plan);
bool PlanFused3(const int32_t* k, Fused3Plan* plan);
bool PlanPairs(const int32_t* k, uint32_t s, PairsPlan* plan);
// Vector operations per output vector: the direct form's, the pairs form's
// and the cached form's (the fused forms cost no more than the cached one).
uint32_t DirectCost(const DirectPlan& plan);
uint32_t PairsCost(const PairsPlan& plan);
uint32_t CachedCost(uint32_t half);

// Test switches: plans made from now on take the cached form wherever the
// kernel allows it, sparse kernels too (which otherwise go direct or pairs),
// or the pairs form wherever the kernel allows it.
void PreferCachedForm(bool always);
void PreferPairsForm(bool always);

// The reciprocal search every exact division shares: the smallest k from
// `minShift` on with m = ceil(2^k / divisor) at most `magicMax`, a * m at
// most `productMax` and (a * m) >> k equal to a / divisor for every a in
// 0..amax. Stores m and k - minShift; false when there is none. `divisor`
// at least 2.
bool FindReciprocal(uint32_t divisor, uint32_t amax, uint32_t minShift, uint64_t magicMax,
                    uint64_t productMax, uint32_t* magic, uint32_t* shift);
// A 16-bit reciprocal: for every a in 0..amax, (a * magic) >> (16 + shift)
// equals a / divisor (divisor at least 2, amax at most 65535). False when no
// 16-bit magic exists for the pair.
bool FindMagic16(uint32_t divisor, uint32_t amax, uint16_t* magic, uint16_t* shift);
// A reciprocal within 32-bit products: for every a in 0..amax, a * magic
// stays below 2^32 and (a * magic) >> shift equals a / divisor (divisor at
// least 2). False when no such pair exists.
bool FindMagicLow32(uint32_t divisor, uint32_t amax, uint32_t* magic, uint32_t* shift);
// A 32-bit reciprocal: for every a in 0..2^31, (a * magic) >> (32 + shift)
// equals a / divisor (divisor at least 2, up to 2^31).
void FindMagic32(uint32_t divisor, uint32_t* magic, uint32_t* shift);

}  // namespace image_filter

#endif

// Private to the engine: the row kernels (a prefix of one row), the vector
// kernels (runs of rows), the plan these follow, and the arithmetic every
// path shares. A kernel stores exactly the bytes Process would store for the
// pixels it reports as done; Process finishes each row. Kernels and plan are
// chosen once per filter, at Create.
#ifndef IMAGE_FILTER_ROWKERNEL_H
#define IMAGE_FILTER_ROWKERNEL_H

#include "ImageFilter.h"
#include "KernelScratch.h"

#include <cstddef>
#include <cstdint>

namespace image_filter {

struct RowPlan;
struct FastPath;
enum RowForm : uint8_t;

// One row's filtered pixels: src and dst point at pixel `half` of the row,
// and `pixels` pixels of `step` bytes (one per channel) are to be filtered.
// The half pixels on either side and the rows half above and half below are
// readable; rows are `stride` bytes apart.
struct RowJob {
  const tagFILTERINFO* info;
  const unsigned char* src;
  unsigned char* dst;
  uint32_t pixels;
  uint32_t step;
  uint32_t stride;
  uint32_t half;
  bool symmetric;
  unsigned char* scratch;  // KERNEL_SCRATCH_BYTES of working memory
  const FastPath* fast;    // the filter's private state
};

// Returns how many pixels from the start of the row it stored.
typedef uint32_t (*RowKernel)(const RowJob& job);

// A run of `rows` output rows for the vector kernels: in[k] points at pixel
// `half` of input row k (rows + 2 * half of them, each readable from `half`
// pixels before to `half` pixels after the filtered ones); output row r is
// centred on input row r + half and written at dst + r * dstStride.
const uint32_t ROWS_WINDOW = 256;

struct RowsJob {
  const RowPlan* plan;
  const unsigned char* const* in;
  unsigned char* dst;
  size_t dstStride;
  uint32_t rows;
  uint32_t pixels;
  uint32_t step;
  uint32_t half;
  unsigned char* scratch;  // KERNEL_SCRATCH_BYTES of working memory
};

// Returns how many pixels from the start of every row of the run it stored
// (all of them, or none when the rows are shorter than one vector).
typedef uint32_t (*RowsKernel)(const RowsJob& job);

// Largest kernel the vector plan takes.
const uint32_t PLAN_MAX_SIZE = 17;
const uint32_t PLAN_MAX_HALF = (PLAN_MAX_SIZE - 1) / 2;
const uint32_t PLAN_MAX_TERMS = PLAN_MAX_SIZE * PLAN_MAX_SIZE;
const uint32_t PLAN_MAX_PATTERNS = PLAN_MAX_HALF + 1;

// A row of 16-bit samples the vector kernels build per chunk: one input row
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

// Two taps of the pairs form: samples row[k] rows from the centre row and
// column[k] pixels from the output pixel, weighted by weight[k].
struct PlanPair {
  int8_t row[2];
  int8_t column[2];
  int8_t weight[2];
};

// How a 16-bit sum becomes the quotient.
enum NarrowDivision : uint8_t {
  NARROW_ONE,        // divisor 1
  NARROW_MINUS_ONE,  // divisor -1
  NARROW_MAGIC       // |sum| / |divisor| as mulhi(|sum|, magic) >> shift
};

// The vector kernels' recipe for one filter, made by MakeRowPlan. In the
// direct form every weighted sum is the sum over the groups. Narrow (either
// form): the weights' bound proves that every sum fits in 16 bits, where it
// is carried; otherwise sums are 32-bit, wrapped exactly as Process wraps
// them, and in the direct form each group's sum fits in 16 signed bits.
//
// The cached form filters every input row once with each distinct kernel
// row (the pattern p = min(i, size - 1 - i)), keeps the last 2 * half + 1
// such rows, and sums each output sample down its column, in segments of
// rows whose sum fits in 16 bits. It takes kernels whose rows below the
// centre repeat or negate their mirror images above, and whose rows are all
// symmetric, over the folded columns F(c) = S(+c) + S(-c) (F(0) = S(0)), or
// all antisymmetric, over D(c) = S(+c) - S(-c); and only where every
// pattern's sums fit in 16 bits.
struct RowPlan {
  RowForm form;  // one of the vector forms
  uint32_t sources;
  uint32_t groups;
  uint32_t terms;
  bool narrow;
  bool fromRows;  // direct form: terms read from the input rows, no 16-bit rows built
  // narrow form
  bool narrowSigned;  // sums may be negative: divide |sum|, then restore the sign
  bool narrowClamp;   // quotients may exceed 32767: clamp them there first
  uint8_t division;   // NarrowDivision
  bool negate;        // the divisor is negative
  uint16_t magic;
  uint16_t shift;
  int16_t narrowBias;
  // wide form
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
  // cached form (also set for FORM_FUSED3_WIDE, the one-pass 3 x 3 form of
  // mirrored kernels whose patterns leave 16 bits: it uses patternWeight,
  // cachedAnti and columnNegated[2] only)
  bool cached;
  bool cachedAnti;  // the patterns run over D(c), else over F(c)
  uint32_t segments;
  // [p * (half + 1) + c]: the weight c columns right of the centre in kernel row p
  int16_t patternWeight[PLAN_MAX_PATTERNS * PLAN_MAX_PATTERNS];
  // The rows of a column (0 = the top) in the order they are added, those
  // that negate their mirror image subtracted; segment s ends before
  // position segmentEnd[s], and its 16-bit sum is signed or unsigned.
  uint8_t columnOrder[2 * PLAN_MAX_HALF + 1];
  bool columnNegated[2 * PLAN_MAX_HALF + 1];
  uint8_t segmentEnd[2 * PLAN_MAX_HALF + 1];
  bool segmentSigned[2 * PLAN_MAX_HALF + 1];
  // pairs form
  uint32_t pairs;
  PlanPair pair[PLAN_MAX_TERMS];
  PlanSource source[PLAN_MAX_SIZE];
  PlanGroup group[PLAN_MAX_TERMS];
  PlanTerm term[PLAN_MAX_TERMS];
};

// Fills `plan` for the record; false when the vector kernels cannot take
// the kernel (size above PLAN_MAX_SIZE, a weight outside -32767..32767).
bool MakeRowPlan(const tagFILTERINFO* info, RowPlan* plan);

// Test switch: plans made from now on take the cached form wherever the
// kernel allows it, sparse kernels too (which otherwise go direct).
void PreferCachedForm(bool always);
// Test switch: plans made from now on take the pairs form wherever the
// kernel allows it.
void PreferPairsForm(bool always);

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

// The portable kernel's taps, sorted by weight once at Create so that equal
// weights sit next to each other: one multiply per run of equal weights.
const uint32_t PORTABLE_MAX_SIZE = 25;  // larger kernels are left to Process
const uint32_t PORTABLE_MAX_TAPS = PORTABLE_MAX_SIZE * PORTABLE_MAX_SIZE;

struct PortableTap {
  int16_t row;     // from the centre row
  int16_t column;  // from the centre pixel
  uint32_t weight;
};

struct PortablePlan {
  uint32_t taps;
  PortableTap tap[PORTABLE_MAX_TAPS];
};

// The paths a filter can take; the force switch names the one it forces.
// BEST: the preferred vector target the processor runs, the portable kernel
// for what vectors leave, Process for the rest. PROCESS_ONLY: Process for
// every sample. PORTABLE: the portable kernel, then Process. VECTOR: BEST
// on one given vector target.
enum RowPath { ROW_PATH_BEST, ROW_PATH_PROCESS_ONLY, ROW_PATH_PORTABLE, ROW_PATH_VECTOR };

// The vector targets this build has and this processor runs (Highway target
// bits), preferred first (widest, plain AVX-512 before AVX3_DL); the first is
// the one BEST takes. Returns how many
// there are, storing at most `capacity`.
size_t VectorTargets(int64_t* targets, size_t capacity);
// The target's name ("AVX3", "AVX2", "SSE4", "NEON", ...).
const char* VectorTargetName(int64_t target);
// The vector kernel compiled for one target, or null when there is none or
// the processor does not run it.
RowsKernel VectorKernelFor(int64_t target);

// Test switch: the path that filters created from now on take (`target`
// names the vector target of ROW_PATH_VECTOR). A target the processor does
// not run leaves the portable kernel alone.
void ForceRowPath(RowPath path, int64_t target = 0);
// The path the switch selects now, and the vector target it takes (0 where
// it takes none or the processor does not run the forced one).
RowPath CurrentRowPath(int64_t* target);

// How one filter is evaluated, chosen once at Create (CreateFastPath). The
// row kernel takes each row's prefix, the rows kernel (if any) runs of rows
// first; Process finishes whatever they leave.
//
// | form               | chosen when                                   | runs it            | covered by
// |--------------------|-----------------------------------------------|--------------------|-------------------
// | FORM_PROCESS_ONLY  | forced, no memory, size > PORTABLE_MAX_SIZE   | Process            | PathTest.*
// | FORM_PORTABLE      | forced, no vector target or no vector plan    | PortableRowKernel  | PathTest.*
// | FORM_DIRECT_NARROW | rows do not mirror; every sum fits 16 bits    | RunDirect<narrow>  | PathTest, PlanTest
// | FORM_DIRECT_WIDE   | rows do not mirror; sums may leave 16 bits    | RunDirect<wide>    | PathTest, PlanTest
// | FORM_CACHED_NARROW | mirrored rows, half 2 or more, 16-bit sums    | RunCached<narrow>  | PathTest, PlanTest
// | FORM_CACHED_WIDE   | mirrored rows, only pattern sums fit 16 bits  | RunCached<wide>    | PathTest, PlanTest
// | FORM_FUSED3        | mirrored 3 x 3 rows, 16-bit sums              | RunFused3          | PathTest, PlanTest
// | FORM_FUSED3_WIDE   | mirrored 3 x 3 rows, sums leave 16 bits       | RunFused3Wide      | PathTest, PlanTest
//
// In every vector form rows shorter than one vector go to PortableRowKernel.
enum RowForm : uint8_t {
  FORM_PROCESS_ONLY,
  FORM_PORTABLE,
  FORM_DIRECT_NARROW,
  FORM_DIRECT_WIDE,
  FORM_CACHED_NARROW,
  FORM_CACHED_WIDE,
  FORM_FUSED3,
  FORM_FUSED3_WIDE,
  FORM_PAIRS
};
const char* FormName(RowForm form);

// A filter's private fast-path state, made at Create and only read after:
// the form, the kernels that run it and their plans. Working memory is the
// caller's (one scratch block per thread).
struct FastPath {
  RowForm form;
  RowKernel rowKernel;    // a prefix of one row
  RowsKernel rowsKernel;  // runs of rows, or null
  int64_t target;         // the vector target of rowsKernel, 0 without one
  RowPlan plan;           // rowsKernel's recipe
  PortablePlan portable;  // PortableRowKernel's taps
};

uint32_t PortableRowKernel(const RowJob& job);
// Fills the portable plan; false when the kernel is larger than it takes.
bool MakePortablePlan(const tagFILTERINFO* info, PortablePlan* plan);

// A filter's fast path for a record under the current forced path, or null
// (Process only) when memory runs out. DestroyFastPath frees it.
FastPath* CreateFastPath(const tagFILTERINFO* info);
void DestroyFastPath(FastPath* fast);

// The end of every sample: a weighted sum (32-bit, wrapped) divided by the
// divisor truncating toward zero, plus the bias, clamped to 0..255. Wrapped
// unsigned arithmetic keeps sums and quotients that leave the int32 range
// defined; dividing INT32_MIN by -1 (a fault on x86) gives INT32_MIN.
inline int FinishSample(uint32_t sum, uint32_t divisor, uint32_t bias) {
  const int32_t d = static_cast<int32_t>(divisor);
  const int32_t quotient =
      (d == -1) ? static_cast<int32_t>(0u - sum) : static_cast<int32_t>(sum) / d;
  const int value = static_cast<int32_t>(static_cast<uint32_t>(quotient) + bias);
  const int low = 0, high = 255;
  return SRC_min(high, SRC_max(low, value));
}

}  // namespace image_filter

#endif

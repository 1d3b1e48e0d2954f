// SPDX-License-Identifier: MIT
// Private to the engine: the row kernels (a prefix of one row), the vector
// kernels (runs of rows, following the plan of RowPlan.h), the path switch,
// and the arithmetic every path shares. A kernel stores exactly the bytes Process would store for the
// pixels it reports as done; Process finishes each row. Kernels and plan are
// chosen once per filter, at Create.
#ifndef IMAGE_FILTER_ROWKERNEL_H
#define IMAGE_FILTER_ROWKERNEL_H

#include "ImageFilter.h"
#include "KernelScratch.h"
#include "RowPlan.h"
#include "TilePlan.h"

#include <cstddef>
#include <cstdint>

namespace image_filter {

struct FastPath;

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
// Most 16-bit lanes of a vector on any target the kernels are built for
// (AVX-512's 32, with room): a run of this many samples or more is always
// stored whole.
const uint32_t VECTOR_MAX_LANES = 64;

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
  // The tile shape of the filter's streams (see Advance), learned as they
  // go; only the streaming thread touches it.
  mutable CShapeTuner tiles;
};

uint32_t PortableRowKernel(const RowJob& job);
// Fills the portable plan; false when the kernel is larger than it takes.
bool MakePortablePlan(const tagFILTERINFO* info, PortablePlan* plan);

// A filter's fast path for a record under the current forced path, in the
// form ChooseForm takes for it; null where Process does every sample (the
// form process-only, or no memory). DestroyFastPath frees it.
FastPath* CreateFastPath(const tagFILTERINFO* info);
void DestroyFastPath(FastPath* fast);

// What one output sample costs on a filter's path, for callers that size
// work by it: the form (FORM_PROCESS_ONLY where `fast` is null and Process
// computes every sample), its vector target (0 for none), and the taps it
// pays per sample: every weight of the kernel for Process, the nonzero ones
// for the portable kernel and the pairs and direct forms, and for the fused
// and cached forms the pattern weights each input row is filtered with plus
// the rows of the column each output sample sums.
// The weights of info's kernel that are not zero: the taps a row kernel pays.
inline uint64_t NonZeroWeights(const tagFILTERINFO* info) {
  const uint64_t weights = uint64_t(info->size) * info->size;
  uint64_t taps = 0;
  for (uint64_t i = 0; i < weights; ++i) taps += info->kernel[i] != 0;
  return taps;
}

struct RowPathCost {
  RowForm form;
  int64_t target;
  uint32_t taps;
};
RowPathCost FastPathCost(const FastPath* fast, const tagFILTERINFO* info);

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

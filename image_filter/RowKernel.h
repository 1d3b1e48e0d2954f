// Private to the engine: the row kernels that filter a prefix of one output
// row, the plan the vector kernels follow, and the arithmetic every path
// shares. A row kernel must store exactly the bytes Process would store for
// the pixels it reports as done; the caller finishes the rest of the row with
// Process. The path and its plan are chosen once per filter, at Create.
#ifndef IMAGE_FILTER_ROWKERNEL_H
#define IMAGE_FILTER_ROWKERNEL_H

#include "ImageFilter.h"

#include <cstdint>

namespace image_filter {

struct RowPlan;

// One row's filtered pixels: src and dst point at pixel `half` of the row,
// and `pixels` pixels of `step` bytes (one per channel) are to be filtered.
// The half pixels on either side and the rows half above and half below are
// readable; rows are `stride` bytes apart. `plan` is the filter's vector
// plan, or null when its path has none.
struct RowJob {
    const tagFILTERINFO* info;
    const unsigned char* src;
    unsigned char* dst;
    uint32_t pixels;
    uint32_t step;
    uint32_t stride;
    uint32_t half;
    bool symmetric;
    const RowPlan* plan;
};

// Returns how many pixels from the start of the row it stored.
typedef uint32_t (*RowKernel)(const RowJob& job);

uint32_t RowKernelNone(const RowJob& job);
uint32_t RowKernelScalar(const RowJob& job);
// The vector kernels; they need a plan and store nothing without one. The
// AVX2 kernel may only run where the processor has AVX2.
uint32_t RowKernelSse2(const RowJob& job);
uint32_t RowKernelAvx2(const RowJob& job);

// BEST takes the fastest kernel the processor runs that can follow the
// filter's plan (AVX2, then SSE2, then the portable scalar kernel); PROCESS
// leaves every pixel to Process; SCALAR is the portable kernel; SSE2 is
// BEST without AVX2.
enum RowPath { ROW_PATH_BEST, ROW_PATH_PROCESS, ROW_PATH_SCALAR, ROW_PATH_SSE2 };

// Largest kernel the vector plan takes.
const uint32_t PLAN_MAX_SIZE = 17;
const uint32_t PLAN_MAX_TERMS = PLAN_MAX_SIZE * PLAN_MAX_SIZE;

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

// How a 16-bit sum becomes the quotient.
enum NarrowDivision : uint8_t {
    NARROW_ONE,        // divisor 1
    NARROW_MINUS_ONE,  // divisor -1
    NARROW_MAGIC       // |sum| / |divisor| as mulhi(|sum|, magic) >> shift
};

// The vector kernels' recipe for one filter, made by MakeRowPlan. Every
// weighted sum is the sum over the groups; in the narrow form it is carried
// in 16 bits (the weights' bound proves it cannot leave that range), in the
// wide form each group's sum fits in 16 signed bits and the products and the
// total are 32-bit, wrapped exactly as Process wraps them.
struct RowPlan {
    uint32_t sources;
    uint32_t groups;
    uint32_t terms;
    bool narrow;
    // narrow form
    bool narrowSigned;      // sums may be negative: divide |sum|, then restore the sign
    bool narrowClamp;       // quotients may exceed 32767: clamp them there first
    uint8_t division;       // NarrowDivision
    bool negate;            // the divisor is negative
    uint16_t magic;
    uint16_t shift;
    int16_t narrowBias;
    // wide form
    int32_t divisor;
    int32_t bias;
    double reciprocal;      // 1 / divisor, rounded away from zero
    PlanSource source[PLAN_MAX_SIZE];
    PlanGroup group[PLAN_MAX_TERMS];
    PlanTerm term[PLAN_MAX_TERMS];
};

// Fills `plan` for the record; false when the vector kernels cannot take
// the kernel (size above PLAN_MAX_SIZE, a weight outside -32767..32767).
bool MakeRowPlan(const tagFILTERINFO* info, RowPlan* plan);

// A 16-bit reciprocal: for every a in 0..amax, (a * magic) >> (16 + shift)
// equals a / divisor (divisor at least 2, amax at most 65535). False when no
// 16-bit magic exists for the pair.
bool FindMagic16(uint32_t divisor, uint32_t amax, uint16_t* magic, uint16_t* shift);

// 1 / divisor in double precision, rounded away from zero, so that the
// truncated product with any 32-bit sum is the truncated quotient (|divisor|
// at least 2).
double WideReciprocal(int32_t divisor);

// True when the path that filters created from now on take could follow a
// vector plan for the record, which is then worth making.
bool RowPathWantsPlan(const tagFILTERINFO* info);
// Picks the row kernel for a record at creation time. `plan` (null when none
// could be had) is filled when the kernel chosen follows it.
RowKernel ChooseRowKernel(const tagFILTERINFO* info, RowPlan* plan);
// Whether a kernel reads the job's plan.
inline bool FollowsPlan(RowKernel kernel)
{
    return kernel == RowKernelSse2 || kernel == RowKernelAvx2;
}
// Test switch: the path that filters created from now on take.
void ForceRowPath(RowPath path);
// Whether this processor runs the AVX2 kernel.
bool HasAvx2();

// The end of every sample: a weighted sum (32-bit, wrapped) divided by the
// divisor truncating toward zero, plus the bias, clamped to 0..255. Wrapped
// unsigned arithmetic keeps sums and quotients that leave the int32 range
// defined; dividing INT32_MIN by -1 (a fault on x86) gives INT32_MIN.
inline int FinishSample(uint32_t sum, uint32_t divisor, uint32_t bias)
{
    const int32_t d = static_cast<int32_t>(divisor);
    const int32_t quotient = (d == -1) ? static_cast<int32_t>(0u - sum)
                                       : static_cast<int32_t>(sum) / d;
    const int value = static_cast<int32_t>(static_cast<uint32_t>(quotient) + bias);
    const int low = 0, high = 255;
    return SRC_min(high, SRC_max(low, value));
}

}  // namespace image_filter

#endif

// Private to the engine: the row kernels that filter a prefix of one output
// row, and the arithmetic every path shares. A row kernel must store exactly
// the bytes Process would store for the pixels it reports as done; the caller
// finishes the rest of the row with Process. The path is chosen per filter.
#ifndef IMAGE_FILTER_ROWKERNEL_H
#define IMAGE_FILTER_ROWKERNEL_H

#include "ImageFilter.h"

#include <cstdint>

namespace image_filter {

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
};

// Returns how many pixels from the start of the row it stored.
typedef uint32_t (*RowKernel)(const RowJob& job);

uint32_t RowKernelNone(const RowJob& job);
uint32_t RowKernelScalar(const RowJob& job);

// BEST takes the fastest kernel built in (a vector kernel beside this file
// would be chosen here); PROCESS leaves every pixel to Process.
enum RowPath { ROW_PATH_BEST, ROW_PATH_PROCESS, ROW_PATH_SCALAR };

// Picks the row kernel for a record at creation time.
RowKernel ChooseRowKernel(const tagFILTERINFO* info, bool symmetric);
// Test switch: the path that filters created from now on take.
void ForceRowPath(RowPath path);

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

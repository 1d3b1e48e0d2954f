// The portable row kernels and the choice between them. RowKernelScalar
// accumulates one kernel weight at a time over a chunk of the row, a loop the
// compiler can vectorise; wrapped 32-bit sums make the order of the terms
// irrelevant, so every sample equals Process's byte for byte.
#include "RowKernel.h"

#include <atomic>
#include <cstddef>

namespace image_filter {

namespace {

std::atomic<int> forcedPath{ROW_PATH_BEST};

// Samples per chunk: the accumulators stay on the stack and in the cache.
const uint32_t CHUNK = 512;

}  // namespace

uint32_t RowKernelNone(const RowJob&)
{
    return 0;
}

uint32_t RowKernelScalar(const RowJob& job)
{
    const tagFILTERINFO* f = job.info;
    const uint32_t s = f->size;
    const ptrdiff_t h = static_cast<ptrdiff_t>(job.half);
    const ptrdiff_t stride = static_cast<ptrdiff_t>(job.stride);
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    uint32_t acc[CHUNK];

    for (size_t base = 0; base < samples; base += CHUNK) {
        const size_t n = (samples - base < CHUNK) ? samples - base : CHUNK;
        for (size_t t = 0; t < n; ++t)
            acc[t] = 0;
        for (uint32_t i = 0; i < s; ++i) {
            for (uint32_t j = 0; j < s; ++j) {
                const uint32_t w = static_cast<uint32_t>(f->kernel[static_cast<size_t>(i) * s + j]);
                if (w == 0)
                    continue;
                const unsigned char* p = job.src + base + (static_cast<ptrdiff_t>(i) - h) * stride
                                       + (static_cast<ptrdiff_t>(j) - h) * step;
                for (size_t t = 0; t < n; ++t)
                    acc[t] += w * p[t];
            }
        }
        for (size_t t = 0; t < n; ++t)
            job.dst[base + t] = static_cast<unsigned char>(FinishSample(acc[t], f->divisor, f->bias));
    }
    return job.pixels;
}

RowKernel ChooseRowKernel(const tagFILTERINFO*, bool)
{
    switch (forcedPath.load(std::memory_order_relaxed)) {
    case ROW_PATH_PROCESS:
        return RowKernelNone;
    case ROW_PATH_SCALAR:
    case ROW_PATH_BEST:
    default:
        return RowKernelScalar;
    }
}

void ForceRowPath(RowPath path)
{
    forcedPath.store(path, std::memory_order_relaxed);
}

}  // namespace image_filter

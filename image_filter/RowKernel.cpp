// The portable row kernels (the choice between all kernels is in
// RowPlan.cpp). RowKernelScalar works on a chunk of the row at a time, one
// pass per tap and one multiply per group of equal weights, in loops the
// compiler can vectorise; wrapped 32-bit sums make the order of the terms
// irrelevant, so every sample equals Process's byte for byte.
#include "RowKernel.h"

#include <cstddef>

namespace image_filter {

namespace {

// Samples per chunk: the accumulators stay on the stack and in the cache.
const size_t CHUNK = 256;
// Larger kernels are left to Process (their taps would not fit the stack).
const uint32_t MAX_TAP_SIZE = 25;

struct Tap {
  ptrdiff_t offset;  // from the centre sample, in bytes
  uint32_t weight;
};

// Adds w times the samples of one group of equal-weight taps to acc.
void AddGroup(uint32_t* __restrict acc, uint32_t* __restrict sum, const Tap* taps, size_t count,
              const unsigned char* __restrict at, size_t n) {
  const uint32_t w = taps[0].weight;
  const unsigned char* p = at + taps[0].offset;
  if (count == 1) {
    for (size_t t = 0; t < n; ++t) acc[t] += w * p[t];
    return;
  }
  for (size_t t = 0; t < n; ++t) sum[t] = p[t];
  for (size_t g = 1; g < count; ++g) {
    const unsigned char* q = at + taps[g].offset;
    for (size_t t = 0; t < n; ++t) sum[t] += q[t];
  }
  if (w == 1) {
    for (size_t t = 0; t < n; ++t) acc[t] += sum[t];
  } else {
    for (size_t t = 0; t < n; ++t) acc[t] += w * sum[t];
  }
}

// Divisor, bias and clamp for n sums, equal to FinishSample for each. A
// 32-bit quotient truncated from double-precision division is exact: when
// the divisor is at least 2 in magnitude, the rounding error stays below the
// distance from the true quotient to the next integer.
void FinishChunk(const uint32_t* __restrict acc, unsigned char* __restrict dst, size_t n,
                 uint32_t divisor, uint32_t bias) {
  const int32_t d = static_cast<int32_t>(divisor);
  if (d == 1 || d == -1) {
    for (size_t t = 0; t < n; ++t)
      dst[t] = static_cast<unsigned char>(FinishSample(acc[t], divisor, bias));
    return;
  }
  const double dd = d;
  for (size_t t = 0; t < n; ++t) {
    const int32_t q = static_cast<int32_t>(static_cast<double>(static_cast<int32_t>(acc[t])) / dd);
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(q) + bias);
    dst[t] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

}  // namespace

uint32_t RowKernelNone(const RowJob&) { return 0; }

// Sums every group of equal weights first and multiplies once per group;
// wrapped 32-bit arithmetic makes this regrouping exact.
uint32_t RowKernelScalar(const RowJob& job) {
  const tagFILTERINFO* f = job.info;
  const uint32_t s = f->size;
  if (s > MAX_TAP_SIZE) return 0;
  Tap taps[MAX_TAP_SIZE * MAX_TAP_SIZE];
  size_t count = 0;
  const ptrdiff_t h = static_cast<ptrdiff_t>(job.half);
  for (uint32_t i = 0; i < s; ++i) {
    for (uint32_t j = 0; j < s; ++j) {
      const uint32_t w = static_cast<uint32_t>(f->kernel[i * s + j]);
      if (w == 0) continue;
      const ptrdiff_t offset =
          (static_cast<ptrdiff_t>(i) - h) * static_cast<ptrdiff_t>(job.stride) +
          (static_cast<ptrdiff_t>(j) - h) * static_cast<ptrdiff_t>(job.step);
      // Insertion by weight keeps equal weights next to each other.
      size_t at = count++;
      for (; at > 0 && taps[at - 1].weight > w; --at) taps[at] = taps[at - 1];
      taps[at] = Tap{offset, w};
    }
  }

  const size_t samples = static_cast<size_t>(job.pixels) * job.step;
  uint32_t acc[CHUNK], sum[CHUNK];
  for (size_t base = 0; base < samples; base += CHUNK) {
    const size_t n = (samples - base < CHUNK) ? samples - base : CHUNK;
    for (size_t t = 0; t < n; ++t) acc[t] = 0;
    for (size_t g = 0; g < count;) {
      size_t e = g + 1;
      while (e < count && taps[e].weight == taps[g].weight) ++e;
      AddGroup(acc, sum, taps + g, e - g, job.src + base, n);
      g = e;
    }
    FinishChunk(acc, job.dst + base, n, f->divisor, f->bias);
  }
  return job.pixels;
}

}  // namespace image_filter

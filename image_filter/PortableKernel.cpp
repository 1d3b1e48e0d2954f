// SPDX-License-Identifier: MIT
// The portable row kernel, for every processor and for the rows the vector
// kernels leave: a chunk of the row at a time, one pass per tap and one
// multiply per run of equal weights (the taps are sorted once, at Create), in
// loops the compiler can vectorise; wrapped 32-bit sums make the order of the
// terms irrelevant, so every sample equals Process's byte for byte. Its
// working memory is the job's scratch block.
#include "RowKernel.h"

#include <cstddef>

namespace image_filter {

namespace {

// Samples per chunk: the two accumulator rows stay in the cache.
const size_t CHUNK = 256;
static_assert(2 * CHUNK * sizeof(uint32_t) <= KERNEL_SCRATCH_BYTES, "accumulators fit the scratch");

// Adds w times the samples of one group of equal-weight taps to acc.
void AddGroup(uint32_t* __restrict acc, uint32_t* __restrict sum, const PortableTap* taps,
              size_t count, const unsigned char* __restrict at, ptrdiff_t stride, ptrdiff_t step,
              size_t n) {
  auto offset = [stride, step](const PortableTap& t) { return t.row * stride + t.column * step; };
  const uint32_t w = taps[0].weight;
  const unsigned char* p = at + offset(taps[0]);
  if (count == 1) {
    for (size_t t = 0; t < n; ++t) acc[t] += w * p[t];
    return;
  }
  for (size_t t = 0; t < n; ++t) sum[t] = p[t];
  for (size_t g = 1; g < count; ++g) {
    const unsigned char* q = at + offset(taps[g]);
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

bool MakePortablePlan(const tagFILTERINFO* f, PortablePlan* plan) {
  const uint32_t s = f->size;
  plan->taps = 0;
  if (s > PORTABLE_MAX_SIZE) return false;
  const int32_t h = static_cast<int32_t>((s - 1) / 2);
  for (uint32_t i = 0; i < s; ++i) {
    for (uint32_t j = 0; j < s; ++j) {
      const uint32_t w = static_cast<uint32_t>(f->kernel[i * s + j]);
      if (w == 0) continue;  // a zero weight costs nothing
      // Insertion by weight keeps equal weights next to each other.
      uint32_t at = plan->taps++;
      for (; at > 0 && plan->tap[at - 1].weight > w; --at) plan->tap[at] = plan->tap[at - 1];
      plan->tap[at] = PortableTap{static_cast<int16_t>(static_cast<int32_t>(i) - h),
                                  static_cast<int16_t>(static_cast<int32_t>(j) - h), w};
    }
  }
  return true;
}

// Sums every run of equal weights first and multiplies once per run;
// wrapped 32-bit arithmetic makes this regrouping exact.
uint32_t PortableRowKernel(const RowJob& job) {
  if (job.fast == nullptr || job.scratch == nullptr) return 0;
  const tagFILTERINFO* f = job.info;
  const PortablePlan& plan = job.fast->portable;
  const PortableTap* taps = plan.tap;
  const size_t count = plan.taps;
  const ptrdiff_t stride = static_cast<ptrdiff_t>(job.stride);
  const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
  const size_t samples = static_cast<size_t>(job.pixels) * job.step;
  uint32_t* acc = reinterpret_cast<uint32_t*>(job.scratch);
  uint32_t* sum = acc + CHUNK;
  for (size_t base = 0; base < samples; base += CHUNK) {
    const size_t n = (samples - base < CHUNK) ? samples - base : CHUNK;
    for (size_t t = 0; t < n; ++t) acc[t] = 0;
    for (size_t g = 0; g < count;) {
      size_t e = g + 1;
      while (e < count && taps[e].weight == taps[g].weight) ++e;
      AddGroup(acc, sum, taps + g, e - g, job.src + base, stride, step, n);
      g = e;
    }
    FinishChunk(acc, job.dst + base, n, f->divisor, f->bias);
  }
  return job.pixels;
}

}  // namespace image_filter

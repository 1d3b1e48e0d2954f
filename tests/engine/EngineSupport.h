// SPDX-License-Identifier: MIT
// Shared fixtures of the engine tests: a view of CImageFilter's state, the
// common stream harness (seeded images, a driver for any band split), random
// band splits, and a switch that makes the n-th nothrow array allocation fail.
#ifndef TESTS_ENGINE_ENGINESUPPORT_H
#define TESTS_ENGINE_ENGINESUPPORT_H

#include "ImageFilter.h"
#include "ReferenceFilter.h"
#include "StreamHarness.h"

#include <cstdint>
#include <random>
#include <vector>

// Exposes the protected members of the filter to the tests.
class Peek : public CImageFilter {
 public:
  const int* Record() const { return filterInfo; }
  const unsigned char* Carry() const { return carryRows; }
  uint32_t Half() const { return half; }
  uint32_t Alignment() const { return alignment; }
  const image_filter::FastPath* Fast() const { return fastPath; }
};

// The next `n`-th nothrow array allocation (0 = the next one) returns null;
// -1 disarms. FailedAllocations counts the ones that did.
void FailAllocationAfter(long n);
long FailedAllocations();
// False where a tool such as valgrind replaces the allocation functions.
bool CanFailAllocations();

using streamtest::Expected;
using streamtest::Image;
using streamtest::RandomImage;
using streamtest::StreamBands;

// A random split of `height` rows: a first band of at least `half` rows, then
// bands of 0, few (below 2 * half) and many rows.
std::vector<uint32_t> RandomBands(std::mt19937& rng, uint32_t height, uint32_t half);

inline reference::Kernel MakeKernel(uint32_t size, uint32_t divisor, uint32_t bias,
                                    std::vector<int32_t> w) {
  reference::Kernel k;
  k.size = size;
  k.divisor = divisor;
  k.bias = bias;
  k.weights = std::move(w);
  return k;
}

inline int CreateFrom(CImageFilter& f, const reference::Kernel& k, unsigned alignment) {
  return f.Create(k.size, k.divisor, k.bias, k.weights.data(), alignment);
}

#endif

// SPDX-License-Identifier: MIT
// The random band splits and the replaceable nothrow array
// allocation that lets the tests make any single allocation of the engine fail.
#include "EngineSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {
std::atomic<long> failCountdown{-1};
std::atomic<long> failedCount{0};
}  // namespace

// The engine allocates only through this form; the others stay the default.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (failCountdown.load() >= 0 && failCountdown.fetch_sub(1) == 0) {
    ++failedCount;
    return nullptr;
  }
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

void FailAllocationAfter(long n) { failCountdown = n; }

long FailedAllocations() { return failedCount; }

bool CanFailAllocations() {
  FailAllocationAfter(0);
  char* probe = new (std::nothrow) char[1];
  FailAllocationAfter(-1);
  delete[] probe;
  return probe == nullptr;
}

std::vector<uint32_t> RandomBands(std::mt19937& rng, uint32_t height, uint32_t half) {
  std::vector<uint32_t> bands;
  uint32_t left = height;
  const uint32_t first = half + rng() % (left - half + 1);
  bands.push_back(first);
  left -= first;
  while (left > 0 || rng() % 4 == 0) {
    uint32_t n;
    switch (rng() % 4) {
      case 0:
        n = 0;
        break;
      case 1:
        n = 1 + rng() % (2 * half);
        break;  // fewer than 2 * half, or exactly
      case 2:
        n = 2 * half + rng() % 5;
        break;
      default:
        n = 1 + rng() % (left + 1);
        break;
    }
    n = std::min(n, left);
    bands.push_back(n);
    left -= n;
  }
  return bands;
}

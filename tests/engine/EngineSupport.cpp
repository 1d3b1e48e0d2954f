// The band driver, the random band splits and the replaceable nothrow array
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

void StreamBands(CImageFilter& f, const Image& img, const std::vector<uint32_t>& bands,
                 std::vector<uint8_t>& dst) {
  const size_t L = img.rowBytes;
  const uint32_t h = f.GetHalf();
  size_t fed = 0, written = 0;
  // Each call gets buffers of exactly its band, so a stray access outside
  // them shows under the sanitizer.
  auto call = [&](uint32_t rows, FilterStage stage, size_t outRows) {
    std::vector<uint8_t> in(img.bytes.begin() + fed * L, img.bytes.begin() + (fed + rows) * L);
    std::vector<uint8_t> out(dst.begin() + written * L, dst.begin() + (written + outRows) * L);
    const int got = f.Apply(img.width, rows, img.bpp, in.data(), stage, out.data());
    ASSERT_EQ(got, static_cast<int>(outRows * L)) << "stage " << stage << " rows " << rows;
    std::copy(out.begin(), out.end(), dst.begin() + written * L);
    fed += rows;
    written += outRows;
  };
  for (size_t b = 0; b < bands.size(); ++b) {
    if (b == 0)
      call(bands[0], STAGE_FIRST, bands[0] - h);
    else
      call(bands[b], STAGE_MIDDLE, bands[b]);
    if (testing::Test::HasFatalFailure()) return;
  }
  call(0, STAGE_LAST, h);
  ASSERT_EQ(fed, img.height);
  ASSERT_EQ(written, img.height);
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

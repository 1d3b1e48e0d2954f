// SPDX-License-Identifier: MIT
// The host's BitmapBuffer under several threads at once, as the filter's slabs
// use it: overlapping locks of source rows read by every thread, disjoint
// locks of destination rows written, in memory, in checking mode and in a
// file; every row ends as its writer left it. Meant for ThreadSanitizer.
#include "BitmapBuffer.h"
#include "HostGuards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Storage {
  const char* what;
  BitmapStorage storage;
  bool checking;
};

}  // namespace

TEST(BufferThreads, OverlappingReadsAndDisjointWrites) {
  const Storage storages[] = {{"memory", STORAGE_MEMORY, false},
                              {"checking", STORAGE_MEMORY, true},
                              {"file", STORAGE_FILE, false},
                              {"file, checking", STORAGE_FILE, true}};
  const unsigned W = 300, H = 240, threads = 6, halo = 5, slab = 8;
  for (const Storage& s : storages) {
    SCOPED_TRACE(s.what);
    const CLockChecking checking(s.checking);
    BitmapBuffer src(W, H, W * 3, FORMAT_RGB24, 72, s.storage);
    BitmapBuffer dst(W, H, W * 3, FORMAT_RGB24, 72, s.storage);
    ASSERT_NE(nullptr, src.Data());
    ASSERT_NE(nullptr, dst.Data());
    for (unsigned y = 0; y < H; ++y) std::memset(src.Data() + size_t(y) * W * 3, int(y), W * 3);
    std::atomic<unsigned> next{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (unsigned first = next.fetch_add(slab); first < H; first = next.fetch_add(slab)) {
          const unsigned lo = first > halo ? first - halo : 0;
          const unsigned hi = first + slab + halo < H ? first + slab + halo : H;
          const unsigned end = first + slab < H ? first + slab : H;
          unsigned char* in = src.Lock(lo, hi - lo);
          unsigned char* out = dst.Lock(first, end - first);
          if (in == nullptr || out == nullptr) {
            ++wrong;
            return;
          }
          for (unsigned y = first; y < end; ++y) {
            // Each output row: the sum of its neighbourhood's first bytes.
            unsigned sum = 0;
            for (unsigned k = (y > halo ? y - halo : 0); k < (y + halo < H ? y + halo + 1 : H); ++k)
              sum += in[size_t(k - lo) * W * 3];
            std::memset(out + size_t(y - first) * W * 3, int(sum & 0xFF), W * 3);
          }
          src.Unlock(in);
          dst.Unlock(out);
        }
      });
    for (auto& th : pool) th.join();
    EXPECT_EQ(0, wrong.load());
    for (unsigned y = 0; y < H; ++y) {
      unsigned sum = 0;
      for (unsigned k = (y > halo ? y - halo : 0); k < (y + halo < H ? y + halo + 1 : H); ++k)
        sum += k;
      const unsigned char* row = dst.Data() + size_t(y) * W * 3;
      const unsigned char* in = src.Data() + size_t(y) * W * 3;
      ASSERT_EQ(int(sum & 0xFF), row[0]) << "row " << y;
      ASSERT_EQ(row[0], row[W * 3 - 1]) << "row " << y;
      ASSERT_EQ(int(y & 0xFF), in[W * 3 - 1]) << "source row " << y << " changed";
    }
  }
}

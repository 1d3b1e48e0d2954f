// SPDX-License-Identifier: MIT
// The host's BitmapBuffer under several threads at once, as the filter's slabs
// use it: overlapping locks of source rows read by every thread, disjoint
// locks of destination rows written, in memory, in checking mode and in a
// file; every row ends as its writer left it. A PNG or JPEG output encoded
// as those writers unlock their rows is the ordinary save of the result.
// Meant for ThreadSanitizer.
#include "BitmapBuffer.h"
#include "HostGuards.h"
#include "ImageFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

// Six writers unlock disjoint slabs of a result in the order they finish
// them while the encoder's threads read the rows behind them; then, in one
// case, rows are written again while the encoder may still read them. The
// save of the output is byte for byte an ordinary save of the result.
TEST(BufferThreads, StreamedEncodeFollowsTheWriters) {
  const Storage storages[] = {{"memory", STORAGE_MEMORY, false},
                              {"checking", STORAGE_MEMORY, true},
                              {"file", STORAGE_FILE, false}};
  const struct {
    const char* name;
    hostimage::FileType type;
  } types[] = {{"PNG", hostimage::FILE_PNG}, {"JPEG", hostimage::FILE_JPEG}};
  // 2.2 MB of rows: a PNG of several pieces, compressed on threads of their own.
  const unsigned W = 400, H = 1800, threads = 6, slab = 23;
  char folder[] = "/tmp/stream-threads-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/out", other = std::string(folder) + "/other";
  for (const Storage& s : storages) {
    for (const auto& t : types) {
      for (const bool again : {false, true}) {
        SCOPED_TRACE(std::string(s.what) + ", " + t.name + (again ? ", rows written again" : ""));
        const CLockChecking checking(s.checking);
        BitmapBuffer like(W, H, W * 3, FORMAT_RGB24, 72, STORAGE_MEMORY);
        char error[hostimage::kErrorSize];
        ASSERT_TRUE(hostimage::PrepareOutput(out.c_str(), t.type, like, error)) << error;
        BitmapBuffer* dst = new BitmapBuffer(W, H, W * 3, FORMAT_RGB24, 72, s.storage, 1);
        ASSERT_NE(dst->StreamContext(), nullptr);
        std::atomic<unsigned> next{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        for (unsigned n = 0; n < threads; ++n)
          pool.emplace_back([&, n] {
            for (unsigned first = next.fetch_add(slab); first < H; first = next.fetch_add(slab)) {
              const unsigned count = first + slab < H ? slab : H - first;
              unsigned char* rows = dst->Lock(first, count);
              if (rows == nullptr) {
                ++wrong;
                return;
              }
              for (unsigned y = 0; y < count; ++y)
                for (unsigned x = 0; x < W * 3; ++x)
                  rows[size_t(y) * W * 3 + x] = static_cast<unsigned char>((first + y) ^ (x * 7));
              // Later threads take longer: the slabs unlock out of order.
              std::this_thread::sleep_for(std::chrono::microseconds(50 * n));
              dst->Unlock(rows);
            }
          });
        for (auto& th : pool) th.join();
        EXPECT_EQ(0, wrong.load());
        if (again) {
          unsigned char* rows = dst->Lock(H / 2, 3);
          ASSERT_NE(rows, nullptr);
          std::memset(rows, 0x5A, size_t(3) * W * 3);
          dst->Unlock(rows);
        }
        ASSERT_TRUE(hostimage::SaveImage(*dst, out.c_str(), t.type, error)) << error;
        ASSERT_TRUE(hostimage::SaveImage(*dst, other.c_str(), t.type, error)) << error;
        EXPECT_EQ(ReadAll(out), ReadAll(other));
        EXPECT_GT(ReadAll(out).size(), 1000u);
        delete dst;
        unlink(out.c_str());
        unlink(other.c_str());
      }
    }
  }
  EXPECT_EQ(rmdir(folder), 0) << "the folder holds a file left behind";
}

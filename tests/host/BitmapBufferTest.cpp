// SPDX-License-Identifier: MIT
// BitmapBuffer: geometry and the derived Bpp/Padding, refused constructions and
// locks, and checking mode (private copies, written back by Unlock; under
// AddressSanitizer an access outside the locked band is caught).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "BitmapBuffer.h"
#include "HostGuards.h"

namespace {

// Restores the process-wide checking mode when a test ends.
using CheckingMode = CLockChecking;

TEST(BitmapBuffer, GeometryAndZeroedPixels) {
  BitmapBuffer b(5, 3, 16, FORMAT_RGB24, -7, 0, nullptr, false);
  EXPECT_EQ(b.Width(), 5u);
  EXPECT_EQ(b.Height(), 3u);
  EXPECT_EQ(b.Stride(), 16u);
  EXPECT_EQ(b.Format(), FORMAT_RGB24);
  EXPECT_EQ(b.Resolution(), -7);
  ASSERT_NE(b.Data(), nullptr);
  for (unsigned i = 0; i < 3 * 16; ++i) ASSERT_EQ(b.Data()[i], 0) << i;
}

// An uncleared buffer clears only its padding; a large one takes the block a
// buffer of its size freed while other pixels stay alive, warm and as it was
// left; a buffer without the flag is zeroed whatever is cached; once the
// live pixels shrink below the cache, the cache lets its blocks go.
TEST(BitmapBuffer, UnclearedBuffersAndWarmBlocks) {
  const unsigned W = 1500, H = 1000, stride = 4504;                   // 4 bytes of padding, 4.5 MB
  BitmapBuffer keep(W, H, stride, FORMAT_RGB24, 72, STORAGE_MEMORY);  // pixels that stay alive
  unsigned char* first = nullptr;
  {
    BitmapBuffer a(W, H, stride, FORMAT_RGB24, 72, STORAGE_MEMORY, BITMAP_UNCLEARED);
    ASSERT_NE(nullptr, a.Data());
    for (unsigned y = 0; y < H; ++y)
      ASSERT_EQ(0, a.Data()[size_t(y) * stride + 4500] | a.Data()[size_t(y) * stride + 4503])
          << "padding of row " << y;
    std::memset(a.Data(), 0xAB, size_t(H) * stride);
    first = a.Data();
  }
  BitmapBuffer b(W, H, stride, FORMAT_RGB24, 72, STORAGE_MEMORY, BITMAP_UNCLEARED);
  EXPECT_EQ(first, b.Data()) << "the freed block was not reused";
  EXPECT_EQ(0xAB, b.Data()[0]);
  EXPECT_EQ(0, b.Data()[4501]) << "padding";
  unsigned char* cached = nullptr;
  {
    BitmapBuffer c(W, H, stride, FORMAT_RGB24, 72, STORAGE_MEMORY, BITMAP_UNCLEARED);
    std::memset(c.Data(), 0xCD, size_t(H) * stride);
    cached = c.Data();
  }
  BitmapBuffer zeroed(W, H, stride, FORMAT_RGB24, 72, STORAGE_MEMORY);
  ASSERT_NE(nullptr, zeroed.Data());
  EXPECT_NE(cached, zeroed.Data()) << "a zeroed buffer took the cached block";
  for (size_t i = 0; i < size_t(H) * stride; i += 4099) ASSERT_EQ(0, zeroed.Data()[i]) << i;
  // A block of another size is not taken.
  BitmapBuffer other(W, H + 1, stride, FORMAT_RGB24, 72, STORAGE_MEMORY, BITMAP_UNCLEARED);
  EXPECT_NE(cached, other.Data());
}

TEST(BitmapBuffer, BitsPerPixelOfEveryCode) {
  const struct {
    int code;
    unsigned bpp;
  } table[] = {
      {0, 32}, {1, 32}, {2, 32}, {3, 24},  {4, 24}, {5, 8},  {6, 1},
      {7, 0},  {8, 8},  {9, 32}, {10, 16}, {11, 0}, {-1, 0},
  };
  for (const auto& row : table) {
    BitmapBuffer b(1, 1, 4, static_cast<ImageFormat>(row.code), 0, 0, nullptr, false);
    EXPECT_EQ(b.Bpp(), row.bpp) << "code " << row.code;
  }
}

TEST(BitmapBuffer, Padding) {
  const struct {
    unsigned width;
    int format;
    unsigned stride, padding;
  } table[] = {
      {4, 3, 12, 1},
      {5, 3, 16, 2},
      {10, 5, 12, 3},
      {3, 1, 12, 1},
  };
  for (const auto& row : table) {
    BitmapBuffer b(row.width, 2, row.stride, static_cast<ImageFormat>(row.format), 0, 0, nullptr,
                   false);
    EXPECT_EQ(b.Padding(), row.padding) << row.width << " " << row.format << " " << row.stride;
  }
}

TEST(BitmapBuffer, ImpossibleGeometryGivesNoPixels) {
  const struct {
    unsigned width, height, stride;
    int format;
  } table[] = {
      {5, 3, 14, 3},               // stride shorter than the row's 15 bytes
      {9, 1, 1, 6},                // 9 one-bit pixels need 2 bytes
      {1, UINT_MAX, UINT_MAX, 5},  // far beyond any memory
  };
  for (const auto& row : table) {
    BitmapBuffer b(row.width, row.height, row.stride, static_cast<ImageFormat>(row.format), 0, 0,
                   nullptr, false);
    EXPECT_EQ(b.Data(), nullptr) << row.width << "x" << row.height;
    EXPECT_EQ(b.Lock(0, 1), nullptr);
    EXPECT_EQ(b.Lock(0, 0), nullptr);
  }
}

TEST(BitmapBuffer, LockGivesRowsInsideTheImageOnly) {
  for (bool checking : {false, true}) {
    CheckingMode mode(checking);
    BitmapBuffer b(4, 10, 12, FORMAT_RGB24, 0, 0, nullptr, false);
    const struct {
      unsigned first, count;
      bool ok;
    } table[] = {
        {0, 10, true},  {9, 1, true},   {10, 0, true},        {3, 0, true},         {10, 1, false},
        {0, 11, false}, {11, 0, false}, {1, UINT_MAX, false}, {UINT_MAX, 2, false},
    };
    for (const auto& row : table) {
      unsigned char* p = b.Lock(row.first, row.count);
      EXPECT_EQ(p != nullptr, row.ok)
          << "rows " << row.first << "+" << row.count << " checking " << checking;
      if (p != nullptr && !checking) {
        EXPECT_EQ(p, b.Data() + row.first * 12);
      }
      b.Unlock(p);
    }
  }
}

TEST(BitmapBuffer, CheckingModeCopiesTheBandAndWritesItBack) {
  CheckingMode mode(true);
  BitmapBuffer b(4, 6, 4, FORMAT_GRAY8, 0, 0, nullptr, false);
  for (unsigned i = 0; i < 24; ++i) b.Data()[i] = static_cast<unsigned char>(i);

  unsigned char* band = b.Lock(2, 3);
  ASSERT_NE(band, nullptr);
  EXPECT_NE(band, b.Data() + 8);
  EXPECT_EQ(std::memcmp(band, b.Data() + 8, 12), 0);  // the copy starts as the rows
  std::memset(band, 0xAB, 12);
  EXPECT_EQ(b.Data()[8], 8);  // nothing written back yet
  unsigned char* other = b.Lock(0, 1);
  ASSERT_NE(other, nullptr);
  other[0] = 0xCD;

  BitmapBuffer::SetLockChecking(false);  // an Unlock after the switch still writes back
  b.Unlock(band);
  b.Unlock(band);  // a second Unlock of the same pointer is ignored
  b.Unlock(other);
  EXPECT_EQ(b.Data()[0], 0xCD);
  EXPECT_EQ(b.Data()[7], 7);
  for (unsigned i = 8; i < 20; ++i) EXPECT_EQ(b.Data()[i], 0xAB) << i;
  EXPECT_EQ(b.Data()[20], 20);
}

TEST(BitmapBuffer, DestroyedWithOpenLocks) {
  CheckingMode mode(true);
  BitmapBuffer* b = new BitmapBuffer(8, 8, 8, FORMAT_GRAY8, 0, 0, nullptr, false);
  ASSERT_NE(b->Lock(0, 8), nullptr);
  ASSERT_NE(b->Lock(4, 2), nullptr);
  delete b;  // frees the copies too: the leak checker of the sanitizer build sees it
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BitmapBufferDeathTest, CheckingModeCatchesAccessOutsideTheBand) {
  CheckingMode mode(true);
  BitmapBuffer b(4, 6, 4, FORMAT_GRAY8, 0, 0, nullptr, false);
  EXPECT_DEATH(
      {
        volatile unsigned char* band = b.Lock(2, 2);
        band[8] = 1;  // first byte of row 4, just past the band
      },
      "heap-buffer-overflow");
  EXPECT_DEATH(
      {
        volatile unsigned char* band = b.Lock(2, 2);
        (void)band[-1];  // last byte of row 1, just before the band
      },
      "heap-buffer-overflow");
}
#endif

}  // namespace

// SPDX-License-Identifier: MIT
// The PNG encoder's threads: many small pieces on several threads, from a
// bitmap in memory and one in a file, decoded back to the same pixels, and a
// save cancelled while the threads compress. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BitmapBuffer.h"
#include "ImageFile.h"

namespace {

// The encoder's settings for one test, the defaults again afterwards.
struct PngEncoding {
  PngEncoding(unsigned threads, uint32_t pieceRows) {
    hostimage::SetPngEncoding(threads, pieceRows);
  }
  ~PngEncoding() { hostimage::SetPngEncoding(0, 0); }
};

void Fill(BitmapBuffer& b) {
  uint32_t noise = 5;
  for (unsigned y = 0; y < b.Height(); ++y) {
    unsigned char* row = b.Lock(y, 1);
    ASSERT_NE(row, nullptr);
    for (unsigned i = 0; i < b.Width() * 3; ++i) {
      noise = noise * 1664525u + 1013904223u;
      row[i] = static_cast<unsigned char>(y % 3 == 0 ? noise >> 24 : i * 7 + y);
    }
    b.Unlock(row);
  }
}

bool StopAtHalf(void*, int percent) { return percent < 50; }

}  // namespace

TEST(PngThreads, PiecesOnManyThreadsDecodeToThePixels) {
  for (const BitmapStorage storage : {STORAGE_MEMORY, STORAGE_FILE}) {
    SCOPED_TRACE(storage == STORAGE_FILE ? "file" : "memory");
    BitmapBuffer b(300, 96, 900, FORMAT_RGB24, 72, storage);
    Fill(b);
    unsigned char* data = nullptr;
    size_t size = 0;
    char error[hostimage::kErrorSize] = "";
    {
      const PngEncoding pieces(6, 1);
      ASSERT_TRUE(hostimage::EncodeImage(b, hostimage::FILE_PNG, &data, &size, error)) << error;
    }
    std::unique_ptr<BitmapBuffer> back(hostimage::DecodeImage(data, size, error));
    std::free(data);
    ASSERT_NE(back, nullptr) << error;
    const unsigned char* rows = b.Lock(0, b.Height(), LOCK_FOR_READ);
    for (unsigned y = 0; y < b.Height(); ++y)
      ASSERT_EQ(std::memcmp(back->Data() + size_t(y) * back->Stride(), rows + size_t(y) * 900, 900),
                0)
          << "row " << y;
    b.Unlock(const_cast<unsigned char*>(rows));
  }
}

TEST(PngThreads, ACancelStopsTheThreads) {
  BitmapBuffer b(300, 96, 900, FORMAT_RGB24, 72, STORAGE_MEMORY);
  Fill(b);
  char dir[] = "/tmp/png-threads-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cancelled.png";
  hostimage::SaveOptions options;
  options.progress = StopAtHalf;
  char error[hostimage::kErrorSize] = "";
  bool ok;
  {
    const PngEncoding pieces(6, 2);
    ok = hostimage::SaveImage(b, path.c_str(), hostimage::FILE_PNG, error, options);
  }
  EXPECT_FALSE(ok);
  EXPECT_STREQ(error, "cancelled");
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir);
}

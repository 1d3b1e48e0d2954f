// SPDX-License-Identifier: MIT
// Bitmaps whose rows are an input file's own bytes: a PPM or PGM loaded into
// file storage reads where it lies, top-down and bottom-up rows come out in
// the image's order, a write band copies the image out first and never
// touches the file, and a file cut or changed while in use fails the next
// Lock with a reason instead of killing the process with SIGBUS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "BitmapBuffer.h"
#include "HostTest.h"
#include "ImageFile.h"

namespace {

using hosttest::ReadFile;
using hosttest::TempDir;
using hosttest::WriteFile;

// Bytes of a seeded pattern, different in every row and column.
std::string Pattern(size_t bytes, unsigned seed) {
  std::string s(bytes, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// A PNM file of the pattern: its header, then the rows as given.
std::string Pnm(char kind, unsigned width, unsigned height, const std::string& rows) {
  return std::string("P") + kind + "\n" + std::to_string(width) + " " + std::to_string(height) +
         "\n255\n" + rows;
}

TEST(Mapped, PnmInFileStorageIsTheFilesBytes) {
  TempDir dir;
  const struct {
    char kind;
    unsigned width, height, channels;
  } cases[] = {{'6', 37, 23, 3}, {'6', 64, 5, 3}, {'5', 1, 9, 1}, {'5', 33, 40, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("P") + c.kind + " " + std::to_string(c.width));
    const std::string rows = Pattern(size_t(c.width) * c.height * c.channels, c.width);
    const std::string path = dir.file("in.pnm"), file = Pnm(c.kind, c.width, c.height, rows);
    WriteFile(path, file);
    char error[hostimage::kErrorSize];
    hostimage::LoadOptions file_storage;
    file_storage.storage = STORAGE_FILE;
    std::unique_ptr<BitmapBuffer> mapped(hostimage::LoadImage(path.c_str(), error, file_storage));
    std::unique_ptr<BitmapBuffer> memory(hostimage::LoadImage(path.c_str(), error));
    ASSERT_TRUE(mapped && memory) << error;
    EXPECT_TRUE(mapped->Mapped());
    EXPECT_FALSE(memory->Mapped());
    ASSERT_EQ(mapped->Stride(), c.width * c.channels);  // the file's rows, unpadded
    const unsigned char* band = mapped->Lock(0, c.height, LOCK_FOR_READ);
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(std::memcmp(band, rows.data(), rows.size()), 0);
    for (unsigned y = 0; y < c.height; ++y)
      ASSERT_EQ(std::memcmp(band + size_t(y) * mapped->Stride(),
                            memory->Data() + size_t(y) * memory->Stride(), c.width * c.channels),
                0)
          << y;
    mapped->Unlock(const_cast<unsigned char*>(band));
    // Both save to the same file.
    unsigned char* encoded[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    const hostimage::FileType type = c.kind == '6' ? hostimage::FILE_PPM : hostimage::FILE_PGM;
    ASSERT_TRUE(hostimage::EncodeImage(*mapped, type, &encoded[0], &sizes[0], error)) << error;
    ASSERT_TRUE(hostimage::EncodeImage(*memory, type, &encoded[1], &sizes[1], error)) << error;
    EXPECT_TRUE(mapped->Mapped()) << "an encoder's rows are read, not copied out";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded[0]), sizes[0]), file);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded[1]), sizes[1]), file);
    std::free(encoded[0]);
    std::free(encoded[1]);
  }
}

// A gray BMP whose palette is the identity, stored bottom-up (as the encoder
// writes it) and top-down (a negative height): in file storage its rows are
// read where they lie, and they are the rows an in-memory decode gives.
TEST(Mapped, GrayBmpBottomUpAndTopDown) {
  TempDir dir;
  constexpr unsigned kWidth = 37, kHeight = 29;  // rows of 40 bytes in the file
  BitmapBuffer gray(kWidth, kHeight, 40, FORMAT_GRAY8, 72, STORAGE_MEMORY);
  const std::string pattern = Pattern(40 * kHeight, 5);
  std::memcpy(gray.Data(), pattern.data(), pattern.size());
  unsigned char* encoded = nullptr;
  size_t size = 0;
  char error[hostimage::kErrorSize];
  ASSERT_TRUE(hostimage::EncodeImage(gray, hostimage::FILE_BMP, &encoded, &size, error)) << error;
  const std::string bottomUp(reinterpret_cast<char*>(encoded), size);
  std::free(encoded);
  // The same image top-down: the height negated and the rows in order.
  std::string topDown = bottomUp;
  const uint32_t offset = uint32_t(uint8_t(bottomUp[10])) | uint32_t(uint8_t(bottomUp[11])) << 8;
  const int32_t negative = -int32_t(kHeight);
  std::memcpy(&topDown[22], &negative, 4);
  for (unsigned y = 0; y < kHeight; ++y)
    topDown.replace(offset + size_t(y) * 40, 40, bottomUp, offset + size_t(kHeight - 1 - y) * 40,
                    40);
  for (const std::string* file : {&bottomUp, static_cast<const std::string*>(&topDown)}) {
    SCOPED_TRACE(file == &bottomUp ? "bottom-up" : "top-down");
    const std::string path = dir.file("in.bmp");
    WriteFile(path, *file);
    hostimage::LoadOptions options;
    options.storage = STORAGE_FILE;
    std::unique_ptr<BitmapBuffer> mapped(hostimage::LoadImage(path.c_str(), error, options));
    std::unique_ptr<BitmapBuffer> memory(hostimage::LoadImage(path.c_str(), error));
    ASSERT_TRUE(mapped && memory) << error;
    EXPECT_TRUE(mapped->Mapped());
    ASSERT_EQ(mapped->Stride(), memory->Stride());
    unsigned char* band = mapped->Lock(3, 20, LOCK_FOR_READ);
    ASSERT_NE(band, nullptr);
    for (unsigned y = 3; y < 23; ++y)
      EXPECT_EQ(std::memcmp(band + size_t(y - 3) * 40, memory->Data() + size_t(y) * 40, kWidth), 0)
          << y;
    mapped->Unlock(band);
    ASSERT_TRUE(hostimage::EncodeImage(*mapped, hostimage::FILE_BMP, &encoded, &size, error));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), size), bottomUp);
    std::free(encoded);
  }
}

// MapFile over a file whose rows are stored top-down or bottom-up: read bands
// give the image's rows in order; a write band is a copy, and the file keeps
// its bytes whatever is written into the bitmap.
TEST(Mapped, ReadBandsInOrderAndWritesNeverReachTheFile) {
  TempDir dir;
  constexpr unsigned kWidth = 21, kHeight = 17, kStride = 64, kOffset = 5;
  const std::string rows = Pattern(size_t(kStride) * kHeight, 7);
  const std::string path = dir.file("rows");
  for (const bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    std::string stored = "HEAD:";
    for (unsigned i = 0; i < kHeight; ++i) {
      const unsigned y = bottomUp ? kHeight - 1 - i : i;
      stored += rows.substr(size_t(y) * kStride, kStride);
    }
    WriteFile(path, stored);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::unique_ptr<BitmapBuffer> b(
        BitmapBuffer::MapFile(fd, kOffset, kWidth, kHeight, kStride, FORMAT_RGB24, 72, bottomUp));
    close(fd);  // the buffer keeps its own descriptor
    ASSERT_NE(b, nullptr) << BitmapBuffer::LastError();
    for (const unsigned first : {0u, 3u, 16u}) {
      const unsigned count = first == 16 ? 1 : 9;
      unsigned char* band = b->Lock(first, count, LOCK_FOR_READ);
      ASSERT_NE(band, nullptr) << first;
      EXPECT_EQ(std::memcmp(band, rows.data() + size_t(first) * kStride, size_t(count) * kStride),
                0)
          << first;
      b->Unlock(band);
    }
    EXPECT_TRUE(b->Mapped());
    unsigned char* band = b->Lock(2, 3);  // a write band: the image leaves the file
    ASSERT_NE(band, nullptr);
    EXPECT_FALSE(b->Mapped());
    EXPECT_EQ(std::memcmp(band, rows.data() + 2 * kStride, 3 * kStride), 0);
    std::memset(band, 0xAB, 3 * kStride);
    b->Unlock(band);
    band = b->Lock(0, kHeight, LOCK_FOR_READ);
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(band[2 * kStride], 0xAB);
    EXPECT_EQ(std::memcmp(band, rows.data(), 2 * kStride), 0);
    b->Unlock(band);
    EXPECT_EQ(ReadFile(path), stored);
  }
}

// The host's own pixel access (bitmap:set and bitmap:bytes) goes through
// Pixels(): reading a top-down file keeps it mapped, writing copies it out.
TEST(Mapped, PixelsForReadingAndWriting) {
  TempDir dir;
  const std::string rows = Pattern(3 * 4 * 6, 3), path = dir.file("in.ppm");
  WriteFile(path, Pnm('6', 4, 6, rows));
  char error[hostimage::kErrorSize];
  hostimage::LoadOptions options;
  options.storage = STORAGE_FILE;
  std::unique_ptr<BitmapBuffer> b(hostimage::LoadImage(path.c_str(), error, options));
  ASSERT_NE(b, nullptr) << error;
  ASSERT_NE(b->Pixels(false), nullptr);
  EXPECT_EQ(std::memcmp(b->Pixels(false), rows.data(), rows.size()), 0);
  EXPECT_TRUE(b->Mapped());
  unsigned char* pixels = b->Pixels(true);
  ASSERT_NE(pixels, nullptr);
  EXPECT_FALSE(b->Mapped());
  pixels[0] = char(~rows[0]);
  EXPECT_EQ(ReadFile(path), Pnm('6', 4, 6, rows));
}

// What can happen to the file while its bitmap is in use, each in a child
// (a SIGBUS that got through would end it): the next Lock fails with the
// reason, and so does every Lock after it and a save.
TEST(Mapped, FileCutOrChangedDuringUseIsAnErrorNotSIGBUS) {
  constexpr unsigned kWidth = 1024, kHeight = 64, kStride = 3 * kWidth;  // 3 KB rows, 48 pages
  const struct {
    const char* name;
    int change;  // 0 truncate before the Lock, 1 rewrite, 2 truncate while a band is read
    const char* reason;
  } cases[] = {
      {"cut before a band", 0, "the image file was truncated while its bitmap was in use"},
      {"rewritten", 1, "the image file changed while its bitmap was in use"},
      {"cut while a band is read", 2, "the image file was truncated while its bitmap was in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string rows = Pattern(size_t(kStride) * kHeight, 11), path = dir.file("in.ppm");
    WriteFile(path, Pnm('6', kWidth, kHeight, rows));
    testchild::Child child;
    ASSERT_TRUE(child.Fork(
        [&] {
          char error[hostimage::kErrorSize];
          hostimage::LoadOptions options;
          options.storage = STORAGE_FILE;
          BitmapBuffer* b = hostimage::LoadImage(path.c_str(), error, options);
          if (b == nullptr || !b->Mapped()) _exit(2);
          unsigned char* band = b->Lock(0, 8, LOCK_FOR_READ);  // read while the file is whole
          if (band == nullptr) _exit(3);
          b->Unlock(band);
          if (c.change == 1) {
            usleep(20000);  // a later time stamp on every file system
            const int fd = open(path.c_str(), O_WRONLY);
            if (fd < 0 || pwrite(fd, "x", 1, 100) != 1) _exit(4);
            close(fd);
          }
          if (c.change == 2) band = b->Lock(0, kHeight, LOCK_FOR_READ);
          if (c.change != 1 && truncate(path.c_str(), 4096) != 0) _exit(5);
          if (c.change == 2) {
            if (band == nullptr) _exit(6);
            volatile unsigned sum = 0;  // the pages past the cut fault here
            for (size_t i = 0; i < size_t(kStride) * kHeight; i += 512) sum = sum + band[i];
            b->Unlock(band);
          }
          const bool refused = b->Lock(0, 8, LOCK_FOR_READ) == nullptr;
          const std::string reason = BitmapBuffer::LastError();
          const bool again = b->Lock(0, 1, LOCK_FOR_READ) == nullptr && b->Lock(0, 1) == nullptr;
          // A save fails with the reason too.
          const bool saved =
              hostimage::SaveImage(*b, dir.file("out.png").c_str(), hostimage::FILE_PNG, error);
          const std::string told = reason + "\n" + (saved ? "saved" : error);
          if (write(1, told.data(), told.size()) < 0) _exit(7);
          delete b;
          return refused && again ? 0 : 1;
        },
        testchild::PIPE_OUTPUT));
    const std::string text = child.ReadAll();
    const int status = child.Wait();
    ASSERT_LT(status, 128) << "killed by signal " << status - 128;
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, std::string(c.reason) + "\nPNG encoder: " + c.reason);
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Fuzz target for the host's image loaders: the input is a whole file, decoded
// from memory; for one input in eight from a temporary file the way
// Bitmap.load reads it (into a file-backed image for half of those), and for
// one in eight as a stream of unknown length. Properties: no sanitizer report or leak; a refused
// file gives a reason; a decoded image is gray, gray with alpha, RGB or RGBA with
// padded rows (a file-backed PPM or PGM read where it lies has its file's rows)
// inside the pixel limit; it saves as PNG and loads back to the same pixels.
// The pixel limit is lowered so that small inputs cannot ask for the default
// limit's hundreds of megabytes.
#include "FuzzInput.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BitmapBuffer.h"
#include "ImageFile.h"

namespace {

// Four megapixels: every format can still declare an image this large.
constexpr uint64_t kFuzzPixelLimit = uint64_t(1) << 22;

BitmapBuffer* FromTempFile(const uint8_t* data, size_t size, char* error, BitmapStorage storage) {
  char path[] = "/tmp/image-load-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  FUZZ_CHECK(fd >= 0, "cannot make a temporary file");
  const bool written = size == 0 || write(fd, data, size) == ssize_t(size);
  close(fd);
  hostimage::LoadOptions options;
  options.storage = storage;
  BitmapBuffer* image = written ? hostimage::LoadImage(path, error, options) : nullptr;
  unlink(path);
  FUZZ_CHECK(written, "cannot write the temporary file");
  return image;
}

BitmapBuffer* FromStream(const uint8_t* data, size_t size, char* error) {
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  FUZZ_CHECK(stream != nullptr, "cannot open a stream over the input");
  BitmapBuffer* image = hostimage::LoadImageStream(stream, error, hostimage::LoadOptions());
  std::fclose(stream);
  return image;
}

void CheckImage(BitmapBuffer& b) {
  const unsigned channels = b.Format() == FORMAT_GRAY8     ? 1
                            : b.Format() == FORMAT_GRAYA16 ? 2
                            : b.Format() == FORMAT_RGB24   ? 3
                            : b.Format() == FORMAT_RGBA32  ? 4
                                                           : 0;
  FUZZ_CHECK(channels != 0, "decoded format %d", int(b.Format()));
  FUZZ_CHECK(b.Width() > 0 && b.Height() > 0, "empty image %ux%u", b.Width(), b.Height());
  FUZZ_CHECK(uint64_t(b.Width()) * b.Height() <= kFuzzPixelLimit, "over the limit");
  FUZZ_CHECK((b.Stride() % 4 == 0 || b.Mapped()) && b.Stride() >= b.Width() * channels, "stride %u",
             b.Stride());
  FUZZ_CHECK(b.Data() != nullptr, "an image without pixels");

  unsigned char* png = nullptr;
  size_t size = 0;
  char error[hostimage::kErrorSize];
  FUZZ_CHECK(hostimage::EncodeImage(b, hostimage::FILE_PNG, &png, &size, error), "%s", error);
  std::unique_ptr<BitmapBuffer> back(hostimage::DecodeImage(png, size, error));
  std::free(png);
  FUZZ_CHECK(back != nullptr, "its own PNG does not load: %s", error);
  // A file read where it lies keeps the file's own stride; a decoded one is padded.
  FUZZ_CHECK(back->Format() == b.Format() && back->Width() == b.Width() &&
                 back->Height() == b.Height() && (back->Stride() == b.Stride() || b.Mapped()),
             "the PNG loads with another geometry");
  // In order: a bottom-up file read where it lies keeps its rows bottom-up.
  const unsigned char* pixels = b.Pixels(false);
  FUZZ_CHECK(pixels != nullptr, "the pixels cannot be had: %s", BitmapBuffer::LastError());
  for (unsigned y = 0; y < b.Height(); ++y)
    FUZZ_CHECK(std::memcmp(back->Data() + size_t(y) * back->Stride(),
                           pixels + size_t(y) * b.Stride(), size_t(b.Width()) * channels) == 0,
               "row %u changed through PNG", y);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hostimage::SetPixelLimit(kFuzzPixelLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char error[hostimage::kErrorSize];
  error[0] = '\0';
  const int way = size != 0 ? data[size - 1] % 8 : 7;
  const BitmapStorage storage = size != 0 && data[size - 1] % 16 == 0 ? STORAGE_FILE : STORAGE_AUTO;
  std::unique_ptr<BitmapBuffer> image(way == 0   ? FromTempFile(data, size, error, storage)
                                      : way == 1 ? FromStream(data, size, error)
                                                 : hostimage::DecodeImage(data, size, error));
  if (image == nullptr) {
    FUZZ_CHECK(error[0] != '\0', "a refused file without a reason");
    return 0;
  }
  CheckImage(*image);
  return 0;
}

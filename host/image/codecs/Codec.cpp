// SPDX-License-Identifier: MIT
// The helpers every codec shares: error texts, row sizes, the size checks made
// before any pixel memory exists, the new image and the decoder's budget.
#include "Codec.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace hostimage {
namespace codec {
namespace {

// Rows of decoded images are padded to this many bytes, as Bitmap.new pads them.
constexpr unsigned kRowAlignment = 4;

constexpr int kDefaultResolution = 72;

// Inverse of Channels for 1 to 4; every other count falls through to RGBA, so callers must pass a
// count in that range.
ImageFormat FormatFor(unsigned channels) {
  return channels == 1   ? FORMAT_GRAY8
         : channels == 2 ? FORMAT_GRAYA16
         : channels == 3 ? FORMAT_RGB24
                         : FORMAT_RGBA32;
}

}  // namespace

void Fail(char* error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A longer text is cut to fit, so every error buffer must have room for kErrorSize bytes.
  std::vsnprintf(error, kErrorSize, format, args);
  va_end(args);
}

bool Starts(const unsigned char* data, size_t size, const char* magic, size_t length) {
  // The length test comes first so that memcmp never reads past short data; memcmp, because
  // signatures such as TIFF's contain zero bytes.
  return size >= length && std::memcmp(data, magic, length) == 0;
}

// For example, 5 RGB pixels take 15 bytes and are padded to a stride of 16.
unsigned StrideFor(uint32_t width, unsigned channels) {
  return static_cast<unsigned>(BitmapRowBytes(width, channels * 8, kRowAlignment));
}

BitmapStorage StorageFor(uint64_t width, uint64_t height, unsigned channels,
                         BitmapStorage requested) {
  // Also keeps the narrowing of width below lossless.
  if (width > kMaxSide || height > kMaxSide) return STORAGE_MEMORY;  // refused anyway
  return BitmapBuffer::ChooseStorage(height * StrideFor(uint32_t(width), channels), requested);
}

bool CheckSize(const char* type, uint64_t width, uint64_t height, BitmapStorage storage,
               char* error) {
  if (width == 0 || height == 0) {
    Fail(error, "%s header declares an empty image (%llux%llu)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }
  const uint64_t limit = storage == STORAGE_FILE ? UINT64_MAX : PixelLimit();
  // The sides are tested before the product, which is then at most 2^48 and cannot wrap.
  if (width > kMaxSide || height > kMaxSide || width * height > limit) {
    Fail(error, "%s image of %llux%llu pixels exceeds the limit of %llu pixels (%s)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
         static_cast<unsigned long long>(PixelLimit()), kPixelLimitVariable);
    return false;
  }
  return true;
}

BitmapBuffer* NewImage(uint32_t width, uint32_t height, unsigned channels, BitmapStorage storage,
                       char* error) {
  BitmapBuffer* b = new (std::nothrow) BitmapBuffer(
      width, height, StrideFor(width, channels), FormatFor(channels), kDefaultResolution, storage);
  // An object without pixels counts as a failure too; its reason is read before the delete.
  if (b != nullptr && b->Data() == nullptr) {
    if (b->FileBacked() || storage == STORAGE_FILE || BitmapBuffer::LastError()[0] != '\0')
      Fail(error, "cannot make a %ux%u image: %s", width, height, BitmapBuffer::LastError());
    else
      Fail(error, "not enough memory for a %ux%u image", width, height);
    delete b;
    return nullptr;
  }
  if (b == nullptr) Fail(error, "not enough memory for a %ux%u image", width, height);
  return b;
}

BitmapBuffer* MapImage(Decoding& d, uint64_t offset, uint32_t width, uint32_t height,
                       unsigned channels, unsigned stride, bool bottomUp, bool* cancelled) {
  *cancelled = false;
  // Null with *cancelled still false tells the codec to decode row by row instead.
  if (d.in->Descriptor() < 0) return nullptr;
  BitmapBuffer* mapped = BitmapBuffer::MapFile(d.in->Descriptor(), offset, width, height, stride,
                                               FormatFor(channels), kDefaultResolution, bottomUp);
  // No rows are read one by one here, so progress is reported once, as complete; a refusal drops
  // the mapping.
  if (mapped != nullptr && !Step(d, height, height)) {
    delete mapped;
    *cancelled = true;
    return nullptr;
  }
  return mapped;
}

unsigned Channels(const BitmapBuffer& b) {
  switch (b.Format()) {
    case FORMAT_GRAY8:
      return 1;
    case FORMAT_GRAYA16:
      return 2;
    case FORMAT_RGB24:
      return 3;
    case FORMAT_RGBA32:
      return 4;
    default:
      return 0;
  }
}

// Only the ratio matters: BMP passes rows, JPEG thousandths of its passes.
bool Step(Decoding& d, uint64_t done, uint64_t total) {
  if (d.progress->Report(done, total)) return true;
  Fail(d.error, "cancelled");
  return false;
}

long DecoderBudget(uint64_t imageBytes) {
  const uint64_t limit = PixelLimit();
  // A limit whose fourfold plus the allowance would wrap becomes the largest value instead.
  uint64_t budget =
      limit > (UINT64_MAX - kDecoderAllowance) / 4 ? UINT64_MAX : limit * 4 + kDecoderAllowance;
  // The result never falls below the allowance. With a limit of 1000 pixels and an image of 3000
  // bytes, 1000 bytes plus the allowance remain.
  budget = budget > imageBytes + kDecoderAllowance ? budget - imageBytes : kDecoderAllowance;
  // libjpeg takes its memory limit as a long, which may be narrower than 64 bits.
  return budget > uint64_t(LONG_MAX) ? LONG_MAX : long(budget);
}

}  // namespace codec
}  // namespace hostimage

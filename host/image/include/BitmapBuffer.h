// The host's image buffer: geometry through inline accessors, pixels through
// Lock/Unlock of whole rows. Rows are Stride() bytes apart; a buffer whose pixel
// memory could not be allocated has no pixels and refuses every Lock.
#pragma once

#include <cstdint>

#define HOST_API __attribute__((visibility("default")))

// Pixel format codes. Only the bits per pixel of each code are fixed; the host
// gives its own meaning to the codes other than RGB24 (3) and GRAY8 (5).
enum ImageFormat : int32_t {
  FORMAT_ARGB32 = 0,
  FORMAT_RGBA32 = 1,
  FORMAT_XRGB32 = 2,
  FORMAT_RGB24 = 3,
  FORMAT_BGR24 = 4,
  FORMAT_GRAY8 = 5,
  FORMAT_MONO1 = 6,
  FORMAT_NONE = 7,
  FORMAT_INDEX8 = 8,
  FORMAT_CMYK32 = 9,
  FORMAT_RGB565 = 10,
};

struct zel_palette;

// Bytes that `width` pixels of `bpp` bits take, rounded up to whole bytes and
// then to a multiple of `alignment` bytes (a power of two). The one row rule
// of the host's buffers and of the `bitmap` module's default strides.
inline uint64_t BitmapRowBytes(uint64_t width, unsigned bpp, uint64_t alignment = 1) {
  const uint64_t bytes = (width * bpp + 7) / 8;
  return (bytes + alignment - 1) & ~(alignment - 1);
}

class HOST_API BitmapBuffer {
 public:
  // flags, palette and borrowed are reserved: the stand-in keeps none of them
  // (callers pass 0, a palette or null, and false).
  BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format, int resolution,
               int flags, const zel_palette* palette, bool borrowed);
  ~BitmapBuffer();
  BitmapBuffer(const BitmapBuffer&) = delete;
  BitmapBuffer& operator=(const BitmapBuffer&) = delete;

  // Opens rows firstRow .. firstRow + rowCount - 1 and returns the first byte of
  // row firstRow, or null when the rows lie outside the image or the buffer has
  // no pixels. rowCount 0 with firstRow <= Height() gives a pointer to no rows.
  unsigned char* Lock(unsigned firstRow, unsigned rowCount);
  // Closes the access that Lock opened with pointer; unknown pointers are ignored.
  void Unlock(unsigned char* pointer);

  // The accessors are inline and also emitted (weak) in every library that
  // includes this header, so that each one exports them, the plug-in included.
  __attribute__((used)) unsigned Width() const { return width_; }
  __attribute__((used)) unsigned Height() const { return height_; }
  __attribute__((used)) unsigned Stride() const { return stride_; }
  __attribute__((used)) ImageFormat Format() const { return format_; }
  __attribute__((used)) int Resolution() const { return resolution_; }

  // Bits per pixel of Format(); 0 for unknown codes (compared unsigned).
  __attribute__((used)) unsigned Bpp() const {
    switch (static_cast<uint32_t>(format_)) {
      case FORMAT_ARGB32:
      case FORMAT_RGBA32:
      case FORMAT_XRGB32:
      case FORMAT_CMYK32:
        return 32;
      case FORMAT_RGB24:
      case FORMAT_BGR24:
        return 24;
      case FORMAT_GRAY8:
      case FORMAT_INDEX8:
        return 8;
      case FORMAT_MONO1:
        return 1;
      case FORMAT_RGB565:
        return 16;
      default:
        return 0;
    }
  }
  // One more than the pad bytes at the end of each row (1 for unpadded rows).
  __attribute__((used)) unsigned Padding() const { return stride_ - (width_ * Bpp()) / 8 + 1; }

  // Host-side access to the whole pixel memory (Height() * Stride() bytes), or
  // null when it could not be allocated. Not used by the plug-in.
  unsigned char* Data() const { return pixels_; }

  // Checking mode, process-wide: Lock hands out a separate heap copy of exactly
  // the locked rows and Unlock writes it back and frees it, so that memory
  // checkers see any access outside the locked band. Off by default.
  static void SetLockChecking(bool on);
  static bool LockChecking();

 private:
  struct LockRecord;
  unsigned char* pixels_;
  LockRecord* locks_;  // open locks in checking mode, guarded by a process lock
  uint32_t width_;
  uint32_t height_;
  uint32_t stride_;
  ImageFormat format_;
  int32_t resolution_;
};

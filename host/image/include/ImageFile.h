// The host's image files: PNG (libspng), JPEG (libjpeg-turbo), BMP and PNM
// (readers and writers of its own). Decoding checks the header against the
// pixel limit before any pixel memory exists, and hands out a buffer only when
// every row decoded; saving replaces a file only by renaming a complete,
// synced temporary one. Nothing here throws or touches Lua.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BitmapBuffer.h"

#define IMAGE_FILE_API __attribute__((visibility("default")))

namespace hostimage {

// Largest number of pixels a decoded image may have unless changed: about 178
// million (a 13,377-pixel square), more than any camera gives, and small enough
// that a hostile header cannot make a decoder ask for more than ~716 MB.
inline constexpr uint64_t kDefaultPixelLimit = 0x0AAAAAAA;

// Environment variable read once, at the first use of the limit: a decimal
// number of pixels that replaces kDefaultPixelLimit (0 or garbage is ignored).
inline constexpr char kPixelLimitVariable[] = "HOST_PIXEL_LIMIT";

enum FileType { FILE_UNKNOWN, FILE_PNG, FILE_JPEG, FILE_BMP, FILE_PGM, FILE_PPM };

// Room for any error text of this library.
inline constexpr size_t kErrorSize = 256;

IMAGE_FILE_API uint64_t PixelLimit();
// Sets the limit for every later decode (process-wide); 0 restores the default.
IMAGE_FILE_API void SetPixelLimit(uint64_t pixels);

// Decodes an image file held in memory. Returns a new buffer (format 5 gray, 3
// RGB or 1 RGBA, rows padded to 4 bytes), or null with the reason in error.
IMAGE_FILE_API BitmapBuffer* DecodeImage(const unsigned char* data, size_t size,
                                         char error[kErrorSize]);

// Reads and decodes the file at path; the same results as DecodeImage.
IMAGE_FILE_API BitmapBuffer* LoadImage(const char* path, char error[kErrorSize]);

// The type a file name asks for, by its extension (case ignored).
IMAGE_FILE_API FileType TypeOfPath(const char* path);

// Whether buffer can be written as type (format, size limits); if not, why in error.
IMAGE_FILE_API bool CheckSavable(const BitmapBuffer& buffer, FileType type, char error[kErrorSize]);

// Encodes buffer into memory as type; *out is malloc'ed (the caller frees it).
IMAGE_FILE_API bool EncodeImage(const BitmapBuffer& buffer, FileType type, unsigned char** out,
                                size_t* size, char error[kErrorSize]);

// Writes buffer to path as type through a temporary file in the same folder
// that is synced and renamed over path; on failure path is untouched and the
// temporary file removed.
IMAGE_FILE_API bool SaveImage(const BitmapBuffer& buffer, const char* path, FileType type,
                              char error[kErrorSize]);

}  // namespace hostimage

// SPDX-License-Identifier: MIT
// The host's image files: PNG (libspng), JPEG (libjpeg-turbo), BMP and PNM
// (readers and writers of its own), read and written a band of rows at a time
// so that a file-backed image never has to fit in memory. Decoding reads the
// signature and the header and checks the size against the limits before any
// pixel memory exists, and hands out a buffer only when every row decoded;
// saving replaces a file only by renaming a complete, synced temporary one.
// Nothing here throws or touches Lua.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "BitmapBuffer.h"

#define IMAGE_FILE_API __attribute__((visibility("default")))

namespace hostimage {

// Largest number of pixels a decoded image kept in memory may have unless
// changed: about 178 million (a 13,377-pixel square), more than any camera
// gives, and small enough that a hostile header cannot make a decoder ask for
// more than ~716 MB (4 bytes a pixel) plus kDecoderAllowance, its image and its
// own working memory (a JPEG's coefficients) counted together. Larger images
// are file-backed (see BitmapBuffer.h) and have a limit of their own.
inline constexpr uint64_t kDefaultPixelLimit = 0x0AAAAAAA;

// Working memory a decoder may take beyond the pixel limit's 4 bytes a pixel:
// tables, a few rows, a JPEG's Huffman and quantisation state.
inline constexpr uint64_t kDecoderAllowance = uint64_t(16) << 20;

// Environment variable read once, at the first use of the limit: a decimal
// number of pixels that replaces kDefaultPixelLimit. Anything else (0, a sign,
// a blank, garbage) is reported on stderr with its text and ignored.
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

// Reports the part of a load or save done so far (0-100); returning false
// cancels it, which then fails with the reason "cancelled".
typedef bool (*ProgressFunction)(void* context, int percent);

struct LoadOptions {
  BitmapStorage storage = STORAGE_AUTO;  // where the pixels go (AUTO: by size)
  ProgressFunction progress = nullptr;
  void* context = nullptr;
};

// Reads and decodes the file at path; the same results as DecodeImage. Only a
// regular file is read: it is opened without blocking (a FIFO with no writer
// is refused at once, as is any other special file).
IMAGE_FILE_API BitmapBuffer* LoadImage(const char* path, char error[kErrorSize]);
IMAGE_FILE_API BitmapBuffer* LoadImage(const char* path, char error[kErrorSize],
                                       const LoadOptions& options);
// Decodes from an open stream (a pipe, standard input), read from where it is.
IMAGE_FILE_API BitmapBuffer* LoadImageStream(FILE* stream, char error[kErrorSize],
                                             const LoadOptions& options);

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

struct SaveOptions {
  ProgressFunction progress = nullptr;
  void* context = nullptr;
};

IMAGE_FILE_API bool SaveImage(const BitmapBuffer& buffer, const char* path, FileType type,
                              char error[kErrorSize], const SaveOptions& options);
// Encodes buffer as type into an open stream (a pipe, standard output) and
// flushes it.
IMAGE_FILE_API bool SaveImageStream(const BitmapBuffer& buffer, FILE* stream, FileType type,
                                    char error[kErrorSize], const SaveOptions& options);

// Makes the file that the next bitmap of like's geometry to go to a file (a
// filter's result) writes its rows into: the temporary file of a save of
// path, in path's folder, laid out as a type file (PPM or PGM: the header,
// then the rows). A SaveImage of that bitmap to the same path and type is then
// the save's sync and rename, or its copy in place, with every rule of a save;
// afterwards the bitmap reads the saved file and no longer writes to it.
// False, with the reason, when the rows cannot be laid out so (another type
// or format, rows padded, an image that stays in memory) or the file cannot
// be made; a save then encodes as always. The last call counts.
IMAGE_FILE_API bool PrepareOutput(const char* path, FileType type, const BitmapBuffer& like,
                                  char error[kErrorSize]);

// For tests and benchmarks, the PNG encoder's settings, process-wide (0
// restores each default): the threads that compress the rows (by default
// FILTER_THREADS, else the processors the process may run on), and the rows
// of each piece compressed on its own (by default about 2 MiB of filtered
// rows, down to 512 KiB on smaller images).
IMAGE_FILE_API void SetPngEncoding(unsigned threads, uint32_t pieceRows);

// A file type by its name: "png", "jpeg" (or "jpg"), "bmp", "pgm", "ppm".
IMAGE_FILE_API FileType TypeOfName(const char* name);

}  // namespace hostimage

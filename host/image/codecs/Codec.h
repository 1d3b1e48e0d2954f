// SPDX-License-Identifier: MIT
// What every image codec of the host is: a few functions behind one table
// (Codecs.cpp), one file per format. A decoder reads the header from the
// stream, checks the size against the limits and only then allocates; rows go
// into the image and out of it a band at a time. A buffer leaves a decoder only
// when all of its rows decoded (a truncated or corrupt file is an error, never
// a partly filled image). The helpers below are what the codecs share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BitmapBuffer.h"
#include "ImageFile.h"
#include "ImageStream.h"

namespace hostimage {
namespace codec {

// Longest side any decoded image may have, whatever the pixel limit: keeps
// every row computation far inside 32 bits.
inline constexpr uint32_t kMaxSide = 1u << 24;

// What every decoder is given: the stream, the options, the progress and
// where the reason goes.
struct Decoding {
  CByteSource* in;
  const LoadOptions* options;
  CProgress* progress;
  char* error;
};

// One file format.
struct Codec {
  const char* name;  // as error texts name it: "PNG", "JPEG", "BMP", "PNM"
  // Whether the first bytes of a file (size of them, at least 16 when the file
  // has them) are this format's signature.
  bool (*recognise)(const unsigned char* data, size_t size);
  // Reads the header, checks it and reads the rows: a complete image, or null
  // with the reason in d.error.
  BitmapBuffer* (*decode)(Decoding& d);
  // Writes the header and the rows of b (checked savable) to out.
  bool (*encode)(const BitmapBuffer& b, CByteSink* out, CProgress* progress, char* error);
  // The file types it writes.
  FileType types[2];
  // Longest side the format or its library writes; 0: no limit of its own.
  uint32_t maxSide;
};

extern const Codec kPngCodec;
extern const Codec kJpegCodec;
extern const Codec kBmpCodec;
extern const Codec kPnmCodec;

// The codec whose signature data starts with, or null.
const Codec* CodecForData(const unsigned char* data, size_t size);
// The codec that writes type, or null.
const Codec* CodecForType(FileType type);
// The name of a known format that no codec here reads, or null.
const char* UnsupportedFormat(const unsigned char* data, size_t size);

// ---- shared by the codecs (Codec.cpp) ----

void Fail(char* error, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool Starts(const unsigned char* data, size_t size, const char* magic, size_t length);

// Bytes of a decoded row of width pixels of channels bytes, padded as
// Bitmap.new pads rows.
unsigned StrideFor(uint32_t width, unsigned channels);

// The storage a decoded image of width x height x channels gets: the one asked
// for, or the buffer's own choice by size.
BitmapStorage StorageFor(uint64_t width, uint64_t height, unsigned channels,
                         BitmapStorage requested);

// Refuses sizes over the limits (reason in error); called before allocating.
// The pixel limit bounds images in memory; file-backed ones are bounded by the
// spill limit and the folder's space when created.
bool CheckSize(const char* type, uint64_t width, uint64_t height, BitmapStorage storage,
               char* error);

// A zeroed buffer for a decoded image, or null (reason in error).
BitmapBuffer* NewImage(uint32_t width, uint32_t height, unsigned channels, BitmapStorage storage,
                       char* error);

// A decoded image whose height rows of stride bytes are the file's own bytes
// from offset on (the last row first when bottomUp), read where they lie:
// for a file that is decoded from its descriptor (Bitmap.load of a path)
// into file storage. Null when it is not, or the file cannot be mapped: the
// codec then decodes as usual; null with *cancelled set when the load was
// stopped.
BitmapBuffer* MapImage(Decoding& d, uint64_t offset, uint32_t width, uint32_t height,
                       unsigned channels, unsigned stride, bool bottomUp, bool* cancelled);

// Bytes a pixel of b has (1, 3 or 4; 0 for a format no codec writes).
unsigned Channels(const BitmapBuffer& b);

// Reports rows done; false (reason "cancelled") when the load is to stop.
bool Step(Decoding& d, uint64_t done, uint64_t total);

// The working memory a decoder may take: the pixel limit's 4 bytes a pixel
// plus the allowance, less what the image itself takes when it is in memory.
long DecoderBudget(uint64_t imageBytes);

}  // namespace codec
}  // namespace hostimage

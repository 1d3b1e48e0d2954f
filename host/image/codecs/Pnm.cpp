// SPDX-License-Identifier: MIT
// PNM of its own: P2 and P5 (gray), P3 and P6 (RGB), any maxval from 1 to
// 65535 read (scaled to 8 bits); P5 and P6 of maxval 255 written. A binary
// file of maxval 255 that goes to file storage is read where it lies.
#include "Codec.h"

#include <cstdio>
#include <cstdlib>

namespace hostimage {
namespace codec {
namespace {

constexpr uint32_t kMaxPnmValue = 65535;

bool RecognisePnm(const unsigned char* data, size_t size) {
  return size >= 2 && data[0] == 'P' &&
         (data[1] == '2' || data[1] == '3' || data[1] == '5' || data[1] == '6');
}

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips blanks and comments (from '#' to the end of the line).
void SkipBlanks(CByteSource* in) {
  for (int c = in->Peek(); c >= 0; c = in->Peek()) {
    if (IsSpace(c)) {
      in->Advance(1);
    } else if (c == '#') {
      while ((c = in->Peek()) >= 0 && c != '\n' && c != '\r') in->Advance(1);
    } else {
      break;
    }
  }
}

// The next decimal number up to limit; false at the end of data, on anything
// that is no digit, or on a larger number.
bool ReadNumber(CByteSource* in, uint64_t limit, uint64_t* value) {
  SkipBlanks(in);
  int c = in->Peek();
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while ((c = in->Peek()) >= '0' && c <= '9') {
    v = v * 10 + uint64_t(c - '0');
    in->Advance(1);
    if (v > limit) return false;
  }
  if (c >= 0 && !IsSpace(c) && c != '#') return false;
  *value = v;
  return true;
}

// What the header says, and the rows' layout.
struct PnmLayout {
  bool ascii;  // P2, P3: samples in decimal
  unsigned channels;
  const char* name;  // "PGM" or "PPM"
  uint64_t width, height, maxval;
  uint64_t samples;  // of the whole image
  unsigned sampleBytes;
  size_t rowSamples, rowBytes;  // rowBytes of a binary file's row, 0 for ASCII
};

// Header: the magic, the width, the height and the maximum value.
bool ReadPnmHeader(PnmLayout& l, CByteSource* in, char* error) {
  in->Ensure(2);
  const char kind = char(in->Next()[1]);
  in->Advance(2);
  l.ascii = kind == '2' || kind == '3';
  l.channels = kind == '2' || kind == '5' ? 1 : 3;
  l.name = l.channels == 1 ? "PGM" : "PPM";
  if (!ReadNumber(in, UINT32_MAX, &l.width) || !ReadNumber(in, UINT32_MAX, &l.height) ||
      !ReadNumber(in, kMaxPnmValue, &l.maxval)) {
    Fail(error, "bad %s header", l.name);
    return false;
  }
  if (l.maxval == 0) {
    Fail(error, "bad %s header: maximum value 0", l.name);
    return false;
  }
  return true;
}

// Checks: that the samples can fit in what the file has left, when its size
// is known, before any allocation; a binary file's one blank after the header
// is read.
bool CheckPnmLength(PnmLayout& l, CByteSource* in, char* error) {
  l.samples = l.width * l.height * l.channels;
  l.sampleBytes = l.maxval > 255 ? 2 : 1;
  l.rowSamples = size_t(l.width) * l.channels;
  l.rowBytes = l.ascii ? 0 : l.rowSamples * l.sampleBytes;
  const uint64_t size = in->Size();  // kUnknownSize for a stream
  const uint64_t left = size != kUnknownSize ? size - in->Position() : kUnknownSize;
  if (l.ascii) {
    // Every sample takes a digit and a blank.
    if (left == kUnknownSize || left / 2 >= l.samples) return true;
    Fail(error, "truncated %s file: %llu samples cannot fit in %llu bytes", l.name,
         static_cast<unsigned long long>(l.samples), static_cast<unsigned long long>(left));
    return false;
  }
  // Exactly one blank separates the header from the samples.
  if (!IsSpace(in->Peek())) {
    Fail(error, "truncated %s file: no samples", l.name);
    return false;
  }
  in->Advance(1);
  if (left != kUnknownSize && (left - 1) / l.sampleBytes < l.samples) {
    Fail(error, "truncated %s file: %llu bytes of samples needed, %llu there", l.name,
         static_cast<unsigned long long>(l.samples * l.sampleBytes),
         static_cast<unsigned long long>(left - 1));
    return false;
  }
  return true;
}

// Sample i of a row as read: from raw for a binary file, from the text for an
// ASCII one; false (reason in error) when it cannot be read or is above maxval.
bool PnmSample(const PnmLayout& l, CByteSource* in, const unsigned char* raw, uint64_t first,
               size_t i, uint64_t* v, char* error) {
  if (l.ascii) {
    if (!ReadNumber(in, kMaxPnmValue, v)) {
      Fail(error, "%s %s file: sample %llu of %llu unreadable",
           in->Peek() < 0 ? "truncated" : "bad", l.name,
           static_cast<unsigned long long>(first + i + 1),
           static_cast<unsigned long long>(l.samples));
      return false;
    }
  } else if (l.sampleBytes == 1) {
    *v = raw[i];
  } else {
    *v = uint64_t(raw[2 * i]) << 8 | raw[2 * i + 1];
  }
  if (*v <= l.maxval) return true;
  Fail(error, "bad %s data: sample %llu above the maximum %llu", l.name,
       static_cast<unsigned long long>(*v), static_cast<unsigned long long>(l.maxval));
  return false;
}

// One row y: a binary row read whole (samples of 255 straight into the image,
// needing no conversion), then every sample scaled into out.
bool ReadPnmRow(const PnmLayout& l, CByteSource* in, uint64_t y, unsigned char* raw,
                unsigned char* out, char* error) {
  if (!l.ascii) {
    unsigned char* to = l.sampleBytes == 1 && l.maxval == 255 ? out : raw;
    const size_t got = in->Read(to, l.rowBytes);
    if (got != l.rowBytes) {
      Fail(error, "truncated %s file: %llu bytes of samples needed, %llu there", l.name,
           static_cast<unsigned long long>(l.samples * l.sampleBytes),
           static_cast<unsigned long long>(y * l.rowBytes + got));
      return false;
    }
    if (to == out) return true;
  }
  for (size_t i = 0; i < l.rowSamples; ++i) {
    uint64_t v = 0;
    if (!PnmSample(l, in, raw, y * l.rowSamples, i, &v, error)) return false;
    out[i] = static_cast<unsigned char>(l.maxval == 255 ? v : (v * 255 + l.maxval / 2) / l.maxval);
  }
  return true;
}

// Rows: every row of the file into the image.
bool ReadPnmRows(const PnmLayout& l, Decoding& d, BitmapBuffer* image, unsigned char* raw) {
  CRowBand band(image);
  for (uint64_t y = 0; y < l.height; ++y) {
    if (!Step(d, y, l.height)) return false;
    unsigned char* out = band.Row(unsigned(y));
    if (out == nullptr) {
      Fail(d.error, "cannot lock the image's rows");
      return false;
    }
    if (!ReadPnmRow(l, d.in, y, raw, out, d.error)) return false;
  }
  return true;
}

BitmapBuffer* DecodePnm(Decoding& d) {
  char* error = d.error;
  PnmLayout l = {};
  if (!ReadPnmHeader(l, d.in, error)) return nullptr;
  const BitmapStorage storage = StorageFor(l.width, l.height, l.channels, d.options->storage);
  if (!CheckSize(l.name, l.width, l.height, storage, error)) return nullptr;
  if (!CheckPnmLength(l, d.in, error)) return nullptr;
  if (!l.ascii && l.maxval == 255 && storage == STORAGE_FILE) {
    // The samples are the rows as a bitmap keeps them (without row padding).
    bool cancelled = false;
    BitmapBuffer* mapped = MapImage(d, d.in->Position(), uint32_t(l.width), uint32_t(l.height),
                                    l.channels, unsigned(l.rowBytes), false, &cancelled);
    if (mapped != nullptr || cancelled) return mapped;
  }
  unsigned char* raw =
      l.rowBytes != 0 ? static_cast<unsigned char*>(std::malloc(l.rowBytes)) : nullptr;
  BitmapBuffer* image =
      l.rowBytes == 0 || raw != nullptr
          ? NewImage(uint32_t(l.width), uint32_t(l.height), l.channels, storage, error)
          : nullptr;
  if (l.rowBytes != 0 && raw == nullptr) Fail(error, "not enough memory for the %s rows", l.name);
  if (image != nullptr && !ReadPnmRows(l, d, image, raw)) {
    delete image;
    image = nullptr;
  }
  std::free(raw);
  return image;
}

bool EncodePnm(const BitmapBuffer& b, CByteSink* sink, CProgress* progress, char* error) {
  const unsigned channels = Channels(b);
  char header[64];
  const int headerBytes = std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n",
                                        channels == 1 ? '5' : '6', b.Width(), b.Height());
  const size_t rowBytes = size_t(b.Width()) * channels;
  bool ok = sink->Put(header, size_t(headerBytes));
  CRowBand band(const_cast<BitmapBuffer*>(&b), LOCK_FOR_READ);
  for (uint32_t y = 0; ok && y < b.Height(); ++y) {
    if (!progress->Report(y, b.Height())) {
      band.Release();
      Fail(error, "cancelled");
      return false;
    }
    const unsigned char* row = band.Row(y);
    if (row == nullptr) {
      band.Release();
      Fail(error, "cannot lock the image's rows");
      return false;
    }
    ok = sink->Put(row, rowBytes);
  }
  band.Release();
  if (!ok) Fail(error, "%s", sink->Reason());
  return ok;
}

}  // namespace

const Codec kPnmCodec = {"PNM", RecognisePnm, DecodePnm, EncodePnm, {FILE_PGM, FILE_PPM}, 0};

}  // namespace codec
}  // namespace hostimage

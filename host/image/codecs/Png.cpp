// SPDX-License-Identifier: MIT
// PNG read through libspng (plain return codes, no long jumps): gray, RGB and
// RGBA of 8 bits, 16-bit gray narrowed to 8, transparency kept as alpha.
// Written by the encoder of PngPieces.cpp, on several threads for images
// large enough to share out.
#include "Codec.h"
#include "PngPieces.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <spng.h>

namespace hostimage {
namespace codec {
namespace {

// Ancillary PNG chunks kept in memory at once, and the largest one: text and
// profiles are never needed here, so a file cannot make the decoder hold much.
constexpr size_t kPngChunkLimit = size_t(8) << 20;
constexpr size_t kPngChunkCache = size_t(32) << 20;

bool RecognisePng(const unsigned char* data, size_t size) {
  return Starts(data, size, "\x89PNG\r\n\x1a\n", 8);
}

// The decoder's reads from the stream; keeps the last bytes it handed over so
// that a file cut before the end of its end chunk is known (the decoder itself
// accepts one cut inside the chunk's checksum).
struct PngReader {
  CByteSource* in;
  unsigned char tail[12];
  size_t tailBytes;
};

int PngRead(spng_ctx*, void* user, void* to, size_t length) {
  PngReader* r = static_cast<PngReader*>(user);
  const size_t got = r->in->Read(to, length);
  const unsigned char* bytes = static_cast<const unsigned char*>(to);
  for (size_t i = got > sizeof r->tail ? got - sizeof r->tail : 0; i < got; ++i) {
    if (r->tailBytes == sizeof r->tail) {
      std::memmove(r->tail, r->tail + 1, sizeof r->tail - 1);
      --r->tailBytes;
    }
    r->tail[r->tailBytes++] = bytes[i];
  }
  if (got == length) return 0;
  return r->in->Error() != 0 ? SPNG_IO_ERROR : SPNG_IO_EOF;
}

bool HasPngEnd(const PngReader& r) {
  static const unsigned char kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  return r.tailBytes == sizeof kEnd && std::memcmp(r.tail, kEnd, sizeof kEnd) == 0;
}

const char* PngTruncation(int rc) {
  return rc == SPNG_IO_EOF || rc == SPNG_EOF ? "truncated" : "bad";
}

// One decode: the decoder, what the header said and the layout of the rows.
struct PngDecode {
  Decoding& d;
  spng_ctx* ctx;
  PngReader reader;
  struct spng_ihdr ihdr;
  BitmapStorage storage;
  bool gray, alpha;
  bool narrow;     // 16-bit gray, decoded wide and narrowed
  bool grayAlpha;  // gray with alpha or a transparent value, decoded as RGBA and packed
  unsigned channels;
  int fmt;                        // the decoder's output format
  unsigned char* wide = nullptr;  // 16-bit gray samples or RGBA rows, made narrower afterwards
  bool failed = false;            // the reason is in error already
};

// The high bytes of width 16-bit samples (in host order) into to.
void NarrowRow(const unsigned char* wide, unsigned char* to, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    uint16_t sample;
    std::memcpy(&sample, wide + size_t(x) * 2, 2);
    to[x] = static_cast<unsigned char>(sample >> 8);
  }
}

// Gray and alpha of each RGBA pixel of a gray image (R, G and B alike) into to.
void PackGrayAlpha(const unsigned char* rgba, unsigned char* to, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    to[2 * size_t(x)] = rgba[4 * size_t(x)];
    to[2 * size_t(x) + 1] = rgba[4 * size_t(x) + 3];
  }
}

// The row's gray and alpha as RGBA, so that an interlaced pass keeps what the
// passes before it decoded.
void UnpackGrayAlpha(const unsigned char* from, unsigned char* rgba, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const unsigned char g = from[2 * size_t(x)];
    rgba[4 * size_t(x)] = rgba[4 * size_t(x) + 1] = rgba[4 * size_t(x) + 2] = g;
    rgba[4 * size_t(x) + 3] = from[2 * size_t(x) + 1];
  }
}

// The rows' layout, from the colour type and whether tRNS is there: gray, gray
// with alpha, RGB or RGBA, 8 bits a sample.
void SetPngLayout(PngDecode& p, bool hasTrns) {
  const struct spng_ihdr& ihdr = p.ihdr;
  p.gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns;
  p.alpha = hasTrns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
            ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  p.narrow = p.gray && ihdr.bit_depth == 16;
  p.grayAlpha = p.alpha && (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                            ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA);
  p.channels = p.gray ? 1 : p.grayAlpha ? 2 : p.alpha ? 4 : 3;
  p.fmt = p.gray    ? (p.narrow ? SPNG_FMT_PNG : SPNG_FMT_G8)
          : p.alpha ? SPNG_FMT_RGBA8
                    : SPNG_FMT_RGB8;
}

// Header: the limits, the stream and IHDR; the size checked; the chunks up to
// the image data read (tRNS among them), all before any pixel memory exists.
bool ReadPngHeader(PngDecode& p) {
  char* error = p.d.error;
  int rc = spng_set_image_limits(p.ctx, kMaxSide, kMaxSide);
  if (rc == 0) rc = spng_set_chunk_limits(p.ctx, kPngChunkLimit, kPngChunkCache);
  if (rc == 0) rc = spng_set_png_stream(p.ctx, PngRead, &p.reader);
  if (rc == 0) rc = spng_get_ihdr(p.ctx, &p.ihdr);
  if (rc != 0) {
    Fail(error, "bad PNG header: %s", spng_strerror(rc));
    return false;
  }
  // Decided by the most channels the colour type can give (transparency may
  // add alpha), before the chunks that tell are read.
  p.storage = StorageFor(p.ihdr.width, p.ihdr.height, 4, p.d.options->storage);
  if (!CheckSize("PNG", p.ihdr.width, p.ihdr.height, p.storage, error)) return false;
  struct spng_trns trns;
  rc = spng_get_trns(p.ctx, &trns);
  if (rc != 0 && rc != SPNG_ECHUNKAVAIL) {
    Fail(error, "%s PNG file: %s", PngTruncation(rc), spng_strerror(rc));
    return false;
  }
  SetPngLayout(p, rc == 0);
  return true;
}

// Rows of an interlaced 16-bit gray file: the whole image at 2 bytes a sample
// (within the decoder's budget), then the high bytes into the rows.
int ReadPngWideImage(PngDecode& p, const BitmapBuffer& image, CRowBand& band) {
  size_t bytes = 0;
  int rc = spng_decoded_image_size(p.ctx, p.fmt, &bytes);
  const uint64_t imageBytes = image.FileBacked() ? 0 : uint64_t(image.Height()) * image.Stride();
  if (rc == 0 && bytes > uint64_t(DecoderBudget(imageBytes))) {
    Fail(p.d.error,
         "PNG decoder needs more than %ld bytes of memory for this file (the pixel "
         "limit's 4 bytes a pixel, %s)",
         DecoderBudget(imageBytes), kPixelLimitVariable);
    p.failed = true;
    return SPNG_EMEM;
  }
  if (rc == 0) p.wide = static_cast<unsigned char*>(std::malloc(bytes));
  if (rc == 0 && p.wide == nullptr) rc = SPNG_EMEM;
  if (rc == 0) rc = spng_decode_image(p.ctx, p.wide, bytes, p.fmt, 0);
  for (uint32_t y = 0; rc == 0 && y < p.ihdr.height; ++y) {
    unsigned char* row = band.Row(y);
    if (row == nullptr)
      rc = SPNG_EMEM;
    else
      NarrowRow(p.wide + size_t(y) * p.ihdr.width * 2, row, p.ihdr.width);
  }
  return rc;
}

// Rows one at a time straight into the padded rows; interlaced files visit
// each row several times, so the row number comes from the decoder. 16-bit
// gray rows go through one row of wide samples, gray with alpha through one
// row of RGBA.
int ReadPngRows(PngDecode& p, CRowBand& band) {
  const bool staged = p.narrow || p.grayAlpha;
  const size_t rowBytes =
      size_t(p.ihdr.width) * (p.grayAlpha ? 4 : p.channels) * (p.narrow ? 2 : 1);
  if (staged) p.wide = static_cast<unsigned char*>(std::malloc(rowBytes));
  int rc = staged && p.wide == nullptr
               ? SPNG_EMEM
               : spng_decode_image(p.ctx, nullptr, 0, p.fmt,
                                   SPNG_DECODE_PROGRESSIVE | (p.alpha ? SPNG_DECODE_TRNS : 0));
  const uint64_t passes = p.ihdr.interlace_method != 0 ? 7 : 1;
  while (rc == 0) {
    struct spng_row_info row;
    rc = spng_get_row_info(p.ctx, &row);
    if (rc != 0) break;
    if (!Step(p.d, uint64_t(row.pass) * p.ihdr.height + row.row_num, passes * p.ihdr.height)) {
      p.failed = true;
      break;
    }
    unsigned char* to = band.Row(row.row_num);
    if (to == nullptr) {
      rc = SPNG_EMEM;
      break;
    }
    if (p.grayAlpha) UnpackGrayAlpha(to, p.wide, p.ihdr.width);
    rc = spng_decode_row(p.ctx, staged ? p.wide : to, rowBytes);
    if ((rc == 0 || rc == SPNG_EOI) && p.narrow) NarrowRow(p.wide, to, p.ihdr.width);
    if ((rc == 0 || rc == SPNG_EOI) && p.grayAlpha) PackGrayAlpha(p.wide, to, p.ihdr.width);
  }
  return rc == SPNG_EOI ? 0 : rc;
}

// Rows: the image, its rows, then the chunks after them (a file cut before its
// end is refused).
BitmapBuffer* ReadPngImage(PngDecode& p) {
  // The storage the size was checked for, so that the limit checked is the
  // one that applies.
  BitmapBuffer* image = NewImage(p.ihdr.width, p.ihdr.height, p.channels, p.storage, p.d.error);
  if (image == nullptr) return nullptr;
  CRowBand band(image);
  int rc = p.narrow && p.ihdr.interlace_method != 0 ? ReadPngWideImage(p, *image, band)
                                                    : ReadPngRows(p, band);
  band.Release();
  if (rc == 0 && !p.failed) rc = spng_decode_chunks(p.ctx);
  if (rc == 0 && !p.failed && !HasPngEnd(p.reader)) rc = SPNG_EOF;
  if (rc == 0 && !p.failed) return image;
  if (!p.failed) Fail(p.d.error, "%s PNG data: %s", PngTruncation(rc), spng_strerror(rc));
  delete image;
  return nullptr;
}

BitmapBuffer* DecodePng(Decoding& d) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) {
    Fail(d.error, "not enough memory for the PNG decoder");
    return nullptr;
  }
  PngDecode p{d, ctx, {d.in, {}, 0}, {}, STORAGE_AUTO, false, false, false, false, 0, 0};
  BitmapBuffer* image = ReadPngHeader(p) ? ReadPngImage(p) : nullptr;
  std::free(p.wide);
  spng_ctx_free(ctx);
  return image;
}

// The encoder's settings for tests and benchmarks (SetPngEncoding).
std::atomic<unsigned> g_pngThreads{0};
std::atomic<uint32_t> g_pngPieceRows{0};

bool EncodePng(const BitmapBuffer& b, CByteSink* out, CProgress* progress, char* error) {
  const unsigned channels = Channels(b);
  const unsigned threads = g_pngThreads.load();
  const PngPiecePlan plan =
      PlanPngPieces(b.Height(), size_t(b.Width()) * channels,
                    threads != 0 ? threads : PngEncoderThreads(), g_pngPieceRows.load());
  return EncodePngPieces(b, channels, plan, out, progress, error);
}

}  // namespace

const Codec kPngCodec = {"PNG", RecognisePng, DecodePng, EncodePng, {FILE_PNG, FILE_UNKNOWN}, 0};

}  // namespace codec

void SetPngEncoding(unsigned threads, uint32_t pieceRows) {
  codec::g_pngThreads.store(threads);
  codec::g_pngPieceRows.store(pieceRows);
}

}  // namespace hostimage

// SPDX-License-Identifier: MIT
// Image files for the host: every decoder reads the header from the stream,
// checks the size against the limits and only then allocates; rows go into
// the image and out of it a band at a time. A buffer leaves a decoder only
// when all of its rows decoded (a truncated or corrupt file is an error, never
// a partly filled image). libjpeg reports errors by longjmp, so the functions
// that call setjmp hold nothing that has a destructor.
#include "ImageFile.h"

#include "AtomicFile.h"
#include "ImageStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include <jpeglib.h>
#include <jerror.h>
#include <spng.h>

namespace hostimage {
namespace {

// Longest side any decoded image may have, whatever the pixel limit: keeps
// every row computation far inside 32 bits.
constexpr uint32_t kMaxSide = 1u << 24;

// A progressive JPEG has about ten scans; thousands of scans over the whole
// image only burn time, so a file with more is refused.
constexpr int kMaxJpegScans = 1000;

// The blocks that all scans of a JPEG cover together, in whole images' worth
// of blocks: a progressive file's usual ten scans cover about 6, so a load
// stays within a few times a baseline one, however many scans a file has.
constexpr uint64_t kMaxJpegScanCover = 16;

// Bytes of a BMP file read for its headers and palette at once (all of them
// fit: 14 + 124 + 12 + 1024).
constexpr size_t kBmpHeadBytes = 2048;

// Largest side libjpeg encodes (its JPEG_MAX_DIMENSION; the file format's own
// limit is 65535).
constexpr unsigned kMaxJpegSide = JPEG_MAX_DIMENSION;

// Ancillary PNG chunks kept in memory at once, and the largest one: text and
// profiles are never needed here, so a file cannot make the decoder hold much.
constexpr size_t kPngChunkLimit = size_t(8) << 20;
constexpr size_t kPngChunkCache = size_t(32) << 20;

// Rows of decoded images are padded to this many bytes, as Bitmap.new pads them.
constexpr unsigned kRowAlignment = 4;

constexpr int kDefaultResolution = 72;

constexpr int kJpegQuality = 90;

std::atomic<uint64_t> g_pixelLimit{0};  // 0: not read from the environment yet

void Fail(char* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(char* error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, kErrorSize, format, args);
  va_end(args);
}

unsigned StrideFor(uint32_t width, unsigned channels) {
  return static_cast<unsigned>(BitmapRowBytes(width, channels * 8, kRowAlignment));
}

ImageFormat FormatFor(unsigned channels) {
  return channels == 1 ? FORMAT_GRAY8 : channels == 3 ? FORMAT_RGB24 : FORMAT_RGBA32;
}

// The storage a decoded image of width x height x channels gets: the one asked
// for, or the buffer's own choice by size.
BitmapStorage StorageFor(uint64_t width, uint64_t height, unsigned channels,
                         BitmapStorage requested) {
  if (width > kMaxSide || height > kMaxSide) return STORAGE_MEMORY;  // refused anyway
  return BitmapBuffer::ChooseStorage(height * StrideFor(uint32_t(width), channels), requested);
}

// Refuses sizes over the limits (reason in error); called before allocating.
// The pixel limit bounds images in memory; file-backed ones are bounded by the
// spill limit and the folder's space when created.
bool CheckSize(const char* type, uint64_t width, uint64_t height, BitmapStorage storage,
               char* error) {
  if (width == 0 || height == 0) {
    Fail(error, "%s header declares an empty image (%llux%llu)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }
  const uint64_t limit = storage == STORAGE_FILE ? UINT64_MAX : PixelLimit();
  if (width > kMaxSide || height > kMaxSide || width * height > limit) {
    Fail(error, "%s image of %llux%llu pixels exceeds the limit of %llu pixels (%s)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
         static_cast<unsigned long long>(PixelLimit()), kPixelLimitVariable);
    return false;
  }
  return true;
}

// A zeroed buffer for a decoded image, or null (reason in error).
BitmapBuffer* NewImage(uint32_t width, uint32_t height, unsigned channels, BitmapStorage storage,
                       char* error) {
  BitmapBuffer* b = new (std::nothrow) BitmapBuffer(
      width, height, StrideFor(width, channels), FormatFor(channels), kDefaultResolution, storage);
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

unsigned Channels(const BitmapBuffer& b) {
  switch (b.Format()) {
    case FORMAT_GRAY8:
      return 1;
    case FORMAT_RGB24:
      return 3;
    case FORMAT_RGBA32:
      return 4;
    default:
      return 0;
  }
}

// What every decoder is given: the stream, the options, the progress and
// where the reason goes.
struct Decoding {
  CByteSource* in;
  const LoadOptions* options;
  CProgress* progress;
  char* error;
};

// Reports rows done; false (reason "cancelled") when the load is to stop.
bool Step(Decoding& d, uint64_t done, uint64_t total) {
  if (d.progress->Report(done, total)) return true;
  Fail(d.error, "cancelled");
  return false;
}

// The working memory a decoder may take: the pixel limit's 4 bytes a pixel
// plus the allowance, less what the image itself takes when it is in memory.
long DecoderBudget(uint64_t imageBytes) {
  const uint64_t limit = PixelLimit();
  uint64_t budget =
      limit > (UINT64_MAX - kDecoderAllowance) / 4 ? UINT64_MAX : limit * 4 + kDecoderAllowance;
  budget = budget > imageBytes + kDecoderAllowance ? budget - imageBytes : kDecoderAllowance;
  return budget > uint64_t(LONG_MAX) ? LONG_MAX : long(budget);
}

// ---- PNG (libspng: plain return codes, no long jumps) ----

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

BitmapBuffer* DecodePng(Decoding& d) {
  char* error = d.error;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) {
    Fail(error, "not enough memory for the PNG decoder");
    return nullptr;
  }
  PngReader reader{d.in, {}, 0};
  BitmapBuffer* image = nullptr;
  unsigned char* wide = nullptr;  // 16-bit gray samples, narrowed afterwards
  bool failed = false;            // error already set
  struct spng_ihdr ihdr;
  struct spng_trns trns;
  BitmapStorage storage = STORAGE_AUTO;
  int rc = spng_set_image_limits(ctx, kMaxSide, kMaxSide);
  if (rc == 0) rc = spng_set_chunk_limits(ctx, kPngChunkLimit, kPngChunkCache);
  if (rc == 0) rc = spng_set_png_stream(ctx, PngRead, &reader);
  if (rc == 0) rc = spng_get_ihdr(ctx, &ihdr);
  if (rc == 0) {
    // Decided by the most channels the colour type can give (transparency may
    // add alpha), before the chunks that tell are read.
    const unsigned channels = 4;
    storage = StorageFor(ihdr.width, ihdr.height, channels, d.options->storage);
  }
  if (rc != 0) {
    Fail(error, "bad PNG header: %s", spng_strerror(rc));
  } else if (!CheckSize("PNG", ihdr.width, ihdr.height, storage, error)) {
    // refused by size
  } else if ((rc = spng_get_trns(ctx, &trns)) != 0 && rc != SPNG_ECHUNKAVAIL) {
    // Reading up to the image data failed: before any pixel memory exists.
    Fail(error, "%s PNG file: %s", PngTruncation(rc), spng_strerror(rc));
  } else {
    const bool hasTrns = rc == 0;
    const bool gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns;
    const bool alpha = hasTrns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const unsigned channels = gray ? 1 : alpha ? 4 : 3;
    const int fmt = gray    ? (ihdr.bit_depth == 16 ? SPNG_FMT_PNG : SPNG_FMT_G8)
                    : alpha ? SPNG_FMT_RGBA8
                            : SPNG_FMT_RGB8;
    // The storage the size was checked for, so that the limit checked is the
    // one that applies.
    image = NewImage(ihdr.width, ihdr.height, channels, storage, error);
    CRowBand band(image);
    if (image != nullptr && gray && ihdr.bit_depth == 16 && ihdr.interlace_method != 0) {
      // Interlaced: the whole image at 2 bytes a sample, then the high bytes
      // into the rows.
      size_t bytes = 0;
      rc = spng_decoded_image_size(ctx, fmt, &bytes);
      const uint64_t imageBytes =
          image->FileBacked() ? 0 : uint64_t(image->Height()) * image->Stride();
      if (rc == 0 && bytes > uint64_t(DecoderBudget(imageBytes))) {
        Fail(error,
             "PNG decoder needs more than %ld bytes of memory for this file (the pixel "
             "limit's 4 bytes a pixel, %s)",
             DecoderBudget(imageBytes), kPixelLimitVariable);
        failed = true;
        rc = SPNG_EMEM;
      }
      if (rc == 0) wide = static_cast<unsigned char*>(std::malloc(bytes));
      if (rc == 0 && wide == nullptr) rc = SPNG_EMEM;
      if (rc == 0) rc = spng_decode_image(ctx, wide, bytes, fmt, 0);
      for (uint32_t y = 0; rc == 0 && y < ihdr.height; ++y) {
        unsigned char* row = band.Row(y);
        if (row == nullptr) rc = SPNG_EMEM;
        for (uint32_t x = 0; rc == 0 && x < ihdr.width; ++x) {
          uint16_t sample;  // in host order
          std::memcpy(&sample, wide + (size_t(y) * ihdr.width + x) * 2, 2);
          row[x] = static_cast<unsigned char>(sample >> 8);
        }
      }
    } else if (image != nullptr) {
      // Row by row straight into the padded rows; interlaced files visit each
      // row several times, so the row number comes from the decoder. 16-bit
      // gray rows go through one row of wide samples.
      const bool narrow = gray && ihdr.bit_depth == 16;
      const size_t rowBytes = size_t(ihdr.width) * channels * (narrow ? 2 : 1);
      if (narrow) wide = static_cast<unsigned char*>(std::malloc(rowBytes));
      rc = narrow && wide == nullptr
               ? SPNG_EMEM
               : spng_decode_image(ctx, nullptr, 0, fmt,
                                   SPNG_DECODE_PROGRESSIVE | (alpha ? SPNG_DECODE_TRNS : 0));
      const uint64_t passes = ihdr.interlace_method != 0 ? 7 : 1;
      while (rc == 0) {
        struct spng_row_info row;
        rc = spng_get_row_info(ctx, &row);
        if (rc != 0) break;
        if (!Step(d, uint64_t(row.pass) * ihdr.height + row.row_num, passes * ihdr.height)) {
          failed = true;
          break;
        }
        unsigned char* to = band.Row(row.row_num);
        if (to == nullptr) {
          rc = SPNG_EMEM;
          break;
        }
        rc = spng_decode_row(ctx, narrow ? wide : to, rowBytes);
        if ((rc == 0 || rc == SPNG_EOI) && narrow)
          for (uint32_t x = 0; x < ihdr.width; ++x) {
            uint16_t sample;  // in host order
            std::memcpy(&sample, wide + size_t(x) * 2, 2);
            to[x] = static_cast<unsigned char>(sample >> 8);
          }
      }
      if (rc == SPNG_EOI) rc = 0;
    }
    band.Release();
    // The chunks after the image too: a file cut before its end is refused.
    if (image != nullptr && rc == 0 && !failed) rc = spng_decode_chunks(ctx);
    if (image != nullptr && rc == 0 && !failed && !HasPngEnd(reader)) rc = SPNG_EOF;
    if (image != nullptr && (rc != 0 || failed)) {
      if (!failed) Fail(error, "%s PNG data: %s", PngTruncation(rc), spng_strerror(rc));
      delete image;
      image = nullptr;
    }
  }
  std::free(wide);
  spng_ctx_free(ctx);
  return image;
}

int PngWrite(spng_ctx*, void* user, void* data, size_t length) {
  return static_cast<CByteSink*>(user)->Put(data, length) ? 0 : SPNG_IO_ERROR;
}

bool EncodePng(const BitmapBuffer& b, CByteSink* out, CProgress* progress, char* error) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) {
    Fail(error, "not enough memory for the PNG encoder");
    return false;
  }
  const unsigned channels = Channels(b);
  struct spng_ihdr ihdr = {};
  ihdr.width = b.Width();
  ihdr.height = b.Height();
  ihdr.bit_depth = 8;
  ihdr.color_type = channels == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                    : channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR
                                    : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_png_stream(ctx, PngWrite, out);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                           SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const size_t rowBytes = size_t(b.Width()) * channels;
  CRowBand band(const_cast<BitmapBuffer*>(&b), LOCK_FOR_READ);
  bool cancelled = false;
  for (uint32_t y = 0; rc == 0 && y < b.Height(); ++y) {
    if (!progress->Report(y, b.Height())) {
      cancelled = true;
      break;
    }
    const unsigned char* row = band.Row(y);
    rc = row != nullptr ? spng_encode_row(ctx, row, rowBytes) : SPNG_EMEM;
  }
  band.Release();
  if (rc == SPNG_EOI) rc = 0;
  if (cancelled) {
    Fail(error, "cancelled");
  } else if (rc != 0 && out->Failed()) {
    Fail(error, "%s", out->Reason());
  } else if (rc != 0) {
    Fail(error, "PNG encoder: %s", spng_strerror(rc));
  }
  spng_ctx_free(ctx);
  return rc == 0 && !cancelled;
}

// ---- JPEG (libjpeg-turbo: errors long-jump back to the setjmp below) ----

struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

// Warnings (premature end of data, corrupt entropy data) mean the decoder would
// fill in made-up pixels: they fail the decode like errors do.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegErrorExit(cinfo);
}

void JpegNoOutput(j_common_ptr) {}

void SetUpJpegErrors(JpegError* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = JpegErrorExit;
  e->pub.emit_message = JpegEmitMessage;
  e->pub.output_message = JpegNoOutput;
  e->message[0] = '\0';
}

// The decoder's input: the stream's window handed over as it is.
struct JpegSource {
  jpeg_source_mgr pub;
  CByteSource* in;
};

void JpegInitSource(j_decompress_ptr) {}

boolean JpegFill(j_decompress_ptr cinfo) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  s->in->Advance(s->in->Available());
  if (s->in->Ensure(1) == 0) {
    // The standard answer to an early end: a warning (an error here), then an
    // end marker so that the decoder could go on.
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->pub.next_input_byte = kEoi;
    s->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  s->pub.next_input_byte = s->in->Next();
  s->pub.bytes_in_buffer = s->in->Available();
  return TRUE;
}

void JpegSkip(j_decompress_ptr cinfo, long count) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  if (size_t(count) <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= size_t(count);
    return;
  }
  const uint64_t rest = uint64_t(count) - s->pub.bytes_in_buffer;
  s->in->Advance(s->in->Available());
  s->in->Skip(rest);
  // The decoder's view is again the whole window, as JpegFill expects.
  s->pub.next_input_byte = s->in->Next();
  s->pub.bytes_in_buffer = s->in->Available();
}

void JpegTermSource(j_decompress_ptr) {}

// Everything the JPEG decoder keeps across a long jump lives here, in memory
// the jump cannot roll back.
struct JpegDecode {
  JpegError error;
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  JpegSource source;
  Decoding* decoding;
  BitmapBuffer* image;
  CRowBand* band;
  uint64_t imageBlocks;  // blocks of all components, for the scan budget
  uint64_t scanBlocks;   // blocks the scans so far cover
  int scan;              // the scan last counted
  bool reasonSet;        // the reason is in error already
};

// Called by the decoder between rows and scans: counts what the scans cover
// against the budget, reports progress and stops a cancelled load.
void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  j_decompress_ptr c = reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegDecode* d = static_cast<JpegDecode*>(cinfo->client_data);
  JpegError* e = &d->error;
  if (c->input_scan_number > kMaxJpegScans) {
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    longjmp(e->jump, 2);
  }
  if (c->input_scan_number != d->scan && c->comps_in_scan > 0) {
    d->scan = c->input_scan_number;
    for (int i = 0; i < c->comps_in_scan; ++i)
      d->scanBlocks +=
          uint64_t(c->cur_comp_info[i]->width_in_blocks) * c->cur_comp_info[i]->height_in_blocks;
    if (d->scanBlocks > kMaxJpegScanCover * d->imageBlocks) {
      std::snprintf(e->message, sizeof e->message,
                    "its scans cover the image more than %d times over", int(kMaxJpegScanCover));
      longjmp(e->jump, 2);
    }
  }
  const jpeg_progress_mgr* p = c->progress;
  const double passes = p->total_passes > 0 ? p->total_passes : 1;
  const double within = p->pass_limit > 0 ? double(p->pass_counter) / double(p->pass_limit) : 0;
  const double part = (p->completed_passes + (within > 1 ? 1 : within)) / passes;
  if (!Step(*d->decoding, uint64_t(part * 1000), 1000)) {
    d->reasonSet = true;  // the reason is "cancelled"
    longjmp(e->jump, 3);
  }
}

void DecodeJpegInto(JpegDecode* d) {
  char* error = d->decoding->error;
  jpeg_decompress_struct* cinfo = &d->cinfo;
  if (setjmp(d->error.jump) != 0) {
    if (!d->reasonSet && d->error.pub.msg_code == JERR_NO_BACKING_STORE)
      Fail(error,
           "JPEG decoder needs more than %ld bytes of memory for this file (the pixel limit's "
           "4 bytes a pixel, %s)",
           long(cinfo->mem != nullptr ? cinfo->mem->max_memory_to_use : 0), kPixelLimitVariable);
    else if (!d->reasonSet)
      Fail(error, "bad JPEG data: %s", d->error.message);
    if (d->band != nullptr) d->band->Release();
    delete d->band;
    d->band = nullptr;
    delete d->image;
    d->image = nullptr;
    jpeg_destroy_decompress(cinfo);
    return;
  }
  jpeg_create_decompress(cinfo);
  cinfo->progress = &d->progress;
  d->progress.progress_monitor = JpegProgress;
  cinfo->mem->max_memory_to_use = DecoderBudget(0);
  d->source.pub.init_source = JpegInitSource;
  d->source.pub.fill_input_buffer = JpegFill;
  d->source.pub.skip_input_data = JpegSkip;
  d->source.pub.resync_to_restart = jpeg_resync_to_restart;
  d->source.pub.term_source = JpegTermSource;
  d->source.pub.next_input_byte = d->source.in->Next();
  d->source.pub.bytes_in_buffer = d->source.in->Available();
  cinfo->src = &d->source.pub;
  jpeg_read_header(cinfo, TRUE);
  const bool gray = cinfo->num_components == 1;
  const unsigned channels = gray ? 1 : 3;
  const BitmapStorage storage =
      StorageFor(cinfo->image_width, cinfo->image_height, channels, d->decoding->options->storage);
  if (!CheckSize("JPEG", cinfo->image_width, cinfo->image_height, storage, error)) {
    d->reasonSet = true;
    longjmp(d->error.jump, 3);
  }
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    Fail(error, "CMYK JPEG images are not supported");
    d->reasonSet = true;
    longjmp(d->error.jump, 3);
  }
  d->imageBlocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info* comp = &cinfo->comp_info[i];
    const uint64_t across = (uint64_t(cinfo->image_width) * comp->h_samp_factor +
                             8 * uint64_t(cinfo->max_h_samp_factor) - 1) /
                            (8 * uint64_t(cinfo->max_h_samp_factor));
    const uint64_t down = (uint64_t(cinfo->image_height) * comp->v_samp_factor +
                           8 * uint64_t(cinfo->max_v_samp_factor) - 1) /
                          (8 * uint64_t(cinfo->max_v_samp_factor));
    d->imageBlocks += across * down;
  }
  const uint64_t imageBytes = storage == STORAGE_FILE ? 0
                                                      : uint64_t(cinfo->image_height) *
                                                            StrideFor(cinfo->image_width, channels);
  cinfo->mem->max_memory_to_use = DecoderBudget(imageBytes);
  // A file of several scans keeps every coefficient (2 bytes each, 64 a block,
  // blocks padded to whole MCUs): refused before the image exists when that
  // cannot fit. libjpeg enforces the same budget on everything it allocates.
  if (jpeg_has_multiple_scans(cinfo)) {
    uint64_t coefficients = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
      const jpeg_component_info* comp = &cinfo->comp_info[i];
      const uint64_t h = uint64_t(comp->h_samp_factor), v = uint64_t(comp->v_samp_factor);
      coefficients += (comp->width_in_blocks + h - 1) / h * h *
                      ((comp->height_in_blocks + v - 1) / v * v) * DCTSIZE2 * sizeof(JCOEF);
    }
    if (coefficients > uint64_t(cinfo->mem->max_memory_to_use)) {
      d->error.pub.msg_code = JERR_NO_BACKING_STORE;
      longjmp(d->error.jump, 2);
    }
  }
  cinfo->out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // The image exists before the decoder's buffers (a progressive file's
  // coefficients), which are then counted against what is left.
  d->image = NewImage(cinfo->image_width, cinfo->image_height, channels, storage, error);
  if (d->image == nullptr) {
    d->reasonSet = true;
    longjmp(d->error.jump, 3);
  }
  d->band = new (std::nothrow) CRowBand(d->image);
  if (d->band == nullptr) {
    Fail(error, "not enough memory for the JPEG decoder");
    d->reasonSet = true;
    longjmp(d->error.jump, 3);
  }
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = d->band->Row(cinfo->output_scanline);
    if (row == nullptr) {
      Fail(error, "cannot lock the image's rows");
      d->reasonSet = true;
      longjmp(d->error.jump, 3);
    }
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  d->band->Release();
  delete d->band;
  d->band = nullptr;
}

BitmapBuffer* DecodeJpeg(Decoding& decoding) {
  JpegDecode* d = new (std::nothrow) JpegDecode();
  if (d == nullptr) {
    Fail(decoding.error, "not enough memory for the JPEG decoder");
    return nullptr;
  }
  SetUpJpegErrors(&d->error);
  d->cinfo.err = &d->error.pub;
  d->cinfo.client_data = d;
  d->decoding = &decoding;
  d->source.in = decoding.in;
  d->scan = -1;
  DecodeJpegInto(d);
  BitmapBuffer* image = d->image;
  delete d;
  return image;
}

// The encoder's output: a buffer handed to the sink whenever it fills.
constexpr size_t kJpegOutputChunk = size_t(1) << 16;

struct JpegDestination {
  jpeg_destination_mgr pub;
  CByteSink* out;
  JOCTET buffer[kJpegOutputChunk];
};

void JpegInitDestination(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kJpegOutputChunk;
}

boolean JpegEmpty(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  if (!d->out->Put(d->buffer, kJpegOutputChunk)) ERREXIT(cinfo, JERR_FILE_WRITE);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kJpegOutputChunk;
  return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  if (!d->out->Put(d->buffer, kJpegOutputChunk - d->pub.free_in_buffer))
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct JpegEncode {
  JpegError error;
  jpeg_compress_struct cinfo;
  JpegDestination destination;
  CRowBand* band;
  CProgress* progress;
  bool cancelled;
};

bool EncodeJpegInto(JpegEncode* e, const BitmapBuffer& b, char* error) {
  jpeg_compress_struct* cinfo = &e->cinfo;
  if (setjmp(e->error.jump) != 0) {
    if (e->cancelled)
      Fail(error, "cancelled");
    else if (e->destination.out->Failed())
      Fail(error, "%s", e->destination.out->Reason());
    else
      Fail(error, "JPEG encoder: %s", e->error.message);
    if (e->band != nullptr) e->band->Release();
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  e->destination.pub.init_destination = JpegInitDestination;
  e->destination.pub.empty_output_buffer = JpegEmpty;
  e->destination.pub.term_destination = JpegTermDestination;
  cinfo->dest = &e->destination.pub;
  const unsigned channels = Channels(b);
  cinfo->image_width = b.Width();
  cinfo->image_height = b.Height();
  cinfo->input_components = int(channels);
  cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    if (!e->progress->Report(cinfo->next_scanline, cinfo->image_height)) {
      e->cancelled = true;
      longjmp(e->error.jump, 3);
    }
    JSAMPROW row = e->band->Row(cinfo->next_scanline);
    if (row == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  e->band->Release();
  return true;
}

bool EncodeJpeg(const BitmapBuffer& b, CByteSink* out, CProgress* progress, char* error) {
  JpegEncode* e = new (std::nothrow) JpegEncode();
  CRowBand* band = new (std::nothrow) CRowBand(const_cast<BitmapBuffer*>(&b), LOCK_FOR_READ);
  if (e == nullptr || band == nullptr) {
    delete e;
    delete band;
    Fail(error, "not enough memory for the JPEG encoder");
    return false;
  }
  SetUpJpegErrors(&e->error);
  e->cinfo.err = &e->error.pub;
  e->destination.out = out;
  e->band = band;
  e->progress = progress;
  const bool ok = EncodeJpegInto(e, b, error);
  delete band;
  delete e;
  return ok;
}

// ---- BMP (uncompressed 8-bit paletted, 24-bit and 32-bit) ----

uint32_t Le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const unsigned char* p) { return Le16(p) | Le16(p + 2) << 16; }

constexpr size_t kBmpFileHeader = 14;
constexpr uint32_t kBmpCoreHeader = 12;  // OS/2 1.x: 16-bit sizes, 3-byte palette entries
constexpr uint32_t kBmpInfoHeader = 40;
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;

BitmapBuffer* DecodeBmp(Decoding& d) {
  char* error = d.error;
  // The headers and the palette come from the first bytes; size is what of
  // them there is.
  const size_t size = d.in->Ensure(kBmpHeadBytes);
  const unsigned char* data = d.in->Next();
  const uint64_t fileSize = d.in->Size();
  if (size < kBmpFileHeader + 4) {
    Fail(error, "truncated BMP header");
    return nullptr;
  }
  const uint32_t offset = Le32(data + 10);
  const uint32_t headerSize = Le32(data + 14);
  const bool core = headerSize == kBmpCoreHeader;
  if (!core && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124) {
    Fail(error, "BMP header of %u bytes is not supported", headerSize);
    return nullptr;
  }
  if (size < kBmpFileHeader + headerSize) {
    Fail(error, "truncated BMP header");
    return nullptr;
  }
  const unsigned char* h = data + kBmpFileHeader;
  int64_t width, height;
  uint32_t planes, bpp, compression = kBiRgb, colors = 0;
  if (core) {
    width = Le16(h + 4);
    height = Le16(h + 6);
    planes = Le16(h + 8);
    bpp = Le16(h + 10);
  } else {
    width = int32_t(Le32(h + 4));
    height = int32_t(Le32(h + 8));
    planes = Le16(h + 12);
    bpp = Le16(h + 14);
    compression = Le32(h + 16);
    colors = Le32(h + 32);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (planes != 1) {
    Fail(error, "bad BMP header: %u planes", planes);
    return nullptr;
  }
  if (width < 0) {
    Fail(error, "bad BMP header: negative width");
    return nullptr;
  }
  if (bpp != 8 && bpp != 24 && bpp != 32) {
    Fail(error, "%u-bit BMP images are not supported (8, 24 and 32 are)", bpp);
    return nullptr;
  }
  // Channel masks of a 32-bit image: in the header from 52 bytes on, after a
  // 40-byte one.
  size_t tableAt = kBmpFileHeader + headerSize;
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  if (compression == kBiBitfields && bpp == 32) {
    const unsigned char* m = h + kBmpInfoHeader;
    if (headerSize == kBmpInfoHeader) {
      if (size < tableAt + 12) {
        Fail(error, "truncated BMP header");
        return nullptr;
      }
      tableAt += 12;
    }
    masks[0] = Le32(m);
    masks[1] = Le32(m + 4);
    masks[2] = Le32(m + 8);
    masks[3] = headerSize >= 56 ? Le32(m + 12) : 0;
    if (masks[0] != 0x00FF0000 || masks[1] != 0x0000FF00 || masks[2] != 0x000000FF ||
        (masks[3] != 0 && masks[3] != 0xFF000000)) {
      Fail(error, "BMP channel masks other than 8-bit BGRA are not supported");
      return nullptr;
    }
  } else if (compression != kBiRgb) {
    Fail(error, "compressed BMP images (method %u) are not supported", compression);
    return nullptr;
  }
  // Decided by the most channels the image can have (a gray palette gives 1).
  const unsigned mostChannels = bpp == 8 ? 3 : masks[3] != 0 ? 4 : 3;
  const BitmapStorage storage =
      StorageFor(uint64_t(width), uint64_t(height), mostChannels, d.options->storage);
  if (!CheckSize("BMP", uint64_t(width), uint64_t(height), storage, error)) return nullptr;

  // The palette of an 8-bit image lies between the headers and the pixels.
  unsigned char palette[256][3] = {};
  bool grayPalette = true;
  if (bpp == 8) {
    const unsigned entryBytes = core ? 3 : 4;
    if (colors == 0) colors = 256;
    if (colors > 256) {
      Fail(error, "bad BMP header: %u palette entries", colors);
      return nullptr;
    }
    const uint64_t tableEnd = tableAt + uint64_t(colors) * entryBytes;
    if (tableEnd > offset || tableEnd > size || offset > fileSize) {
      Fail(error, "truncated BMP palette");
      return nullptr;
    }
    for (uint32_t i = 0; i < colors; ++i) {
      const unsigned char* e = data + tableAt + size_t(i) * entryBytes;
      palette[i][0] = e[2];
      palette[i][1] = e[1];
      palette[i][2] = e[0];
      grayPalette = grayPalette && e[0] == e[1] && e[1] == e[2];
    }
  }
  const uint64_t rowBytes = (uint64_t(width) * bpp + 31) / 32 * 4;
  const uint64_t known = fileSize != kUnknownSize ? fileSize : UINT64_MAX;
  if (offset < tableAt || offset > known ||
      (fileSize != kUnknownSize && (fileSize - offset) / rowBytes < uint64_t(height))) {
    Fail(error, "truncated BMP file: %llu bytes of pixels needed from offset %u, %llu there",
         static_cast<unsigned long long>(rowBytes * uint64_t(height)), offset,
         static_cast<unsigned long long>(offset <= known ? known - offset : 0));
    return nullptr;
  }
  const unsigned channels = bpp == 8 ? (grayPalette ? 1 : 3) : masks[3] != 0 ? 4 : 3;
  // Indices that are their own gray values: the rows in the file are the
  // image's rows (padded to 4 bytes, as decoded ones are), read where they
  // lie; bottom-up ones through a map that reads each band's rows in order.
  bool ownGray = channels == 1 && colors == 256 && storage == STORAGE_FILE;
  for (unsigned i = 0; ownGray && i < 256; ++i) ownGray = palette[i][0] == i;
  if (ownGray && d.in->Descriptor() >= 0) {
    BitmapBuffer* mapped =
        BitmapBuffer::MapFile(d.in->Descriptor(), offset, uint32_t(width), uint32_t(height),
                              unsigned(rowBytes), FORMAT_GRAY8, kDefaultResolution, !topDown);
    if (mapped != nullptr && !Step(d, uint64_t(height), uint64_t(height))) {
      delete mapped;  // the load was cancelled
      return nullptr;
    }
    if (mapped != nullptr) return mapped;
  }
  if (d.in->Skip(offset) != offset) {
    Fail(error, "truncated BMP file: %llu bytes of pixels needed from offset %u, 0 there",
         static_cast<unsigned long long>(rowBytes * uint64_t(height)), offset);
    return nullptr;
  }
  unsigned char* in = static_cast<unsigned char*>(std::malloc(size_t(rowBytes)));
  BitmapBuffer* image = in != nullptr
                            ? NewImage(uint32_t(width), uint32_t(height), channels, storage, error)
                            : nullptr;
  if (in == nullptr)
    Fail(error, "not enough memory for a %llux%llu image", static_cast<unsigned long long>(width),
         static_cast<unsigned long long>(height));
  if (image == nullptr) {
    std::free(in);
    return nullptr;
  }
  bool ok = true;
  CRowBand band(image);
  for (int64_t y = 0; ok && y < height; ++y) {
    ok = Step(d, uint64_t(y), uint64_t(height));
    if (!ok) break;
    const size_t got = d.in->Read(in, size_t(rowBytes));
    if (got != rowBytes) {
      Fail(error, "truncated BMP file: %llu bytes of pixels needed from offset %u, %llu there",
           static_cast<unsigned long long>(rowBytes * uint64_t(height)), offset,
           static_cast<unsigned long long>(uint64_t(y) * rowBytes + got));
      ok = false;
      break;
    }
    unsigned char* out = band.Row(unsigned(topDown ? y : height - 1 - y));
    if (out == nullptr) {
      Fail(error, "cannot lock the image's rows");
      ok = false;
      break;
    }
    for (int64_t x = 0; ok && x < width; ++x) {
      if (bpp == 8) {
        const unsigned index = in[x];
        if (index >= colors) {
          Fail(error, "bad BMP data: palette index %u of %u entries", index, colors);
          ok = false;
        } else if (channels == 1) {
          out[x] = palette[index][0];
        } else {
          std::memcpy(out + 3 * x, palette[index], 3);
        }
      } else {
        const unsigned char* p = in + x * (bpp / 8);
        unsigned char* q = out + x * channels;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        if (channels == 4) q[3] = p[3];
      }
    }
  }
  band.Release();
  std::free(in);
  if (!ok) {
    delete image;
    return nullptr;
  }
  return image;
}

void Put16(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// 24-bit for RGB, 8-bit with a gray palette for gray; bottom-up rows, written
// from the last row up.
bool EncodeBmp(const BitmapBuffer& b, CByteSink* sink, CProgress* progress, char* error) {
  const unsigned channels = Channels(b);
  const uint32_t bpp = channels * 8;
  const uint64_t rowBytes = (uint64_t(b.Width()) * bpp + 31) / 32 * 4;
  const uint32_t paletteBytes = channels == 1 ? 256 * 4 : 0;
  const uint64_t offset = kBmpFileHeader + kBmpInfoHeader + paletteBytes;
  const uint64_t total = offset + rowBytes * b.Height();
  if (total > UINT32_MAX) {
    Fail(error, "image too large for a BMP file");
    return false;
  }
  unsigned char head[kBmpFileHeader + kBmpInfoHeader + 256 * 4] = {};
  unsigned char* row = static_cast<unsigned char*>(std::calloc(1, size_t(rowBytes)));
  if (row == nullptr) {
    Fail(error, "not enough memory to encode the BMP file");
    return false;
  }
  head[0] = 'B';
  head[1] = 'M';
  Put32(head + 2, uint32_t(total));
  Put32(head + 10, uint32_t(offset));
  unsigned char* h = head + kBmpFileHeader;
  Put32(h, kBmpInfoHeader);
  Put32(h + 4, b.Width());
  Put32(h + 8, b.Height());
  Put16(h + 12, 1);
  Put16(h + 14, bpp);
  Put32(h + 20, uint32_t(rowBytes * b.Height()));
  Put32(h + 24, 2835);  // 72 dpi in pixels per metre
  Put32(h + 28, 2835);
  if (channels == 1) {
    Put32(h + 32, 256);
    for (unsigned i = 0; i < 256; ++i) std::memset(h + kBmpInfoHeader + 4 * i, int(i), 3);
  }
  bool ok = sink->Put(head, size_t(offset));
  bool cancelled = false;
  CRowBand band(const_cast<BitmapBuffer*>(&b), LOCK_FOR_READ);
  for (uint32_t i = 0; ok && i < b.Height(); ++i) {
    if (!progress->Report(i, b.Height())) {
      cancelled = true;
      break;
    }
    const unsigned char* in = band.Row(b.Height() - 1 - i);
    if (in == nullptr) {
      Fail(error, "cannot lock the image's rows");
      std::free(row);
      return false;
    }
    if (channels == 1) {
      std::memcpy(row, in, b.Width());
    } else {
      for (uint32_t x = 0; x < b.Width(); ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    }
    ok = sink->Put(row, size_t(rowBytes));
  }
  band.Release();
  std::free(row);
  if (cancelled) {
    Fail(error, "cancelled");
    return false;
  }
  if (!ok) Fail(error, "%s", sink->Reason());
  return ok;
}

// ---- PNM: P2 and P5 (gray), P3 and P6 (RGB), any maxval from 1 to 65535 ----

constexpr uint32_t kMaxPnmValue = 65535;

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

BitmapBuffer* DecodePnm(Decoding& d) {
  char* error = d.error;
  CByteSource* in = d.in;
  in->Ensure(2);
  const char kind = char(in->Next()[1]);
  in->Advance(2);
  const bool ascii = kind == '2' || kind == '3';
  const unsigned channels = kind == '2' || kind == '5' ? 1 : 3;
  const char* name = channels == 1 ? "PGM" : "PPM";
  uint64_t width = 0, height = 0, maxval = 0;
  if (!ReadNumber(in, UINT32_MAX, &width) || !ReadNumber(in, UINT32_MAX, &height) ||
      !ReadNumber(in, kMaxPnmValue, &maxval)) {
    Fail(error, "bad %s header", name);
    return nullptr;
  }
  if (maxval == 0) {
    Fail(error, "bad %s header: maximum value 0", name);
    return nullptr;
  }
  const BitmapStorage storage = StorageFor(width, height, channels, d.options->storage);
  if (!CheckSize(name, width, height, storage, error)) return nullptr;
  const uint64_t samples = width * height * channels;
  const unsigned sampleBytes = maxval > 255 ? 2 : 1;
  const uint64_t size = in->Size();  // kUnknownSize for a stream
  const uint64_t left = size != kUnknownSize ? size - in->Position() : kUnknownSize;
  if (ascii && left != kUnknownSize && left / 2 < samples) {
    // Every sample takes a digit and a blank: refused before any allocation.
    Fail(error, "truncated %s file: %llu samples cannot fit in %llu bytes", name,
         static_cast<unsigned long long>(samples), static_cast<unsigned long long>(left));
    return nullptr;
  }
  if (!ascii) {
    // Exactly one blank separates the header from the samples.
    if (!IsSpace(in->Peek())) {
      Fail(error, "truncated %s file: no samples", name);
      return nullptr;
    }
    in->Advance(1);
    if (left != kUnknownSize && (left - 1) / sampleBytes < samples) {
      Fail(error, "truncated %s file: %llu bytes of samples needed, %llu there", name,
           static_cast<unsigned long long>(samples * sampleBytes),
           static_cast<unsigned long long>(left - 1));
      return nullptr;
    }
  }
  const size_t rowSamples = size_t(width) * channels;
  if (!ascii && maxval == 255 && storage == STORAGE_FILE && in->Descriptor() >= 0) {
    // The samples are the rows as a bitmap keeps them (without row padding):
    // the file's own bytes become the image, read where they lie. A file that
    // cannot be mapped is decoded as any other.
    BitmapBuffer* mapped = BitmapBuffer::MapFile(
        in->Descriptor(), in->Position(), uint32_t(width), uint32_t(height),
        unsigned(rowSamples), FormatFor(channels), kDefaultResolution, false);
    if (mapped != nullptr && !Step(d, height, height)) {
      delete mapped;  // the load was cancelled
      return nullptr;
    }
    if (mapped != nullptr) return mapped;
  }
  const size_t rowBytes = ascii ? 0 : rowSamples * sampleBytes;
  unsigned char* raw = rowBytes != 0 ? static_cast<unsigned char*>(std::malloc(rowBytes)) : nullptr;
  BitmapBuffer* image = rowBytes == 0 || raw != nullptr
                            ? NewImage(uint32_t(width), uint32_t(height), channels, storage, error)
                            : nullptr;
  if (rowBytes != 0 && raw == nullptr) Fail(error, "not enough memory for the %s rows", name);
  if (image == nullptr) {
    std::free(raw);
    return nullptr;
  }
  bool ok = true;
  CRowBand band(image);
  for (uint64_t y = 0; ok && y < height; ++y) {
    ok = Step(d, y, height);
    unsigned char* out = ok ? band.Row(unsigned(y)) : nullptr;
    if (ok && out == nullptr) {
      Fail(error, "cannot lock the image's rows");
      ok = false;
    }
    if (!ok) break;
    if (!ascii) {
      // Whole rows at a time; samples of 255 need no conversion.
      unsigned char* to = sampleBytes == 1 && maxval == 255 ? out : raw;
      const size_t got = in->Read(to, rowBytes);
      if (got != rowBytes) {
        Fail(error, "truncated %s file: %llu bytes of samples needed, %llu there", name,
             static_cast<unsigned long long>(samples * sampleBytes),
             static_cast<unsigned long long>(y * rowBytes + got));
        ok = false;
        break;
      }
      if (to == out) continue;
    }
    for (size_t i = 0; i < rowSamples; ++i) {
      uint64_t v = 0;
      if (ascii) {
        if (!ReadNumber(in, kMaxPnmValue, &v)) {
          Fail(error, "%s %s file: sample %llu of %llu unreadable",
               in->Peek() < 0 ? "truncated" : "bad", name,
               static_cast<unsigned long long>(y * rowSamples + i + 1),
               static_cast<unsigned long long>(samples));
          ok = false;
          break;
        }
      } else if (sampleBytes == 1) {
        v = raw[i];
      } else {
        v = uint64_t(raw[2 * i]) << 8 | raw[2 * i + 1];
      }
      if (v > maxval) {
        Fail(error, "bad %s data: sample %llu above the maximum %llu", name,
             static_cast<unsigned long long>(v), static_cast<unsigned long long>(maxval));
        ok = false;
        break;
      }
      out[i] = static_cast<unsigned char>(maxval == 255 ? v : (v * 255 + maxval / 2) / maxval);
    }
  }
  band.Release();
  std::free(raw);
  if (!ok) {
    delete image;
    return nullptr;
  }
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

// ---- recognising a file by its first bytes ----

bool Starts(const unsigned char* data, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

// The name of a known format this host does not read, or null.
const char* Unsupported(const unsigned char* data, size_t size) {
  static const struct {
    const char* magic;
    size_t length;
    const char* name;
  } kinds[] = {
      {"GIF8", 4, "GIF"},         {"8BPS", 4, "PSD"},
      {"#?RADIANCE", 10, "HDR"},  {"#?RGBE", 6, "HDR"},
      {"II*\0", 4, "TIFF"},       {"MM\0*", 4, "TIFF"},
      {"P1", 2, "PBM"},           {"P4", 2, "PBM"},
      {"P7", 2, "PAM"},           {"Pf", 2, "PFM"},
      {"PF", 2, "PFM"},           {"\0\0\1\0", 4, "ICO"},
      {"\xFF\x0A", 2, "JPEG XL"}, {"qoif", 4, "QOI"},
      {"%PDF", 4, "PDF"},         {"\x76\x2F\x31\x01", 4, "OpenEXR"},
  };
  for (const auto& k : kinds)
    if (Starts(data, size, k.magic, k.length)) return k.name;
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
    return "WebP";
  return nullptr;
}

}  // namespace

uint64_t PixelLimit() {
  uint64_t limit = g_pixelLimit.load(std::memory_order_relaxed);
  if (limit != 0) return limit;
  limit = kDefaultPixelLimit;
  if (const char* text = std::getenv(kPixelLimitVariable)) {
    // Digits only: strtoull would take a sign (-1 as 2^64 - 1) and blanks.
    uint64_t value = 0;
    bool ok = *text != '\0';
    for (const char* p = text; *p != '\0' && ok; ++p) {
      if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10)
        ok = false;
      else
        value = value * 10 + uint64_t(*p - '0');
    }
    if (ok && value != 0) {
      limit = value;
    } else {
      std::fprintf(stderr, "Bad %s, using %llu: \"%s\"\n", kPixelLimitVariable,
                   static_cast<unsigned long long>(kDefaultPixelLimit), text);
    }
  }
  g_pixelLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

void SetPixelLimit(uint64_t pixels) {
  g_pixelLimit.store(pixels != 0 ? pixels : kDefaultPixelLimit, std::memory_order_relaxed);
}

namespace {

// Recognises the format by the first bytes and decodes the rest.
BitmapBuffer* DecodeFrom(CByteSource* in, const LoadOptions& options, char* error) {
  error[0] = '\0';
  if (in->Failed()) {
    Fail(error, "not enough memory to read the file");
    return nullptr;
  }
  const size_t size = in->Ensure(16);
  const unsigned char* data = in->Next();
  CProgress progress(options.progress, options.context);
  Decoding d{in, &options, &progress, error};
  BitmapBuffer* image = nullptr;
  if (Starts(data, size, "\x89PNG\r\n\x1a\n", 8)) {
    image = DecodePng(d);
  } else if (Starts(data, size, "\xFF\xD8\xFF", 3)) {
    image = DecodeJpeg(d);
  } else if (Starts(data, size, "BM", 2)) {
    image = DecodeBmp(d);
  } else if (size >= 2 && data[0] == 'P' &&
             (data[1] == '2' || data[1] == '3' || data[1] == '5' || data[1] == '6')) {
    image = DecodePnm(d);
  } else if (size == 0) {
    Fail(error, "%s", in->Error() != 0 ? std::strerror(in->Error()) : "empty file");
  } else if (const char* name = Unsupported(data, size)) {
    Fail(error, "%s files are not supported (PNG, JPEG, BMP, PGM and PPM are)", name);
  } else {
    Fail(error, "not a PNG, JPEG, BMP, PGM or PPM file");
  }
  if (image == nullptr && in->Error() != 0 && !progress.Cancelled() && size != 0) {
    // A read that failed part way names the failure after the decoder's view.
    const size_t used = std::strlen(error);
    std::snprintf(error + used, kErrorSize - used, " (%s)", std::strerror(in->Error()));
  }
  if (image != nullptr) progress.Report(1, 1);
  return image;
}

}  // namespace

BitmapBuffer* DecodeImage(const unsigned char* data, size_t size, char* error) {
  CByteSource in(data, size);
  return DecodeFrom(&in, LoadOptions(), error);
}

BitmapBuffer* LoadImage(const char* path, char* error) {
  return LoadImage(path, error, LoadOptions());
}

BitmapBuffer* LoadImage(const char* path, char* error, const LoadOptions& options) {
  // Without blocking: a FIFO with no writer (or a device) must not hang the
  // open; anything but a regular file is refused before a byte is read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Fail(error, "%s", std::strerror(errno));
    return nullptr;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "%s", S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Read in order once: let the kernel read ahead and drop what was read.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  BitmapBuffer* image = nullptr;
  {
    // A file that shrank while read decodes as truncated.
    CByteSource in(fd, uint64_t(st.st_size));
    image = DecodeFrom(&in, options, error);
  }
  close(fd);
  return image;
}

BitmapBuffer* LoadImageStream(FILE* stream, char* error, const LoadOptions& options) {
  CByteSource in(stream);
  return DecodeFrom(&in, options, error);
}

FileType TypeOfPath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) return FILE_UNKNOWN;
  return TypeOfName(dot + 1);
}

FileType TypeOfName(const char* name) {
  static const struct {
    const char* name;
    FileType type;
  } types[] = {
      {"png", FILE_PNG}, {"jpg", FILE_JPEG}, {"jpeg", FILE_JPEG},
      {"bmp", FILE_BMP}, {"pgm", FILE_PGM},  {"ppm", FILE_PPM},
  };
  for (const auto& t : types)
    if (strcasecmp(name, t.name) == 0) return t.type;
  return FILE_UNKNOWN;
}

bool CheckSavable(const BitmapBuffer& b, FileType type, char* error) {
  const int format = b.Format();
  const bool fits = type == FILE_PGM   ? format == FORMAT_GRAY8
                    : type == FILE_PPM ? format == FORMAT_RGB24
                    : type == FILE_PNG ? format == FORMAT_RGB24 || format == FORMAT_GRAY8 ||
                                             format == FORMAT_RGBA32
                                       : format == FORMAT_RGB24 || format == FORMAT_GRAY8;
  if (type == FILE_UNKNOWN) {
    Fail(error, "unknown extension (use .png, .jpg, .bmp, .pgm or .ppm)");
  } else if (!fits) {
    Fail(error, "format %d cannot be written to this file type", format);
  } else if (b.Width() == 0 || b.Height() == 0) {
    Fail(error, "the bitmap has no pixels");
  } else if (b.Data() == nullptr) {
    Fail(error, "the bitmap holds no pixels");
  } else if (type == FILE_JPEG && (b.Width() > kMaxJpegSide || b.Height() > kMaxJpegSide)) {
    Fail(error, "a JPEG file holds at most %u pixels a side, the bitmap is %ux%u", kMaxJpegSide,
         b.Width(), b.Height());
  } else if (b.Width() > INT32_MAX || b.Height() > INT32_MAX) {
    Fail(error, "image too large for this file type");
  } else {
    return true;
  }
  return false;
}

namespace {

// Encodes b as type into sink (checked savable first); the sink is flushed.
bool EncodeTo(const BitmapBuffer& b, FileType type, CByteSink* sink, const SaveOptions& options,
              char* error) {
  if (!CheckSavable(b, type, error)) return false;
  CProgress progress(options.progress, options.context);
  bool ok = false;
  switch (type) {
    case FILE_PNG:
      ok = EncodePng(b, sink, &progress, error);
      break;
    case FILE_JPEG:
      ok = EncodeJpeg(b, sink, &progress, error);
      break;
    case FILE_BMP:
      ok = EncodeBmp(b, sink, &progress, error);
      break;
    case FILE_PGM:
    case FILE_PPM:
      ok = EncodePnm(b, sink, &progress, error);
      break;
    case FILE_UNKNOWN:
      break;
  }
  if (ok && !sink->Flush()) {
    Fail(error, "%s", sink->Reason());
    ok = false;
  }
  if (ok) progress.Report(1, 1);
  return ok;
}

}  // namespace

bool EncodeImage(const BitmapBuffer& b, FileType type, unsigned char** out, size_t* size,
                 char* error) {
  *out = nullptr;
  *size = 0;
  CByteSink sink;
  if (!EncodeTo(b, type, &sink, SaveOptions(), error)) return false;
  *out = sink.Take(size);
  return true;
}

bool SaveImage(const BitmapBuffer& b, const char* path, FileType type, char* error) {
  return SaveImage(b, path, type, error, SaveOptions());
}

bool CommitOutput(const BitmapBuffer& b, const char* path, FileType type, bool* done,
                  char* error);

bool SaveImage(const BitmapBuffer& b, const char* path, FileType type, char* error,
               const SaveOptions& options) {
  if (!CheckSavable(b, type, error)) return false;
  // A bitmap made as this very file (PrepareOutput) is saved by its commit.
  bool committed = false;
  const bool ok = CommitOutput(b, path, type, &committed, error);
  if (committed) {
    if (ok && options.progress != nullptr) options.progress(options.context, 100);
    return ok;
  }
  // Rows go into the temporary file as they are encoded.
  CAtomicFile file;
  if (!file.Open(path, error)) return false;
  CByteSink sink(&file);
  // A failed encode leaves the file to its destructor, which aborts it.
  if (!EncodeTo(b, type, &sink, options, error)) return false;
  return file.Commit(error);
}

bool SaveImageStream(const BitmapBuffer& b, FILE* stream, FileType type, char* error,
                     const SaveOptions& options) {
  CByteSink sink(stream);
  return EncodeTo(b, type, &sink, options, error);
}

}  // namespace hostimage

// Image files for the host: every decoder reads the header, checks the size
// against the pixel limit and only then allocates; a buffer leaves a decoder
// only when all of its rows decoded (a truncated or corrupt file is an error,
// never a partly filled image). libjpeg reports errors by longjmp, so the
// functions that call setjmp hold nothing that has a destructor.
#include "ImageFile.h"

#include "AtomicFile.h"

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
#include <spng.h>

namespace hostimage {
namespace {

// Longest side any decoded image may have, whatever the pixel limit: keeps
// every row computation far inside 32 bits.
constexpr uint32_t kMaxSide = 1u << 24;

// Files larger than this are not read: no image within the default limit needs
// one (plain-text PNM excepted, which is meant for small images).
constexpr uint64_t kMaxFileBytes = uint64_t(2) << 30;

// A progressive JPEG has about ten scans; thousands of scans over the whole
// image only burn time, so a file with more is refused.
constexpr int kMaxJpegScans = 1000;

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
  const uint64_t bytes = uint64_t(width) * channels;
  return static_cast<unsigned>((bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment);
}

ImageFormat FormatFor(unsigned channels) {
  return channels == 1 ? FORMAT_GRAY8 : channels == 3 ? FORMAT_RGB24 : FORMAT_RGBA32;
}

// Refuses sizes over the limits (reason in error); called before allocating.
bool CheckSize(const char* type, uint64_t width, uint64_t height, char* error) {
  if (width == 0 || height == 0) {
    Fail(error, "%s header declares an empty image (%llux%llu)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    return false;
  }
  const uint64_t limit = PixelLimit();
  if (width > kMaxSide || height > kMaxSide || width * height > limit) {
    Fail(error, "%s image of %llux%llu pixels exceeds the limit of %llu pixels (%s)", type,
         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
         static_cast<unsigned long long>(limit), kPixelLimitVariable);
    return false;
  }
  return true;
}

// A zeroed buffer for a decoded image, or null (reason in error).
BitmapBuffer* NewImage(uint32_t width, uint32_t height, unsigned channels, char* error) {
  BitmapBuffer* b =
      new (std::nothrow) BitmapBuffer(width, height, StrideFor(width, channels),
                                      FormatFor(channels), kDefaultResolution, 0, nullptr, false);
  if (b != nullptr && b->Data() == nullptr) {
    delete b;
    b = nullptr;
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

// ---- PNG (libspng: plain return codes, no long jumps) ----

// Whether the file holds the whole end chunk (the decoder accepts one cut
// inside its checksum).
bool HasPngEnd(const unsigned char* data, size_t size) {
  static const unsigned char kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  return memmem(data, size, kEnd, sizeof kEnd) != nullptr;
}

BitmapBuffer* DecodePng(const unsigned char* data, size_t size, char* error) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) {
    Fail(error, "not enough memory for the PNG decoder");
    return nullptr;
  }
  BitmapBuffer* image = nullptr;
  unsigned char* wide = nullptr;  // 16-bit gray samples, narrowed afterwards
  struct spng_ihdr ihdr;
  struct spng_trns trns;
  int rc = spng_set_image_limits(ctx, kMaxSide, kMaxSide);
  if (rc == 0) rc = spng_set_chunk_limits(ctx, kPngChunkLimit, kPngChunkCache);
  if (rc == 0) rc = spng_set_png_buffer(ctx, data, size);
  if (rc == 0) rc = spng_get_ihdr(ctx, &ihdr);
  if (rc != 0) {
    Fail(error, "bad PNG header: %s", spng_strerror(rc));
  } else if (!CheckSize("PNG", ihdr.width, ihdr.height, error)) {
    // refused by size
  } else if ((rc = spng_get_trns(ctx, &trns)) != 0 && rc != SPNG_ECHUNKAVAIL) {
    // Reading up to the image data failed: before any pixel memory exists.
    Fail(error, "%s PNG file: %s", rc == SPNG_IO_EOF || rc == SPNG_EOF ? "truncated" : "bad",
         spng_strerror(rc));
  } else {
    const bool hasTrns = rc == 0;
    const bool gray = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns;
    const bool alpha = hasTrns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    const unsigned channels = gray ? 1 : alpha ? 4 : 3;
    const int fmt = gray    ? (ihdr.bit_depth == 16 ? SPNG_FMT_PNG : SPNG_FMT_G8)
                    : alpha ? SPNG_FMT_RGBA8
                            : SPNG_FMT_RGB8;
    image = NewImage(ihdr.width, ihdr.height, channels, error);
    if (image != nullptr && gray && ihdr.bit_depth == 16) {
      // Whole image at 2 bytes a sample, then the high bytes into the rows.
      size_t bytes = 0;
      rc = spng_decoded_image_size(ctx, fmt, &bytes);
      if (rc == 0) wide = static_cast<unsigned char*>(std::malloc(bytes));
      if (rc == 0 && wide == nullptr) rc = SPNG_EMEM;
      if (rc == 0) rc = spng_decode_image(ctx, wide, bytes, fmt, 0);
      if (rc == 0)
        for (uint32_t y = 0; y < ihdr.height; ++y)
          for (uint32_t x = 0; x < ihdr.width; ++x) {
            uint16_t sample;  // in host order
            std::memcpy(&sample, wide + (size_t(y) * ihdr.width + x) * 2, 2);
            image->Data()[size_t(y) * image->Stride() + x] =
                static_cast<unsigned char>(sample >> 8);
          }
    } else if (image != nullptr) {
      // Row by row straight into the padded rows; interlaced files visit each
      // row several times, so the row number comes from the decoder.
      rc = spng_decode_image(ctx, nullptr, 0, fmt,
                             SPNG_DECODE_PROGRESSIVE | (alpha ? SPNG_DECODE_TRNS : 0));
      const size_t rowBytes = size_t(ihdr.width) * channels;
      while (rc == 0) {
        struct spng_row_info row;
        rc = spng_get_row_info(ctx, &row);
        if (rc != 0) break;
        rc = spng_decode_row(ctx, image->Data() + size_t(row.row_num) * image->Stride(), rowBytes);
      }
      if (rc == SPNG_EOI) rc = 0;
    }
    // The chunks after the image too: a file cut before its end is refused.
    if (image != nullptr && rc == 0) rc = spng_decode_chunks(ctx);
    if (image != nullptr && rc == 0 && !HasPngEnd(data, size)) rc = SPNG_EOF;
    if (image != nullptr && rc != 0) {
      Fail(error, "%s PNG data: %s", rc == SPNG_IO_EOF || rc == SPNG_EOF ? "truncated" : "bad",
           spng_strerror(rc));
      delete image;
      image = nullptr;
    }
  }
  std::free(wide);
  spng_ctx_free(ctx);
  return image;
}

bool EncodePng(const BitmapBuffer& b, unsigned char** out, size_t* size, char* error) {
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
  int rc = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                           SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const size_t rowBytes = size_t(b.Width()) * channels;
  for (uint32_t y = 0; rc == 0 && y < b.Height(); ++y)
    rc = spng_encode_row(ctx, b.Data() + size_t(y) * b.Stride(), rowBytes);
  if (rc == SPNG_EOI) rc = 0;
  if (rc == 0) {
    void* png = spng_get_png_buffer(ctx, size, &rc);
    *out = static_cast<unsigned char*>(png);
    if (png == nullptr && rc == 0) rc = SPNG_EMEM;
  }
  if (rc != 0) Fail(error, "PNG encoder: %s", spng_strerror(rc));
  spng_ctx_free(ctx);
  return rc == 0;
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

void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    longjmp(e->jump, 2);
  }
}

void SetUpJpegErrors(JpegError* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = JpegErrorExit;
  e->pub.emit_message = JpegEmitMessage;
  e->pub.output_message = JpegNoOutput;
  e->message[0] = '\0';
}

// Everything the JPEG decoder keeps across a long jump lives here, in memory
// the jump cannot roll back.
struct JpegDecode {
  JpegError error;
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  BitmapBuffer* image;
  bool sizeRefused;
};

void DecodeJpegInto(JpegDecode* d, const unsigned char* data, size_t size, char* error) {
  jpeg_decompress_struct* cinfo = &d->cinfo;
  if (setjmp(d->error.jump) != 0) {
    if (!d->sizeRefused) Fail(error, "bad JPEG data: %s", d->error.message);
    delete d->image;
    d->image = nullptr;
    jpeg_destroy_decompress(cinfo);
    return;
  }
  jpeg_create_decompress(cinfo);
  cinfo->progress = &d->progress;
  d->progress.progress_monitor = JpegProgress;
  // libjpeg-turbo allocates no more than this (it has no backing store).
  cinfo->mem->max_memory_to_use =
      static_cast<long>(PixelLimit() > LONG_MAX / 8 ? LONG_MAX : PixelLimit() * 8);
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  if (!CheckSize("JPEG", cinfo->image_width, cinfo->image_height, error)) {
    d->sizeRefused = true;
    longjmp(d->error.jump, 3);
  }
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    Fail(error, "CMYK JPEG images are not supported");
    d->sizeRefused = true;
    longjmp(d->error.jump, 3);
  }
  const bool gray = cinfo->num_components == 1;
  cinfo->out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(cinfo);
  d->image = NewImage(cinfo->output_width, cinfo->output_height, gray ? 1 : 3, error);
  if (d->image == nullptr) {
    d->sizeRefused = true;
    longjmp(d->error.jump, 3);
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = d->image->Data() + size_t(cinfo->output_scanline) * d->image->Stride();
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
}

BitmapBuffer* DecodeJpeg(const unsigned char* data, size_t size, char* error) {
  JpegDecode* d = new (std::nothrow) JpegDecode();
  if (d == nullptr) {
    Fail(error, "not enough memory for the JPEG decoder");
    return nullptr;
  }
  SetUpJpegErrors(&d->error);
  d->cinfo.err = &d->error.pub;
  DecodeJpegInto(d, data, size, error);
  BitmapBuffer* image = d->image;
  delete d;
  return image;
}

struct JpegEncode {
  JpegError error;
  jpeg_compress_struct cinfo;
  unsigned char* out;
  unsigned long size;
};

bool EncodeJpegInto(JpegEncode* e, const BitmapBuffer& b, char* error) {
  jpeg_compress_struct* cinfo = &e->cinfo;
  if (setjmp(e->error.jump) != 0) {
    Fail(error, "JPEG encoder: %s", e->error.message);
    jpeg_destroy_compress(cinfo);
    std::free(e->out);
    e->out = nullptr;
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &e->out, &e->size);
  const unsigned channels = Channels(b);
  cinfo->image_width = b.Width();
  cinfo->image_height = b.Height();
  cinfo->input_components = int(channels);
  cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<unsigned char*>(b.Data()) + size_t(cinfo->next_scanline) * b.Stride();
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

bool EncodeJpeg(const BitmapBuffer& b, unsigned char** out, size_t* size, char* error) {
  JpegEncode* e = new (std::nothrow) JpegEncode();
  if (e == nullptr) {
    Fail(error, "not enough memory for the JPEG encoder");
    return false;
  }
  SetUpJpegErrors(&e->error);
  e->cinfo.err = &e->error.pub;
  const bool ok = EncodeJpegInto(e, b, error);
  *out = e->out;
  *size = e->size;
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

BitmapBuffer* DecodeBmp(const unsigned char* data, size_t size, char* error) {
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
  if (!CheckSize("BMP", uint64_t(width), uint64_t(height), error)) return nullptr;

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
    if (tableAt + uint64_t(colors) * entryBytes > offset || offset > size) {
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
  if (offset < tableAt || offset > size || (size - offset) / rowBytes < uint64_t(height)) {
    Fail(error, "truncated BMP file: %llu bytes of pixels needed from offset %u, %llu there",
         static_cast<unsigned long long>(rowBytes * uint64_t(height)), offset,
         static_cast<unsigned long long>(offset <= size ? size - offset : 0));
    return nullptr;
  }
  const unsigned channels = bpp == 8 ? (grayPalette ? 1 : 3) : masks[3] != 0 ? 4 : 3;
  BitmapBuffer* image = NewImage(uint32_t(width), uint32_t(height), channels, error);
  if (image == nullptr) return nullptr;
  for (int64_t y = 0; y < height; ++y) {
    const unsigned char* in = data + offset + size_t(y) * rowBytes;
    unsigned char* out = image->Data() + size_t(topDown ? y : height - 1 - y) * image->Stride();
    for (int64_t x = 0; x < width; ++x) {
      if (bpp == 8) {
        const unsigned index = in[x];
        if (index >= colors) {
          Fail(error, "bad BMP data: palette index %u of %u entries", index, colors);
          delete image;
          return nullptr;
        }
        if (channels == 1) {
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

// 24-bit for RGB, 8-bit with a gray palette for gray; bottom-up rows.
bool EncodeBmp(const BitmapBuffer& b, unsigned char** out, size_t* size, char* error) {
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
  unsigned char* file = static_cast<unsigned char*>(std::calloc(1, size_t(total)));
  if (file == nullptr) {
    Fail(error, "not enough memory to encode the BMP file");
    return false;
  }
  file[0] = 'B';
  file[1] = 'M';
  Put32(file + 2, uint32_t(total));
  Put32(file + 10, uint32_t(offset));
  unsigned char* h = file + kBmpFileHeader;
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
  for (uint32_t y = 0; y < b.Height(); ++y) {
    const unsigned char* in = b.Data() + size_t(y) * b.Stride();
    unsigned char* row = file + offset + size_t(b.Height() - 1 - y) * rowBytes;
    if (channels == 1) {
      std::memcpy(row, in, b.Width());
    } else {
      for (uint32_t x = 0; x < b.Width(); ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    }
  }
  *out = file;
  *size = size_t(total);
  return true;
}

// ---- PNM: P2 and P5 (gray), P3 and P6 (RGB), any maxval from 1 to 65535 ----

constexpr uint32_t kMaxPnmValue = 65535;

struct PnmCursor {
  const unsigned char* data;
  size_t size, pos;
};

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips blanks and comments (from '#' to the end of the line).
void SkipBlanks(PnmCursor* c) {
  while (c->pos < c->size) {
    if (IsSpace(c->data[c->pos])) {
      ++c->pos;
    } else if (c->data[c->pos] == '#') {
      while (c->pos < c->size && c->data[c->pos] != '\n' && c->data[c->pos] != '\r') ++c->pos;
    } else {
      break;
    }
  }
}

// The next decimal number up to limit; false at the end of data, on anything
// that is no digit, or on a larger number.
bool ReadNumber(PnmCursor* c, uint64_t limit, uint64_t* value) {
  SkipBlanks(c);
  if (c->pos >= c->size || c->data[c->pos] < '0' || c->data[c->pos] > '9') return false;
  uint64_t v = 0;
  while (c->pos < c->size && c->data[c->pos] >= '0' && c->data[c->pos] <= '9') {
    v = v * 10 + (c->data[c->pos++] - '0');
    if (v > limit) return false;
  }
  if (c->pos < c->size && !IsSpace(c->data[c->pos]) && c->data[c->pos] != '#') return false;
  *value = v;
  return true;
}

BitmapBuffer* DecodePnm(const unsigned char* data, size_t size, char* error) {
  const char kind = char(data[1]);
  const bool ascii = kind == '2' || kind == '3';
  const unsigned channels = kind == '2' || kind == '5' ? 1 : 3;
  const char* name = channels == 1 ? "PGM" : "PPM";
  PnmCursor c{data, size, 2};
  uint64_t width = 0, height = 0, maxval = 0;
  if (!ReadNumber(&c, UINT32_MAX, &width) || !ReadNumber(&c, UINT32_MAX, &height) ||
      !ReadNumber(&c, kMaxPnmValue, &maxval)) {
    Fail(error, "bad %s header", name);
    return nullptr;
  }
  if (maxval == 0) {
    Fail(error, "bad %s header: maximum value 0", name);
    return nullptr;
  }
  if (!CheckSize(name, width, height, error)) return nullptr;
  const uint64_t samples = width * height * channels;
  const unsigned sampleBytes = maxval > 255 ? 2 : 1;
  if (ascii && (size - c.pos) / 2 < samples) {
    // Every sample takes a digit and a blank: refused before any allocation.
    Fail(error, "truncated %s file: %llu samples cannot fit in %llu bytes", name,
         static_cast<unsigned long long>(samples), static_cast<unsigned long long>(size - c.pos));
    return nullptr;
  }
  if (!ascii) {
    // Exactly one blank separates the header from the samples.
    if (c.pos >= size || !IsSpace(data[c.pos])) {
      Fail(error, "truncated %s file: no samples", name);
      return nullptr;
    }
    ++c.pos;
    if ((size - c.pos) / sampleBytes < samples) {
      Fail(error, "truncated %s file: %llu bytes of samples needed, %llu there", name,
           static_cast<unsigned long long>(samples * sampleBytes),
           static_cast<unsigned long long>(size - c.pos));
      return nullptr;
    }
  }
  BitmapBuffer* image = NewImage(uint32_t(width), uint32_t(height), channels, error);
  if (image == nullptr) return nullptr;
  const size_t rowSamples = size_t(width) * channels;
  for (uint64_t y = 0; y < height; ++y) {
    unsigned char* out = image->Data() + size_t(y) * image->Stride();
    for (size_t i = 0; i < rowSamples; ++i) {
      uint64_t v = 0;
      if (ascii) {
        if (!ReadNumber(&c, kMaxPnmValue, &v)) {
          Fail(error, "%s %s file: sample %llu of %llu unreadable",
               c.pos >= size ? "truncated" : "bad", name,
               static_cast<unsigned long long>(y * rowSamples + i + 1),
               static_cast<unsigned long long>(samples));
          delete image;
          return nullptr;
        }
      } else if (sampleBytes == 1) {
        v = data[c.pos++];
      } else {
        v = uint64_t(data[c.pos]) << 8 | data[c.pos + 1];
        c.pos += 2;
      }
      if (v > maxval) {
        Fail(error, "bad %s data: sample %llu above the maximum %llu", name,
             static_cast<unsigned long long>(v), static_cast<unsigned long long>(maxval));
        delete image;
        return nullptr;
      }
      out[i] = static_cast<unsigned char>(maxval == 255 ? v : (v * 255 + maxval / 2) / maxval);
    }
  }
  return image;
}

bool EncodePnm(const BitmapBuffer& b, unsigned char** out, size_t* size, char* error) {
  const unsigned channels = Channels(b);
  char header[64];
  const int headerBytes = std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n",
                                        channels == 1 ? '5' : '6', b.Width(), b.Height());
  const size_t rowBytes = size_t(b.Width()) * channels;
  const size_t total = size_t(headerBytes) + rowBytes * b.Height();
  unsigned char* file = static_cast<unsigned char*>(std::malloc(total));
  if (file == nullptr) {
    Fail(error, "not enough memory to encode the file");
    return false;
  }
  std::memcpy(file, header, size_t(headerBytes));
  for (uint32_t y = 0; y < b.Height(); ++y)
    std::memcpy(file + headerBytes + y * rowBytes, b.Data() + size_t(y) * b.Stride(), rowBytes);
  *out = file;
  *size = total;
  return true;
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
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && value != 0) limit = value;
  }
  g_pixelLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

void SetPixelLimit(uint64_t pixels) {
  g_pixelLimit.store(pixels != 0 ? pixels : kDefaultPixelLimit, std::memory_order_relaxed);
}

BitmapBuffer* DecodeImage(const unsigned char* data, size_t size, char* error) {
  error[0] = '\0';
  if (Starts(data, size, "\x89PNG\r\n\x1a\n", 8)) return DecodePng(data, size, error);
  if (Starts(data, size, "\xFF\xD8\xFF", 3)) return DecodeJpeg(data, size, error);
  if (Starts(data, size, "BM", 2)) return DecodeBmp(data, size, error);
  if (size >= 2 && data[0] == 'P' &&
      (data[1] == '2' || data[1] == '3' || data[1] == '5' || data[1] == '6'))
    return DecodePnm(data, size, error);
  if (size == 0) {
    Fail(error, "empty file");
  } else if (const char* name = Unsupported(data, size)) {
    Fail(error, "%s files are not supported (PNG, JPEG, BMP, PGM and PPM are)", name);
  } else {
    Fail(error, "not a PNG, JPEG, BMP, PGM or PPM file");
  }
  return nullptr;
}

BitmapBuffer* LoadImage(const char* path, char* error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(error, "%s", std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "%s", S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    close(fd);
    return nullptr;
  }
  if (uint64_t(st.st_size) > kMaxFileBytes) {
    Fail(error, "file larger than %llu bytes", static_cast<unsigned long long>(kMaxFileBytes));
    close(fd);
    return nullptr;
  }
  const size_t size = size_t(st.st_size);
  unsigned char* data = static_cast<unsigned char*>(std::malloc(size != 0 ? size : 1));
  if (data == nullptr) {
    Fail(error, "not enough memory to read the file");
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  const int readErrno = errno;
  close(fd);
  BitmapBuffer* image = nullptr;
  if (got < size && readErrno != 0 && got == 0) {
    Fail(error, "%s", std::strerror(readErrno));
  } else {
    image = DecodeImage(data, got, error);  // a file that shrank decodes as truncated
  }
  std::free(data);
  return image;
}

FileType TypeOfPath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) return FILE_UNKNOWN;
  static const struct {
    const char* ext;
    FileType type;
  } types[] = {
      {".png", FILE_PNG}, {".jpg", FILE_JPEG}, {".jpeg", FILE_JPEG},
      {".bmp", FILE_BMP}, {".pgm", FILE_PGM},  {".ppm", FILE_PPM},
  };
  for (const auto& t : types)
    if (strcasecmp(dot, t.ext) == 0) return t.type;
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

bool EncodeImage(const BitmapBuffer& b, FileType type, unsigned char** out, size_t* size,
                 char* error) {
  *out = nullptr;
  *size = 0;
  if (!CheckSavable(b, type, error)) return false;
  switch (type) {
    case FILE_PNG:
      return EncodePng(b, out, size, error);
    case FILE_JPEG:
      return EncodeJpeg(b, out, size, error);
    case FILE_BMP:
      return EncodeBmp(b, out, size, error);
    case FILE_PGM:
    case FILE_PPM:
      return EncodePnm(b, out, size, error);
    case FILE_UNKNOWN:
      break;
  }
  return false;
}

bool SaveImage(const BitmapBuffer& b, const char* path, FileType type, char* error) {
  unsigned char* data = nullptr;
  size_t size = 0;
  if (!EncodeImage(b, type, &data, &size, error)) {
    std::free(data);
    return false;
  }
  CAtomicFile file;
  const bool ok = file.Open(path, error) && file.Write(data, size, error) && file.Commit(error);
  std::free(data);
  return ok;
}

}  // namespace hostimage

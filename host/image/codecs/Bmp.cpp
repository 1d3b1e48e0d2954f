// SPDX-License-Identifier: MIT
// BMP of its own: uncompressed 8-bit paletted, 24-bit and 32-bit (BGRA masks
// only) read, with the OS/2 1.x and the Windows headers of 40 to 124 bytes;
// 24-bit RGB and 8-bit gray written.
#include "Codec.h"

#include <cstdlib>
#include <cstring>

namespace hostimage {
namespace codec {
namespace {

// Bytes of a BMP file read for its headers and palette at once (all of them
// fit: 14 + 124 + 12 + 1024).
constexpr size_t kBmpHeadBytes = 2048;

constexpr size_t kBmpFileHeader = 14;
constexpr uint32_t kBmpCoreHeader = 12;  // OS/2 1.x: 16-bit sizes, 3-byte palette entries
constexpr uint32_t kBmpInfoHeader = 40;
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;

uint32_t Le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const unsigned char* p) { return Le16(p) | Le16(p + 2) << 16; }

bool RecogniseBmp(const unsigned char* data, size_t size) { return Starts(data, size, "BM", 2); }

// What the headers of a file say, and what the decoder made of them.
struct BmpLayout {
  const unsigned char* data;  // the first bytes of the file
  size_t size;                // how many of them there are
  uint64_t fileSize;          // kUnknownSize for a stream
  uint32_t offset;            // of the pixels
  uint32_t headerSize;
  bool core;  // the OS/2 1.x header
  int64_t width, height;
  bool topDown;
  uint32_t planes, bpp, compression, colors;
  size_t tableAt;  // where the palette starts
  uint32_t masks[4];
  unsigned char palette[256][3];
  bool grayPalette;
  unsigned channels;  // of the image
  BitmapStorage storage;
  uint64_t rowBytes;  // of the file's rows
};

// Header: the file header and the info header, whichever of them it is.
bool ReadBmpHeader(BmpLayout& l, char* error) {
  if (l.size < kBmpFileHeader + 4) {
    Fail(error, "truncated BMP header");
    return false;
  }
  l.offset = Le32(l.data + 10);
  l.headerSize = Le32(l.data + 14);
  l.core = l.headerSize == kBmpCoreHeader;
  const uint32_t hs = l.headerSize;
  if (!l.core && hs != 40 && hs != 52 && hs != 56 && hs != 108 && hs != 124) {
    Fail(error, "BMP header of %u bytes is not supported", hs);
    return false;
  }
  if (l.size < kBmpFileHeader + hs) {
    Fail(error, "truncated BMP header");
    return false;
  }
  const unsigned char* h = l.data + kBmpFileHeader;
  l.compression = kBiRgb;
  l.colors = 0;
  if (l.core) {
    l.width = Le16(h + 4);
    l.height = Le16(h + 6);
    l.planes = Le16(h + 8);
    l.bpp = Le16(h + 10);
  } else {
    l.width = int32_t(Le32(h + 4));
    l.height = int32_t(Le32(h + 8));
    l.planes = Le16(h + 12);
    l.bpp = Le16(h + 14);
    l.compression = Le32(h + 16);
    l.colors = Le32(h + 32);
  }
  l.topDown = l.height < 0;
  if (l.topDown) l.height = -l.height;
  return true;
}

// Checks: planes, width and depth as read; then the channel masks of a 32-bit
// image (in the header from 52 bytes on, after a 40-byte one) or no
// compression.
bool CheckBmpHeader(BmpLayout& l, char* error) {
  if (l.planes != 1) {
    Fail(error, "bad BMP header: %u planes", l.planes);
    return false;
  }
  if (l.width < 0) {
    Fail(error, "bad BMP header: negative width");
    return false;
  }
  if (l.bpp != 8 && l.bpp != 24 && l.bpp != 32) {
    Fail(error, "%u-bit BMP images are not supported (8, 24 and 32 are)", l.bpp);
    return false;
  }
  l.tableAt = kBmpFileHeader + l.headerSize;
  const uint32_t standard[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  std::memcpy(l.masks, standard, sizeof l.masks);
  if (l.compression != kBiBitfields || l.bpp != 32) {
    if (l.compression == kBiRgb) return true;
    Fail(error, "compressed BMP images (method %u) are not supported", l.compression);
    return false;
  }
  const unsigned char* m = l.data + kBmpFileHeader + kBmpInfoHeader;
  if (l.headerSize == kBmpInfoHeader) {
    if (l.size < l.tableAt + 12) {
      Fail(error, "truncated BMP header");
      return false;
    }
    l.tableAt += 12;
  }
  for (int i = 0; i < 3; ++i) l.masks[i] = Le32(m + 4 * i);
  l.masks[3] = l.headerSize >= 56 ? Le32(m + 12) : 0;
  if (std::memcmp(l.masks, standard, 3 * sizeof l.masks[0]) != 0 ||
      (l.masks[3] != 0 && l.masks[3] != 0xFF000000)) {
    Fail(error, "BMP channel masks other than 8-bit BGRA are not supported");
    return false;
  }
  return true;
}

// The palette of an 8-bit image, which lies between the headers and the pixels.
bool ReadBmpPalette(BmpLayout& l, char* error) {
  l.grayPalette = true;
  if (l.bpp != 8) return true;
  const unsigned entryBytes = l.core ? 3 : 4;
  if (l.colors == 0) l.colors = 256;
  if (l.colors > 256) {
    Fail(error, "bad BMP header: %u palette entries", l.colors);
    return false;
  }
  const uint64_t tableEnd = l.tableAt + uint64_t(l.colors) * entryBytes;
  if (tableEnd > l.offset || tableEnd > l.size || l.offset > l.fileSize) {
    Fail(error, "truncated BMP palette");
    return false;
  }
  for (uint32_t i = 0; i < l.colors; ++i) {
    const unsigned char* e = l.data + l.tableAt + size_t(i) * entryBytes;
    l.palette[i][0] = e[2];
    l.palette[i][1] = e[1];
    l.palette[i][2] = e[0];
    l.grayPalette = l.grayPalette && e[0] == e[1] && e[1] == e[2];
  }
  return true;
}

void FailBmpPixels(const BmpLayout& l, uint64_t there, char* error) {
  Fail(error, "truncated BMP file: %llu bytes of pixels needed from offset %u, %llu there",
       static_cast<unsigned long long>(l.rowBytes * uint64_t(l.height)), l.offset,
       static_cast<unsigned long long>(there));
}

// Checks: the pixels' offset and, when the file's size is known, that every
// row is there; then the stream moved to the first row.
bool SeekBmpPixels(BmpLayout& l, CByteSource* in, char* error) {
  l.rowBytes = (uint64_t(l.width) * l.bpp + 31) / 32 * 4;
  const uint64_t known = l.fileSize != kUnknownSize ? l.fileSize : UINT64_MAX;
  if (l.offset < l.tableAt || l.offset > known ||
      (l.fileSize != kUnknownSize && (l.fileSize - l.offset) / l.rowBytes < uint64_t(l.height))) {
    FailBmpPixels(l, l.offset <= known ? known - l.offset : 0, error);
    return false;
  }
  l.channels = l.bpp == 8 ? (l.grayPalette ? 1 : 3) : l.masks[3] != 0 ? 4 : 3;
  if (in->Skip(l.offset) != l.offset) {
    FailBmpPixels(l, 0, error);
    return false;
  }
  return true;
}

// One row of the file into one row of the image; false (reason in error) on a
// palette index past the palette.
bool ConvertBmpRow(const BmpLayout& l, const unsigned char* in, unsigned char* out, char* error) {
  for (int64_t x = 0; x < l.width; ++x) {
    if (l.bpp == 8) {
      const unsigned index = in[x];
      if (index >= l.colors) {
        Fail(error, "bad BMP data: palette index %u of %u entries", index, l.colors);
        return false;
      }
      if (l.channels == 1)
        out[x] = l.palette[index][0];
      else
        std::memcpy(out + 3 * x, l.palette[index], 3);
    } else {
      const unsigned char* p = in + x * (l.bpp / 8);
      unsigned char* q = out + x * l.channels;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      if (l.channels == 4) q[3] = p[3];
    }
  }
  return true;
}

// Rows: every row read into row, converted into the image (bottom-up files
// from the last row up).
bool ReadBmpRows(const BmpLayout& l, Decoding& d, BitmapBuffer* image, unsigned char* row) {
  CRowBand band(image);
  for (int64_t y = 0; y < l.height; ++y) {
    if (!Step(d, uint64_t(y), uint64_t(l.height))) return false;
    const size_t got = d.in->Read(row, size_t(l.rowBytes));
    if (got != l.rowBytes) {
      FailBmpPixels(l, uint64_t(y) * l.rowBytes + got, d.error);
      return false;
    }
    unsigned char* out = band.Row(unsigned(l.topDown ? y : l.height - 1 - y));
    if (out == nullptr) {
      Fail(d.error, "cannot lock the image's rows");
      return false;
    }
    if (!ConvertBmpRow(l, row, out, d.error)) return false;
  }
  return true;
}

// Whether the file's rows are the image's rows as a bitmap keeps them: 8-bit
// indices that are their own gray values (rows padded to 4 bytes, as decoded
// rows are), so that file storage reads them where they lie.
bool RowsAreGray(const BmpLayout& l) {
  if (l.channels != 1 || l.colors != 256) return false;
  for (unsigned i = 0; i < 256; ++i)
    if (l.palette[i][0] != i) return false;
  return true;
}

BitmapBuffer* DecodeBmp(Decoding& d) {
  char* error = d.error;
  BmpLayout l = {};
  // The headers and the palette come from the first bytes; size is what of
  // them there is.
  l.size = d.in->Ensure(kBmpHeadBytes);
  l.data = d.in->Next();
  l.fileSize = d.in->Size();
  if (!ReadBmpHeader(l, error) || !CheckBmpHeader(l, error)) return nullptr;
  // Decided by the most channels the image can have (a gray palette gives 1).
  const unsigned mostChannels = l.bpp == 8 ? 3 : l.masks[3] != 0 ? 4 : 3;
  l.storage = StorageFor(uint64_t(l.width), uint64_t(l.height), mostChannels, d.options->storage);
  if (!CheckSize("BMP", uint64_t(l.width), uint64_t(l.height), l.storage, error)) return nullptr;
  if (!ReadBmpPalette(l, error) || !SeekBmpPixels(l, d.in, error)) return nullptr;
  if (l.storage == STORAGE_FILE && RowsAreGray(l)) {
    // Bottom-up rows are read through a map that gives each band in order.
    bool cancelled = false;
    BitmapBuffer* mapped = MapImage(d, l.offset, uint32_t(l.width), uint32_t(l.height), 1,
                                    unsigned(l.rowBytes), !l.topDown, &cancelled);
    if (mapped != nullptr || cancelled) return mapped;
  }
  unsigned char* row = static_cast<unsigned char*>(std::malloc(size_t(l.rowBytes)));
  BitmapBuffer* image =
      row != nullptr ? NewImage(uint32_t(l.width), uint32_t(l.height), l.channels, l.storage, error)
                     : nullptr;
  if (row == nullptr)
    Fail(error, "not enough memory for a %llux%llu image", static_cast<unsigned long long>(l.width),
         static_cast<unsigned long long>(l.height));
  if (image != nullptr && !ReadBmpRows(l, d, image, row)) {
    delete image;
    image = nullptr;
  }
  std::free(row);
  return image;
}

// ---- encoding ----

void Put16(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// The file header, the 40-byte info header and, for gray, the gray palette;
// the bytes of it are offset.
void PutBmpHeader(unsigned char* head, const BitmapBuffer& b, unsigned channels, uint64_t rowBytes,
                  uint64_t offset, uint64_t total) {
  head[0] = 'B';
  head[1] = 'M';
  Put32(head + 2, uint32_t(total));
  Put32(head + 10, uint32_t(offset));
  unsigned char* h = head + kBmpFileHeader;
  Put32(h, kBmpInfoHeader);
  Put32(h + 4, b.Width());
  Put32(h + 8, b.Height());
  Put16(h + 12, 1);
  Put16(h + 14, channels * 8);
  Put32(h + 20, uint32_t(rowBytes * b.Height()));
  Put32(h + 24, 2835);  // 72 dpi in pixels per metre
  Put32(h + 28, 2835);
  if (channels == 1) {
    Put32(h + 32, 256);
    for (unsigned i = 0; i < 256; ++i) std::memset(h + kBmpInfoHeader + 4 * i, int(i), 3);
  }
}

// 24-bit for RGB, 8-bit with a gray palette for gray; bottom-up rows, written
// from the last row up.
bool EncodeBmp(const BitmapBuffer& b, CByteSink* sink, CProgress* progress, char* error) {
  const unsigned channels = Channels(b);
  const uint64_t rowBytes = (uint64_t(b.Width()) * channels * 8 + 31) / 32 * 4;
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
  PutBmpHeader(head, b, channels, rowBytes, offset, total);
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

}  // namespace

const Codec kBmpCodec = {"BMP", RecogniseBmp, DecodeBmp, EncodeBmp, {FILE_BMP, FILE_UNKNOWN}, 0};

}  // namespace codec
}  // namespace hostimage

// SPDX-License-Identifier: MIT
// The host's image files, decoded from memory: small crafted files of every
// supported variant with their exact pixels, every truncation of a file of
// each format refused, formats the host does not read named, headers that ask
// for more pixels than the limit refused before any pixel memory exists (peak
// memory measured in a child process), saves that leave the old file whole
// when they fail, and PNGs encoded in pieces on several threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BitmapBuffer.h"
#include "HostTest.h"
#include "ImageFile.h"

namespace {

using hosttest::Names;
using hosttest::TempDir;
using Bytes = std::string;

// Feeds in-memory files to the host's decoder and checks either the exact pixels or the error
// text, then checks what saving does to files on disk. Test files come from two sources: Bmp and
// Png assemble them byte by byte, so decoding is checked without the host's encoder, while Encoded
// goes through that encoder. Decode turns either kind into an image or an error, and Save is its
// counterpart for writing. The pixel limit, umask, file size limit and signal handling belong to
// the whole process, so a test that changes one puts it back before it ends.
struct Decoded {
  std::unique_ptr<BitmapBuffer> image;
  std::string error;
};

Decoded Decode(const Bytes& file) {
  // The buffer holds a terminated text from the start, so the copy into d.error is well defined
  // even when the decoder writes nothing to it.
  char error[hostimage::kErrorSize] = "unset";
  Decoded d;
  // The unique_ptr takes over the returned image, and the error is copied into a string because
  // the local buffer ends with this call.
  d.image.reset(hostimage::DecodeImage(reinterpret_cast<const unsigned char*>(file.data()),
                                       file.size(), error));
  d.error = error;
  return d;
}

// The pixel bytes of an image without row padding, as text: "1,2,3 4,5,6 | ...".
std::string Pixels(const BitmapBuffer& b) {
  // Gray gives one number a pixel, RGB three and RGBA four, so the text shows the channel count as
  // well as the values.
  const unsigned channels = b.Bpp() / 8;
  std::string text;
  for (unsigned y = 0; y < b.Height(); ++y) {
    if (y != 0) text += " | ";
    for (unsigned x = 0; x < b.Width(); ++x) {
      if (x != 0) text += ' ';
      for (unsigned c = 0; c < channels; ++c) {
        if (c != 0) text += ',';
        // Rows are found by Stride and walked by Width, which leaves the padding bytes out.
        // Widening y first keeps the row offset in size_t arithmetic.
        text += std::to_string(b.Data()[size_t(y) * b.Stride() + x * channels + c]);
      }
    }
  }
  return text;
}

// Appends the low `bytes` bytes of value, least significant first: 18000 (0x4650) in 4 bytes gives
// 50 46 00 00. Higher bytes are dropped without a check.
void Le(Bytes* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(char((value >> (8 * i)) & 0xFF));
}

// A BMP file: a 40-byte (or other) info header, optional extra header bytes
// (masks), palette entries (B, G, R, 0) and the rows as given.
Bytes Bmp(int32_t width, int32_t height, int bpp, uint32_t compression, const Bytes& palette,
          const Bytes& rows, uint32_t headerSize = 40, const Bytes& extra = "") {
  // Rows go in untouched, so the caller supplies them already padded to 4 bytes and in file order,
  // bottom row first unless height is negative.
  Bytes info;
  Le(&info, headerSize, 4);
  Le(&info, uint32_t(width), 4);
  // The cast keeps the two's complement bits: a height of -2 is stored as 0xFFFFFFFE, which marks
  // a top-down image.
  Le(&info, uint32_t(height), 4);
  Le(&info, 1, 2);
  Le(&info, uint32_t(bpp), 2);
  Le(&info, compression, 4);
  Le(&info, uint32_t(rows.size()), 4);
  Le(&info, 2835, 4);
  Le(&info, 2835, 4);
  // The number of palette entries, 4 bytes each, follows from the palette passed in. A 4-byte
  // palette declares one entry, which is what makes index 1 out of range in the bad-header test.
  Le(&info, uint32_t(palette.size() / 4), 4);
  Le(&info, 0, 4);
  info += extra;
  // A header above 40 bytes is zero-filled to its declared size: 108 with 16 bytes of masks is 40
  // + 16 + 52 zeros. At 40, extra stays behind the header as separate mask bytes and still counts
  // in the pixel offset.
  info.resize(headerSize > 40 ? headerSize : info.size(), '\0');
  Bytes file = "BM";
  // The pixel offset counts the 14-byte file header too: three palette entries give 14 + 40 + 12 =
  // 66, and 4 bytes of rows make a 70-byte file.
  const uint32_t offset = uint32_t(14 + info.size() + palette.size());
  Le(&file, offset + uint32_t(rows.size()), 4);
  Le(&file, 0, 4);
  Le(&file, offset, 4);
  return file + info + palette + rows;
}

// Taking ints lets callers write values such as 0xFF without a narrowing error in the braces; each
// is cut to its low byte.
Bytes Raw(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(char(b));
  return out;
}

// An image of the given format with a pattern in every byte, encoded as type.
Bytes Encoded(unsigned width, unsigned height, ImageFormat format, hostimage::FileType type) {
  const unsigned channels = BitmapBuffer(0, 0, 0, format, 0, 0, nullptr, false).Bpp() / 8;
  BitmapBuffer b(width, height, (width * channels + 3) & ~3u, format, 72, 0, nullptr, false);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned i = 0; i < width * channels; ++i)
      b.Data()[y * b.Stride() + i] = static_cast<unsigned char>(y * 16 + i * 5 + 7);
  unsigned char* data = nullptr;
  size_t size = 0;
  char error[hostimage::kErrorSize];
  EXPECT_TRUE(hostimage::EncodeImage(b, type, &data, &size, error)) << error;
  Bytes out(reinterpret_cast<const char*>(data), size);
  std::free(data);
  return out;
}

// The bitwise CRC-32 that PNG chunks carry. `0 - (crc & 1)` is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch. Empty input gives 0.
uint32_t Crc32(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// PNG stores its numbers most significant byte first, the reverse of Le. The first shift needs no
// mask because at most 8 bits remain.
Bytes Be32(uint32_t v) {
  return Raw({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

// A PNG chunk with its length and CRC.
Bytes Chunk(const char* type, const Bytes& data) {
  // The CRC covers the type and the data but not the length, and the length counts the data alone.
  // IEND therefore has length 0 and a CRC over its four letters.
  const Bytes body = type + data;
  return Be32(uint32_t(data.size())) + body + Be32(Crc32(body));
}

// A zlib stream of stored (uncompressed) blocks holding data.
Bytes StoredZlib(const Bytes& data) {
  // The two-byte zlib header comes first, and the stream closes with an Adler-32 checksum of the
  // data.
  Bytes out = Raw({0x78, 0x01});
  size_t at = 0;
  // A stored block has a 16-bit length, so data is split at 65535 bytes: 70000 bytes become blocks
  // of 65535 and 4465. The test at the bottom lets empty data still produce the one final block a
  // valid stream needs.
  do {
    const size_t n = std::min<size_t>(data.size() - at, 65535);
    // The block's first byte is 1 only when this block reaches the end of the data; its length
    // follows, then the length's complement, both little-endian.
    out += char(at + n == data.size() ? 1 : 0);
    Le(&out, uint32_t(n), 2);
    Le(&out, uint32_t(~n & 0xFFFF), 2);
    out += data.substr(at, n);
    at += n;
  } while (at < data.size());
  // Adler-32: a is 1 plus the sum of the bytes and b the sum of the successive values of a, both
  // modulo 65521. The single byte 5 gives a = 6 and b = 6. Unlike the block lengths, the result is
  // stored big-endian.
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return out + Be32(b << 16 | a);
}

// A PNG of the given rows (each without its filter byte); interlaced files are
// laid out in the seven passes, for images of whole-byte pixels.
Bytes Png(uint32_t width, uint32_t height, int depth, int colour, const std::vector<Bytes>& rows,
          bool interlaced = false, const Bytes& extra = "") {
  std::vector<Bytes> lines = rows;
  if (interlaced) {
    // Each pass is {first x, first y, x step, y step}. For the 3 x 3 test image holding 1 to 9,
    // the lines come out as 1, then 3, then 7 9, then 2, 8 and finally 4 5 6.
    static const int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // Only interlaced files look at rows[0], so a plain one may be built with no rows at all, as
    // the truncation test does.
    const size_t pixel = rows[0].size() / width;
    lines.clear();
    for (const auto& p : kPasses)
      for (uint32_t y = p[1]; y < height; y += p[3]) {
        Bytes line;
        for (uint32_t x = p[0]; x < width; x += p[2]) line += rows[y].substr(x * pixel, pixel);
        // A pass that has no columns in a narrow image must add nothing, not even a filter byte.
        // In a 3-pixel-wide image the second pass, starting at x = 4, is such a pass.
        if (!line.empty()) lines.push_back(line);
      }
  }
  Bytes raw;
  // The zero put before each line is its filter byte, meaning the bytes are stored unfiltered.
  for (const Bytes& line : lines) raw += '\0' + line;
  const Bytes ihdr = Be32(width) + Be32(height) + Raw({depth, colour, 0, 0, interlaced ? 1 : 0});
  // extra sits between IHDR and IDAT because PLTE and tRNS have to come before the image data.
  return Bytes("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + extra +
         Chunk("IDAT", StoredZlib(raw)) + Chunk("IEND", "");
}

TEST(ImageFile, SupportedVariantsDecodeToTheirPixels) {
  const Bytes gray2 = Raw({0, 0, 0, 0, 200, 200, 200, 0, 90, 90, 90, 0});
  const Bytes colors = Raw({255, 0, 0, 0, 0, 255, 0, 0});
  const struct {
    const char* name;
    Bytes file;
    int format;
    const char* pixels;
  } cases[] = {
      {"PNG gray", Png(3, 1, 8, 0, {Raw({0, 128, 255})}), FORMAT_GRAY8, "0 128 255"},
      {"PNG gray, 16 bits", Png(2, 1, 16, 0, {Raw({0x12, 0x34, 0xFF, 0x00})}), FORMAT_GRAY8,
       "18 255"},
      {"PNG gray, 1 bit", Png(9, 1, 1, 0, {Raw({0xAA, 0x80})}), FORMAT_GRAY8,
       "255 0 255 0 255 0 255 0 255"},
      {"PNG gray with a transparent value",
       Png(2, 1, 8, 0, {Raw({7, 9})}, false, Chunk("tRNS", Raw({0, 7}))), FORMAT_GRAYA16,
       "7,0 9,255"},
      {"PNG gray with alpha", Png(2, 1, 8, 4, {Raw({10, 200, 90, 255})}), FORMAT_GRAYA16,
       "10,200 90,255"},
      {"PNG gray with alpha, 16 bits", Png(1, 1, 16, 4, {Raw({0x12, 0x34, 0xAB, 0xCD})}),
       FORMAT_GRAYA16, "18,171"},
      {"PNG gray with alpha, interlaced",
       Png(3, 3, 8, 4,
           {Raw({1, 11, 2, 12, 3, 13}), Raw({4, 14, 5, 15, 6, 16}), Raw({7, 17, 8, 18, 9, 19})},
           true),
       FORMAT_GRAYA16, "1,11 2,12 3,13 | 4,14 5,15 6,16 | 7,17 8,18 9,19"},
      {"PNG RGB", Png(2, 1, 8, 2, {Raw({1, 2, 3, 4, 5, 6})}), FORMAT_RGB24, "1,2,3 4,5,6"},
      {"PNG RGB, 16 bits", Png(1, 1, 16, 2, {Raw({1, 2, 3, 4, 5, 6})}), FORMAT_RGB24, "1,3,5"},
      {"PNG RGBA", Png(1, 1, 8, 6, {Raw({1, 2, 3, 4})}), FORMAT_RGBA32, "1,2,3,4"},
      {"PNG palette", Png(2, 1, 8, 3, {Raw({1, 0})}, false, Chunk("PLTE", Raw({9, 8, 7, 6, 5, 4}))),
       FORMAT_RGB24, "6,5,4 9,8,7"},
      {"PNG palette with transparency",
       Png(2, 1, 8, 3, {Raw({0, 1})}, false,
           Chunk("PLTE", Raw({255, 0, 0, 0, 0, 255})) + Chunk("tRNS", Raw({128}))),
       FORMAT_RGBA32, "255,0,0,128 0,0,255,255"},
      {"PNG interlaced", Png(3, 3, 8, 0, {Raw({1, 2, 3}), Raw({4, 5, 6}), Raw({7, 8, 9})}, true),
       FORMAT_GRAY8, "1 2 3 | 4 5 6 | 7 8 9"},
      {"P2", "P2\n# a comment\n3 1\n255\n0 128 255\n", FORMAT_GRAY8, "0 128 255"},
      {"P2 maxval 4, scaled", "P2 2 1 4 1 4", FORMAT_GRAY8, "64 255"},
      {"P3", "P3 2 1 255  1 2 3  4 5 6\n", FORMAT_RGB24, "1,2,3 4,5,6"},
      {"P5", "P5\n2 2\n255\n" + Raw({1, 2, 3, 4}), FORMAT_GRAY8, "1 2 | 3 4"},
      {"P5 maxval 65535", "P5 2 1 65535\n" + Raw({0xFF, 0xFF, 0x80, 0x00}), FORMAT_GRAY8,
       "255 128"},
      {"P6", "P6 1 2 255\n" + Raw({9, 8, 7, 6, 5, 4}), FORMAT_RGB24, "9,8,7 | 6,5,4"},
      // Bottom-up rows of 2 BGR pixels padded to 8 bytes.
      {"BMP 24-bit", Bmp(2, 2, 24, 0, "", Raw({3, 2, 1, 6, 5, 4, 0, 0, 9, 8, 7, 12, 11, 10, 0, 0})),
       FORMAT_RGB24, "7,8,9 10,11,12 | 1,2,3 4,5,6"},
      {"BMP 24-bit top-down", Bmp(1, -2, 24, 0, "", Raw({3, 2, 1, 0, 6, 5, 4, 0})), FORMAT_RGB24,
       "1,2,3 | 4,5,6"},
      {"BMP 8-bit gray palette", Bmp(3, 1, 8, 0, gray2, Raw({2, 1, 0, 0})), FORMAT_GRAY8,
       "90 200 0"},
      {"BMP 8-bit colour palette", Bmp(2, 1, 8, 0, colors, Raw({1, 0, 0, 0})), FORMAT_RGB24,
       "0,255,0 0,0,255"},
      {"BMP 32-bit", Bmp(1, 1, 32, 0, "", Raw({3, 2, 1, 99})), FORMAT_RGB24, "1,2,3"},
      {"BMP 32-bit with alpha",
       Bmp(1, 1, 32, 3, "", Raw({3, 2, 1, 99}), 108,
           Raw({0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF})),
       FORMAT_RGBA32, "1,2,3,99"},
      {"BMP core header",
       "BM" + Raw({0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 12, 0, 0, 0, 1, 0, 1, 0, 1, 0, 24, 0}) +
           Raw({3, 2, 1, 0}),
       FORMAT_RGB24, "1,2,3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.file);
    ASSERT_NE(d.image, nullptr) << d.error;
    EXPECT_EQ(d.image->Format(), c.format);
    EXPECT_EQ(d.image->Stride() % 4, 0u);
    EXPECT_EQ(Pixels(*d.image), c.pixels);
  }
}

TEST(ImageFile, EncodedFilesDecodeToTheSamePixels) {
  const struct {
    ImageFormat format;
    hostimage::FileType type;
  } cases[] = {
      {FORMAT_GRAY8, hostimage::FILE_PNG},  {FORMAT_RGB24, hostimage::FILE_PNG},
      {FORMAT_RGBA32, hostimage::FILE_PNG}, {FORMAT_GRAY8, hostimage::FILE_BMP},
      {FORMAT_RGB24, hostimage::FILE_BMP},  {FORMAT_GRAY8, hostimage::FILE_PGM},
      {FORMAT_RGB24, hostimage::FILE_PPM},  {FORMAT_GRAYA16, hostimage::FILE_PNG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " type " << c.type);
    const Decoded d = Decode(Encoded(5, 3, c.format, c.type));
    ASSERT_NE(d.image, nullptr) << d.error;
    EXPECT_EQ(d.image->Format(), c.format);
    const unsigned channels = d.image->Bpp() / 8;
    for (unsigned y = 0; y < 3; ++y)
      for (unsigned i = 0; i < 5 * channels; ++i)
        ASSERT_EQ(d.image->Data()[y * d.image->Stride() + i], (y * 16 + i * 5 + 7) & 0xFF);
  }
}

// ---- PNGs encoded in pieces ----

// The PNG encoder's settings for one test, the defaults again afterwards.
struct PngEncoding {
  PngEncoding(unsigned threads, uint32_t pieceRows) {
    hostimage::SetPngEncoding(threads, pieceRows);
  }
  ~PngEncoding() { hostimage::SetPngEncoding(0, 0); }
};

ImageFormat FormatOf(unsigned channels) {
  return channels == 1   ? FORMAT_GRAY8
         : channels == 2 ? FORMAT_GRAYA16
         : channels == 3 ? FORMAT_RGB24
                         : FORMAT_RGBA32;
}

// Rows that take turns: noise, a ramp, the row above plus one, smooth
// shading, so that each of the row filters is the best somewhere.
std::unique_ptr<BitmapBuffer> Patterned(unsigned width, unsigned height, unsigned channels) {
  const unsigned n = width * channels;
  auto b = std::make_unique<BitmapBuffer>(width, height, (n + 3) & ~3u, FormatOf(channels), 72,
                                          STORAGE_MEMORY);
  uint32_t noise = 7;
  for (unsigned y = 0; y < height; ++y) {
    unsigned char* row = b->Data() + size_t(y) * b->Stride();
    for (unsigned i = 0; i < n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const unsigned x = i / channels, c = i % channels;
      const unsigned kind = y % 4;
      const unsigned v = kind == 0   ? noise >> 24
                         : kind == 1 ? x * 3 + c * 50
                         : kind == 2 ? (row - b->Stride())[i] + 1u
                                     : (x * x / 7 + y * 5 + c * 9 + (noise >> 30)) & 0xFF;
      row[i] = static_cast<unsigned char>(v);
    }
  }
  return b;
}

// Rows of noise that repeat every second row, the same image in every format.
std::unique_ptr<BitmapBuffer> Repeating(unsigned width, unsigned height) {
  auto b =
      std::make_unique<BitmapBuffer>(width, height, width * 3, FORMAT_RGB24, 72, STORAGE_MEMORY);
  uint32_t noise = 3;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned i = 0; i < width * 3; ++i) {
      noise = noise * 1664525u + 1013904223u;
      b->Data()[size_t(y) * width * 3 + i] = y < 2 ? static_cast<unsigned char>(noise >> 24)
                                                   : b->Data()[size_t(y - 2) * width * 3 + i];
    }
  return b;
}

Bytes EncodedPng(const BitmapBuffer& b) {
  unsigned char* data = nullptr;
  size_t size = 0;
  char error[hostimage::kErrorSize];
  EXPECT_TRUE(hostimage::EncodeImage(b, hostimage::FILE_PNG, &data, &size, error)) << error;
  Bytes out(reinterpret_cast<const char*>(data), size);
  std::free(data);
  return out;
}

uint32_t ReadBe32(const Bytes& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
}

// The image data of a PNG, its IDAT chunks joined and inflated ("" when the
// stream is not whole), and how many chunks it came in.
Bytes InflatedData(const Bytes& png, size_t* chunks) {
  Bytes joined;
  *chunks = 0;
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + ReadBe32(png, at))
    if (png.compare(at + 4, 4, "IDAT") == 0) {
      joined += png.substr(at + 8, ReadBe32(png, at));
      ++*chunks;
    }
  Bytes out(joined.size() * 20 + 1024, '\0');
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size,
                 reinterpret_cast<const Bytef*>(joined.data()), joined.size()) != Z_OK)
    return "";
  out.resize(size);
  return out;
}

// The encoder in pieces gives back every pixel through the loader, in every
// format: several pieces, pieces of one row, a last piece shorter than the
// others, rows longer than deflate's 32 KiB window, a one-pixel column, on
// one thread and several; and every row filter was chosen somewhere.
TEST(ImageFile, PngsEncodedInPiecesDecodeToTheirPixels) {
  const struct {
    unsigned width, height, pieceRows, threads;
  } shapes[] = {
      {1, 9, 2, 3}, {37, 10, 1, 3}, {37, 10, 3, 3}, {33000, 5, 2, 4}, {37, 10, 4, 1},
  };
  std::set<int> filters;
  for (unsigned channels = 1; channels <= 4; ++channels)
    for (const auto& s : shapes) {
      SCOPED_TRACE(testing::Message()
                   << channels << " channels, " << s.width << "x" << s.height << ", pieces of "
                   << s.pieceRows << " rows on " << s.threads << " threads");
      const auto b = Patterned(s.width, s.height, channels);
      Bytes file;
      {
        const PngEncoding pieces(s.threads, s.pieceRows);
        file = EncodedPng(*b);
      }
      const Decoded d = Decode(file);
      ASSERT_NE(d.image, nullptr) << d.error;
      ASSERT_EQ(d.image->Format(), b->Format());
      ASSERT_EQ(d.image->Width(), s.width);
      ASSERT_EQ(d.image->Height(), s.height);
      for (unsigned y = 0; y < s.height; ++y)
        ASSERT_EQ(std::memcmp(d.image->Data() + size_t(y) * d.image->Stride(),
                              b->Data() + size_t(y) * b->Stride(), size_t(s.width) * channels),
                  0)
            << "row " << y;
      size_t chunks = 0;
      const Bytes data = InflatedData(file, &chunks);
      const size_t line = size_t(s.width) * channels + 1;
      ASSERT_EQ(data.size(), line * s.height);
      for (unsigned y = 0; y < s.height; ++y) filters.insert(data[y * line]);
    }
  EXPECT_EQ(filters, (std::set<int>{0, 1, 2, 3, 4}));
}

// Each piece starts from the 32 KiB before it, so rows that repeat across
// the pieces' edges compress as in one stream (a piece without them would
// hold two rows of noise), within a few bytes for each piece's end.
TEST(ImageFile, PngPiecesCompressAsOneStreamDoes) {
  const auto b = Repeating(1000, 64);
  Bytes one, pieces;
  {
    const PngEncoding oneThread(1, 0);
    one = EncodedPng(*b);
  }
  {
    const PngEncoding inPieces(3, 4);
    pieces = EncodedPng(*b);
  }
  const Decoded d = Decode(pieces);
  ASSERT_NE(d.image, nullptr) << d.error;
  EXPECT_EQ(std::memcmp(d.image->Data(), b->Data(), 1000 * 3 * 64), 0);
  EXPECT_LT(pieces.size(), one.size() + 16 * 32) << "one stream: " << one.size();
}

// A noisy RGB image of width x height that no encoder makes much smaller.
std::unique_ptr<BitmapBuffer> Noise(unsigned width, unsigned height) {
  auto b =
      std::make_unique<BitmapBuffer>(width, height, width * 3, FORMAT_RGB24, 72, STORAGE_MEMORY);
  uint32_t noise = 11;
  for (size_t i = 0; i < size_t(width) * height * 3; ++i) {
    noise = noise * 1664525u + 1013904223u;
    b->Data()[i] = static_cast<unsigned char>(noise >> 24);
  }
  return b;
}

size_t Threads() {
  DIR* tasks = opendir("/proc/self/task");
  size_t count = 0;
  while (tasks != nullptr && readdir(tasks) != nullptr) ++count;
  if (tasks != nullptr) closedir(tasks);
  return count;
}

// The progress a save reported: each percent and whether it came on the
// thread that saved; stop: the percent from which it asks to stop (-1: never).
struct Reports {
  std::vector<int> percents;
  bool elsewhere = false;
  int stop = -1;
  std::thread::id saver = std::this_thread::get_id();
  static bool Take(void* context, int percent) {
    Reports* r = static_cast<Reports*>(context);
    r->percents.push_back(percent);
    if (std::this_thread::get_id() != r->saver) r->elsewhere = true;
    return r->stop < 0 || percent < r->stop;
  }
};

// A save in pieces stopped in the middle, by its progress function or by a
// write that fails (the file size limit standing in for a full disk): it
// fails with the reason, stops reporting where it stopped, has ended its
// threads, and leaves the old file whole and nothing else.
TEST(ImageFile, APngSaveInPiecesStopsWhereItFails) {
  TempDir dir;
  const auto b = Noise(1000, 1000);
  const struct {
    const char* what;
    int stop;      // the percent the progress function stops at
    rlim_t limit;  // bytes the file may take
    const char* error;
  } cases[] = {
      {"cancelled", 30, RLIM_INFINITY, "cancelled"},
      {"file too large", -1, 4096, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("old.png");
    hosttest::WriteFile(path, "the old file");
    const size_t threadsBefore = Threads();
    Reports reports;
    reports.stop = c.stop;
    hostimage::SaveOptions options;
    options.progress = Reports::Take;
    options.context = &reports;
    char error[hostimage::kErrorSize] = "";
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = c.limit;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool ok;
    {
      const PngEncoding pieces(4, 20);
      ok = hostimage::SaveImage(*b, path.c_str(), hostimage::FILE_PNG, error, options);
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(error, c.error);
    EXPECT_EQ(Threads(), threadsBefore);
    EXPECT_FALSE(reports.elsewhere);
    ASSERT_FALSE(reports.percents.empty());
    EXPECT_TRUE(std::is_sorted(reports.percents.begin(), reports.percents.end()));
    // Stopped within a few pieces of where it failed: the first write goes
    // out once 1 MiB is queued, a third of this file.
    EXPECT_LT(reports.percents.back(), 60);
    if (c.stop >= 0) {
      EXPECT_EQ(reports.percents.back(), c.stop);
    }
    EXPECT_EQ(hosttest::ReadFile(path), "the old file");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"old.png"});
  }
}

// Every prefix of a whole file is refused: a cut file never loads as an image.
TEST(ImageFile, EveryTruncationIsRefused) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"PNG gray", Encoded(9, 7, FORMAT_GRAY8, hostimage::FILE_PNG)},
      {"PNG RGBA", Encoded(9, 7, FORMAT_RGBA32, hostimage::FILE_PNG)},
      {"PNG gray with alpha", Encoded(9, 7, FORMAT_GRAYA16, hostimage::FILE_PNG)},
      {"JPEG RGB", Encoded(17, 9, FORMAT_RGB24, hostimage::FILE_JPEG)},
      {"JPEG gray", Encoded(17, 9, FORMAT_GRAY8, hostimage::FILE_JPEG)},
      {"BMP RGB", Encoded(5, 3, FORMAT_RGB24, hostimage::FILE_BMP)},
      {"BMP gray", Encoded(5, 3, FORMAT_GRAY8, hostimage::FILE_BMP)},
      {"PGM", Encoded(5, 3, FORMAT_GRAY8, hostimage::FILE_PGM)},
      {"PPM", Encoded(5, 3, FORMAT_RGB24, hostimage::FILE_PPM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Decode(c.file).image, nullptr) << Decode(c.file).error;
    for (size_t length = 0; length < c.file.size(); ++length) {
      const Decoded d = Decode(c.file.substr(0, length));
      EXPECT_EQ(d.image, nullptr) << "a prefix of " << length << " of " << c.file.size()
                                  << " bytes loaded";
      EXPECT_FALSE(d.error.empty());
    }
  }
  // Plain-text files short of samples, and the reasons given.
  const struct {
    Bytes file;
    const char* reason;
  } texts[] = {
      {"P2 2 2 255 1 2 3", "truncated PGM file"},
      {"P3 1 1 255 1 2", "truncated PPM file"},
      {"P6 100 100 255\n", "truncated PPM file"},
      {"P5 2 2 255\n" + Raw({1, 2, 3}), "truncated PGM file: 4 bytes of samples needed, 3 there"},
      {Bmp(2, 2, 24, 0, "", Raw({1, 2, 3, 4, 5, 6, 0, 0})), "truncated BMP file"},
      // Refused while reading up to the image data, before its pixels exist.
      {Png(2048, 2048, 8, 0, {}).substr(0, 33), "truncated PNG file: end of stream"},
  };
  for (const auto& t : texts) {
    const Decoded d = Decode(t.file);
    EXPECT_EQ(d.image, nullptr) << t.file;
    EXPECT_NE(d.error.find(t.reason), std::string::npos) << d.error;
  }
}

TEST(ImageFile, BadHeadersAndUnsupportedFormatsAreNamed) {
  const struct {
    // A literal given without a length ends at its first zero byte, so the GIF case is only 7
    // bytes long, its signature included. The TIFF and WebP cases pass a length to keep their
    // zeros.
    Bytes file;
    const char* reason;
  } cases[] = {
      {"GIF89a\x01\x00\x01\x00", "GIF files are not supported (PNG, JPEG, BMP, PGM and PPM are)"},
      {"8BPS\x00\x01", "PSD files are not supported"},
      {"#?RADIANCE\n", "HDR files are not supported"},
      {"P1 1 1 0", "PBM files are not supported"},
      {"P4 1 1 \x80", "PBM files are not supported"},
      {"P7\nWIDTH 1\n", "PAM files are not supported"},
      {Bytes("II*\0", 4) + "xxxx", "TIFF files are not supported"},
      {Bytes("RIFF\x10\0\0\0WEBPVP8 ", 16), "WebP files are not supported"},
      // A TGA file has no signature: 18 header bytes of an 18000 x 18000 image.
      {Raw({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x46, 0x50, 0x46, 24, 0}),
       "not a PNG, JPEG, BMP, PGM or PPM file"},
      {"", "empty file"},
      {"P5 0 3 255\n", "PGM header declares an empty image (0x3)"},
      {"P5 2 2 0\n", "bad PGM header: maximum value 0"},
      {"P5 2 2 65536\n", "bad PGM header"},
      {"P5 2x 2 255\n", "bad PGM header"},
      {"P2 1 1 7 8", "bad PGM data: sample 8 above the maximum 7"},
      {Bmp(1, 1, 16, 0, "", Raw({0, 0, 0, 0})), "16-bit BMP images are not supported"},
      {Bmp(1, 1, 8, 1, "", Raw({0, 0, 0, 0})), "compressed BMP images (method 1)"},
      {Bmp(1, 1, 8, 0, Raw({1, 1, 1, 0}), Raw({1, 0, 0, 0})), "palette index 1 of 1 entries"},
      {Bmp(1, 1, 32, 3, "", Raw({0, 0, 0, 0}), 40, Raw({0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0})),
       "BMP channel masks other than 8-bit BGRA"},
      {Bytes("\x89PNG\r\n\x1a\n", 8) + "garbage garbage garbage", "bad PNG header"},
      {"\xFF\xD8\xFF\xE0 not really", "bad JPEG data"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.file);
    EXPECT_EQ(d.image, nullptr);
    // The reason need only occur somewhere in the message, so wording around it may change without
    // breaking the test.
    EXPECT_NE(d.error.find(c.reason), std::string::npos) << c.reason << "\n  gave: " << d.error;
  }
}

// Headers of a few dozen bytes declaring 18000 x 18000 pixels.
std::vector<std::pair<const char*, Bytes>> Bombs() {
  const Bytes side = Raw({0x46, 0x50});  // 18000, big-endian
  // SOI, a one-component baseline frame header and a scan header: enough for
  // the decoder to read the size; the data that should follow is missing.
  const Bytes jpeg = Raw({0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8}) + side + side +
                     Raw({1, 1, 0x11, 0, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0});
  // The PNG sizes are 32-bit, hence two zero bytes before each side. There is no IDAT chunk, so
  // only the header can cause the refusal.
  const Bytes png = Bytes("\x89PNG\r\n\x1a\n", 8) +
                    Chunk("IHDR", Raw({0, 0}) + side + Raw({0, 0}) + side + Raw({8, 2, 0, 0, 0}));
  // With no rows this is just the 54 header bytes, though the size they declare calls for 54000
  // bytes a row.
  Bytes bmp = Bmp(18000, 18000, 24, 0, "", "");
  return {{"JPEG", jpeg},
          {"PNG", png},
          {"PPM", "P6\n18000 18000\n255\n"},
          {"PGM", "P2 18000 18000 255 "},
          {"BMP", bmp}};
}

// Peak resident memory of a child that decodes file, in kB above its start;
// with spill mode `mode` (never: every image in memory, as the pixel limit
// assumes).
long DecodePeakKb(const Bytes& file, std::string* error, SpillMode mode = SPILL_NEVER) {
  testchild::Child child;
  child.Fork(
      [&] {
        // Reset the peak to the current size, decode, read the peak again.
        auto peak = [] {
          const std::string status = hosttest::ReadFile("/proc/self/status");
          const size_t at = status.find("VmHWM:");
          return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 6);
        };
        BitmapBuffer::SetSpill(mode);
        hosttest::WriteFile("/proc/self/clear_refs", "5");
        const long before = peak();
        const Decoded d = Decode(file);
        const std::string report = std::to_string(peak() - before) + " " + d.error;
        if (write(1, report.data(), report.size()) < 0) return 2;
        return d.image == nullptr ? 0 : 1;
      },
      testchild::PIPE_OUTPUT);
  const std::string report = child.ReadAll();
  if (child.Wait() != 0) return -1;
  *error = report.substr(report.find(' ') + 1);
  return std::atol(report.c_str());
}

// Small enough that an 18000 x 18000 allocation (324 MB even for gray) shows.
constexpr long kBombPeakKb = 16 * 1024;

TEST(ImageFile, HeadersOverThePixelLimitAreRefusedBeforeAllocating) {
  for (const auto& [name, file] : Bombs()) {
    SCOPED_TRACE(name);
    std::string error;
    const long peakKb = DecodePeakKb(file, &error);
    // A result of -1 would pass the upper bound below, so it has to be ruled out first.
    ASSERT_GE(peakKb, 0) << "the decoder accepted the file or crashed";
    EXPECT_LT(peakKb, kBombPeakKb);
    EXPECT_NE(error.find("image of 18000x18000 pixels exceeds the limit of 178956970 pixels "
                         "(HOST_PIXEL_LIMIT)"),
              std::string::npos)
        << error;
  }
}

TEST(ImageFile, PixelLimitCanBeChanged) {
  EXPECT_EQ(hostimage::PixelLimit(), hostimage::kDefaultPixelLimit);
  const Bytes file = Encoded(10, 10, FORMAT_GRAY8, hostimage::FILE_PNG);
  // 10 x 10 is 100 pixels: a limit of 99 refuses the file and 100 takes it, so the limit itself is
  // still allowed.
  hostimage::SetPixelLimit(99);
  const Decoded refused = Decode(file);
  hostimage::SetPixelLimit(100);
  const Decoded taken = Decode(file);
  // Setting 0 brings back the default. It is done before the results are checked, so later tests
  // do not inherit the small limit.
  hostimage::SetPixelLimit(0);
  EXPECT_EQ(hostimage::PixelLimit(), hostimage::kDefaultPixelLimit);
  EXPECT_EQ(refused.image, nullptr);
  EXPECT_EQ(refused.error,
            "PNG image of 10x10 pixels exceeds the limit of 99 pixels (HOST_PIXEL_LIMIT)");
  EXPECT_NE(taken.image, nullptr) << taken.error;
}

bool Save(const BitmapBuffer& b, const std::string& path, std::string* error) {
  // The file type comes from the path's name. *error is overwritten on each call, so a message
  // from an earlier save does not linger.
  char text[hostimage::kErrorSize] = "";
  const bool ok = hostimage::SaveImage(b, path.c_str(), hostimage::TypeOfPath(path.c_str()), text);
  *error = text;
  return ok;
}

// A write that fails part way (here the file size limit stands in for a full
// disk) leaves the old file as it was and no temporary file behind.
TEST(ImageFile, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  BitmapBuffer big(200, 200, 600, FORMAT_RGB24, 72, 0, nullptr, false);
  uint32_t noise = 1;  // pixels no encoder can pack into 1000 bytes
  // The multiplication wraps modulo 2^32 by design, and the top byte is used because the low bits
  // of such a generator repeat after short cycles.
  for (size_t i = 0; i < size_t(200) * 600; ++i) {
    noise = noise * 1664525u + 1013904223u;
    big.Data()[i] = static_cast<unsigned char>(noise >> 24);
  }
  for (const char* name : {"old.png", "old.bmp", "old.ppm", "old.jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    // The old content is written before the limit drops; it is shorter than 1000 bytes, so it
    // could not itself trigger the failure.
    hosttest::WriteFile(path, "the old file");
    std::string error;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, which is what allows the old value to
    // be set again afterwards.
    small.rlim_cur = 1000;
    // Going over the limit raises SIGXFSZ, which by default kills the process. With it ignored,
    // the write fails with EFBIG instead, and "File too large" is that error's text.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = Save(big, path, &error);
    // Limit and signal are restored before any check, as the limit would also apply to other files
    // this process writes, such as a test log.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "File too large");
    EXPECT_EQ(hosttest::ReadFile(path), "the old file");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
    // Each round starts with an empty folder, so the listing above can expect exactly one name.
    unlink(path.c_str());
  }
}

TEST(ImageFile, SavesReplaceTheFileAndKeepItsModeAndLinks) {
  TempDir dir;
  BitmapBuffer b(3, 2, 4, FORMAT_GRAY8, 72, 0, nullptr, false);
  std::string error;
  // A new file gets the mode a plain create gives under the umask.
  const mode_t oldMask = umask(027);
  const bool created = Save(b, dir.file("new.pgm"), &error);
  // The umask goes back before the ASSERT, which may leave the test early. With 027, a create mode
  // of 0666 becomes the 0640 expected below.
  umask(oldMask);
  ASSERT_TRUE(created) << error;
  struct stat st;
  ASSERT_EQ(stat(dir.file("new.pgm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Six sample bytes follow the 11-byte header: the fourth byte of each row's stride is padding
  // and is not written.
  EXPECT_EQ(hosttest::ReadFile(dir.file("new.pgm")), "P5\n3 2\n255\n" + Bytes(6, '\0'));
  // An existing file keeps its mode.
  hosttest::WriteFile(dir.file("kept.pgm"), "old");
  // 0604 differs from the 0644 a plain create gives under the common umask 022, so a match means
  // the mode was carried over.
  ASSERT_EQ(chmod(dir.file("kept.pgm").c_str(), 0604), 0);
  ASSERT_TRUE(Save(b, dir.file("kept.pgm"), &error)) << error;
  ASSERT_EQ(stat(dir.file("kept.pgm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  // A symbolic link stays and the file it names is replaced.
  ASSERT_EQ(symlink("kept.pgm", dir.file("link.pgm").c_str()), 0);
  // The changed first sample tells this save from the previous one; it lands at offset 11, right
  // after the header.
  b.Data()[0] = 9;
  ASSERT_TRUE(Save(b, dir.file("link.pgm"), &error)) << error;
  struct stat link;
  ASSERT_EQ(lstat(dir.file("link.pgm").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(hosttest::ReadFile(dir.file("kept.pgm"))[11], '\x09');
  // new.pgm, kept.pgm and link.pgm: a leftover temporary file would make it four.
  EXPECT_EQ(Names(dir.path()).size(), 3u);
  // A folder that does not exist, and a target that is no regular file.
  EXPECT_FALSE(Save(b, dir.file("none/x.pgm"), &error));
  EXPECT_EQ(error, "No such file or directory");
  ASSERT_EQ(mkdir(dir.file("folder.pgm").c_str(), 0700), 0);
  EXPECT_FALSE(Save(b, dir.file("folder.pgm"), &error));
  EXPECT_EQ(error, "not a regular file");
}

TEST(ImageFile, FormatLimitsAreRefusedBeforeWriting) {
  TempDir dir;
  const std::string path = dir.file("wide.jpg");
  hosttest::WriteFile(path, "old");
  BitmapBuffer wide(70000, 1, 70000, FORMAT_GRAY8, 72, 0, nullptr, false);
  std::string error;
  EXPECT_FALSE(Save(wide, path, &error));
  EXPECT_EQ(error, "a JPEG file holds at most 65500 pixels a side, the bitmap is 70000x1");
  EXPECT_EQ(hosttest::ReadFile(path), "old");
  // One pixel over the limit, with the stride rounded up to 65504. Together with the 65500-pixel
  // bitmap below it pins the boundary from both sides.
  BitmapBuffer over(65501, 1, 65504, FORMAT_GRAY8, 72, 0, nullptr, false);
  EXPECT_FALSE(Save(over, path, &error));
  EXPECT_EQ(hosttest::ReadFile(path), "old");
  BitmapBuffer edge(65500, 1, 65500, FORMAT_GRAY8, 72, 0, nullptr, false);
  EXPECT_TRUE(Save(edge, path, &error)) << error;
  // Reading the file back shows that the widest accepted image is a whole JPEG and keeps its
  // width.
  const Decoded back = Decode(hosttest::ReadFile(path));
  ASSERT_NE(back.image, nullptr) << back.error;
  EXPECT_EQ(back.image->Width(), 65500u);
}

}  // namespace

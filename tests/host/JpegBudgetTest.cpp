// SPDX-License-Identifier: MIT
// The decoders' budgets: a progressive JPEG whose coefficients would take more
// memory than the pixel limit's 4 bytes a pixel (less the image) is refused,
// and so is one whose scans cover the image many times over; the usual
// progressive script loads. Fixtures are encoded here with libjpeg. An
// interlaced 16-bit gray PNG, decoded whole, is held to the same budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "BitmapBuffer.h"
#include "ImageFile.h"

namespace {

// A width x height JPEG of smooth colours (gray with one component), 4:4:4;
// progressive with libjpeg's usual script, or with `scans` spectral scans of
// one coefficient each when scans > 0, or baseline.
std::string Encode(unsigned width, unsigned height, int components, bool progressive,
                   int scans = 0) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  for (int c = 0; c < cinfo.num_components; ++c)
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  std::vector<jpeg_scan_info> script;
  if (scans > 0) {
    // The DC of every component, then AC coefficients one at a time, cycling
    // through the components and, past 63, through successive bits.
    jpeg_scan_info dc = {};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    script.push_back(dc);
    for (int i = 0; int(script.size()) < scans; ++i) {
      jpeg_scan_info s = {};
      s.comps_in_scan = 1;
      s.component_index[0] = i % components;
      s.Ss = s.Se = 1 + (i / components) % 63;
      script.push_back(s);
      if (i / components >= 62) break;
    }
    cinfo.scan_info = script.data();
    cinfo.num_scans = int(script.size());
  } else if (progressive) {
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(size_t(width) * components);
  while (cinfo.next_scanline < height) {
    for (unsigned x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        row[size_t(x) * components + c] =
            static_cast<unsigned char>((x * (c + 1) + cinfo.next_scanline * 3) & 0xFF);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string file(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return file;
}

std::string Decode(const std::string& file, bool* loaded) {
  char error[hostimage::kErrorSize] = "";
  std::unique_ptr<BitmapBuffer> b(hostimage::DecodeImage(
      reinterpret_cast<const unsigned char*>(file.data()), file.size(), error));
  *loaded = b != nullptr;
  return error;
}

TEST(JpegBudget, CoefficientsCountAgainstThePixelLimit) {
  const unsigned side = 2048;
  const std::string progressive = Encode(side, side, 3, true);
  const std::string baseline = Encode(side, side, 3, false);
  // At a limit of exactly its pixels, the image takes 3 of the 4 bytes a pixel:
  // the coefficients (6 bytes a pixel) do not fit in the rest and the allowance.
  hostimage::SetPixelLimit(uint64_t(side) * side);
  bool loaded = true;
  const std::string refused = Decode(progressive, &loaded);
  EXPECT_FALSE(loaded);
  EXPECT_NE(refused.find("JPEG decoder needs more than"), std::string::npos) << refused;
  EXPECT_NE(refused.find("HOST_PIXEL_LIMIT"), std::string::npos) << refused;
  EXPECT_EQ(Decode(baseline, &loaded), "");
  EXPECT_TRUE(loaded) << "a baseline file needs no coefficient buffer";
  hostimage::SetPixelLimit(0);
  EXPECT_EQ(Decode(progressive, &loaded), "");
  EXPECT_TRUE(loaded);
}

TEST(JpegBudget, ScansCoveringTheImageManyTimesAreRefused) {
  const struct {
    int components, scans;
    bool loads;
  } cases[] = {
      {1, 0, true},                   // libjpeg's usual progressive script
      {3, 0, true},   {1, 16, true},  // DC and 15 AC scans: 16 images' worth of blocks
      {1, 17, false},                 // one more
      {3, 46, true},  // DC (3 components) and 45 AC scans of one component: 16 times over
      {3, 47, false},
  };
  for (const auto& c : cases) {
    const std::string file = Encode(64, 48, c.components, true, c.scans);
    bool loaded = false;
    const std::string error = Decode(file, &loaded);
    EXPECT_EQ(loaded, c.loads) << c.components << " components, " << c.scans << " scans: " << error;
    if (!c.loads) {
      EXPECT_NE(error.find("its scans cover the image more than 16 times over"), std::string::npos)
          << error;
    }
  }
}

uint32_t Crc(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string Chunk(const std::string& type, const std::string& data) {
  return Be32(uint32_t(data.size())) + type + data + Be32(Crc(type + data));
}

// The budget is checked before the image data is read: a header, and an image
// data chunk that is never decoded, are enough.
TEST(DecoderBudget, InterlacedSixteenBitGrayPngIntoAFile) {
  const std::string ihdr = Be32(3000) + Be32(3000) + std::string("\x10\0\0\0\x01", 5);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
                          Chunk("IDAT", "x") + Chunk("IEND", "");
  char path[] = "/tmp/decoder-budget-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png.data(), png.size()), ssize_t(png.size()));
  close(fd);
  hostimage::LoadOptions options;
  options.storage = STORAGE_FILE;
  char error[hostimage::kErrorSize] = "";
  // A test before it in the same process may have left a spill folder of its own, since removed.
  char spillError[HOST_SPILL_TEXT_SIZE];
  ASSERT_TRUE(BitmapBuffer::SetSpillDir("/tmp", spillError)) << spillError;
  // 18 MB of wide samples against 4 bytes for each of 1000 pixels and the allowance.
  hostimage::SetPixelLimit(1000);
  std::unique_ptr<BitmapBuffer> refused(hostimage::LoadImage(path, error, options));
  const std::string reason = error;
  // With the default limit the budget holds them, and the missing data fails.
  hostimage::SetPixelLimit(0);
  std::unique_ptr<BitmapBuffer> taken(hostimage::LoadImage(path, error, options));
  unlink(path);
  EXPECT_EQ(refused, nullptr);
  EXPECT_NE(reason.find("PNG decoder needs more than 16781216 bytes of memory"), std::string::npos)
      << reason;
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(std::string(error).find("needs more than"), std::string::npos) << error;
}

}  // namespace

// SPDX-License-Identifier: MIT
// The PNG encoder alone, into memory: a synthetic photo-like image (smooth
// shading plus noise) or an image file, encoded on the one-thread encoder and
// on several threads, in turns; prints the median seconds, MB/s of pixels and
// the file size of each, tab-separated, one line per setting.
// Usage: bench_png WIDTH HEIGHT CHANNELS [REPS [THREADS...]]
//        bench_png FILE [REPS [THREADS...]]
// THREADS: a count of threads, 0 the default (FILTER_THREADS, else every
// processor this process may run on), T:R pieces of R rows on T threads;
// "spng" libspng's encoder at its defaults, on one thread (the host's encoder
// before this one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

#include "BitmapBuffer.h"
#include "ImageFile.h"

namespace {

// libspng's encoder at its defaults (adaptive filters, zlib's default level),
// row by row from read locks; the file in *out (malloc'ed).
bool EncodeSpng(BitmapBuffer& b, unsigned char** out, size_t* size) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  const unsigned channels = b.Bpp() / 8;
  struct spng_ihdr ihdr = {};
  ihdr.width = b.Width();
  ihdr.height = b.Height();
  ihdr.bit_depth = 8;
  ihdr.color_type = channels == 1   ? SPNG_COLOR_TYPE_GRAYSCALE
                    : channels == 2 ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                    : channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR
                                    : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                           SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (unsigned y = 0; rc == 0 && y < b.Height(); ++y) {
    unsigned char* row = b.Lock(y, 1, LOCK_FOR_READ);
    rc = spng_encode_row(ctx, row, size_t(b.Width()) * channels);
    b.Unlock(row);
  }
  if (rc == SPNG_EOI) rc = 0;
  int error = 0;
  *out = rc == 0 ? static_cast<unsigned char*>(spng_get_png_buffer(ctx, size, &error)) : nullptr;
  spng_ctx_free(ctx);
  return *out != nullptr;
}

ImageFormat FormatOf(unsigned channels) {
  return channels == 1   ? FORMAT_GRAY8
         : channels == 2 ? FORMAT_GRAYA16
         : channels == 3 ? FORMAT_RGB24
                         : FORMAT_RGBA32;
}

BitmapBuffer* Synthetic(unsigned width, unsigned height, unsigned channels) {
  auto* b = new BitmapBuffer(width, height, (width * channels + 3) & ~3u, FormatOf(channels), 72,
                             STORAGE_AUTO);
  uint32_t seed = 12345;
  for (unsigned y = 0; y < height; ++y) {
    unsigned char* row = b->Lock(y, 1);
    for (unsigned x = 0; x < width; ++x)
      for (unsigned c = 0; c < channels; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const double shade = 128 + 70 * std::sin(x / 97.0 + c) * std::cos(y / 131.0 - c);
        const int v = int(shade) + int(seed >> 29) - 4;
        row[size_t(x) * channels + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    b->Unlock(row);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_png WIDTH HEIGHT CHANNELS [REPS [THREADS...]] | FILE ...\n");
    return 2;
  }
  char error[hostimage::kErrorSize];
  std::unique_ptr<BitmapBuffer> image;
  int next;
  if (argc >= 4 && std::atoi(argv[1]) > 0) {
    image.reset(Synthetic(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])));
    next = 4;
  } else {
    image.reset(hostimage::LoadImage(argv[1], error));
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", argv[1], error);
      return 1;
    }
    next = 2;
  }
  const int reps = argc > next ? std::atoi(argv[next]) : 5;
  std::vector<std::string> settings;
  for (int i = next + 1; i < argc; ++i) settings.push_back(argv[i]);
  if (settings.empty()) settings = {"spng", "1", "0"};
  std::vector<std::vector<double>> times(settings.size());
  std::vector<size_t> sizes(settings.size());
  for (int r = 0; r < reps; ++r)
    for (size_t s = 0; s < settings.size(); ++s) {
      const size_t colon = settings[s].find(':');
      hostimage::SetPngEncoding(
          unsigned(std::atoi(settings[s].c_str())),
          colon == std::string::npos ? 0 : uint32_t(std::atoi(settings[s].c_str() + colon + 1)));
      unsigned char* data = nullptr;
      size_t size = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (settings[s] == "spng") {
        if (!EncodeSpng(*image, &data, &size)) {
          std::fprintf(stderr, "libspng's encoder failed\n");
          return 1;
        }
      } else if (!hostimage::EncodeImage(*image, hostimage::FILE_PNG, &data, &size, error)) {
        std::fprintf(stderr, "encode: %s\n", error);
        return 1;
      }
      times[s].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      sizes[s] = size;
      std::free(data);
    }
  const double bytes = double(image->Width()) * image->Height() * (image->Bpp() / 8);
  std::printf("encoder\tmedian s\tMB/s\tbytes\tsize / first\n");
  for (size_t s = 0; s < settings.size(); ++s) {
    std::sort(times[s].begin(), times[s].end());
    const double median = times[s][times[s].size() / 2];
    std::printf("%s\t%.4f\t%.0f\t%zu\t%.4f\n", settings[s].c_str(), median, bytes / median / 1e6,
                sizes[s], double(sizes[s]) / double(sizes[0]));
  }
  return 0;
}

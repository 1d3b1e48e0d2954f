// SPDX-License-Identifier: MIT
// A program built against the installed package only: it creates a filter
// from built-in 0 (the 3 x 3 blur 1 8 1 / 8 62 8 / 1 8 1, divisor 98), filters
// an 8 x 6 gray image with a vertical edge in two bands and checks the result;
// it also includes the shared reporting header (unless CONSUMER_ENGINE_ONLY), so
// every installed header and library it needs must be there. Prints
// "consumer: OK" and exits 0 on success.
#include <filter_plugin/ImageFilter.h>
#ifndef CONSUMER_ENGINE_ONLY
#include <filter_plugin/OutputStuff.h>
#endif

#include <cstdio>
#include <cstring>

int main() {
  const unsigned width = 8, height = 6, alignment = 4;
  const unsigned stride = ImageWidthBytes(width, 8, alignment);
  unsigned char src[6 * 8], dst[6 * 8];
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) src[y * stride + x] = x < 4 ? 0 : 200;
  std::memset(dst, 7, sizeof dst);

  CImageFilter filter;
  if (stride != 8 || !filter.Create(SystemFilter(0), alignment) || filter.GetHalf() != 1) {
    std::puts("consumer: the built-in filter was not created");
    return 1;
  }
  int out = filter.Apply(width, 4, 8, src, STAGE_FIRST, dst);
  if (out != 3 * 8) return 1;
  out += filter.Apply(width, 2, 8, src + 4 * stride, STAGE_MIDDLE, dst + out);
  out += filter.Apply(width, 0, 8, nullptr, STAGE_LAST, dst + out);
  if (out != 6 * 8) return 1;

  // Left of the edge (10 * 200) / 98 = 20, right of it (78 * 200 + 10 * 200) / 98 = 179;
  // the outermost columns are copied.
  const unsigned char row[8] = {0, 0, 0, 20, 179, 200, 200, 200};
  for (unsigned y = 0; y < height; ++y) {
    if (std::memcmp(dst + y * stride, row, sizeof row) != 0) {
      std::printf("consumer: row %u is wrong\n", y);
      return 1;
    }
  }
#ifndef CONSUMER_ENGINE_ONLY
  char text[8];
  if (zel::strlcpy(text, "Filter:OK", sizeof text) != 9 || std::strcmp(text, "Filter:") != 0)
    return 1;
#endif
  std::puts("consumer: OK");
  return 0;
}

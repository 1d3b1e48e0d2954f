// SPDX-License-Identifier: MIT
// The engine alone, per vector target: CImageFilter::Apply over one band of a
// 2000 x 1500 image into a preallocated destination (no Lua, no new bitmap,
// no progress reports), for a few built-ins and the random script kernels of
// bench.lua, each path forced with the test switch. Prints a Markdown table
// of the form each kernel takes, medians in ms and whether every path stored
// the same bytes.
// Usage: bench_engine [REPS] [rgb|gray] [NAME]   (one thread: FILTER_THREADS=1;
// NAME: only the kernels whose name holds it)
#include "ImageFilter.h"
#include "RowKernel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

unsigned WIDTH = 2000, HEIGHT = 1500;

struct Kernel {
  std::string name;
  int builtin;  // a built-in's number, or -1 for the weights below
  unsigned size, divisor;
  std::vector<int> weights;
};

// bench.lua's generator and kernels: weights -4..4 (s) or -200..199 (l),
// divisor their sum (or 1), in record order.
struct Generator {
  uint64_t seed = 12345;
  int Next(int n) {
    seed = (seed * 1103515245u + 12345u) % 2147483648u;
    return static_cast<int>(seed % static_cast<uint64_t>(n));
  }
};

std::vector<Kernel> Kernels() {
  std::vector<Kernel> list;
  const char* builtins[][2] = {{"0", "3x3 blur"},
                               {"17", "3x3 Sobel"},
                               {"13", "Roberts, 2 taps"},
                               {"21", "3x3 cross"},
                               {"24", "3x3 cross"},
                               {"37", "3x3, large weights"},
                               {"2", "5x5 blur"},
                               {"6", "5x5, 11 taps"},
                               {"12", "5x5, 13 taps"},
                               {"22", "5x5, 13 taps"},
                               {"23", "5x5, 21 taps"},
                               {"40", "5x5, large weights"},
                               {"43", "5x5, large weights"},
                               {"33", "9x9"},
                               {"32", "11x11"}};
  for (const auto& b : builtins)
    list.push_back({std::string(b[0]) + " (" + b[1] + ")", std::atoi(b[0]), 0, 0, {}});
  Generator g;
  for (unsigned size = 3; size <= 15; size += 2) {
    for (int large = 0; large < 2; ++large) {
      const int low = large ? -200 : -4, high = large ? 199 : 4;
      Kernel k{
          "random " + std::to_string(size) + "x" + std::to_string(size) + (large ? " l" : " s"),
          -1,
          size,
          1,
          {}};
      long sum = 0;
      for (unsigned i = 0; i < size * size; ++i) {
        k.weights.push_back(low + g.Next(high - low + 1));
        sum += k.weights.back();
      }
      k.divisor = sum > 0 ? static_cast<unsigned>(sum) : 1;
      list.push_back(k);
    }
  }
  return list;
}

struct Path {
  std::string name;
  image_filter::RowPath path;
  int64_t target;
};

// The form the kernel takes on the best path (the same on every vector target).
const char* FormOf(const Kernel& k) {
  struct Inspect : CImageFilter {
    const image_filter::FastPath* Fast() const { return fastPath; }
  } f;
  image_filter::ForceRowPath(image_filter::ROW_PATH_BEST);
  const int made = k.builtin >= 0 ? f.Create(SystemFilter(k.builtin), 1)
                                  : f.Create(k.size, k.divisor, 0, k.weights.data(), 1);
  if (made != 1) return "?";
  return image_filter::FormName(image_filter::FastPathCost(f.Fast(), f.GetFilterInfo()).form);
}

// Median ms of `reps` whole-image runs and a hash of the bytes stored.
double Time(const Kernel& k, const Path& p, unsigned bpp, const std::vector<unsigned char>& src,
            std::vector<unsigned char>& dst, int reps, uint64_t* hash) {
  image_filter::ForceRowPath(p.path, p.target);
  CImageFilter f;
  const int made = k.builtin >= 0 ? f.Create(SystemFilter(k.builtin), 1)
                                  : f.Create(k.size, k.divisor, 0, k.weights.data(), 1);
  image_filter::ForceRowPath(image_filter::ROW_PATH_BEST);
  if (made != 1) return -1;
  const size_t rowBytes = ImageWidthBytes(WIDTH, bpp, 1);
  const unsigned h = f.GetHalf();
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f.Apply(WIDTH, HEIGHT, bpp, src.data(), STAGE_FIRST, dst.data());
    f.Apply(WIDTH, 0, bpp, nullptr, STAGE_LAST, dst.data() + (HEIGHT - h) * rowBytes);
    const auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  uint64_t sum = 1469598103934665603u;
  for (unsigned char c : dst) sum = (sum ^ c) * 1099511628211u;
  *hash = sum;
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_PAIRS") != nullptr && std::getenv("BENCH_PAIRS")[0] == '1')
    image_filter::PreferPairsForm(true);
  if (std::getenv("BENCH_HEIGHT") != nullptr) HEIGHT = std::atoi(std::getenv("BENCH_HEIGHT"));
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const unsigned bpp = argc > 2 && std::string(argv[2]) == "gray" ? 8 : 24;
  std::vector<Path> paths;
  int64_t targets[16];
  const size_t n = image_filter::VectorTargets(targets, 16);
  for (size_t i = 0; i < n && i < 16; ++i)
    paths.push_back(
        {image_filter::VectorTargetName(targets[i]), image_filter::ROW_PATH_VECTOR, targets[i]});
  paths.push_back({"portable", image_filter::ROW_PATH_PORTABLE, 0});

  const size_t bytes = ImageWidthBytes(WIDTH, bpp, 1) * size_t(HEIGHT);
  std::vector<unsigned char> src(bytes), dst(bytes);
  uint32_t state = 1;
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    src[i] = static_cast<unsigned char>((i / 7 + (state >> 28)) & 255);
  }

  std::printf("| kernel | form |");
  for (const Path& p : paths) std::printf(" %s |", p.name.c_str());
  std::printf(" same bytes |\n|---|---|");
  for (size_t i = 0; i < paths.size(); ++i) std::printf("---:|");
  std::printf("---|\n");
  const char* only = argc > 3 ? argv[3] : nullptr;
  for (const Kernel& k : Kernels()) {
    if (only != nullptr && k.name.find(only) == std::string::npos) continue;
    std::printf("| %s | %s |", k.name.c_str(), FormOf(k));
    bool same = true;
    uint64_t first = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      uint64_t hash = 0;
      const double ms = Time(k, paths[i], bpp, src, dst, reps, &hash);
      if (i == 0) first = hash;
      same = same && hash == first;
      std::printf(ms < 1 ? " %.3f |" : ms < 10 ? " %.2f |" : " %.1f |", ms);
    }
    std::printf(" %s |\n", same ? "yes" : "NO");
    std::fflush(stdout);
  }
  return 0;
}

// Threads against one thread: CImageFilter streaming a 4000 x 3000 RGB image in
// the plug-in's 50 bands into a fresh destination, with the default threads and
// with one, and a copy of the image into a fresh destination on the same
// number of threads. Prints the median milliseconds of several runs.
#include "FilterPaths.h"
#include "ImageFilter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

const unsigned kWidth = 4000, kHeight = 3000, kBpp = 24, kRuns = 9;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Time(F run) {
  std::vector<double> ms;
  for (unsigned i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return Median(ms);
}

double Filter(int builtin, unsigned threads, const std::vector<unsigned char>& src) {
  zelFilterSetThreads(threads);
  const size_t L = ImageWidthBytes(kWidth, kBpp, 4);
  return Time([&] {
    CImageFilter f;
    f.Create(SystemFilter(builtin), 4);
    unsigned char* dst = static_cast<unsigned char*>(std::malloc(L * kHeight));
    const unsigned band = kHeight / 50;
    size_t out = 0;
    for (unsigned fed = 0; fed < kHeight; fed += band)
      out += size_t(f.Apply(kWidth, band, kBpp, src.data() + fed * L,
                            fed == 0 ? STAGE_FIRST : STAGE_MIDDLE, dst + out));
    f.Apply(kWidth, 0, kBpp, nullptr, STAGE_LAST, dst + out);
    std::free(dst);
  });
}

double Copy(unsigned threads, const std::vector<unsigned char>& src) {
  return Time([&] {
    unsigned char* dst = static_cast<unsigned char*>(std::malloc(src.size()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const size_t a = src.size() * t / threads, b = src.size() * (t + 1) / threads;
        std::memcpy(dst + a, src.data() + a, b - a);
      });
    for (auto& th : pool) th.join();
    std::free(dst);
  });
}

}  // namespace

int main() {
  std::vector<unsigned char> src(size_t(ImageWidthBytes(kWidth, kBpp, 4)) * kHeight);
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<unsigned char>(rng());
  zelFilterSetThreads(0);
  const unsigned threads = zelFilterThreads();
  std::printf("default threads: %u\n", threads);
  for (int builtin : {33, 32}) {
    const double many = Filter(builtin, 0, src), one = Filter(builtin, 1, src);
    std::printf("built-in %d: %.1f ms default, %.1f ms one thread, %.2fx\n", builtin, many, one,
                one / many);
  }
  const double blur = Filter(0, 0, src), blurOne = Filter(0, 1, src);
  const double copy = Copy(threads, src), copyOne = Copy(1, src);
  std::printf(
      "3x3 blur: %.1f ms default, %.1f ms one; copy %.1f ms on %u threads, %.1f ms on one; "
      "blur / copy %.2fx (default), %.2fx (one)\n",
      blur, blurOne, copy, threads, copyOne, blur / copy, blurOne / copyOne);
}

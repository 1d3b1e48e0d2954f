// SPDX-License-Identifier: MIT
// Where the threads lose their speed: CImageFilter streaming an image into a
// destination, on one thread and on several, with the split forced to each
// tile shape, in one band or in the plug-in's 50, into a warm or a fresh
// destination; and the same one-thread work run as one process per core at
// once, the machine's own limit. Every configuration of a table runs in turn
// (interleaved), and the best of the repetitions is kept.
// Usage: threads_bench MODE [reps], MODE one of scaling (the default),
// experiments, pages, bands, copy.
#include "FilterPaths.h"
#include "ImageFilter.h"
#include "TilePlan.h"
#include "WorkerPool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using image_filter::TileShape;

struct Work {
  unsigned width, height, bpp;
  int builtin;
  unsigned threads;
  unsigned bands;  // 50 like the plug-in, or 1
  TileShape shape;
  bool fresh;  // a destination of fresh pages each run, else one kept warm
  int advice;  // for a fresh destination: madvise advice given first, or -1
  uint32_t perThread = 0, minStripBytes = 0;  // the split's knobs (0: the defaults)
};

const int CLEARED = -2;

struct Image {
  unsigned width, height, bpp;
  size_t stride;
  std::vector<unsigned char> pixels;
};

Image MakeImage(unsigned width, unsigned height, unsigned bpp) {
  Image im{width, height, bpp, ImageWidthBytes(width, bpp, 4), {}};
  im.pixels.resize(im.stride * height);
  std::mt19937 rng(1);
  for (auto& b : im.pixels) b = static_cast<unsigned char>(rng());
  return im;
}

double Now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One filter run as the plug-in streams it: `bands` bands, then the flush.
double RunOnce(const Work& w, const Image& im, unsigned char* warm) {
  zelFilterSetThreads(w.threads);
  image_filter::SetTileShape(w.shape);
  image_filter::SetTileSplit(w.perThread, w.minStripBytes);
  const size_t bytes = im.stride * im.height;
  const double t0 = Now();
  unsigned char* dst = warm;
  if (w.fresh) {
    dst = static_cast<unsigned char*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (w.advice >= 0) madvise(dst, bytes, w.advice);
    // CLEARED: huge pages asked for, then cleared on this thread, as the
    // host's buffer is made before the filter runs.
    if (w.advice == CLEARED) {
      madvise(dst, bytes, MADV_HUGEPAGE);
      std::memset(dst, 0, bytes);
    }
  }
  CImageFilter f;
  f.Create(SystemFilter(w.builtin), 4);
  const unsigned band = w.bands > 1 ? im.height / w.bands : im.height;
  // Rows per band past the plug-in's 50: bands of im.height / bands rows.
  size_t out = 0;
  unsigned fed = 0;
  for (unsigned i = 0; fed < im.height; ++i) {
    const unsigned rows = i + 1 == w.bands || fed + band > im.height ? im.height - fed : band;
    out += size_t(f.Apply(im.width, rows, im.bpp, im.pixels.data() + fed * im.stride,
                          fed == 0 ? STAGE_FIRST : STAGE_MIDDLE, dst + out));
    fed += rows;
  }
  f.Apply(im.width, 0, im.bpp, nullptr, STAGE_LAST, dst + out);
  if (w.fresh) munmap(dst, bytes);
  return Now() - t0;
}

// CPU time of the process so far (every thread), ms.
double CpuNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
std::vector<double> g_cpu;  // the mean CPU time of each configuration of the last Best

// Best of `reps` for each configuration, run in turn.
std::vector<double> Best(const std::vector<Work>& works, const Image& im, unsigned reps) {
  std::vector<unsigned char> warm(im.stride * im.height, 1);
  std::vector<double> best(works.size(), 1e30);
  g_cpu.assign(works.size(), 0);
  for (unsigned r = 0; r < reps; ++r)
    for (size_t i = 0; i < works.size(); ++i) {
      const double c0 = CpuNow();
      best[i] = std::min(best[i], RunOnce(works[i], im, warm.data()));
      g_cpu[i] += (CpuNow() - c0) / reps;  // the mean: the clock counts in ticks
    }
  return best;
}

// The one-thread work run by `processes` processes at once, one per allowed
// CPU: the best time of each, then the median of those.
double Processes(const Work& w, const Image& im, unsigned processes, unsigned reps) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::vector<int> pipes(processes);
  std::vector<pid_t> children;
  for (unsigned p = 0; p < processes; ++p) {
    int fd[2];
    if (pipe(fd) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[p % cpus.size()], &one);
      sched_setaffinity(0, sizeof one, &one);
      Work single = w;
      single.threads = 1;
      const double t = Best({single}, im, reps)[0];
      if (write(fd[1], &t, sizeof t) != sizeof t) _exit(1);
      _exit(0);
    }
    close(fd[1]);
    pipes[p] = fd[0];
    children.push_back(pid);
  }
  std::vector<double> times;
  for (unsigned p = 0; p < processes; ++p) {
    double t = 0;
    if (read(pipes[p], &t, sizeof t) == sizeof t) times.push_back(t);
    close(pipes[p]);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

const char* ShapeName(TileShape s) {
  switch (s) {
    case image_filter::TILE_STRIPS:
      return "column strips";
    case image_filter::TILE_ROWS:
      return "row slices";
    case image_filter::TILE_BLOCKS:
      return "16 KB blocks";
    default:
      return "auto";
  }
}

// A fresh destination as it is, with huge pages asked for, and faulted in
// by the kernel in one call before the filter writes it.
void Pages(unsigned reps) {
  const unsigned T = 8;
  std::printf(
      "| 4000x3000 RGB, 50 bands, fresh destination | kernel | 1 thread ms | %u threads ms | "
      "speed-up |\n|---|---|---:|---:|---:|\n",
      T);
  const Image im = MakeImage(4000, 3000, 24);
  const struct {
    const char* name;
    int advice;
  } advices[] = {{"huge pages, cleared on the calling thread first (the host today)", CLEARED},
                 {"as it comes", -1},
                 {"MADV_HUGEPAGE", MADV_HUGEPAGE},
                 {"MADV_POPULATE_WRITE", 23 /* MADV_POPULATE_WRITE */}};
  for (int k : {33, 0}) {
    std::vector<Work> works;
    for (const auto& a : advices)
      for (unsigned t : {1u, T})
        works.push_back({4000, 3000, 24, k, t, 50, image_filter::TILE_AUTO, true, a.advice});
    const std::vector<double> best = Best(works, im, reps);
    for (size_t i = 0; i < works.size(); i += 2)
      std::printf("| %s | %d | %.1f | %.1f | %.2fx |\n", advices[i / 2].name, k, best[i],
                  best[i + 1], best[i] / best[i + 1]);
  }
}

// Band height alone: the same image in bands of fewer and fewer rows (more
// calls, each a job of its own), on one thread and on eight.
void Bands(unsigned reps) {
  const unsigned T = 8;
  std::printf(
      "| 4000x3000 RGB, warm destination | kernel | bands | rows per band | 1 thread ms | %u "
      "threads ms | speed-up | 1 thread, against one band "
      "|\n|---|---|---:|---:|---:|---:|---:|---:|\n",
      T);
  const Image im = MakeImage(4000, 3000, 24);
  for (int k : {33, 0}) {
    std::vector<Work> works;
    const unsigned counts[] = {1, 12, 50, 100, 200, 400};
    for (unsigned bands : counts)
      for (unsigned t : {1u, T})
        works.push_back({4000, 3000, 24, k, t, bands, image_filter::TILE_AUTO, false, -1});
    const std::vector<double> best = Best(works, im, reps);
    for (size_t i = 0; i < works.size(); i += 2)
      std::printf("| | %d | %u | %u | %.1f | %.1f | %.2fx | %.2fx |\n", k, works[i].bands,
                  3000 / works[i].bands, best[i], best[i + 1], best[i] / best[i + 1],
                  best[i] / best[0]);
  }
}

// An 8-thread copy of the image into a fresh destination (huge pages asked
// for, as the host's buffers do), the floor the 3 x 3 blur is held against.
double CopyFresh(const Image& im, unsigned threads, unsigned reps) {
  const size_t bytes = im.stride * im.height;
  double best = 1e30;
  for (unsigned r = 0; r < reps; ++r) {
    const double t0 = Now();
    unsigned char* dst = static_cast<unsigned char*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    madvise(dst, bytes, MADV_HUGEPAGE);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const size_t a = bytes * t / threads, b = bytes * (t + 1) / threads;
        std::memcpy(dst + a, im.pixels.data() + a, b - a);
      });
    for (auto& th : pool) th.join();
    munmap(dst, bytes);
    best = std::min(best, Now() - t0);
  }
  return best;
}

void Copy(unsigned reps) {
  const Image im = MakeImage(4000, 3000, 24);
  std::printf("| 4000x3000 RGB | ms |\n|---|---:|\n");
  std::printf("| copy into a fresh destination, 8 threads | %.2f |\n", CopyFresh(im, 8, reps));
  std::printf("| copy into a fresh destination, 1 thread | %.2f |\n", CopyFresh(im, 1, reps));
  const std::vector<double> best =
      Best({{4000, 3000, 24, 0, 8, 50, image_filter::TILE_AUTO, true, MADV_HUGEPAGE},
            {4000, 3000, 24, 0, 8, 50, image_filter::TILE_AUTO, false, -1}},
           im, reps);
  std::printf("| 3x3 blur, 8 threads, 50 bands, fresh destination (huge pages) | %.2f |\n",
              best[0]);
  std::printf("| 3x3 blur, 8 threads, 50 bands, warm destination | %.2f |\n", best[1]);
}

void Experiments(unsigned reps) {
  const unsigned T = 8;
  std::printf(
      "| experiment | image | kernel | bands | destination | split | 1 thread ms | %u threads ms | "
      "speed-up | %u processes: limit |\n|---|---|---|---:|---|---|---:|---:|---:|---:|\n",
      T, T);
  struct Shape {
    unsigned w, h;
  };
  const Shape shapes[] = {{21845, 550}, {4000, 3000}, {1000, 12000}};
  const TileShape splits[] = {image_filter::TILE_STRIPS, image_filter::TILE_ROWS,
                              image_filter::TILE_BLOCKS, image_filter::TILE_AUTO};
  for (const Shape& sh : shapes) {
    for (int k : {33, 0}) {
      const Image im = MakeImage(sh.w, sh.h, 24);
      for (unsigned bands : {1u, 50u}) {
        for (bool fresh : {false, true}) {
          if (fresh && (sh.w != 4000 || bands != 50)) continue;
          std::vector<Work> works;
          works.push_back({sh.w, sh.h, 24, k, 1, bands, image_filter::TILE_AUTO, fresh, -1});
          for (TileShape s : splits) works.push_back({sh.w, sh.h, 24, k, T, bands, s, fresh, -1});
          const std::vector<double> best = Best(works, im, reps);
          const double limit = Processes(works[0], im, T, reps);
          for (size_t i = 1; i < works.size(); ++i)
            std::printf("| %s | %ux%u RGB | %d | %u | %s | %s | %.1f | %.1f | %.2fx | %.2fx |\n",
                        i == 1 ? "strip width / band / pages" : "", sh.w, sh.h, k, bands,
                        fresh ? "fresh" : "warm", ShapeName(works[i].shape), best[0], best[i],
                        best[0] / best[i], limit > 0 ? T * best[0] / limit : 0.0);
          std::fflush(stdout);
        }
      }
    }
  }
}

// The split's knobs on the goal images, 50 bands into a warm destination:
// the shape, strips per thread and the least strip of TILE_BLOCKS.
void Split(unsigned reps) {
  const unsigned T = 8;
  std::printf(
      "| image | kernel | split | 1 thread ms | %u threads ms | speed-up | %u processes: limit "
      "| CPU ms, against one thread |\n|---|---|---|---:|---:|---:|---:|---:|\n",
      T, T);
  struct Variant {
    const char* name;
    TileShape shape;
    uint32_t perThread, minStripBytes;
  };
  const Variant variants[] = {{"auto", image_filter::TILE_AUTO, 0, 0},
                              {"before: blocks 4 KB x2", image_filter::TILE_BLOCKS, 2, 4096},
                              {"rows", image_filter::TILE_ROWS, 0, 0},
                              {"strips x1", image_filter::TILE_STRIPS, 1, 0},
                              {"strips x2", image_filter::TILE_STRIPS, 2, 0},
                              {"strips x4", image_filter::TILE_STRIPS, 4, 0},
                              {"blocks 2 KB x2", image_filter::TILE_BLOCKS, 2, 2048},
                              {"blocks 1 KB x2", image_filter::TILE_BLOCKS, 2, 1024},
                              {"blocks 1 KB x4", image_filter::TILE_BLOCKS, 4, 1024}};
  struct Case {
    unsigned w, h;
    int k;
  };
  const Case cases[] = {{4000, 3000, 33}, {4000, 3000, 32}, {2000, 1500, 33}};
  for (const Case& c : cases) {
    const Image im = MakeImage(c.w, c.h, 24);
    std::vector<Work> works;
    works.push_back({c.w, c.h, 24, c.k, 1, 50, image_filter::TILE_AUTO, false, -1});
    for (const Variant& v : variants)
      works.push_back({c.w, c.h, 24, c.k, T, 50, v.shape, false, -1, v.perThread, v.minStripBytes});
    const std::vector<double> best = Best(works, im, reps);
    const std::vector<double> cpu = g_cpu;
    const double limit = Processes(works[0], im, T, reps);
    for (size_t i = 1; i < works.size(); ++i)
      std::printf("| %ux%u RGB | %d | %s | %.2f | %.2f | %.2fx | %.2fx | %.1f: %.2fx |\n", c.w, c.h,
                  c.k, variants[i - 1].name, best[0], best[i], best[0] / best[i],
                  limit > 0 ? T * best[0] / limit : 0.0, cpu[i], cpu[i] / cpu[0]);
    std::fflush(stdout);
  }
}

// The scaling table: 1, 2, 4, 8 and the default threads, beside the same
// one-thread work run as that many processes at once.
void Scaling(unsigned reps) {
  zelFilterSetThreads(0);
  const unsigned def = zelFilterThreads();
  std::printf(
      "| image | kernel | 1 thread ms | 2 | 4 | 8 | default (%u) | 8 processes: limit "
      "|\n|---|---|---:|---:|---:|---:|---:|---:|\n",
      def);
  struct Shape {
    unsigned w, h, bpp;
  };
  const Shape shapes[] = {{4000, 3000, 24}, {2000, 1500, 24}, {4000, 3000, 8}, {2000, 1500, 8}};
  for (const Shape& sh : shapes) {
    const Image im = MakeImage(sh.w, sh.h, sh.bpp);
    for (int k : {33, 32, 0}) {
      std::vector<Work> works;
      for (unsigned t : {1u, 2u, 4u, 8u, def})
        works.push_back({sh.w, sh.h, sh.bpp, k, t, 50, image_filter::TILE_AUTO, false, -1});
      const std::vector<double> best = Best(works, im, reps);
      const double limit = Processes(works[0], im, 8, reps);
      std::printf("| %ux%u %s | %d | %.2f |", sh.w, sh.h, sh.bpp == 24 ? "RGB" : "gray", k,
                  best[0]);
      for (size_t i = 1; i < best.size(); ++i) std::printf(" %.2fx |", best[0] / best[i]);
      std::printf(" %.2fx |\n", limit > 0 ? 8 * best[0] / limit : 0.0);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "scaling";
  const unsigned reps = argc > 2 ? unsigned(std::atoi(argv[2])) : 5;
  std::printf("path: %s\n\n", zelFilterPathName());
  if (mode == "experiments")
    Experiments(reps);
  else if (mode == "pages")
    Pages(reps);
  else if (mode == "bands")
    Bands(reps);
  else if (mode == "split")
    Split(reps);
  else if (mode == "copy")
    Copy(reps);
  else
    Scaling(reps);
}

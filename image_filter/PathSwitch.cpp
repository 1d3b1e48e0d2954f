// SPDX-License-Identifier: MIT
// The switch that forces the row path filters take (for tests and
// benchmarks that compare the paths), read once per filter at Create, and
// the name of the path it currently selects. Process-wide and lock-free: a
// filter created while the switch flips takes either path, and both store
// the same bytes.
#include "FilterPaths.h"
#include "RowKernel.h"

#include <atomic>

namespace image_filter {

namespace {

std::atomic<int> forcedPath{ROW_PATH_BEST};
std::atomic<int64_t> forcedTarget{0};
// More than any architecture has vector targets.
const size_t MAX_VECTOR_TARGETS = 16;

}  // namespace

void ForceRowPath(RowPath path, int64_t target) {
  forcedTarget.store(target, std::memory_order_relaxed);
  forcedPath.store(path, std::memory_order_relaxed);
}

RowPath CurrentRowPath(int64_t* target) {
  const RowPath path = static_cast<RowPath>(forcedPath.load(std::memory_order_relaxed));
  *target = 0;
  if (path == ROW_PATH_BEST) {
    int64_t targets[MAX_VECTOR_TARGETS];
    if (VectorTargets(targets, MAX_VECTOR_TARGETS) != 0) *target = targets[0];
  } else if (path == ROW_PATH_VECTOR) {
    const int64_t forced = forcedTarget.load(std::memory_order_relaxed);
    if (VectorKernelFor(forced) != nullptr) *target = forced;
  }
  return path;
}

}  // namespace image_filter

const char* zelFilterPathName() {
  int64_t target = 0;
  if (image_filter::CurrentRowPath(&target) == image_filter::ROW_PATH_PROCESS_ONLY)
    return "process-only";
  return target != 0 ? image_filter::VectorTargetName(target) : "portable";
}

void zelFilterForceScalar(bool scalar) {
  image_filter::ForceRowPath(scalar ? image_filter::ROW_PATH_PROCESS_ONLY
                                    : image_filter::ROW_PATH_BEST);
}

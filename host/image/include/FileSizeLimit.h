// SPDX-License-Identifier: MIT
// The process's file-size limit (RLIMIT_FSIZE), asked before a file is grown:
// a write or a reservation past it raises SIGXFSZ, which ends a process that
// does not ignore it (a stock Lua interpreter), so work that would cross the
// limit fails first, with EFBIG ("File too large"). Used by spill files.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace hostimage {

// Whether a file may grow to bytes bytes; when not, *limit gets the limit.
inline bool FitsFileSizeLimit(uint64_t bytes, uint64_t* limit) {
  rlimit r{};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return true;
  if (bytes <= uint64_t(r.rlim_cur)) return true;
  *limit = uint64_t(r.rlim_cur);
  return false;
}

}  // namespace hostimage

// SPDX-License-Identifier: MIT
// The file-size limit (`ulimit -f`), asked before a regular file grows: past
// it the kernel sends SIGXFSZ, which ends a process that does not ignore it
// (a stock Lua interpreter) instead of failing the write. Saves and the spill
// files of file-backed bitmaps ask here first.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

namespace hostimage {

// True when a regular file may reach end bytes under the process's file-size
// limit; false with errno EFBIG ("File too large") when it may not.
inline bool FitsFileSizeLimit(uint64_t end) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      end <= uint64_t(limit.rlim_cur))
    return true;
  errno = EFBIG;
  return false;
}

}  // namespace hostimage

// SPDX-License-Identifier: MIT
// Guards for the engine's process-wide switches (FilterPaths.h): each sets one
// for its scope and restores the default when the scope ends, also when an
// assertion returns early, so no later test runs with a switch left over.
#ifndef TESTS_COMMON_ENGINEGUARDS_H
#define TESTS_COMMON_ENGINEGUARDS_H

#include "FilterPaths.h"

// Filters created in the scope take the scalar row path (or not); afterwards
// the fastest path again.
class CForcedScalar {
 public:
  explicit CForcedScalar(bool scalar = true) { zelFilterForceScalar(scalar); }
  ~CForcedScalar() { zelFilterForceScalar(false); }
  CForcedScalar(const CForcedScalar&) = delete;
  CForcedScalar& operator=(const CForcedScalar&) = delete;
};

// Apply uses `threads` threads in the scope; afterwards the default count.
class CThreadCount {
 public:
  explicit CThreadCount(unsigned threads) { zelFilterSetThreads(threads); }
  ~CThreadCount() { zelFilterSetThreads(0); }
  CThreadCount(const CThreadCount&) = delete;
  CThreadCount& operator=(const CThreadCount&) = delete;
};

#endif

// SPDX-License-Identifier: MIT
// Kernels for the reference filter taken from the engine's filter records, and
// the Lua table a script passes to Filter for a given kernel. Unlike
// ReferenceFilter.h this needs the engine's interface (for its records).
#ifndef TESTS_COMMON_FILTERKERNELS_H
#define TESTS_COMMON_FILTERKERNELS_H

#include <filter_plugin/ImageFilter.h>

#include <cstddef>
#include <string>

#include "ReferenceFilter.h"

namespace reference {

// The kernel a filter record describes.
inline Kernel KernelOf(const tagFILTERINFO& info) {
  Kernel k;
  k.size = info.size;
  k.divisor = info.divisor;
  k.bias = info.bias;
  k.weights.assign(info.kernel, info.kernel + size_t(info.size) * info.size);
  return k;
}

// The kernel of built-in number n as the engine's catalogue holds it; the
// default kernel when n names no built-in.
inline Kernel BuiltinKernel(int n) {
  CImageFilter f;
  f.Create(SystemFilter(n), 1);
  const tagFILTERINFO* info = f.GetFilterInfo();
  return info != nullptr ? KernelOf(*info) : Kernel();
}

// The Lua source of a kernel table for k (bias 0): size, divisor (as signed),
// the weights last first (the plug-in reads them in reverse), then a closing
// string.
inline std::string KernelTable(const Kernel& k) {
  std::string s = "{" + std::to_string(k.size) + ", " + std::to_string(int32_t(k.divisor));
  for (size_t i = k.weights.size(); i-- > 0;) s += ", " + std::to_string(k.weights[i]);
  return s + ", 'end'}";
}

}  // namespace reference

#endif

// SPDX-License-Identifier: MIT
// A built-in kernel copied out of the engine as plain data, for the two Lua
// tables that list the catalogue (the plug-in's fp.kernels and the host's
// `kernels` module). It reads only what CImageFilter exports (Create by number,
// then GetFilterInfo), so a module linked against the plug-in's library can use
// it, and the filter object lives only inside the copy, which makes no Lua call.
#pragma once

#include "ImageFilter.h"

namespace image_filter {

// The largest built-in's size (MASK_NEWSPAPER_11X11). Catalogue.cpp refuses to
// compile a larger one, so every built-in fits a BuiltinKernel.
inline constexpr unsigned kBuiltinMaxSize = 11;

struct BuiltinKernel {
  unsigned size = 0;  // 0 until a copy succeeds
  unsigned divisor = 0;
  int bias = 0;
  int weights[kBuiltinMaxSize * kBuiltinMaxSize];  // size * size, row by row from the top left
};

// Copies built-in filter n into *k; false, with *k unchanged, when the engine
// has none by that number (FILTER_NONE included) or cannot make it.
inline bool CopyBuiltinKernel(int n, BuiltinKernel* k) {
  CImageFilter filter;
  if (!filter.Create(static_cast<SystemFilter>(n), 1)) return false;
  const tagFILTERINFO* info = filter.GetFilterInfo();
  if (info == nullptr || info->size > kBuiltinMaxSize) return false;
  k->size = info->size;
  k->divisor = info->divisor;
  k->bias = static_cast<int>(info->bias);
  for (unsigned i = 0; i < k->size * k->size; ++i) k->weights[i] = info->kernel[i];
  return true;
}

}  // namespace image_filter

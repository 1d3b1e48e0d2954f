// SPDX-License-Identifier: MIT
// The LBitmap record that a host bitmap userdata holds ({buffer, self}, the same
// layout as the host's own record) and the helpers that move bitmaps between the
// Lua stack and C++. The record methods are inline, weak and exported; the stack
// helpers have internal linkage, one copy per unit. Only checkBitmap may raise a
// Lua error (the argument check); pushBitmap raises only when Lua is out of memory.
// A record is taken only from a userdata that these helpers (or the host) made.
//
// This header gathers one part per concern, in zel/:
//   LBitmapRecord.h   the record and the metatable's registry name
//   LBitmapRecords.h  which userdata are records (the test of a bitmap argument),
//                     and making a new one
//   LBitmapAccount.h  the pixel memory told to the collector
//   LBitmapArgs.h     the argument error of every function that takes a bitmap
//   LBitmapStack.h    pushBitmap, checkBitmap, toBitmap
#pragma once

// The file pushBitmap's records name: this header's path as the unit found it, so
// that the records read as they did before the header had parts.
static constexpr char LBITMAP_FILE[] = __FILE__;
#define ZEL_LBITMAP_FILE_DEFINED 1

#include "OutputStuff.h"
#include "zel/LBitmapAccount.h"
#include "zel/LBitmapArgs.h"
#include "zel/LBitmapRecord.h"
#include "zel/LBitmapRecords.h"
#include "zel/LBitmapStack.h"

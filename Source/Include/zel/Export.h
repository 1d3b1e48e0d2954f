// SPDX-License-Identifier: MIT
// The linkage of the shared headers' functions: inline, so that every unit may
// define them, weak and mergeable, and exported, so that a library offers them to
// the modules it is loaded with. Included by each part of OutputStuff.h and LBitmap.h.
#pragma once

// Exported with weak linkage; "used" makes every unit that includes the header
// emit them, so a library exports them even where its own calls were inlined.
#ifndef ZEL_EXPORT
#define ZEL_EXPORT __attribute__((visibility("default"), used))
#endif

// SPDX-License-Identifier: MIT
// The names of the 50 built-in kernels, by number, as the catalogue's tables
// (Catalogue.cpp, beside this file) are called. Shared by the Lua module's
// catalogue and the host's `kernels` module, so both spell them alike.
#pragma once

namespace filter_names {

inline constexpr const char* kKernelNames[] = {
    "MASK_BLUR1_3X3",
    "MASK_BLUR2_3X3",
    "MASK_BLUR3_5X5",
    "MASK_BLUR4_5X5",
    "MASK_SHARP1_3X3",
    "MASK_SHARP2_3X3",
    "MASK_SHARP3_5X5",
    "MASK_SHARP4_5X5",
    "MASK_EDGE1_3X3",
    "MASK_EDGE2_3X3",
    "MASK_EDGE3_3X3",
    "MASK_EDGE4_3X3",
    "MASK_EDGE5_5X5",
    "MASK_EDGE_ROBERTS_ROW_3x3",
    "MASK_EDGE_ROBERTS_COL_3x3",
    "MASK_EDGE_PREWITT_ROW_3x3",
    "MASK_EDGE_PREWITT_COL_3x3",
    "MASK_EDGE_SOBEL_ROW_3x3",
    "MASK_EDGE_SOBEL_COL_3x3",
    "MASK_EMBOSS1_3X3",
    "MASK_EMBOSS2_3X3",
    "MASK_DIAMOND_3X3",
    "MASK_DIAMOND_5X5",
    "MASK_CIRCLE_5X5",
    "MASK_CROSS_3X3",
    "MASK_X_3X3",
    "MASK_X_5X5",
    "MASK_LAPLACIAN1_3X3",
    "MASK_LAPLACIAN2_3X3",
    "MASK_LAPLACIAN3_3X3",
    "MASK_RELIEF_90_3X3",
    "MASK_RELIEF_135_3X3",
    "MASK_NEWSPAPER_11X11",
    "MASK_MAGAZINE_9X9",
    "MASK_ARTPRINT_7X7",
    "MASK_NEWSPAPER_7X7",
    "MASK_MAGAZINE_5X5",
    "MASK_ARTPRINT_3X3",
    "MASK_BLUR1_150",
    "MASK_BLUR2_150",
    "MASK_BLUR3_150",
    "MASK_BLUR4_150",
    "MASK_BLUR1_300",
    "MASK_BLUR2_300",
    "MASK_BLUR3_300",
    "MASK_BLUR4_300",
    "MASK_BLUR1_600",
    "MASK_BLUR2_600",
    "MASK_BLUR3_600",
    "MASK_BLUR4_600",
};
inline constexpr int kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];
static_assert(kKernelCount == 50, "one name per built-in filter");

}  // namespace filter_names

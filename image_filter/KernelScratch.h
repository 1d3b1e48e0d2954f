// SPDX-License-Identifier: MIT
// The working memory every row and vector kernel call is given: one block per
// thread, owned by the caller (the stream or the worker pool), so calls on
// disjoint rows of one filter may run at once. Kernels keep no other working
// memory: nothing large on the stack, nothing mutable in the filter or in
// statics.
#ifndef IMAGE_FILTER_KERNELSCRATCH_H
#define IMAGE_FILTER_KERNELSCRATCH_H

#include <cstddef>

namespace image_filter {

// The largest working set of a kernel call: the vector kernels' 16-bit rows
// or ring of pattern rows (96 KiB) and their tables.
const size_t KERNEL_SCRATCH_BYTES = 128 * 1024;
// One cache line, the widest vector's alignment.
const size_t KERNEL_SCRATCH_ALIGN = 64;

}  // namespace image_filter

#endif

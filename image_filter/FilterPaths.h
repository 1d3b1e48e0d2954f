// SPDX-License-Identifier: MIT
// The engine's switches: its row paths, for tests and benchmarks that compare
// them (filters read it when they are created), and the threads Apply runs on.
// The result of a filter never depends on either, only its speed does.
#ifndef IMAGE_FILTER_FILTERPATHS_H
#define IMAGE_FILTER_FILTERPATHS_H

#include "ImageFilter.h"

// true: filters created from now on, in the whole process, compute every
// sample with CImageFilter::Process; false: they take the fastest path.
IMAGE_FILTER_API void zelFilterForceScalar(bool scalar);

// The threads each Apply may split its rows over, the calling thread included,
// in the whole process from the next call on: 1 runs everything on the calling
// thread; 0 restores the default, FILTER_THREADS from the environment when it
// holds a count, else the processors the process may run on, at most 16.
IMAGE_FILTER_API void zelFilterSetThreads(unsigned threads);
// The threads the next Apply may use.
IMAGE_FILTER_API unsigned zelFilterThreads();

// The name of the path filters created from now on take: the vector target
// of the best path ("AVX3", "AVX2", "SSE4", "NEON"), "portable" where there
// is none, "process-only" while Process is forced.
IMAGE_FILTER_API const char* zelFilterPathName();

#endif

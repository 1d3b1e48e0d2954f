// The engine's switch between its row paths, for tests and benchmarks that
// compare them. Filters read it when they are created; the result of a
// filter never depends on it, only its speed does.
#ifndef IMAGE_FILTER_FILTERPATHS_H
#define IMAGE_FILTER_FILTERPATHS_H

#include "ImageFilter.h"

// true: filters created from now on, in the whole process, compute every
// sample with CImageFilter::Process; false: they take the fastest path.
IMAGE_FILTER_API void zelFilterForceScalar(bool scalar);

// The name of the path filters created from now on take: the vector target
// of the best path ("AVX3", "AVX2", "SSE4", "NEON"), "portable" where there
// is none, "process-only" while Process is forced.
IMAGE_FILTER_API const char* zelFilterPathName();

#endif

// SPDX-License-Identifier: MIT
// Waiting without sleeping, for the engine's threads: a wait that is over in
// microseconds costs less spun than slept, since a thread woken from sleep
// can take a few hundred microseconds to run again on a virtual machine.
#ifndef IMAGE_FILTER_SPIN_H
#define IMAGE_FILTER_SPIN_H

#include <chrono>

namespace image_filter {

// Tells the processor that the thread is spinning.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() holds or `most` has passed; true when done() held.
template <class Done>
bool SpinUntil(std::chrono::microseconds most, Done done) {
  const auto until = std::chrono::steady_clock::now() + most;
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
    SpinPause();
  }
}

}  // namespace image_filter

#endif

// SPDX-License-Identifier: MIT
// Guards for the host buffer's process-wide lock checking mode: each sets it
// for its scope and restores the previous mode when the scope ends, also when
// an assertion returns early.
#ifndef TESTS_COMMON_HOSTGUARDS_H
#define TESTS_COMMON_HOSTGUARDS_H

#include "BitmapBuffer.h"

class CLockChecking {
 public:
  explicit CLockChecking(bool on) : before_(BitmapBuffer::LockChecking()) {
    BitmapBuffer::SetLockChecking(on);
  }
  ~CLockChecking() { BitmapBuffer::SetLockChecking(before_); }
  CLockChecking(const CLockChecking&) = delete;
  CLockChecking& operator=(const CLockChecking&) = delete;

 private:
  bool before_;
};

#endif

// SPDX-License-Identifier: MIT
// The fuzz targets' view of an input: a stream of bytes read as small numbers,
// choices and blobs. Reading past the end gives zeros, so every input, even an
// empty one, decodes to something; and a property that does not hold ends the
// process with a message, which libFuzzer and the replay driver report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace harden {

class CFuzzInput {
 public:
  CFuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  // 0 .. n - 1 (n > 0).
  uint32_t Below(uint32_t n) { return n <= 256 ? Byte() % n : U32() % n; }
  bool Flag() { return Byte() & 1; }

  // Copies up to n bytes into out and zero-fills the rest.
  void Fill(uint8_t* out, size_t n) {
    const size_t take = n < Left() ? n : Left();
    if (take != 0) std::memcpy(out, data_ + pos_, take);
    if (n > take) std::memset(out + take, 0, n - take);
    pos_ += take;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Ends the process when a property does not hold.
#define FUZZ_CHECK(condition, ...)                                                            \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property failed: %s\n  ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                                      \
      std::fprintf(stderr, "\n");                                                             \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

}  // namespace harden

// SPDX-License-Identifier: MIT
// The byte streams and row bands the image codecs work through: a reader over
// memory, a descriptor or a stdio stream that keeps one window of bytes; a
// writer that collects bytes into memory, a replacement file or a stdio stream;
// and a band of rows of a buffer kept locked while a codec walks through it.
// Private to the image-file library; nothing here throws or touches Lua.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "AtomicFile.h"
#include "BitmapBuffer.h"
#include "ImageFile.h"

namespace hostimage {

// Size of a reader's window and of a writer's buffer: large enough that the
// system calls cost nothing next to the decoding.
inline constexpr size_t kStreamChunk = size_t(1) << 20;

inline constexpr uint64_t kUnknownSize = UINT64_MAX;

class CByteSource {
 public:
  CByteSource(const unsigned char* data, size_t size);  // memory, size known
  CByteSource(int fd, uint64_t size);                   // a descriptor; size or kUnknownSize
  explicit CByteSource(FILE* stream);                   // a stdio stream, size unknown
  ~CByteSource();
  CByteSource(const CByteSource&) = delete;
  CByteSource& operator=(const CByteSource&) = delete;

  // Makes at least n bytes (n <= kStreamChunk) available from Next() on if the
  // stream has them; returns how many are available.
  size_t Ensure(size_t n);
  const unsigned char* Next() const { return window_ + pos_; }
  size_t Available() const { return end_ - pos_; }
  void Advance(size_t n) { pos_ += n; }
  // The next byte, or -1 at the end.
  int Peek() { return pos_ < end_ || Ensure(1) != 0 ? window_[pos_] : -1; }
  // Copies up to n bytes out; returns how many there were.
  size_t Read(void* to, size_t n);
  // Skips up to n bytes; returns how many there were.
  uint64_t Skip(uint64_t n);
  // Bytes consumed so far, and the whole size when known.
  uint64_t Position() const { return before_ + pos_; }
  uint64_t Size() const { return size_; }
  // The error of the last failed read (0 at a plain end of data).
  int Error() const { return errno_; }
  bool Failed() const { return failed_; }  // a buffer could not be allocated
  // The file read from, for a source made on a descriptor; else -1.
  int Descriptor() const { return fd_; }

 private:
  size_t Fill(unsigned char* to, size_t n);
  const unsigned char* window_ = nullptr;
  unsigned char* buffer_ = nullptr;
  size_t pos_ = 0, end_ = 0;
  uint64_t before_ = 0;
  uint64_t size_ = kUnknownSize;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  int errno_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

class CByteSink {
 public:
  CByteSink();                            // into memory (Take() hands it over)
  explicit CByteSink(CAtomicFile* file);  // into a replacement file
  explicit CByteSink(FILE* stream);       // into a stdio stream
  ~CByteSink();
  CByteSink(const CByteSink&) = delete;
  CByteSink& operator=(const CByteSink&) = delete;

  // Queues size bytes; false, with the reason kept, once anything failed.
  bool Put(const void* data, size_t size);
  // Writes out what is queued (and flushes a stream).
  bool Flush();
  bool Failed() const { return failed_; }
  const char* Reason() const { return reason_; }
  // The memory sink's bytes (malloc'ed; the caller frees them).
  unsigned char* Take(size_t* size);

 private:
  bool Drain();
  CAtomicFile* file_ = nullptr;
  FILE* stream_ = nullptr;
  unsigned char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  bool memory_ = false;
  bool failed_ = false;
  char reason_[kErrorSize] = "";
};

// One band of rows of a buffer, locked while rows inside it are asked for and
// unlocked when a row outside it is, or at Release(). Bands are aligned to
// their height, so walking up or down the image locks each band once.
class CRowBand {
 public:
  // null: a band of nothing; encoders read their rows, decoders write them.
  explicit CRowBand(BitmapBuffer* buffer, LockAccess access = LOCK_FOR_WRITE);
  ~CRowBand() { Release(); }
  CRowBand(const CRowBand&) = delete;
  CRowBand& operator=(const CRowBand&) = delete;
  // Row y's first byte, or null when its band cannot be locked.
  unsigned char* Row(unsigned y);
  void Release();

 private:
  BitmapBuffer* buffer_;
  LockAccess access_;
  unsigned bandRows_;
  unsigned first_ = 0, count_ = 0;
  unsigned char* rows_ = nullptr;
};

// Progress in whole percent, reported when it changes; Cancelled() once the
// function asked to stop.
class CProgress {
 public:
  CProgress(ProgressFunction function, void* context) : function_(function), context_(context) {}
  // done of total: false when the work is to stop.
  bool Report(uint64_t done, uint64_t total);
  bool Cancelled() const { return cancelled_; }

 private:
  ProgressFunction function_;
  void* context_;
  int last_ = -1;
  bool cancelled_ = false;
};

}  // namespace hostimage

// SPDX-License-Identifier: MIT
// Byte streams and row bands for the image codecs (see ImageStream.h).
#include "ImageStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hostimage {
namespace {

// Rows of one band: about this many bytes, at least one row.
constexpr uint64_t kBandBytes = uint64_t(4) << 20;

}  // namespace

// The caller's bytes are read in place, so they must outlive the source. Starting at end of data
// keeps Ensure() from refilling, which would need the buffer this source lacks.
CByteSource::CByteSource(const unsigned char* data, size_t size)
    : window_(data), end_(size), size_(size), eof_(true) {}

CByteSource::CByteSource(int fd, uint64_t size) : size_(size), fd_(fd) {
  buffer_ = static_cast<unsigned char*>(std::malloc(kStreamChunk));
  window_ = buffer_;
  failed_ = buffer_ == nullptr;
  // Without a buffer the source acts as already ended, so no read goes through the null window.
  eof_ = failed_;
}

CByteSource::CByteSource(FILE* stream) : stream_(stream) {
  buffer_ = static_cast<unsigned char*>(std::malloc(kStreamChunk));
  window_ = buffer_;
  failed_ = buffer_ == nullptr;
  eof_ = failed_;
}

CByteSource::~CByteSource() { std::free(buffer_); }

// Short reads are repeated until n bytes are in, so a result below n means the data ended or a
// read failed. Either way eof_ stays set and later calls read nothing.
size_t CByteSource::Fill(unsigned char* to, size_t n) {
  size_t got = 0;
  while (got < n && !eof_) {
    if (stream_ != nullptr) {
      const size_t r = std::fread(to + got, 1, n - got, stream_);
      got += r;
      if (r == 0) {
        if (std::ferror(stream_)) errno_ = errno != 0 ? errno : EIO;
        eof_ = true;
      }
      continue;
    }
    const ssize_t r = read(fd_, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) errno_ = errno;
      eof_ = true;
      break;
    }
    got += size_t(r);
  }
  return got;
}

size_t CByteSource::Ensure(size_t n) {
  if (end_ - pos_ >= n || eof_) return end_ - pos_;
  // Keep the bytes not yet consumed at the start of the buffer.
  const size_t kept = end_ - pos_;
  // The kept bytes may overlap their new place, hence memmove. Pointers taken from Next() earlier
  // no longer hold after this.
  if (pos_ != 0 && kept != 0) std::memmove(buffer_, buffer_ + pos_, kept);
  // Moves the consumed count out of pos_ so that Position() stays the same across the refill.
  before_ += pos_;
  pos_ = 0;
  end_ = kept;
  end_ += Fill(buffer_ + end_, kStreamChunk - end_);
  return end_;
}

size_t CByteSource::Read(void* to, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(to);
  size_t done = 0;
  while (done < n) {
    // Queued bytes go out first, which keeps the order. With 100 bytes in the window, a 3 MiB read
    // copies those, then reads the other 3,145,628 straight into the caller's memory.
    if (pos_ == end_) {
      // Large reads bypass the window.
      if (buffer_ != nullptr && n - done >= kStreamChunk) {
        before_ += pos_;
        pos_ = end_ = 0;
        const size_t got = Fill(out + done, n - done);
        before_ += got;
        done += got;
        if (got == 0) break;
        continue;
      }
      if (Ensure(n - done < kStreamChunk ? n - done : kStreamChunk) == 0) break;
    }
    size_t take = end_ - pos_;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, window_ + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

// Reads and discards rather than seeking, so it also works on a pipe.
uint64_t CByteSource::Skip(uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    if (pos_ == end_ && Ensure(1) == 0) break;
    size_t take = end_ - pos_;
    if (take > n - done) take = size_t(n - done);
    pos_ += take;
    done += take;
  }
  return done;
}

CByteSink::CByteSink() : memory_(true) {}

CByteSink::CByteSink(CAtomicFile* file) : file_(file) {}

CByteSink::CByteSink(FILE* stream) : stream_(stream) {}

CByteSink::~CByteSink() { std::free(data_); }

bool CByteSink::Put(const void* data, size_t size) {
  if (failed_) return false;
  // Queued bytes must leave before a block that does not fit beside them. With 1,000,000 queued
  // and 100,000 arriving, the sum passes 1,048,576, so the queue is written and the new block
  // starts an empty buffer.
  if (size_ + size > capacity_ && !memory_ && size_ != 0 && !Drain()) return false;
  if (!memory_ && size >= kStreamChunk) {
    // Large blocks go straight out.
    if (file_ != nullptr) {
      failed_ = !file_->Write(data, size, reason_);
    } else if (std::fwrite(data, 1, size, stream_) != size) {
      std::snprintf(reason_, sizeof reason_, "%s", std::strerror(errno != 0 ? errno : EIO));
      failed_ = true;
    }
    return !failed_;
  }
  if (size_ + size > capacity_) {
    // Only a memory sink grows past one chunk: a first block of 3 MiB takes 1, 2, then 4 MiB.
    size_t grown = capacity_ != 0 ? capacity_ : kStreamChunk;
    while (grown < size_ + size) grown *= 2;
    // Held apart from data_, because a failed realloc leaves the old block allocated for the
    // destructor to free.
    unsigned char* bigger = static_cast<unsigned char*>(std::realloc(data_, grown));
    if (bigger == nullptr) {
      std::snprintf(reason_, sizeof reason_, "not enough memory to encode the file");
      failed_ = true;
      return false;
    }
    data_ = bigger;
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

bool CByteSink::Drain() {
  if (failed_ || memory_ || size_ == 0) return !failed_;
  if (file_ != nullptr) {
    failed_ = !file_->Write(data_, size_, reason_);
  } else if (std::fwrite(data_, 1, size_, stream_) != size_) {
    std::snprintf(reason_, sizeof reason_, "%s", std::strerror(errno != 0 ? errno : EIO));
    failed_ = true;
  }
  // Emptied even after a failure; failed_ then makes every later Put() refuse.
  size_ = 0;
  return !failed_;
}

bool CByteSink::Flush() {
  if (!Drain()) return false;
  // fwrite may only have filled stdio's own buffer, so a write error can first show here.
  if (stream_ != nullptr && std::fflush(stream_) != 0) {
    std::snprintf(reason_, sizeof reason_, "%s", std::strerror(errno != 0 ? errno : EIO));
    failed_ = true;
  }
  return !failed_;
}

unsigned char* CByteSink::Take(size_t* size) {
  unsigned char* data = data_;
  *size = size_;
  // Ownership has passed to the caller; otherwise the destructor would free the same block.
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

CRowBand::CRowBand(BitmapBuffer* buffer, LockAccess access)
    : buffer_(buffer), access_(access), bandRows_(1) {
  if (buffer == nullptr) return;
  const uint64_t stride = buffer->Stride() != 0 ? buffer->Stride() : 1;
  const uint64_t rows = kBandBytes / stride;
  // A stride of 12,000 gives 4,194,304 / 12,000 = 349 rows, a stride above 4 MiB gives one, and a
  // short image is a single band.
  bandRows_ = rows == 0 ? 1 : rows > buffer->Height() ? buffer->Height() : unsigned(rows);
  if (bandRows_ == 0) bandRows_ = 1;
}

unsigned char* CRowBand::Row(unsigned y) {
  // y < first_ is tested first so that the unsigned subtraction cannot wrap.
  if (rows_ == nullptr || y < first_ || y - first_ >= count_) {
    // The old band is unlocked before the next is locked, so pointers into it end here. For a
    // written band, Unlock is also what lets a reader following the writers see its rows.
    Release();
    if (buffer_ == nullptr || y >= buffer_->Height()) return nullptr;
    // With 349-row bands, row 1000 gives 1000 / 349 * 349 = 698, so rows 698 to 1046 are locked,
    // or fewer at the image's end.
    first_ = y / bandRows_ * bandRows_;
    count_ = buffer_->Height() - first_ < bandRows_ ? buffer_->Height() - first_ : bandRows_;
    rows_ = buffer_->Lock(first_, count_, access_);
    if (rows_ == nullptr) return nullptr;
  }
  return rows_ + size_t(y - first_) * buffer_->Stride();
}

void CRowBand::Release() {
  if (rows_ != nullptr) buffer_->Unlock(rows_);
  rows_ = nullptr;
}

bool CProgress::Report(uint64_t done, uint64_t total) {
  if (cancelled_) return false;
  if (function_ == nullptr) return true;
  // 1 of 3 gives 33; a total of 0 counts as finished, which also avoids dividing by it.
  const int percent = total == 0 ? 100 : done >= total ? 100 : int(done * 100 / total);
  // last_ starts at -1, so 0 percent is reported too, and a closing Report(1, 1) is silent if 100
  // was already sent.
  if (percent == last_) return true;
  last_ = percent;
  cancelled_ = !function_(context_, percent);
  return !cancelled_;
}

}  // namespace hostimage

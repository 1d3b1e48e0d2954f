// The host's image buffer: one zeroed block of Height() * Stride() bytes, handed
// out row band by row band through Lock/Unlock. Nothing here throws: a buffer
// that cannot hold its rows has no pixels and refuses every Lock. In checking
// mode each Lock gets a private heap copy of exactly its rows, written back and
// freed by Unlock, so that memory checkers catch any access outside the band.
#include "BitmapBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Larger blocks are refused outright: no machine holds them, and a memory
// checker's allocator would abort on the request instead of failing it.
constexpr uint64_t kMaxPixelBytes = uint64_t(1) << 40;

// Blocks from this size on are advised to use transparent huge pages.
constexpr uint64_t kHugePageHint = uint64_t(4) << 20;

bool CheckingFromEnvironment() {
  const char* value = std::getenv("HOST_LOCK_CHECK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool> g_checking{CheckingFromEnvironment()};

// Guards the open-lock lists of every buffer; Lock and Unlock are rare (a few
// per band), so one process-wide mutex costs nothing measurable.
std::mutex g_lockMutex;

}  // namespace

// One open lock in checking mode: the private copy and the rows it mirrors.
struct BitmapBuffer::LockRecord {
  unsigned char* copy;
  unsigned firstRow;
  unsigned rowCount;
  LockRecord* next;
};

BitmapBuffer::BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format,
                           int resolution, int, const zel_palette*, bool)
    : pixels_(nullptr),
      locks_(nullptr),
      width_(width),
      height_(height),
      stride_(stride),
      format_(format),
      resolution_(resolution) {
  if (stride < BitmapRowBytes(width, Bpp())) return;
  const uint64_t bytes = uint64_t(height) * stride;
  if (bytes > kMaxPixelBytes || bytes > SIZE_MAX) return;
  pixels_ = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
  if (pixels_ == nullptr) return;
  // A large block comes as fresh pages; asking for huge pages before the first
  // touch makes faulting it in (here, by the zero fill) many times cheaper.
  if (bytes >= kHugePageHint) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(pixels_) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(pixels_) + size_t(bytes)) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  std::memset(pixels_, 0, static_cast<size_t>(bytes));
}

BitmapBuffer::~BitmapBuffer() {
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    while (locks_ != nullptr) {
      LockRecord* record = locks_;
      locks_ = record->next;
      delete[] record->copy;
      delete record;
    }
  }
  delete[] pixels_;
}

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount) {
  if (pixels_ == nullptr) return nullptr;
  // Written so that no sum can wrap: firstRow + rowCount may exceed 32 bits.
  if (firstRow > height_ || rowCount > height_ - firstRow) return nullptr;
  unsigned char* rows = pixels_ + size_t(firstRow) * stride_;
  if (!LockChecking()) return rows;

  const size_t bytes = size_t(rowCount) * stride_;
  unsigned char* copy = new (std::nothrow) unsigned char[bytes];
  LockRecord* record = new (std::nothrow) LockRecord{copy, firstRow, rowCount, nullptr};
  if (copy == nullptr || record == nullptr) {
    delete[] copy;
    delete record;
    return nullptr;
  }
  if (bytes != 0) std::memcpy(copy, rows, bytes);
  std::lock_guard<std::mutex> guard(g_lockMutex);
  record->next = locks_;
  locks_ = record;
  return copy;
}

void BitmapBuffer::Unlock(unsigned char* pointer) {
  if (pointer == nullptr) return;
  // Looked up whatever the current mode: checking may have been switched off
  // between the Lock and this Unlock.
  std::lock_guard<std::mutex> guard(g_lockMutex);
  for (LockRecord** link = &locks_; *link != nullptr; link = &(*link)->next) {
    LockRecord* record = *link;
    if (record->copy != pointer) continue;
    const size_t bytes = size_t(record->rowCount) * stride_;
    if (bytes != 0) std::memcpy(pixels_ + size_t(record->firstRow) * stride_, record->copy, bytes);
    *link = record->next;
    delete[] record->copy;
    delete record;
    return;
  }
}

void BitmapBuffer::SetLockChecking(bool on) { g_checking.store(on); }

bool BitmapBuffer::LockChecking() { return g_checking.load(); }

// SPDX-License-Identifier: MIT
// The host's image buffer: one zeroed block of Height() * Stride() bytes, handed
// out row band by row band through Lock/Unlock. Nothing here throws: a buffer
// that cannot hold its rows has no pixels and refuses every Lock. In checking
// mode each Lock gets a private heap copy of exactly its rows, written back and
// freed by Unlock, so that memory checkers catch any access outside the band.
// A file-backed buffer maps a temporary file that has no name from the start
// (or loses it right after creation), so nothing is left whatever ends the
// process; its Unlock lets the band's pages go from resident memory.
#include "BitmapBuffer.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Larger blocks are refused outright: no machine holds them, and a memory
// checker's allocator would abort on the request instead of failing it.
constexpr uint64_t kMaxPixelBytes = uint64_t(1) << 40;

// Blocks from this size on are advised to use transparent huge pages.
constexpr uint64_t kHugePageHint = uint64_t(4) << 20;

// AUTO buffers of more pixel bytes go to a file: every RGB image within the
// default pixel limit stays in memory, anything larger does not.
constexpr uint64_t kDefaultSpillThreshold = uint64_t(512) << 20;

// The largest file-backed buffer unless changed: a 65,500-pixel square RGB
// JPEG fits; a hostile header cannot reserve more of the folder than this.
constexpr uint64_t kDefaultSpillLimit = uint64_t(16) << 30;

bool CheckingFromEnvironment() {
  const char* value = std::getenv("HOST_LOCK_CHECK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool> g_checking{CheckingFromEnvironment()};

// Guards the open-lock lists of every buffer; Lock and Unlock may come from
// several threads at once and are rare (a few per chunk of rows), so one
// process-wide mutex costs nothing measurable.
std::mutex g_lockMutex;
// A fork while another thread held it would leave the child's copy locked for
// good: the forking thread holds it across the fork, and both sides let it go.
[[maybe_unused]] const bool g_lockMutexForkSafe =
    pthread_atfork([] { g_lockMutex.lock(); }, [] { g_lockMutex.unlock(); },
                   [] { g_lockMutex.unlock(); }) == 0;

// The last large freed pixel blocks in memory, kept for an uncleared buffer
// of the same size: a destination made again for each call of a loop then
// comes warm, its pages already faulted in. At most kCachedBlocks blocks of at
// least kHugePageHint bytes, and never more bytes than the pixels of the
// buffers still alive: a process that frees its images frees the cache too.
constexpr int kCachedBlocks = 2;

struct BlockCache {
  std::mutex guard;
  unsigned char* block[kCachedBlocks] = {};
  size_t bytes[kCachedBlocks] = {};
  uint64_t cached = 0;  // bytes of the blocks held
  uint64_t live = 0;    // pixel bytes of the memory buffers alive
};

BlockCache& Cache() {
  static BlockCache* cache = new BlockCache();
  return *cache;
}

// A cached block of exactly `bytes`, or null; counts the buffer as live.
unsigned char* TakeBlock(uint64_t bytes, bool reuse) {
  BlockCache& c = Cache();
  std::lock_guard<std::mutex> guard(c.guard);
  c.live += bytes;
  if (!reuse) return nullptr;
  for (int i = 0; i < kCachedBlocks; ++i) {
    if (c.block[i] == nullptr || c.bytes[i] != bytes) continue;
    unsigned char* block = c.block[i];
    c.block[i] = nullptr;
    c.cached -= bytes;
    return block;
  }
  return nullptr;
}

// Frees a buffer's block of `bytes`, or keeps it (see BlockCache), letting go
// of the blocks that the live pixels no longer justify.
void GiveBlock(unsigned char* block, uint64_t bytes) {
  BlockCache& c = Cache();
  unsigned char* drop[kCachedBlocks + 1] = {};
  int dropped = 0;
  {
    std::lock_guard<std::mutex> guard(c.guard);
    c.live -= bytes < c.live ? bytes : c.live;
    if (block != nullptr && bytes >= kHugePageHint) {
      // The older of two full slots makes room.
      int slot = c.block[0] == nullptr ? 0 : c.block[1] == nullptr ? 1 : 0;
      if (c.block[slot] != nullptr) {
        drop[dropped++] = c.block[slot];
        c.cached -= c.bytes[slot];
        c.block[slot] = c.block[1];
        c.bytes[slot] = c.bytes[1];
        slot = 1;
      }
      c.block[slot] = block;
      c.bytes[slot] = size_t(bytes);
      c.cached += bytes;
      block = nullptr;
    }
    for (int i = 0; i < kCachedBlocks && c.cached > c.live; ++i) {
      if (c.block[i] == nullptr) continue;
      drop[dropped++] = c.block[i];
      c.cached -= c.bytes[i];
      c.block[i] = nullptr;
    }
  }
  delete[] block;
  for (int i = 0; i < dropped; ++i) delete[] drop[i];
}

thread_local char t_lastError[HOST_SPILL_TEXT_SIZE];

void SetError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_lastError, sizeof t_lastError, format, args);
  va_end(args);
}

// The spill settings: read from the environment once, then set by the host.
struct SpillSettings {
  std::mutex guard;  // for dir
  std::atomic<int> mode{SPILL_AUTO};
  std::atomic<uint64_t> threshold{kDefaultSpillThreshold};
  std::atomic<uint64_t> limit{kDefaultSpillLimit};
  char dir[HOST_SPILL_TEXT_SIZE];
};

// A decimal number of bytes with nothing else (no sign, no blank); reports a
// bad value with its text as given and keeps fallback.
uint64_t ByteSetting(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  uint64_t value = 0;
  bool ok = true;
  for (const char* p = text; *p != '\0' && ok; ++p) {
    if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10)
      ok = false;
    else
      value = value * 10 + uint64_t(*p - '0');
  }
  if (!ok || value == 0) {
    std::fprintf(stderr, "Bad %s, using %llu: \"%s\"\n", name,
                 static_cast<unsigned long long>(fallback), text);
    return fallback;
  }
  return value;
}

SpillSettings& Settings() {
  static SpillSettings* settings = [] {
    SpillSettings* s = new SpillSettings();
    if (const char* mode = std::getenv(HOST_SPILL_VARIABLE)) {
      if (std::strcmp(mode, "always") == 0)
        s->mode = SPILL_ALWAYS;
      else if (std::strcmp(mode, "never") == 0)
        s->mode = SPILL_NEVER;
      else if (std::strcmp(mode, "auto") != 0 && *mode != '\0')
        std::fprintf(stderr, "Bad %s, using auto: \"%s\"\n", HOST_SPILL_VARIABLE, mode);
    }
    const char* dir = std::getenv(HOST_SPILL_DIR_VARIABLE);
    if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    std::snprintf(s->dir, sizeof s->dir, "%s", dir);
    s->threshold = ByteSetting(HOST_SPILL_THRESHOLD_VARIABLE, kDefaultSpillThreshold);
    s->limit = ByteSetting(HOST_SPILL_LIMIT_VARIABLE, kDefaultSpillLimit);
    return s;
  }();
  return *settings;
}

// A new temporary file in dir that has no name, or -1 (reason set).
int CreateSpillFile(const char* dir) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Folders whose file system cannot make unnamed files get a named one,
  // removed at once; other errors (no folder, no permission) are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    SetError("cannot create a file in the spill folder %s: %s", dir, std::strerror(errno));
    return -1;
  }
#endif
  char path[HOST_SPILL_TEXT_SIZE + 32];
  std::snprintf(path, sizeof path, "%s/.bitmap-spill-XXXXXX", dir);
  fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    SetError("cannot create a file in the spill folder %s: %s", dir, std::strerror(errno));
    return -1;
  }
  unlink(path);
  return fd;
}

}  // namespace

// One open lock of a file-backed buffer or in checking mode: the pointer handed
// out (a private copy in checking mode) and the rows it covers.
struct BitmapBuffer::LockRecord {
  unsigned char* pointer;
  bool copy;
  unsigned firstRow;
  unsigned rowCount;
  LockRecord* next;
};

BitmapBuffer::BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format,
                           int resolution, int flags, const zel_palette*, bool)
    : BitmapBuffer(width, height, stride, format, resolution, STORAGE_AUTO, flags) {}

BitmapBuffer::BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format,
                           int resolution, BitmapStorage storage, int flags)
    : pixels_(nullptr),
      locks_(nullptr),
      width_(width),
      height_(height),
      stride_(stride),
      format_(format),
      resolution_(resolution),
      spillFd_(-1),
      mapBytes_(0),
      memoryBytes_(0) {
  t_lastError[0] = '\0';
  if (stride < BitmapRowBytes(width, Bpp())) {
    SetError("stride %u cannot hold %u pixels", stride, width);
    return;
  }
  const uint64_t bytes = uint64_t(height) * stride;
  if (bytes > kMaxPixelBytes || bytes > SIZE_MAX) {
    SetError("image too large (%llu bytes)", static_cast<unsigned long long>(bytes));
    return;
  }
  if (ChooseStorage(bytes, storage) == STORAGE_FILE && bytes != 0) {
    const uint64_t limit = SpillLimit();
    if (bytes > limit) {
      SetError("a file-backed image of %llu bytes exceeds the limit of %llu bytes (%s)",
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit),
               HOST_SPILL_LIMIT_VARIABLE);
      return;
    }
    char dir[HOST_SPILL_TEXT_SIZE];
    SpillDir(dir);
    // The space is checked and then reserved before any byte is written, so
    // that a write through the mapping can never meet a full disk.
    struct statvfs fs;
    if (statvfs(dir, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < bytes) {
      SetError("not enough space in the spill folder %s: %llu bytes needed, %llu free", dir,
               static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(uint64_t(fs.f_bavail) * fs.f_frsize));
      return;
    }
    const int fd = CreateSpillFile(dir);
    if (fd < 0) return;
    const int rc = posix_fallocate(fd, 0, off_t(bytes));
    if (rc != 0) {
      if (rc == ENOSPC)
        SetError("not enough space in the spill folder %s for %llu bytes", dir,
                 static_cast<unsigned long long>(bytes));
      else
        SetError("cannot reserve %llu bytes in the spill folder %s: %s",
                 static_cast<unsigned long long>(bytes), dir, std::strerror(rc));
      close(fd);
      return;
    }
    void* map = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      SetError("cannot map the spill file: %s", std::strerror(errno));
      close(fd);
      return;
    }
    pixels_ = static_cast<unsigned char*>(map);
    spillFd_ = fd;
    mapBytes_ = bytes;
    return;  // a reserved file reads as zeros
  }
  const bool uncleared = (flags & BITMAP_UNCLEARED) != 0;
  pixels_ = TakeBlock(bytes, uncleared && bytes >= kHugePageHint);
  if (pixels_ == nullptr) pixels_ = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
  if (pixels_ == nullptr) {
    GiveBlock(nullptr, bytes);
    SetError("not enough memory for %llu bytes of pixels", static_cast<unsigned long long>(bytes));
    return;
  }
  memoryBytes_ = bytes;
  // A large block comes as fresh pages; asking for huge pages before the first
  // touch makes faulting it in (by the zero fill, or by the threads that
  // write an uncleared destination) many times cheaper.
  if (bytes >= kHugePageHint) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(pixels_) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(pixels_) + size_t(bytes)) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  if (!uncleared) {
    std::memset(pixels_, 0, static_cast<size_t>(bytes));
    return;
  }
  // The pixels are the writer's; the padding is never written, so it is
  // cleared here (it reads as zero in every buffer).
  const size_t rowBytes = size_t(BitmapRowBytes(width, Bpp()));
  if (rowBytes < stride)
    for (size_t y = 0; y < height; ++y)
      std::memset(pixels_ + y * stride + rowBytes, 0, stride - rowBytes);
}

BitmapBuffer::~BitmapBuffer() {
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    while (locks_ != nullptr) {
      LockRecord* record = locks_;
      locks_ = record->next;
      if (record->copy) delete[] record->pointer;
      delete record;
    }
  }
  if (spillFd_ >= 0) {
    // Unmapping and closing the last descriptor frees the file's blocks.
    munmap(pixels_, size_t(mapBytes_));
    close(spillFd_);
  } else if (pixels_ != nullptr) {
    GiveBlock(pixels_, memoryBytes_);
  }
}

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount) {
  if (pixels_ == nullptr) return nullptr;
  // Written so that no sum can wrap: firstRow + rowCount may exceed 32 bits.
  if (firstRow > height_ || rowCount > height_ - firstRow) return nullptr;
  unsigned char* rows = pixels_ + size_t(firstRow) * stride_;
  const bool checking = LockChecking();
  if (!checking && spillFd_ < 0) return rows;

  const size_t bytes = size_t(rowCount) * stride_;
  unsigned char* copy = checking ? new (std::nothrow) unsigned char[bytes] : nullptr;
  LockRecord* record =
      new (std::nothrow) LockRecord{checking ? copy : rows, checking, firstRow, rowCount, nullptr};
  if ((checking && copy == nullptr) || record == nullptr) {
    delete[] copy;
    delete record;
    return nullptr;
  }
  if (checking && bytes != 0) std::memcpy(copy, rows, bytes);
  std::lock_guard<std::mutex> guard(g_lockMutex);
  record->next = locks_;
  locks_ = record;
  return record->pointer;
}

void BitmapBuffer::Unlock(unsigned char* pointer) {
  if (pointer == nullptr) return;
  LockRecord* found = nullptr;
  {
    // Looked up whatever the current mode: checking may have been switched off
    // between the Lock and this Unlock.
    std::lock_guard<std::mutex> guard(g_lockMutex);
    for (LockRecord** link = &locks_; *link != nullptr; link = &(*link)->next) {
      if ((*link)->pointer != pointer) continue;
      found = *link;
      *link = found->next;
      break;
    }
  }
  if (found == nullptr) return;
  const size_t offset = size_t(found->firstRow) * stride_;
  const size_t bytes = size_t(found->rowCount) * stride_;
  if (found->copy) {
    // Only the rows that changed go back: locks of several threads may
    // overlap (the halo rows of a filter's slabs), and a copy that was only
    // read then writes nothing another thread may be reading.
    for (size_t at = 0; at < bytes; at += stride_)
      if (std::memcmp(pixels_ + offset + at, found->pointer + at, stride_) != 0)
        std::memcpy(pixels_ + offset + at, found->pointer + at, stride_);
    delete[] found->pointer;
  }
  delete found;
  if (spillFd_ < 0 || bytes == 0) return;
  // The band's pages leave the process: changed ones stay in the file's page
  // cache and the kernel writes them back from there as it writes any file
  // (forcing it at each Unlock made runs slower, not smaller); a later Lock
  // reads them again. Rounded out to whole pages, less the pages at either
  // end that another open lock still covers (a lock taken meanwhile only
  // faults its pages in again).
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t begin = offset & ~(page - 1);
  size_t end = (offset + bytes + page - 1) & ~(page - 1);
  if (end > mapBytes_) end = size_t(mapBytes_);
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    for (const LockRecord* other = locks_; other != nullptr; other = other->next) {
      const size_t from = (size_t(other->firstRow) * stride_) & ~(page - 1);
      const size_t to = (size_t(other->firstRow + other->rowCount) * stride_ + page - 1) & ~(page - 1);
      if (to <= begin || from >= end) continue;
      if (from <= begin) begin = to < end ? to : end;
      if (to >= end) end = from > begin ? from : begin;
    }
  }
  if (end > begin) madvise(pixels_ + begin, end - begin, MADV_DONTNEED);
}

void BitmapBuffer::SetLockChecking(bool on) { g_checking.store(on); }

bool BitmapBuffer::LockChecking() { return g_checking.load(); }

const char* BitmapBuffer::LastError() { return t_lastError; }

BitmapStorage BitmapBuffer::ChooseStorage(uint64_t bytes, BitmapStorage requested) {
  if (requested == STORAGE_MEMORY || requested == STORAGE_FILE) return requested;
  switch (Spill()) {
    case SPILL_ALWAYS:
      return bytes != 0 ? STORAGE_FILE : STORAGE_MEMORY;
    case SPILL_NEVER:
      return STORAGE_MEMORY;
    default:
      return bytes > SpillThreshold() ? STORAGE_FILE : STORAGE_MEMORY;
  }
}

SpillMode BitmapBuffer::Spill() { return static_cast<SpillMode>(Settings().mode.load()); }

void BitmapBuffer::SetSpill(SpillMode mode) { Settings().mode.store(mode); }

void BitmapBuffer::SpillDir(char* out) {
  SpillSettings& s = Settings();
  std::lock_guard<std::mutex> guard(s.guard);
  std::memcpy(out, s.dir, sizeof s.dir);
}

bool BitmapBuffer::SetSpillDir(const char* dir, char* error) {
  struct stat st;
  if (dir == nullptr || *dir == '\0' || std::strlen(dir) >= HOST_SPILL_TEXT_SIZE) {
    std::snprintf(error, HOST_SPILL_TEXT_SIZE, "no usable folder name");
    return false;
  }
  if (stat(dir, &st) != 0) {
    std::snprintf(error, HOST_SPILL_TEXT_SIZE, "%s: %s", dir, std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(error, HOST_SPILL_TEXT_SIZE, "%s: not a folder", dir);
    return false;
  }
  if (access(dir, W_OK | X_OK) != 0) {
    std::snprintf(error, HOST_SPILL_TEXT_SIZE, "%s: %s", dir, std::strerror(errno));
    return false;
  }
  SpillSettings& s = Settings();
  std::lock_guard<std::mutex> guard(s.guard);
  std::snprintf(s.dir, sizeof s.dir, "%s", dir);
  return true;
}

uint64_t BitmapBuffer::SpillThreshold() { return Settings().threshold.load(); }

void BitmapBuffer::SetSpillThreshold(uint64_t bytes) {
  Settings().threshold.store(bytes != 0 ? bytes : kDefaultSpillThreshold);
}

uint64_t BitmapBuffer::SpillLimit() { return Settings().limit.load(); }

void BitmapBuffer::SetSpillLimit(uint64_t bytes) {
  Settings().limit.store(bytes != 0 ? bytes : kDefaultSpillLimit);
}

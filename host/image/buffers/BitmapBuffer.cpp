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
#include "FileSizeLimit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Makes a mapped buffer's first write copy wait for another thread's.
std::mutex g_ownMutex;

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

// The file that holds a file-backed buffer's pixels, in three steps: made
// without a name in the spill folder, its blocks reserved, then mapped shared.
// Each step sets the reason when it fails; Open hands over the descriptor and
// the mapping, or leaves nothing behind.
class CSpillFile {
 public:
  static bool Open(const char* dir, uint64_t bytes, int* fd, unsigned char** map) {
    const int file = Create(dir);
    if (file < 0) return false;
    unsigned char* pixels = Reserve(file, dir, bytes) ? Map(file, bytes) : nullptr;
    if (pixels == nullptr) {
      close(file);
      return false;
    }
    *fd = file;
    *map = pixels;
    return true;  // a reserved file reads as zeros
  }

 private:
  // A new temporary file in dir that has no name, or -1.
  static int Create(const char* dir) {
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

  // posix_fallocate does two jobs here. It gives the new, empty file its size:
  // a shared mapping faults with SIGBUS wherever it lies past the end of its
  // file, so without it the first row touched would kill the process. And it
  // allocates every block now (ftruncate would leave a sparse file), so a
  // full disk or a file-size limit is met here, with a reason, rather than as
  // SIGBUS at some write through the mapping.
  static bool Reserve(int fd, const char* dir, uint64_t bytes) {
    // Asked first: past the file-size limit the kernel sends SIGXFSZ.
    if (!hostimage::FitsFileSizeLimit(bytes)) {
      rlimit fileLimit{};
      getrlimit(RLIMIT_FSIZE, &fileLimit);
      SetError(
          "cannot reserve %llu bytes in the spill folder %s: %s (the file size limit is %llu "
          "bytes)",
          static_cast<unsigned long long>(bytes), dir, std::strerror(EFBIG),
          static_cast<unsigned long long>(fileLimit.rlim_cur));
      return false;
    }
    const int rc = posix_fallocate(fd, 0, off_t(bytes));
    if (rc == 0) return true;
    if (rc == ENOSPC)
      SetError("not enough space in the spill folder %s for %llu bytes", dir,
               static_cast<unsigned long long>(bytes));
    else
      SetError("cannot reserve %llu bytes in the spill folder %s: %s",
               static_cast<unsigned long long>(bytes), dir, std::strerror(rc));
    return false;
  }

  static unsigned char* Map(int fd, uint64_t bytes) {
    void* map = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) return static_cast<unsigned char*>(map);
    SetError("cannot map the spill file: %s", std::strerror(errno));
    return nullptr;
  }
};

// ---- Input files mapped where they lie ----

// Mapped input files at once; a further MapFile is refused (the caller
// decodes into a buffer of its own instead).
constexpr int kMappedFiles = 64;

// The mapped ranges, read by the SIGBUS handler: a page of a mapped file that
// was cut while its band was read faults, and the handler puts a zero page in
// its place and marks the file cut, so the read ends and the next Lock fails.
struct MappedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
MappedRange g_mapped[kMappedFiles];
struct sigaction g_previousBus;
size_t g_page;  // the page size, read before the handler is installed

void OnBus(int signal, siginfo_t* info, void* context) {
  const uintptr_t at = uintptr_t(info->si_addr);
  for (MappedRange& range : g_mapped) {
    if (at < range.begin.load() || at >= range.end.load()) continue;
    const uintptr_t page = at & ~(uintptr_t(g_page) - 1);
    if (mmap(reinterpret_cast<void*>(page), g_page, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    range.cut.store(true);
    return;
  }
  // Not a mapped input: whoever handled SIGBUS before (by default, the end).
  if (g_previousBus.sa_flags & SA_SIGINFO) {
    g_previousBus.sa_sigaction(signal, info, context);
  } else if (g_previousBus.sa_handler != SIG_IGN && g_previousBus.sa_handler != SIG_DFL) {
    g_previousBus.sa_handler(signal);
  } else {
    sigaction(SIGBUS, &g_previousBus, nullptr);  // the fault repeats under it
  }
}

// Installs the handler once; false when SIGBUS cannot be handled.
bool HandleBus() {
  static const bool installed = [] {
    g_page = size_t(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = OnBus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &g_previousBus) == 0;
  }();
  return installed;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Maps a file-backed write band's pages writable in one call, before the
// filter's stores reach them: a store to a page not yet mapped costs a fault
// each, and the band's faults taken one by one on the filter's threads were
// most of its time (handing out a warm buffer and writing it with pwrite at
// Unlock measured slower still: bench/RESULTS.md). Kernels without the call
// (before 5.14) take the faults as before; HOST_NO_PREFAULT=1 does too, for
// the benchmark's comparison.
void Prefault(unsigned char* rows, size_t bytes) {
  static const bool off = std::getenv("HOST_NO_PREFAULT") != nullptr;
  if (bytes == 0 || off) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (uintptr_t(rows) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(rows) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

// An input file whose bytes are a buffer's rows: its descriptor, the mapping
// from offset 0, where the rows start, and what the file was when mapped.
struct BitmapBuffer::MappedSource {
  int fd;
  unsigned char* base;
  uint64_t mapBytes;
  uint64_t offset;
  uint64_t needed;  // bytes the file must keep: offset + every row
  bool bottomUp;
  struct stat was;
  MappedRange* range;
  bool reported;  // the failure went to stderr once
};

// One open lock of a file-backed buffer or in checking mode: the pointer handed
// out (a private copy in checking mode) and the rows it covers.
struct BitmapBuffer::LockRecord {
  unsigned char* pointer;
  bool copy;       // a heap copy, freed at Unlock
  bool writeBack;  // the copy goes back into the pixels at Unlock
  bool write;      // opened to write rows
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
      source_(nullptr),
      output_(nullptr),
      watch_(nullptr),
      memoryBytes_(0) {
  t_lastError[0] = '\0';
  Allocate(storage, flags);
  if ((flags & BITMAP_UNCLEARED) != 0) TakeStream();
}

void BitmapBuffer::Allocate(BitmapStorage storage, int flags) {
  const unsigned width = width_, height = height_, stride = stride_;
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
    if (TakeOffer(bytes)) return;
    char dir[HOST_SPILL_TEXT_SIZE];
    SpillDir(dir);
    int fd = -1;
    if (CSpillFile::Open(dir, bytes, &fd, &pixels_)) {
      spillFd_ = fd;
      mapBytes_ = bytes;
    }
    return;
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
  DropStream();
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    while (locks_ != nullptr) {
      LockRecord* record = locks_;
      locks_ = record->next;
      if (record->copy) delete[] record->pointer;
      delete record;
    }
  }
  if (source_ != nullptr) {
    ReleaseSource();
  } else if (output_ != nullptr) {
    ReleaseOutput();
  } else if (spillFd_ >= 0) {
    // Unmapping and closing the last descriptor frees the file's blocks.
    munmap(pixels_, size_t(mapBytes_));
    close(spillFd_);
  } else if (pixels_ != nullptr) {
    GiveBlock(pixels_, memoryBytes_);
  }
}

BitmapBuffer* BitmapBuffer::MapFile(int fd, uint64_t offset, unsigned width, unsigned height,
                                    unsigned stride, ImageFormat format, int resolution,
                                    bool bottomUp) {
  t_lastError[0] = '\0';
  BitmapBuffer* b =
      new (std::nothrow) BitmapBuffer(width, 0, stride, format, resolution, STORAGE_MEMORY);
  if (b == nullptr || b->pixels_ == nullptr) {
    if (b != nullptr && t_lastError[0] == '\0') SetError("not enough memory for the bitmap");
    delete b;
    return nullptr;
  }
  delete[] b->pixels_;
  b->pixels_ = nullptr;
  b->height_ = height;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const char* failure =
      own < 0 ? "cannot keep the file open" : b->AttachSource(own, offset, bottomUp);
  if (failure != nullptr) {
    SetError("cannot map the image file: %s", failure);
    delete b;
    return nullptr;
  }
  return b;
}

// Makes the file fd (the buffer's from now on, closed on failure) the
// buffer's rows from offset on, mapped read-only and privately; the reason
// when it cannot.
const char* BitmapBuffer::AttachSource(int fd, uint64_t offset, bool bottomUp) {
  MappedSource* s = new (std::nothrow) MappedSource();
  if (s == nullptr) {
    close(fd);
    return "not enough memory";
  }
  s->fd = fd;
  s->offset = offset;
  s->needed = offset + uint64_t(height_) * stride_;
  s->bottomUp = bottomUp;
  source_ = s;  // from here on released with the buffer
  if (!HandleBus()) return "SIGBUS cannot be handled";
  if (fstat(s->fd, &s->was) != 0 || uint64_t(s->was.st_size) < s->needed)
    return "the file is shorter than its rows";
  if (s->needed > SIZE_MAX) return "image too large";
  if (uint64_t(height_) * stride_ == 0) return "no rows";
  for (MappedRange& range : g_mapped) {
    uintptr_t free = 0;
    if (range.end.compare_exchange_strong(free, 1)) {  // claimed
      s->range = &range;
      break;
    }
  }
  if (s->range == nullptr) return "too many mapped files";
  void* map = mmap(nullptr, size_t(s->needed), PROT_READ, MAP_PRIVATE, s->fd, 0);
  if (map == MAP_FAILED) return std::strerror(errno);
  s->base = static_cast<unsigned char*>(map);
  s->mapBytes = s->needed;
  s->range->cut.store(false);
  s->range->begin.store(uintptr_t(s->base));
  s->range->end.store(uintptr_t(s->base) + size_t(s->mapBytes));
  // The rows are read in order once: read ahead, and no need to keep them.
  madvise(s->base, size_t(s->mapBytes), MADV_SEQUENTIAL);
  pixels_ = s->base + offset;
  return nullptr;
}

// The offered file a buffer writes its rows into: the shared mapping from
// offset 0 and the offer it came from. The descriptor is spillFd_.
struct BitmapBuffer::Output {
  unsigned char* base;
  uint64_t offset;
  BitmapFileOffer offer;
};

namespace {
std::mutex g_offerMutex;
BitmapFileOffer g_offer{-1, 0, 0, 0, 0, FORMAT_NONE, nullptr, nullptr};  // fd -1: none
}  // namespace

void BitmapBuffer::OfferFile(const BitmapFileOffer* offer) {
  BitmapFileOffer withdrawn{-1, 0, 0, 0, 0, FORMAT_NONE, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> guard(g_offerMutex);
    withdrawn = g_offer;
    g_offer.fd = -1;
    if (offer != nullptr) {
      g_offer = *offer;
      g_offer.fd = fcntl(offer->fd, F_DUPFD_CLOEXEC, 0);
    }
  }
  if (withdrawn.fd >= 0) {
    close(withdrawn.fd);
    if (withdrawn.release != nullptr) withdrawn.release(withdrawn.context);
  }
  if (offer != nullptr && g_offer.fd < 0 && offer->release != nullptr)
    offer->release(offer->context);  // not kept: let go at once
}

// Takes the offered file when this buffer has its geometry; false leaves the
// buffer to its spill file.
bool BitmapBuffer::TakeOffer(uint64_t bytes) {
  BitmapFileOffer offer;
  {
    std::lock_guard<std::mutex> guard(g_offerMutex);
    if (g_offer.fd < 0 || g_offer.width != width_ || g_offer.height != height_ ||
        g_offer.stride != stride_ || g_offer.format != format_)
      return false;
    offer = g_offer;
    g_offer.fd = -1;
  }
  Output* out = new (std::nothrow) Output{nullptr, offer.offset, offer};
  const uint64_t total = offer.offset + bytes;
  void* map = out != nullptr && total <= SIZE_MAX
                  ? mmap(nullptr, size_t(total), PROT_READ | PROT_WRITE, MAP_SHARED, offer.fd, 0)
                  : MAP_FAILED;
  if (map == MAP_FAILED) {
    delete out;
    close(offer.fd);
    if (offer.release != nullptr) offer.release(offer.context);
    return false;
  }
  out->base = static_cast<unsigned char*>(map);
  output_ = out;
  spillFd_ = offer.fd;
  mapBytes_ = total;
  pixels_ = out->base + offer.offset;
  return true;
}

void BitmapBuffer::ReleaseOutput() {
  Output* out = output_;
  munmap(out->base, size_t(mapBytes_));
  close(spillFd_);
  if (out->offer.release != nullptr) out->offer.release(out->offer.context);
  delete out;
  output_ = nullptr;
  pixels_ = nullptr;
  spillFd_ = -1;
  mapBytes_ = 0;
}

void* BitmapBuffer::OfferContext() const {
  return output_ != nullptr ? output_->offer.context : nullptr;
}

bool BitmapBuffer::SealOffer() {
  if (output_ == nullptr) {
    SetError("the bitmap writes no offered file");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (locks_ != nullptr) {
      SetError("the bitmap has rows open");
      return false;
    }
  }
  // The file the rows were written to, read where it lies from now on.
  const int fd = fcntl(spillFd_, F_DUPFD_CLOEXEC, 0);
  const uint64_t offset = output_->offset;
  ReleaseOutput();
  const char* failure = fd < 0 ? std::strerror(errno) : AttachSource(fd, offset, false);
  if (failure == nullptr) return true;
  SetError("cannot map the saved file: %s", failure);
  if (source_ != nullptr) ReleaseSource();
  return false;
}

// ---- A reader that follows the writers ----

// What the offered reader knows of the rows: which were written and unlocked
// (sorted, disjoint, non-adjacent ranges: writers unlock disjoint bands in any
// order, so the ranges merge as the gaps fill), and whether the reader may
// still go on. The writers never wait for the reader, except one that writes
// a row the reader may have read: that stops the reader, and waits for it to
// end before the row changes.
struct BitmapBuffer::RowWatch {
  struct Range {
    unsigned begin, end;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Range> written;
  bool sealed = false;   // every row is final as it stands
  bool stopped = false;  // the reader is to stop (its rows are stale, or it is let go)
  bool ended = false;    // the reader is done with the rows
  pid_t pid = getpid();  // the process whose thread reads: a forked child has no reader
  BitmapStreamOffer offer;

  // Whether the reader may still touch the rows: never in a forked child.
  bool Reading() const { return !ended && pid == getpid(); }

  // Whether rows [first, end) were all written.
  bool Covers(unsigned first, unsigned end) const {
    for (const Range& r : written)
      if (r.begin <= first) {
        if (end <= r.end) return true;
      } else {
        break;
      }
    return false;
  }
  // Whether any of rows [first, end) was written.
  bool Touches(unsigned first, unsigned end) const {
    for (const Range& r : written)
      if (r.begin < end && first < r.end) return true;
    return false;
  }
  // Adds rows [first, end); false when there is no memory for it.
  bool Add(unsigned first, unsigned end) {
    size_t i = 0;
    while (i < written.size() && written[i].end < first) ++i;
    size_t j = i;
    while (j < written.size() && written[j].begin <= end) {
      first = std::min(first, written[j].begin);
      end = std::max(end, written[j].end);
      ++j;
    }
    if (j > i) {
      written[i] = Range{first, end};
      written.erase(written.begin() + long(i) + 1, written.begin() + long(j));
      return true;
    }
    try {
      written.insert(written.begin() + long(i), Range{first, end});
    } catch (...) {
      return false;
    }
    return true;
  }
};

namespace {
std::mutex g_streamMutex;
BitmapStreamOffer g_stream{0, 0, 0, FORMAT_NONE, nullptr, nullptr, nullptr};  // start null: none
}  // namespace

void BitmapBuffer::OfferStream(const BitmapStreamOffer* offer) {
  BitmapStreamOffer withdrawn{0, 0, 0, FORMAT_NONE, nullptr, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> guard(g_streamMutex);
    withdrawn = g_stream;
    g_stream.start = nullptr;
    if (offer != nullptr) g_stream = *offer;
  }
  if (withdrawn.start != nullptr && withdrawn.release != nullptr)
    withdrawn.release(withdrawn.context);
}

// Takes the offered reader when this buffer has its geometry and its pixels.
void BitmapBuffer::TakeStream() {
  if (pixels_ == nullptr || uint64_t(height_) * stride_ == 0) return;
  BitmapStreamOffer offer;
  {
    std::lock_guard<std::mutex> guard(g_streamMutex);
    if (g_stream.start == nullptr || g_stream.width != width_ || g_stream.height != height_ ||
        g_stream.stride != stride_ || g_stream.format != format_)
      return;
    offer = g_stream;
    g_stream.start = nullptr;
  }
  RowWatch* watch = new (std::nothrow) RowWatch();
  if (watch != nullptr) {
    watch->offer = offer;
    watch_ = watch;  // before the reader starts: its first Lock looks here
    if (offer.start(offer.context, this)) return;
    watch_ = nullptr;
    delete watch;
  }
  if (offer.release != nullptr) offer.release(offer.context);
}

void* BitmapBuffer::StreamContext() const {
  return watch_ != nullptr ? watch_->offer.context : nullptr;
}

void BitmapBuffer::SealRows() {
  if (watch_ == nullptr) return;
  std::lock_guard<std::mutex> guard(watch_->mutex);
  watch_->sealed = true;
  watch_->changed.notify_all();
}

bool BitmapBuffer::StreamIntact() const {
  if (watch_ == nullptr) return false;
  std::lock_guard<std::mutex> guard(watch_->mutex);
  return !watch_->stopped;
}

void BitmapBuffer::StopStream() {
  if (watch_ == nullptr) return;
  std::lock_guard<std::mutex> guard(watch_->mutex);
  watch_->stopped = true;
  watch_->changed.notify_all();
}

void BitmapBuffer::EndStream() {
  if (watch_ == nullptr) return;
  std::lock_guard<std::mutex> guard(watch_->mutex);
  watch_->ended = true;
  watch_->changed.notify_all();
}

void BitmapBuffer::DropStream() {
  RowWatch* w = watch_;
  if (w == nullptr) return;
  if (w->pid != getpid()) {
    // A forked child's copy: the reader and the save are the parent's, and
    // so is the watch's lock; the child only forgets them.
    watch_ = nullptr;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(w->mutex);
    w->stopped = true;
    w->changed.notify_all();
    w->changed.wait(lock, [w] { return !w->Reading(); });
  }
  if (w->offer.release != nullptr) w->offer.release(w->offer.context);
  watch_ = nullptr;
  delete w;
}

// Stops the reader and waits until it is done with the rows (it waits for
// nothing a writer holds, so it ends soon). Called with the watch's lock held.
void BitmapBuffer::StaleStream() {
  RowWatch* w = watch_;
  std::unique_lock<std::mutex> lock(w->mutex, std::adopt_lock);
  w->stopped = true;
  w->changed.notify_all();
  w->changed.wait(lock, [w] { return !w->Reading(); });
  lock.release();
}

// Before rows [first, first + count) are opened for writing: a row the
// reader may have read (one written before, or any once sealed) makes its
// work stale.
void BitmapBuffer::WatchWrite(unsigned first, unsigned count) {
  RowWatch* w = watch_;
  w->mutex.lock();
  if (w->stopped || w->sealed || w->Touches(first, first + count)) StaleStream();
  w->mutex.unlock();
}

// After a write of rows [first, first + count) is closed: the reader may
// read them.
void BitmapBuffer::WatchWritten(unsigned first, unsigned count) {
  RowWatch* w = watch_;
  std::lock_guard<std::mutex> guard(w->mutex);
  if (w->stopped) return;
  if (!w->Add(first, first + count)) {
    w->stopped = true;  // untracked rows: the reader cannot tell what is written
  }
  w->changed.notify_all();
}

// Before rows [first, first + count) are opened for reading: waits until they
// were written (or the rows are sealed). False when the reader was stopped
// before they were.
bool BitmapBuffer::WatchRead(unsigned first, unsigned count) {
  RowWatch* w = watch_;
  std::unique_lock<std::mutex> lock(w->mutex);
  w->changed.wait(lock, [&] { return w->sealed || w->stopped || w->Covers(first, first + count); });
  return w->sealed || w->Covers(first, first + count);
}

void BitmapBuffer::ReleaseSource() {
  MappedSource* s = source_;
  if (s->range != nullptr) {
    s->range->begin.store(0);
    s->range->end.store(0);
  }
  if (s->base != nullptr) munmap(s->base, size_t(s->mapBytes));
  close(s->fd);
  delete s;
  source_ = nullptr;
  pixels_ = nullptr;
}

bool BitmapBuffer::SourceIntact() {
  MappedSource* s = source_;
  struct stat now;
  const char* failure = nullptr;
  if (s->range->cut.load() || fstat(s->fd, &now) != 0 || uint64_t(now.st_size) < s->needed)
    failure = "was truncated";
  else if (now.st_mtim.tv_sec != s->was.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != s->was.st_mtim.tv_nsec)
    failure = "changed";
  if (failure == nullptr) return true;
  SetError("the image file %s while its bitmap was in use", failure);
  if (!s->reported) {
    std::fprintf(stderr, "Error: %s\n", t_lastError);
    s->reported = true;
  }
  return false;
}

// Reads rows first .. first + count - 1 of the mapped file into to, in the
// image's order; false (reason set) when the file has lost them.
bool BitmapBuffer::ReadSourceRows(unsigned first, unsigned count, unsigned char* to) {
  MappedSource* s = source_;
  const bool whole = !s->bottomUp;
  for (unsigned i = 0; i < count; i += whole ? count : 1) {
    const unsigned y = first + i;
    const uint64_t at = s->offset + uint64_t(whole ? y : height_ - 1 - y) * stride_;
    const size_t bytes = size_t(whole ? count : 1) * stride_;
    size_t done = 0;
    while (done < bytes) {
      const ssize_t n =
          pread(s->fd, to + size_t(i) * stride_ + done, bytes - done, off_t(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        s->range->cut.store(true);
        return SourceIntact();
      }
      done += size_t(n);
    }
  }
  return true;
}

bool BitmapBuffer::OwnPixels() {
  std::lock_guard<std::mutex> once(g_ownMutex);
  if (source_ == nullptr) return true;  // another thread took them first
  {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (locks_ != nullptr) {
      SetError("a mapped bitmap cannot be written while it has rows open for reading");
      return false;
    }
  }
  if (!SourceIntact()) return false;
  BitmapBuffer own(width_, height_, stride_, format_, resolution_, STORAGE_AUTO);
  if (own.pixels_ == nullptr && uint64_t(height_) * stride_ != 0) return false;
  if (!ReadSourceRows(0, height_, own.pixels_)) return false;
  ReleaseSource();
  std::swap(pixels_, own.pixels_);
  std::swap(spillFd_, own.spillFd_);
  std::swap(mapBytes_, own.mapBytes_);
  std::swap(memoryBytes_, own.memoryBytes_);
  return true;
}

unsigned char* BitmapBuffer::Pixels(bool write) {
  // A write here is untracked: any row the reader read may change.
  if (write && watch_ != nullptr) {
    watch_->mutex.lock();
    StaleStream();
    watch_->mutex.unlock();
  }
  if (source_ != nullptr && (write || source_->bottomUp) && !OwnPixels()) return nullptr;
  return pixels_;
}

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount) {
  return Lock(firstRow, rowCount, LOCK_FOR_WRITE);
}

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount, LockAccess access) {
  if (pixels_ == nullptr) return nullptr;
  // Written so that no sum can wrap: firstRow + rowCount may exceed 32 bits.
  if (firstRow > height_ || rowCount > height_ - firstRow) return nullptr;
  if (source_ != nullptr && access != LOCK_FOR_READ && !OwnPixels()) return nullptr;
  const bool mapped = source_ != nullptr;
  if (mapped && !SourceIntact()) return nullptr;
  if (watch_ != nullptr && rowCount != 0) {
    if (access != LOCK_FOR_READ)
      WatchWrite(firstRow, rowCount);
    else if (!WatchRead(firstRow, rowCount))
      return nullptr;
  }
  unsigned char* rows = pixels_ + size_t(firstRow) * stride_;
  const bool checking = LockChecking();
  // Rows of a watched buffer are recorded too, so that Unlock knows a write.
  if (!checking && spillFd_ < 0 && !mapped && watch_ == nullptr) return rows;
  if (!checking && !mapped && access == LOCK_FOR_WRITE) Prefault(rows, size_t(rowCount) * stride_);

  // A copy in checking mode, and for a bottom-up file's rows (read in order).
  const bool copy = checking || (mapped && source_->bottomUp);
  const size_t bytes = size_t(rowCount) * stride_;
  unsigned char* band = copy ? new (std::nothrow) unsigned char[bytes] : nullptr;
  LockRecord* record = new (std::nothrow) LockRecord{copy ? band : rows,
                                                     copy,
                                                     copy && !mapped && access != LOCK_FOR_READ,
                                                     access != LOCK_FOR_READ,
                                                     firstRow,
                                                     rowCount,
                                                     nullptr};
  if ((copy && band == nullptr) || record == nullptr) {
    delete[] band;
    delete record;
    return nullptr;
  }
  if (copy && bytes != 0) {
    if (mapped && source_->bottomUp) {
      if (!ReadSourceRows(firstRow, rowCount, band)) {
        delete[] band;
        delete record;
        return nullptr;
      }
    } else {
      std::memcpy(band, rows, bytes);
    }
  }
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
  size_t offset = size_t(found->firstRow) * stride_;
  const unsigned lockedFrom = found->firstRow;
  const size_t bytes = size_t(found->rowCount) * stride_;
  if (found->copy) {
    // Only the rows that changed go back: write locks of several threads may
    // overlap another's reads (the halo rows of a filter's slabs), and an
    // unchanged row then writes nothing the other thread may be reading.
    if (found->writeBack)
      for (size_t at = 0; at < bytes; at += stride_)
        if (std::memcmp(pixels_ + offset + at, found->pointer + at, stride_) != 0)
          std::memcpy(pixels_ + offset + at, found->pointer + at, stride_);
    delete[] found->pointer;
  }
  if (found->write && watch_ != nullptr && found->rowCount != 0)
    WatchWritten(found->firstRow, found->rowCount);
  delete found;
  unsigned char* map = pixels_;
  size_t mapBytes = size_t(mapBytes_);
  if (source_ != nullptr) {
    if (source_->bottomUp) return;  // read with pread: the mapping's pages were not used
    map = source_->base;
    mapBytes = size_t(source_->mapBytes);
    offset += size_t(source_->offset);
  } else if (output_ != nullptr) {
    map = output_->base;
    offset += size_t(output_->offset);
  } else if (spillFd_ < 0) {
    return;
  }
  if (bytes == 0) return;
  // The band's pages leave the process: changed ones stay in the file's page
  // cache and the kernel writes them back from there as it writes any file
  // (forcing it at each Unlock made runs slower, not smaller); a later Lock
  // reads them again. Rounded out to whole pages, less the pages at either
  // end that another open lock still covers (a lock taken meanwhile only
  // faults its pages in again). An input file's pages are never changed (they
  // are mapped read-only), so nothing of it is written.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t begin = offset & ~(page - 1);
  size_t end = (offset + bytes + page - 1) & ~(page - 1);
  if (end > mapBytes) end = mapBytes;
  {
    const size_t base = offset - size_t(lockedFrom) * stride_;
    std::lock_guard<std::mutex> guard(g_lockMutex);
    for (const LockRecord* other = locks_; other != nullptr; other = other->next) {
      const size_t from = (base + size_t(other->firstRow) * stride_) & ~(page - 1);
      const size_t to =
          (base + size_t(other->firstRow + other->rowCount) * stride_ + page - 1) & ~(page - 1);
      if (to <= begin || from >= end) continue;
      if (from <= begin) begin = to < end ? to : end;
      if (to >= end) end = from > begin ? from : begin;
    }
  }
  if (end > begin) madvise(map + begin, end - begin, MADV_DONTNEED);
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

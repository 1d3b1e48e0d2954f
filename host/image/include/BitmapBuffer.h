// SPDX-License-Identifier: MIT
// The host's image buffer: geometry through inline accessors, pixels through
// Lock/Unlock of whole rows. Rows are Stride() bytes apart; a buffer whose pixel
// memory could not be allocated has no pixels and refuses every Lock. Pixels
// live in memory or, for large images, in a memory-mapped temporary file that
// has no name (see the spill settings below); the interface is the same.
#pragma once

#include <cstdint>

#define HOST_API __attribute__((visibility("default")))

// Pixel format codes. Only the bits per pixel of each code are fixed; the host
// gives its own meaning to the codes other than RGB24 (3) and GRAY8 (5).
enum ImageFormat : int32_t {
  FORMAT_ARGB32 = 0,
  FORMAT_RGBA32 = 1,
  FORMAT_XRGB32 = 2,
  FORMAT_RGB24 = 3,
  FORMAT_BGR24 = 4,
  FORMAT_GRAY8 = 5,
  FORMAT_MONO1 = 6,
  FORMAT_NONE = 7,
  FORMAT_INDEX8 = 8,
  FORMAT_CMYK32 = 9,
  FORMAT_GRAYA16 = 10,  // gray, then alpha
};

struct zel_palette;

// Where a buffer keeps its pixels: chosen by the spill settings (AUTO), or
// asked for explicitly.
enum BitmapStorage : int32_t {
  STORAGE_AUTO = 0,
  STORAGE_MEMORY = 1,
  STORAGE_FILE = 2,
};

// What a Lock is for: rows that are only read, or rows that may be written. A
// buffer whose rows are an input file's own bytes (MapFile) hands out a read
// band where it lies and copies the whole image out of the file before the
// first write band, so the file is never written.
enum LockAccess : int32_t {
  LOCK_FOR_WRITE = 0,
  LOCK_FOR_READ = 1,
};

// When AUTO buffers go to a file: above the spill threshold, always (every
// buffer with pixels), or never.
enum SpillMode : int32_t {
  SPILL_AUTO = 0,
  SPILL_ALWAYS = 1,
  SPILL_NEVER = 2,
};

// Environment variables read once, at the first use of the spill settings.
// HOST_SPILL: auto, always or never. HOST_SPILL_DIR: the folder of the files
// (default $TMPDIR, else /tmp). HOST_SPILL_THRESHOLD: bytes of pixels above
// which AUTO goes to a file. HOST_SPILL_LIMIT: the largest file-backed buffer,
// in bytes. A value that does not parse is reported on stderr and ignored.
#define HOST_SPILL_VARIABLE "HOST_SPILL"
#define HOST_SPILL_DIR_VARIABLE "HOST_SPILL_DIR"
#define HOST_SPILL_THRESHOLD_VARIABLE "HOST_SPILL_THRESHOLD"
#define HOST_SPILL_LIMIT_VARIABLE "HOST_SPILL_LIMIT"

// Room for the spill folder's path and for a buffer's failure text.
#define HOST_SPILL_TEXT_SIZE 4096

// Bytes that `width` pixels of `bpp` bits take, rounded up to whole bytes and
// then to a multiple of `alignment` bytes (a power of two). The one row rule
// of the host's buffers and of the `bitmap` module's default strides.
inline uint64_t BitmapRowBytes(uint64_t width, unsigned bpp, uint64_t alignment = 1) {
  const uint64_t bytes = (width * bpp + 7) / 8;
  return (bytes + alignment - 1) & ~(alignment - 1);
}

// A file offered to the next buffer of its geometry that goes to a file (see
// BitmapBuffer::OfferFile): rows of stride bytes from offset on, the blocks
// already reserved; release(context) runs once the file is let go.
struct BitmapFileOffer {
  int fd;
  uint64_t offset;
  unsigned width, height, stride;
  ImageFormat format;
  void (*release)(void* context);
  void* context;
};

// A reader offered the rows of the next uncleared buffer made (in any thread)
// with the offer's geometry, whatever its storage (see OfferStream):
// start(context, buffer) runs once the buffer has its pixels and starts the
// reader (false: it could not, and the offer is let go); release(context)
// runs once the buffer lets the reader go, after the reader ended.
class BitmapBuffer;
struct BitmapStreamOffer {
  unsigned width, height, stride;
  ImageFormat format;
  bool (*start)(void* context, BitmapBuffer* buffer);
  void (*release)(void* context);
  void* context;
};

// A flag of the constructor: the pixels are left as the memory came (only
// each row's padding is cleared), for a destination whose every pixel is
// written before it is read. A large one takes a block that a buffer of the
// same size freed lately where there is one (warm), else fresh pages that
// whoever writes them first faults in. Every other buffer starts zeroed.
#define BITMAP_UNCLEARED 1

class HOST_API BitmapBuffer {
 public:
  // palette and borrowed are reserved: the stand-in keeps neither (callers
  // pass a palette or null, and false). flags: 0, or BITMAP_UNCLEARED.
  BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format, int resolution,
               int flags, const zel_palette* palette, bool borrowed);
  // The same, with the storage asked for explicitly (host side only).
  BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format, int resolution,
               BitmapStorage storage, int flags = 0);
  ~BitmapBuffer();
  BitmapBuffer(const BitmapBuffer&) = delete;
  BitmapBuffer& operator=(const BitmapBuffer&) = delete;

  // Opens rows firstRow .. firstRow + rowCount - 1 and returns the first byte of
  // row firstRow, or null when the rows lie outside the image or the buffer has
  // no pixels. rowCount 0 with firstRow <= Height() gives a pointer to no rows.
  unsigned char* Lock(unsigned firstRow, unsigned rowCount);  // LOCK_FOR_WRITE
  unsigned char* Lock(unsigned firstRow, unsigned rowCount, LockAccess access);
  // Closes the access that Lock opened with pointer; unknown pointers are ignored.
  // Lock and Unlock are safe from several threads at once, also on rows that
  // overlap as long as no two of them write the same row: an Unlock writes
  // back only the rows a write access changed.
  void Unlock(unsigned char* pointer);

  // The accessors are inline and also emitted (weak) in every library that
  // includes this header, so that each one exports them, the plug-in included.
  __attribute__((used)) unsigned Width() const { return width_; }
  __attribute__((used)) unsigned Height() const { return height_; }
  __attribute__((used)) unsigned Stride() const { return stride_; }
  __attribute__((used)) ImageFormat Format() const { return format_; }
  __attribute__((used)) int Resolution() const { return resolution_; }

  // Bits per pixel of Format(); 0 for unknown codes (compared unsigned).
  __attribute__((used)) unsigned Bpp() const {
    switch (static_cast<uint32_t>(format_)) {
      case FORMAT_ARGB32:
      case FORMAT_RGBA32:
      case FORMAT_XRGB32:
      case FORMAT_CMYK32:
        return 32;
      case FORMAT_RGB24:
      case FORMAT_BGR24:
        return 24;
      case FORMAT_GRAY8:
      case FORMAT_INDEX8:
        return 8;
      case FORMAT_MONO1:
        return 1;
      case FORMAT_GRAYA16:
        return 16;
      default:
        return 0;
    }
  }
  // One more than the pad bytes at the end of each row (1 for unpadded rows).
  __attribute__((used)) unsigned Padding() const { return stride_ - (width_ * Bpp()) / 8 + 1; }

  // Host-side access to the whole pixel memory (Height() * Stride() bytes), or
  // null when it could not be allocated. Not used by the plug-in. The rows of
  // a bitmap mapped from a bottom-up file lie here last row first, and those
  // of any mapped file are read-only: Pixels() gives them in order.
  unsigned char* Data() const { return pixels_; }
  // Whether the pixels live in a memory-mapped file.
  bool FileBacked() const { return spillFd_ >= 0 || source_ != nullptr; }
  // Whether the rows are still an input file's own bytes (see MapFile).
  bool Mapped() const { return source_ != nullptr; }
  // The pixels for the host's own access: a mapped buffer's are copied out of
  // the file first when they are to be written or lie bottom-up; null when
  // that copy fails (reason in LastError()) or there are none.
  unsigned char* Pixels(bool write);

  // A buffer whose height rows of stride bytes are the bytes of the open file
  // fd from offset on (bottom-up: the last row first), mapped read-only and
  // privately; fd is duplicated. Null, with the reason in LastError(), when
  // the file is too short or cannot be mapped. A read Lock checks that the
  // file has kept its size and time; when it has not, or a band's page left
  // the file while it was read, that and every later Lock fails with the
  // reason in LastError().
  static BitmapBuffer* MapFile(int fd, uint64_t offset, unsigned width, unsigned height,
                               unsigned stride, ImageFormat format, int resolution, bool bottomUp);

  // Offers a file to the next buffer made (in any thread) with the offer's
  // geometry whose storage is a file: it writes its rows there, through a
  // shared mapping, instead of in a spill file. The file stays the offerer's
  // to name and sync; one offer at a time, a new one (or null) withdraws the
  // last if no buffer took it. fd is duplicated.
  static void OfferFile(const BitmapFileOffer* offer);
  // The context of the offer this buffer took and still writes, or null.
  void* OfferContext() const;
  // Once the offered file is saved: the buffer stops writing through to it
  // and reads it where it lies, as MapFile does (the next write Lock copies
  // the image out). False, with the reason in LastError(), when it cannot.
  bool SealOffer();

  // Offers a reader to the next buffer made with BITMAP_UNCLEARED and the
  // offer's geometry (a filter's result, which writes each row once): while
  // the buffer has it, a read Lock waits until every row it asks for was
  // written and unlocked, so the reader follows the writers row by row, in
  // whatever order they unlock. One offer at a time; a new one (or null)
  // withdraws the last if no buffer took it.
  static void OfferStream(const BitmapStreamOffer* offer);
  // The context of the reader this buffer took and still has, or null.
  void* StreamContext() const;
  // The rows are final as they stand: read Locks no longer wait.
  void SealRows();
  // Whether every row the reader may have read is still as it was: false
  // once a row was written again, or written at all after SealRows (the
  // reader's work is then stale, and it is stopped).
  bool StreamIntact() const;
  // Stops the reader (its waiting Locks fail) without waiting for it.
  void StopStream();
  // Called by the reader when it is done with the rows, whatever the outcome.
  void EndStream();
  // Stops the reader if it still runs, waits for it to end and lets it go.
  void DropStream();

  // Why the last constructor in the calling thread left its buffer without
  // pixels ("" when it did not).
  static const char* LastError();

  // The storage a buffer of `bytes` pixel bytes gets when `requested`:
  // STORAGE_MEMORY or STORAGE_FILE, never STORAGE_AUTO.
  static BitmapStorage ChooseStorage(uint64_t bytes, BitmapStorage requested);

  // The spill settings, process-wide; each setter affects later buffers only.
  static SpillMode Spill();
  static void SetSpill(SpillMode mode);
  // Copies the spill folder into out (HOST_SPILL_TEXT_SIZE bytes).
  static void SpillDir(char* out);
  // Sets the spill folder; false, with the reason in error, when it is no
  // folder this process can create files in.
  static bool SetSpillDir(const char* dir, char error[HOST_SPILL_TEXT_SIZE]);
  static uint64_t SpillThreshold();
  static void SetSpillThreshold(uint64_t bytes);
  static uint64_t SpillLimit();
  static void SetSpillLimit(uint64_t bytes);

  // Checking mode, process-wide: Lock hands out a separate heap copy of exactly
  // the locked rows and Unlock writes it back and frees it, so that memory
  // checkers see any access outside the locked band. Off by default.
  static void SetLockChecking(bool on);
  static bool LockChecking();

 private:
  struct LockRecord;
  struct MappedSource;
  struct Output;
  struct RowWatch;
  void Allocate(BitmapStorage storage, int flags);
  void TakeStream();
  void WatchWrite(unsigned first, unsigned count);
  void WatchWritten(unsigned first, unsigned count);
  bool WatchRead(unsigned first, unsigned count);
  void StaleStream();
  bool OwnPixels();
  bool TakeOffer(uint64_t bytes);
  void ReleaseOutput();
  const char* AttachSource(int fd, uint64_t offset, bool bottomUp);
  void ReleaseSource();
  bool SourceIntact();
  bool ReadSourceRows(unsigned first, unsigned count, unsigned char* to);
  unsigned char* pixels_;
  LockRecord* locks_;  // open locks in checking mode, guarded by a process lock
  uint32_t width_;
  uint32_t height_;
  uint32_t stride_;
  ImageFormat format_;
  int32_t resolution_;
  int32_t spillFd_;       // the pixels' file while file-backed, else -1
  uint64_t mapBytes_;     // bytes mapped at pixels_ while file-backed
  MappedSource* source_;  // the input file while the rows are its bytes, else null
  Output* output_;        // the offered file while the rows are written there, else null
  RowWatch* watch_;       // the offered reader's view of the rows written, else null
  uint64_t memoryBytes_;  // bytes allocated at pixels_ while in memory
};

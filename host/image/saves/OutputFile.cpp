// SPDX-License-Identifier: MIT
// A filter's result made as its output file: the temporary file of the save
// (CAtomicFile, with all of its rules) gets the file's header and room for its
// rows, and is offered to the next bitmap of that geometry, which writes its
// rows there. Saving that bitmap to the same path is then the save's commit:
// the rows are written once, where they will stay. A compressed format (PNG,
// JPEG) is encoded instead by a thread of its own into that temporary file as
// the filter unlocks the rows, and the save waits for it and commits.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "AtomicFile.h"
#include "Codec.h"
#include "ImageFile.h"
#include "ImageStream.h"

namespace hostimage {
namespace {

struct CPendingOutput;
// Prepared outputs not yet let go, so that an exit removes their temporary
// files (a bitmap alive at os.exit is never freed).
std::mutex g_pendingMutex;
CPendingOutput* g_pending = nullptr;

// A prepared output: the save under way and what it was asked for; for a
// streamed encode, its thread and how far it got.
struct CPendingOutput {
  CAtomicFile file;
  char* path = nullptr;
  FileType type = FILE_UNKNOWN;
  CPendingOutput* next = nullptr;
  BitmapBuffer* bitmap = nullptr;  // the bitmap encoded, once it is made
  pthread_t thread{};
  std::atomic<bool> running{false};  // the thread is to be joined
  std::mutex mutex;                  // for what follows
  std::condition_variable changed;
  int percent = -1;       // the encoder's progress
  bool finished = false;  // the encoder returned
  bool encoded = false;   // ... with every row in the file
  char error[kErrorSize] = "";
  pid_t pid = getpid();  // the process the thread runs in

  // Waits for the encoder's thread to end, once (a forked child has none).
  void Join() {
    if (running.exchange(false) && pid == getpid()) pthread_join(thread, nullptr);
  }
  CPendingOutput() {
    static const bool atExit = std::atexit(AbortAll) == 0;
    (void)atExit;
    std::lock_guard<std::mutex> guard(g_pendingMutex);
    next = g_pending;
    g_pending = this;
  }
  ~CPendingOutput() {
    Join();
    {
      std::lock_guard<std::mutex> guard(g_pendingMutex);
      for (CPendingOutput** link = &g_pending; *link != nullptr; link = &(*link)->next) {
        if (*link != this) continue;
        *link = next;
        break;
      }
    }
    std::free(path);
  }
  static void AbortAll() {
    std::lock_guard<std::mutex> guard(g_pendingMutex);
    for (CPendingOutput* p = g_pending; p != nullptr; p = p->next) {
      if (p->pid != getpid()) continue;  // a forked child's copy of the parent's
      // An encoder still at work is stopped first: it writes the file.
      if (p->running.load() && p->bitmap != nullptr) p->bitmap->StopStream();
      p->Join();
      p->file.Abort();
    }
  }
};

// Called by the bitmap (or by a withdrawn offer) when the file is let go: an
// uncommitted save is aborted, its temporary file removed.
void Release(void* context) { delete static_cast<CPendingOutput*>(context); }

void Fail(char* error, const char* format, const char* detail) {
  std::snprintf(error, kErrorSize, format, detail);
}

// The encoder's progress, for the save that waits; false once the bitmap
// stopped the stream (the encoder then ends at once).
bool EncoderProgress(void* context, int percent) {
  CPendingOutput* p = static_cast<CPendingOutput*>(context);
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    p->percent = percent;
    p->changed.notify_all();
  }
  return p->bitmap->StreamIntact();
}

// The encoder's thread: the codec's ordinary encoder into the save's
// temporary file, reading the rows through read locks that wait for them.
void* Encode(void* context) {
  CPendingOutput* p = static_cast<CPendingOutput*>(context);
  char error[kErrorSize] = "";
  bool ok = false;
  {
    CByteSink sink(&p->file);
    CProgress progress(EncoderProgress, p);
    const codec::Codec* c = codec::CodecForType(p->type);
    ok = c != nullptr && c->encode(*p->bitmap, &sink, &progress, error);
    if (ok && !sink.Flush()) {
      Fail(error, "%s", sink.Reason());
      ok = false;
    }
  }
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    p->encoded = ok;
    p->finished = true;
    std::memcpy(p->error, error, sizeof error);
    p->changed.notify_all();
  }
  p->bitmap->EndStream();  // the last touch of the bitmap
  return nullptr;
}

// Called by the bitmap that took the offer, once it has its pixels.
bool StartEncoder(void* context, BitmapBuffer* bitmap) {
  CPendingOutput* p = static_cast<CPendingOutput*>(context);
  p->bitmap = bitmap;
  if (pthread_create(&p->thread, nullptr, Encode, p) != 0) return false;
  p->running.store(true);
  return true;
}

// Whether streamed encodes are off (HOST_NO_STREAM=1, for the benchmark's
// comparison): a PNG or JPEG output is then encoded at the save.
bool StreamOff() {
  static const bool off = std::getenv("HOST_NO_STREAM") != nullptr;
  return off;
}

// The save of path begun for a result made or encoded as it is written; null
// with the reason in error. Only a regular file takes it: a pipe (a link to
// an open one) would get bytes before the run is known to succeed, and has no
// room for rows.
CPendingOutput* OpenPending(const char* path, FileType type, char* error) {
  CPendingOutput* pending = new (std::nothrow) CPendingOutput();
  if (pending != nullptr) pending->path = strdup(path);
  if (pending == nullptr || pending->path == nullptr) {
    delete pending;
    Fail(error, "%s", "not enough memory");
    return nullptr;
  }
  pending->type = type;
  if (!pending->file.Open(path, error)) {
    delete pending;
    return nullptr;
  }
  struct stat st {};
  if (fstat(pending->file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "%s", "the output is no regular file: it is encoded at the save");
    delete pending;
    return nullptr;
  }
  return pending;
}

// Arms a streamed encode of the next result of like's geometry into the
// temporary file of a save of path.
bool PrepareStream(const char* path, FileType type, const BitmapBuffer& like, char* error) {
  if (StreamOff()) {
    Fail(error, "%s", "streamed encoding is off (HOST_NO_STREAM)");
    return false;
  }
  if (!CheckSavable(like, type, error)) return false;
  CPendingOutput* pending = OpenPending(path, type, error);
  if (pending == nullptr) return false;
  const BitmapStreamOffer offer{like.Width(), like.Height(), like.Stride(), like.Format(),
                                StartEncoder, Release,       pending};
  BitmapBuffer::OfferStream(&offer);
  return true;
}

}  // namespace

bool PrepareOutput(const char* path, FileType type, const BitmapBuffer& like, char* error) {
  BitmapBuffer::OfferFile(nullptr);
  BitmapBuffer::OfferStream(nullptr);
  if (type == FILE_PNG || type == FILE_JPEG) return PrepareStream(path, type, like, error);
  const unsigned channels = type == FILE_PPM ? 3 : type == FILE_PGM ? 1 : 0;
  const ImageFormat format = channels == 3 ? FORMAT_RGB24 : FORMAT_GRAY8;
  const uint64_t rows = uint64_t(like.Height()) * like.Stride();
  if (channels == 0 || like.Format() != format) {
    Fail(error, "%s",
         "only a PPM or PGM file of the bitmap's format is made as the output, and a PNG or "
         "JPEG file encoded as it is written");
    return false;
  }
  if (like.Stride() != uint64_t(like.Width()) * channels || rows == 0) {
    Fail(error, "%s", "the bitmap's rows are padded: the output is encoded at the save");
    return false;
  }
  if (BitmapBuffer::ChooseStorage(rows, STORAGE_AUTO) != STORAGE_FILE) {
    Fail(error, "%s", "a result of this size stays in memory");
    return false;
  }
  CPendingOutput* pending = OpenPending(path, type, error);
  if (pending == nullptr) return false;
  // The header as a save writes it, then the rows' room, reserved before the
  // bitmap exists, which also sizes the file: a shared mapping faults with
  // SIGBUS wherever its file does not reach.
  char header[64];
  const int headerBytes = std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n",
                                        channels == 3 ? '6' : '5', like.Width(), like.Height());
  if (!pending->file.Write(header, size_t(headerBytes), error) ||
      !pending->file.Extend(rows, error)) {
    if (std::strcmp(error, std::strerror(ENOSPC)) == 0)
      Fail(error, "%s", "not enough space for the output");
    delete pending;
    return false;
  }
  const BitmapFileOffer offer{pending->file.Fd(),
                              uint64_t(headerBytes),
                              like.Width(),
                              like.Height(),
                              like.Stride(),
                              format,
                              Release,
                              pending};
  BitmapBuffer::OfferFile(&offer);
  return true;
}

// The save of a bitmap that writes a prepared output: true with *done set
// when b is that bitmap and path and type are the prepared ones.
bool CommitOutput(const BitmapBuffer& b, const char* path, FileType type, bool* done, char* error) {
  *done = false;
  CPendingOutput* pending = static_cast<CPendingOutput*>(b.OfferContext());
  // A forked child's copy of the bitmap saves as always: the file is the parent's.
  if (pending == nullptr || pending->type != type || std::strcmp(pending->path, path) != 0 ||
      pending->pid != getpid())
    return true;
  *done = true;
  const bool committed = pending->file.Commit(error);
  // The save's file is done with either way; the bitmap keeps its rows.
  BitmapBuffer& bitmap = const_cast<BitmapBuffer&>(b);
  if (!bitmap.SealOffer() && committed) {
    Fail(error, "%s", BitmapBuffer::LastError());
    return false;
  }
  return committed;
}

// The save of a bitmap that streams its encode into a prepared output: true
// with *done set when b is that bitmap and path and type are the prepared
// ones, and the rows did not change under the encoder (else the save encodes
// as always). Waits for the encoder, reporting its progress.
bool CommitStream(const BitmapBuffer& b, const char* path, FileType type,
                  const SaveOptions& options, bool* done, char* error) {
  *done = false;
  CPendingOutput* p = static_cast<CPendingOutput*>(b.StreamContext());
  // A forked child's copy of the bitmap has no encoder: it saves as always.
  if (p == nullptr || p->type != type || std::strcmp(p->path, path) != 0 || p->pid != getpid())
    return true;
  BitmapBuffer& bitmap = const_cast<BitmapBuffer&>(b);
  bitmap.SealRows();  // the encoder waits for no row from now on
  // The progress told is the encoder's, from where it is now: at least once
  // before the end, as an ordinary save tells 0 first.
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lock(p->mutex);
    int told = -1;
    for (;;) {
      const int now = p->percent < 0 ? 0 : p->percent;
      if (now != told) {
        told = now;
        if (options.progress == nullptr) continue;
        lock.unlock();
        cancelled = !options.progress(options.context, now);
        lock.lock();
        if (cancelled) break;
        continue;
      }
      if (p->finished) break;
      p->changed.wait(lock,
                      [&] { return p->finished || (p->percent < 0 ? 0 : p->percent) != told; });
    }
  }
  if (cancelled) {
    bitmap.DropStream();
    Fail(error, "%s", "cancelled");
    *done = true;
    return false;
  }
  if (!bitmap.StreamIntact()) {
    bitmap.DropStream();  // written after the encoder read it: encoded again
    return true;
  }
  *done = true;
  if (!p->encoded) {
    std::memcpy(error, p->error, kErrorSize);
    bitmap.DropStream();
    return false;
  }
  if (options.progress != nullptr) options.progress(options.context, 100);
  const bool committed = p->file.Commit(error);
  bitmap.DropStream();
  return committed;
}

}  // namespace hostimage

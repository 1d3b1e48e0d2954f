// SPDX-License-Identifier: MIT
// A filter's result made as its output file: the temporary file of the save
// (CAtomicFile, with all of its rules) gets the file's header and room for its
// rows, and is offered to the next bitmap of that geometry, which writes its
// rows there. Saving that bitmap to the same path is then the save's commit:
// the rows are written once, where they will stay.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "AtomicFile.h"
#include "ImageFile.h"

namespace hostimage {
namespace {

struct CPendingOutput;
// Prepared outputs not yet let go, so that an exit removes their temporary
// files (a bitmap alive at os.exit is never freed).
std::mutex g_pendingMutex;
CPendingOutput* g_pending = nullptr;

// A prepared output: the save under way and what it was asked for.
struct CPendingOutput {
  CAtomicFile file;
  char* path = nullptr;
  FileType type = FILE_UNKNOWN;
  CPendingOutput* next = nullptr;
  CPendingOutput() {
    static const bool atExit = std::atexit(AbortAll) == 0;
    (void)atExit;
    std::lock_guard<std::mutex> guard(g_pendingMutex);
    next = g_pending;
    g_pending = this;
  }
  ~CPendingOutput() {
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
    for (CPendingOutput* p = g_pending; p != nullptr; p = p->next) p->file.Abort();
  }
};

// Called by the bitmap (or by a withdrawn offer) when the file is let go: an
// uncommitted save is aborted, its temporary file removed.
void Release(void* context) { delete static_cast<CPendingOutput*>(context); }

void Fail(char* error, const char* format, const char* detail) {
  std::snprintf(error, kErrorSize, format, detail);
}

}  // namespace

bool PrepareOutput(const char* path, FileType type, const BitmapBuffer& like, char* error) {
  BitmapBuffer::OfferFile(nullptr);
  const unsigned channels = type == FILE_PPM ? 3 : type == FILE_PGM ? 1 : 0;
  const ImageFormat format = channels == 3 ? FORMAT_RGB24 : FORMAT_GRAY8;
  const uint64_t rows = uint64_t(like.Height()) * like.Stride();
  if (channels == 0 || like.Format() != format) {
    Fail(error, "%s", "only a PPM or PGM file of the bitmap's format is made as the output");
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
  CPendingOutput* pending = new (std::nothrow) CPendingOutput();
  if (pending != nullptr) pending->path = strdup(path);
  if (pending == nullptr || pending->path == nullptr) {
    delete pending;
    Fail(error, "%s", "not enough memory");
    return false;
  }
  pending->type = type;
  // The header as a save writes it.
  char header[64];
  const int headerBytes = std::snprintf(header, sizeof header, "P%c\n%u %u\n255\n",
                                        channels == 3 ? '6' : '5', like.Width(), like.Height());
  if (!pending->file.Open(path, error)) {
    delete pending;
    return false;
  }
  // The rows' room is reserved before the bitmap exists, which also sizes the
  // file: a shared mapping faults with SIGBUS wherever its file does not
  // reach. A pipe (a link to an open one) takes no rows this way.
  struct stat st {};
  if (fstat(pending->file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "%s", "the output is no regular file: it is encoded at the save");
    delete pending;
    return false;
  }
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
  if (pending == nullptr || pending->type != type || std::strcmp(pending->path, path) != 0)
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

}  // namespace hostimage

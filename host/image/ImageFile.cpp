// SPDX-License-Identifier: MIT
// Image files for the host: loading and saving, by file and by stream. The
// formats are the codecs' (codecs/Codec.h): a load picks one by the file's
// first bytes, a save by the type asked for.
#include "ImageFile.h"

#include "AtomicFile.h"
#include "Codec.h"
#include "ImageStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace hostimage {
namespace {

using codec::Codec;
using codec::Fail;

std::atomic<uint64_t> g_pixelLimit{0};  // 0: not read from the environment yet

}  // namespace

uint64_t PixelLimit() {
  uint64_t limit = g_pixelLimit.load(std::memory_order_relaxed);
  if (limit != 0) return limit;
  limit = kDefaultPixelLimit;
  if (const char* text = std::getenv(kPixelLimitVariable)) {
    // Digits only: strtoull would take a sign (-1 as 2^64 - 1) and blanks.
    uint64_t value = 0;
    bool ok = *text != '\0';
    for (const char* p = text; *p != '\0' && ok; ++p) {
      if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10)
        ok = false;
      else
        value = value * 10 + uint64_t(*p - '0');
    }
    if (ok && value != 0) {
      limit = value;
    } else {
      std::fprintf(stderr, "Bad %s, using %llu: \"%s\"\n", kPixelLimitVariable,
                   static_cast<unsigned long long>(kDefaultPixelLimit), text);
    }
  }
  g_pixelLimit.store(limit, std::memory_order_relaxed);
  return limit;
}

void SetPixelLimit(uint64_t pixels) {
  g_pixelLimit.store(pixels != 0 ? pixels : kDefaultPixelLimit, std::memory_order_relaxed);
}

namespace {

// Recognises the format by the first bytes and decodes the rest.
BitmapBuffer* DecodeFrom(CByteSource* in, const LoadOptions& options, char* error) {
  error[0] = '\0';
  if (in->Failed()) {
    Fail(error, "not enough memory to read the file");
    return nullptr;
  }
  const size_t size = in->Ensure(16);
  const unsigned char* data = in->Next();
  CProgress progress(options.progress, options.context);
  codec::Decoding d{in, &options, &progress, error};
  BitmapBuffer* image = nullptr;
  if (const Codec* c = codec::CodecForData(data, size)) {
    image = c->decode(d);
  } else if (size == 0) {
    Fail(error, "%s", in->Error() != 0 ? std::strerror(in->Error()) : "empty file");
  } else if (const char* name = codec::UnsupportedFormat(data, size)) {
    Fail(error, "%s files are not supported (PNG, JPEG, BMP, PGM and PPM are)", name);
  } else {
    Fail(error, "not a PNG, JPEG, BMP, PGM or PPM file");
  }
  if (image == nullptr && in->Error() != 0 && !progress.Cancelled() && size != 0) {
    // A read that failed part way names the failure after the decoder's view.
    const size_t used = std::strlen(error);
    std::snprintf(error + used, kErrorSize - used, " (%s)", std::strerror(in->Error()));
  }
  if (image != nullptr) progress.Report(1, 1);
  return image;
}

}  // namespace

BitmapBuffer* DecodeImage(const unsigned char* data, size_t size, char* error) {
  CByteSource in(data, size);
  return DecodeFrom(&in, LoadOptions(), error);
}

BitmapBuffer* LoadImage(const char* path, char* error) {
  return LoadImage(path, error, LoadOptions());
}

BitmapBuffer* LoadImage(const char* path, char* error, const LoadOptions& options) {
  // Without blocking: a FIFO with no writer (or a device) must not hang the
  // open; anything but a regular file is refused before a byte is read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Fail(error, "%s", std::strerror(errno));
    return nullptr;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(error, "%s", S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Read in order once: let the kernel read ahead and drop what was read.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  BitmapBuffer* image = nullptr;
  {
    // A file that shrank while read decodes as truncated.
    CByteSource in(fd, uint64_t(st.st_size));
    image = DecodeFrom(&in, options, error);
  }
  close(fd);
  return image;
}

BitmapBuffer* LoadImageStream(FILE* stream, char* error, const LoadOptions& options) {
  CByteSource in(stream);
  return DecodeFrom(&in, options, error);
}

FileType TypeOfPath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) return FILE_UNKNOWN;
  return TypeOfName(dot + 1);
}

FileType TypeOfName(const char* name) {
  static const struct {
    const char* name;
    FileType type;
  } types[] = {
      {"png", FILE_PNG}, {"jpg", FILE_JPEG}, {"jpeg", FILE_JPEG},
      {"bmp", FILE_BMP}, {"pgm", FILE_PGM},  {"ppm", FILE_PPM},
  };
  for (const auto& t : types)
    if (strcasecmp(name, t.name) == 0) return t.type;
  return FILE_UNKNOWN;
}

namespace {

// Whether a file of type holds pixels of format as they are: PGM gray, PPM
// RGB, PNG either with or without alpha, the others either without.
bool FormatFits(FileType type, int format) {
  switch (type) {
    case FILE_PGM:
      return format == FORMAT_GRAY8;
    case FILE_PPM:
      return format == FORMAT_RGB24;
    case FILE_PNG:
      return format == FORMAT_RGB24 || format == FORMAT_GRAY8 || format == FORMAT_RGBA32 ||
             format == FORMAT_GRAYA16;
    default:
      return format == FORMAT_RGB24 || format == FORMAT_GRAY8;
  }
}

}  // namespace

bool CheckSavable(const BitmapBuffer& b, FileType type, char* error) {
  const int format = b.Format();
  const Codec* writer = codec::CodecForType(type);
  const bool fits = FormatFits(type, format);
  const bool alpha = format == FORMAT_RGBA32 || format == FORMAT_GRAYA16;
  if (type == FILE_UNKNOWN) {
    Fail(error, "unknown extension (use .png, .jpg, .bmp, .pgm or .ppm)");
  } else if (!fits && alpha && writer != nullptr) {
    // Only PNG keeps an alpha channel: the fix is the bitmap without it.
    const bool gray = type == FILE_PGM || (type != FILE_PPM && format == FORMAT_GRAYA16);
    Fail(error,
         "%s has no alpha channel: drop the alpha first with b:convert(Bitmap.%s), or save as "
         ".png",
         type == FILE_PGM   ? "PGM"
         : type == FILE_PPM ? "PPM"
                            : writer->name,
         gray ? "GRAY8" : "RGB24");
  } else if (!fits) {
    Fail(error, "format %d cannot be written to this file type", format);
  } else if (b.Width() == 0 || b.Height() == 0) {
    Fail(error, "the bitmap has no pixels");
  } else if (b.Data() == nullptr) {
    Fail(error, "the bitmap holds no pixels");
  } else if (writer != nullptr && writer->maxSide != 0 &&
             (b.Width() > writer->maxSide || b.Height() > writer->maxSide)) {
    Fail(error, "a %s file holds at most %u pixels a side, the bitmap is %ux%u", writer->name,
         writer->maxSide, b.Width(), b.Height());
  } else if (b.Width() > INT32_MAX || b.Height() > INT32_MAX) {
    Fail(error, "image too large for this file type");
  } else {
    return true;
  }
  return false;
}

namespace {

// Encodes b as type into sink (checked savable first); the sink is flushed.
bool EncodeTo(const BitmapBuffer& b, FileType type, CByteSink* sink, const SaveOptions& options,
              char* error) {
  if (!CheckSavable(b, type, error)) return false;
  CProgress progress(options.progress, options.context);
  const Codec* c = codec::CodecForType(type);
  bool ok = c != nullptr && c->encode(b, sink, &progress, error);
  if (ok && !sink->Flush()) {
    Fail(error, "%s", sink->Reason());
    ok = false;
  }
  if (ok) progress.Report(1, 1);
  return ok;
}

}  // namespace

bool EncodeImage(const BitmapBuffer& b, FileType type, unsigned char** out, size_t* size,
                 char* error) {
  *out = nullptr;
  *size = 0;
  CByteSink sink;
  if (!EncodeTo(b, type, &sink, SaveOptions(), error)) return false;
  *out = sink.Take(size);
  return true;
}

bool SaveImage(const BitmapBuffer& b, const char* path, FileType type, char* error) {
  return SaveImage(b, path, type, error, SaveOptions());
}

bool CommitOutput(const BitmapBuffer& b, const char* path, FileType type, bool* done, char* error);
bool CommitStream(const BitmapBuffer& b, const char* path, FileType type,
                  const SaveOptions& options, bool* done, char* error);

bool SaveImage(const BitmapBuffer& b, const char* path, FileType type, char* error,
               const SaveOptions& options) {
  if (!CheckSavable(b, type, error)) return false;
  // A bitmap made as this very file (PrepareOutput) is saved by its commit.
  bool committed = false;
  const bool ok = CommitOutput(b, path, type, &committed, error);
  if (committed) {
    if (ok && options.progress != nullptr) options.progress(options.context, 100);
    return ok;
  }
  // One whose encode went into this very file as it was written waits for it.
  const bool streamed = CommitStream(b, path, type, options, &committed, error);
  if (committed) return streamed;
  // Rows go into the temporary file as they are encoded.
  CAtomicFile file;
  if (!file.Open(path, error)) return false;
  CByteSink sink(&file);
  // A failed encode leaves the file to its destructor, which aborts it.
  if (!EncodeTo(b, type, &sink, options, error)) return false;
  return file.Commit(error);
}

bool SaveImageStream(const BitmapBuffer& b, FILE* stream, FileType type, char* error,
                     const SaveOptions& options) {
  CByteSink sink(stream);
  return EncodeTo(b, type, &sink, options, error);
}

}  // namespace hostimage

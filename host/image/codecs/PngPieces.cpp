// SPDX-License-Identifier: MIT
// PNG pixel data compressed on several threads. The data is one zlib stream,
// made here of pieces of rows compressed each on its own: a raw deflate stream
// ended by a sync flush (byte-aligned, not final), the last one by the end of
// the stream, each primed with the last 32 KiB of filtered bytes before it so
// that it finds the matches one stream would find. A row's filter depends only
// on the row and the one above, both in the image, so a worker filters its
// piece (and the bytes of its dictionary) from the image alone, through a read
// lock of its rows. The calling thread writes the pieces in order, with the
// stream's header first and its checksum (the pieces' combined) last, and
// reports the progress; at most two pieces per thread are in flight.
#include "PngPieces.h"
#include "PngFilter.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace hostimage {
namespace codec {
namespace {

// Deflate's window: the dictionary each piece is primed with.
constexpr size_t kWindowBytes = size_t(1) << 15;
// Filtered bytes of a piece, when the image has enough of them: large enough
// that priming a piece's dictionary and ending it cost well under 1 % of the
// time and the size (0.2 % on a file that compresses 200 to 1, 1 MiB pieces
// cost 0.8 %), small enough that the pieces in flight stay a few MB a thread.
constexpr size_t kPieceBytes = size_t(2) << 20;
// Least filtered bytes of a piece on a smaller image, which is cut into
// kSmallPieces pieces, short of making them so short that the ends show in
// the size. The cut depends on the image alone, not on the threads, so that
// every machine writes the same file.
constexpr size_t kMinPieceBytes = size_t(512) << 10;
constexpr unsigned kSmallPieces = 16;
// Largest IDAT chunk written: a piece's bytes go out in chunks of this much.
constexpr size_t kIdatBytes = size_t(1) << 20;
// Most threads, whatever FILTER_THREADS says (as the plug-in's pool).
constexpr unsigned kMaxThreads = 64;
// Pieces in flight per thread: one being compressed, one waiting to be written.
constexpr unsigned kPiecesPerThread = 2;
// The compressor's settings, those of the one-thread encoder: the default
// level, a 32 KiB window, the default memory and the strategy for filtered
// rows.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kMemLevel = 8;
constexpr int kStrategy = Z_FILTERED;

// Why a worker stopped before its piece was done: memory, or rows that could
// not be locked (told with the bitmap's reason).
enum Failure { FAIL_NONE, FAIL_LOCK, FAIL_MEMORY };

void PutBe32(unsigned char* to, uint32_t value) {
  to[0] = static_cast<unsigned char>(value >> 24);
  to[1] = static_cast<unsigned char>(value >> 16);
  to[2] = static_cast<unsigned char>(value >> 8);
  to[3] = static_cast<unsigned char>(value);
}

// ---- one piece ----

// A piece's compressed bytes and what the writer needs of them: the checksum
// of its uncompressed bytes, and the CRC of each chunk of up to kIdatBytes.
struct Piece {
  unsigned char* bytes = nullptr;
  size_t size = 0, capacity = 0;
  uLong adler = 1;
  uint64_t length = 0;  // uncompressed bytes
  std::vector<uint32_t> crcs;
  bool done = false;
  ~Piece() { std::free(bytes); }
};

struct Encoding {
  Encoding(const BitmapBuffer& image, unsigned pixelBytes, const PngPiecePlan& p)
      : b(image),
        channels(pixelBytes),
        rowBytes(size_t(image.Width()) * pixelBytes),
        plan(p),
        slots(p.window) {}
  const BitmapBuffer& b;
  const unsigned channels;
  const size_t rowBytes;
  const PngPiecePlan plan;
  std::mutex mutex;
  std::condition_variable wake;  // workers: a slot is free, or stop
  std::condition_variable done;  // the writer: a piece is done, or a worker failed
  uint32_t next = 0;             // the next piece to take
  uint32_t written = 0;          // pieces written out
  std::atomic<bool> stop{false};
  Failure failure = FAIL_NONE;
  char lockReason[kErrorSize] = "";  // why the first failed lock failed, when it was FAIL_LOCK
  std::vector<Piece> slots;          // piece g in slots[g % window]
};

// What a worker keeps from piece to piece: its compressor and row buffers.
struct Worker {
  z_stream z = {};
  bool ready = false;
  std::vector<unsigned char> lines;  // the five filtered forms of a row
  std::vector<unsigned char> zeros;  // the row above the first
  std::vector<unsigned char> dictionary;
  char reason[kErrorSize] = "";  // why its last lock failed
  ~Worker() {
    if (ready) deflateEnd(&z);
  }
};

// Room for at least more bytes past the piece's end.
bool Reserve(Piece& p, size_t more) {
  if (p.capacity - p.size >= more) return true;
  size_t capacity = std::max(p.capacity * 2, p.size + more);
  capacity = std::max(capacity, size_t(64) << 10);
  void* grown = std::realloc(p.bytes, capacity);
  if (grown == nullptr) return false;
  p.bytes = static_cast<unsigned char*>(grown);
  p.capacity = capacity;
  return true;
}

// Compresses size bytes at data into p, then flushes as flush says; false
// when memory ran out.
bool Deflate(z_stream& z, const unsigned char* data, size_t size, int flush, Piece& p) {
  constexpr size_t kMost = size_t(1) << 30;  // a call's counts are 32 bits
  for (;;) {
    if (z.avail_in == 0) {
      const size_t take = std::min(size, kMost);
      z.next_in = const_cast<unsigned char*>(data);
      z.avail_in = static_cast<uInt>(take);
      data += take;
      size -= take;
    }
    if (!Reserve(p, size_t(16) << 10)) return false;
    const size_t room = std::min(p.capacity - p.size, kMost);
    z.next_out = p.bytes + p.size;
    z.avail_out = static_cast<uInt>(room);
    const int mode = size == 0 ? flush : Z_NO_FLUSH;
    const int rc = deflate(&z, mode);
    p.size += room - z.avail_out;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Done once every byte went in and, after a flush, the output had room
    // left (a finish is done only at the stream's end, above).
    if (size == 0 && z.avail_in == 0 && mode != Z_FINISH &&
        (mode == Z_NO_FLUSH || z.avail_out != 0))
      return true;
  }
}

// The rows a piece reads, locked for reading while it is compressed.
class CLockedRows {
 public:
  CLockedRows(const BitmapBuffer& b, uint32_t first, uint32_t count)
      : b_(const_cast<BitmapBuffer&>(b)),
        first_(first),
        rows_(b_.Lock(first, count, LOCK_FOR_READ)) {}
  ~CLockedRows() {
    if (rows_ != nullptr) b_.Unlock(rows_);
  }
  CLockedRows(const CLockedRows&) = delete;
  CLockedRows& operator=(const CLockedRows&) = delete;
  bool Locked() const { return rows_ != nullptr; }
  const unsigned char* Row(uint32_t y) const { return rows_ + size_t(y - first_) * b_.Stride(); }

 private:
  BitmapBuffer& b_;
  uint32_t first_;
  unsigned char* rows_;
};

// Filters and compresses piece g into p. A piece cut short by a stop is left
// as it is (the writer no longer wants it).
Failure CompressPiece(Encoding& e, Worker& w, uint32_t g, Piece& p) {
  const size_t n = e.rowBytes, line = n + 1;
  const uint32_t y0 = g * e.plan.pieceRows;
  const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(y0) + e.plan.pieceRows, e.b.Height()));
  const bool last = g + 1 == e.plan.pieces;
  // Rows before the piece whose filtered bytes make its dictionary, and the
  // row above the first of them.
  const uint32_t dictionaryRows =
      g == 0 ? 0 : uint32_t(std::min<uint64_t>(y0, (kWindowBytes + line - 1) / line));
  uint32_t first = y0 - dictionaryRows;
  if (first > 0) --first;

  if (!w.ready) {
    if (deflateInit2(&w.z, kLevel, Z_DEFLATED, -15, kMemLevel, kStrategy) != Z_OK)
      return FAIL_MEMORY;
    w.ready = true;
    w.lines.assign(5 * line, 0);
    w.zeros.assign(n, 0);
    w.dictionary.reserve(dictionaryRows * line);
  } else if (deflateReset(&w.z) != Z_OK) {
    return FAIL_MEMORY;
  }
  unsigned char* const lines[5] = {&w.lines[0], &w.lines[line], &w.lines[2 * line],
                                   &w.lines[3 * line], &w.lines[4 * line]};
  // A read lock of rows in the image fails for a reason the bitmap gives as
  // its thread's last error (the file under a mapped image was cut or
  // changed, the image has no pixels).
  const CLockedRows rows(e.b, first, y1 - first);
  if (!rows.Locked()) {
    const char* reason = BitmapBuffer::LastError();
    std::snprintf(w.reason, sizeof w.reason, "%s",
                  reason[0] != '\0' ? reason : "the image's rows could not be read");
    return FAIL_LOCK;
  }
  auto prior = [&](uint32_t y) { return y == 0 ? w.zeros.data() : rows.Row(y - 1); };

  if (dictionaryRows != 0) {
    w.dictionary.clear();
    for (uint32_t y = y0 - dictionaryRows; y < y0; ++y) {
      const unsigned char* filtered = FilterPngRow(rows.Row(y), prior(y), n, e.channels, lines);
      w.dictionary.insert(w.dictionary.end(), filtered, filtered + line);
    }
    const size_t keep = std::min(w.dictionary.size(), kWindowBytes);
    if (deflateSetDictionary(&w.z, w.dictionary.data() + w.dictionary.size() - keep,
                             static_cast<uInt>(keep)) != Z_OK)
      return FAIL_MEMORY;
  }
  p.size = 0;
  p.length = 0;
  p.adler = adler32(0, nullptr, 0);
  // The stream's header leads the first piece: deflate with a 32 KiB window
  // at the default level, the check bits making the pair a multiple of 31.
  if (g == 0) {
    if (!Reserve(p, 2)) return FAIL_MEMORY;
    p.bytes[0] = 0x78;
    p.bytes[1] = 0x9C;
    p.size = 2;
  }
  for (uint32_t y = y0; y < y1; ++y) {
    if (e.stop.load(std::memory_order_relaxed)) return FAIL_NONE;
    const unsigned char* filtered = FilterPngRow(rows.Row(y), prior(y), n, e.channels, lines);
    p.adler = adler32_z(p.adler, filtered, line);
    p.length += line;
    if (!Deflate(w.z, filtered, line, Z_NO_FLUSH, p)) return FAIL_MEMORY;
  }
  if (!Deflate(w.z, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, p)) return FAIL_MEMORY;
  // The CRC of each chunk, over its type and data (the writer adds the
  // stream's checksum to the last one's).
  static const unsigned char kIdat[4] = {'I', 'D', 'A', 'T'};
  const uLong idat = crc32(0, kIdat, 4);
  p.crcs.clear();
  for (size_t at = 0; at < p.size; at += kIdatBytes)
    p.crcs.push_back(uint32_t(crc32_z(idat, p.bytes + at, std::min(kIdatBytes, p.size - at))));
  return FAIL_NONE;
}

Failure Compress(Encoding& e, Worker& w, uint32_t g, Piece& p) {
  try {
    return CompressPiece(e, w, g, p);
  } catch (const std::bad_alloc&) {
    return FAIL_MEMORY;
  }
}

void RunWorker(Encoding& e) {
  Worker w;
  std::unique_lock<std::mutex> lock(e.mutex);
  for (;;) {
    e.wake.wait(lock, [&] {
      return e.stop.load() || e.next >= e.plan.pieces || e.next < e.written + e.plan.window;
    });
    if (e.stop.load() || e.next >= e.plan.pieces) return;
    const uint32_t g = e.next++;
    Piece& p = e.slots[g % e.plan.window];
    lock.unlock();
    const Failure failure = Compress(e, w, g, p);
    lock.lock();
    if (failure != FAIL_NONE) {
      if (e.failure == FAIL_NONE) {
        e.failure = failure;
        std::memcpy(e.lockReason, w.reason, sizeof e.lockReason);
      }
      e.stop.store(true);
      e.wake.notify_all();
    } else {
      p.done = true;
    }
    e.done.notify_one();
  }
}

// ---- the writer ----

bool PutChunk(CByteSink* out, const char* type, const unsigned char* data, uint32_t size,
              uint32_t crc) {
  unsigned char head[8], tail[4];
  PutBe32(head, size);
  std::memcpy(head + 4, type, 4);
  PutBe32(tail, crc);
  return out->Put(head, 8) && (size == 0 || out->Put(data, size)) && out->Put(tail, 4);
}

bool PutHeader(const Encoding& e, CByteSink* out) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char ihdr[17] = {'I', 'H', 'D', 'R'};
  PutBe32(ihdr + 4, e.b.Width());
  PutBe32(ihdr + 8, e.b.Height());
  ihdr[12] = 8;
  ihdr[13] = e.channels == 1 ? 0 : e.channels == 2 ? 4 : e.channels == 3 ? 2 : 6;
  ihdr[14] = ihdr[15] = ihdr[16] = 0;  // deflate, adaptive filters, not interlaced
  return out->Put(kSignature, 8) &&
         PutChunk(out, "IHDR", ihdr + 4, 13, uint32_t(crc32(0, ihdr, sizeof ihdr)));
}

// Writes piece p as IDAT chunks; the last piece with the stream's checksum
// appended to its last chunk.
bool PutPiece(Piece& p, bool last, uLong adler, CByteSink* out) {
  size_t tail = 0;
  if (last) {
    if (!Reserve(p, 4)) return false;
    PutBe32(p.bytes + p.size, uint32_t(adler));
    p.crcs.back() = uint32_t(crc32_combine(p.crcs.back(), crc32(0, p.bytes + p.size, 4), 4));
    tail = 4;
  }
  for (size_t k = 0, at = 0; at < p.size; ++k, at += kIdatBytes) {
    const size_t size = at + kIdatBytes < p.size ? kIdatBytes : p.size - at + tail;
    if (!PutChunk(out, "IDAT", p.bytes + at, uint32_t(size), p.crcs[k])) return false;
  }
  return true;
}

}  // namespace

PngPiecePlan PlanPngPieces(uint32_t height, size_t rowBytes, unsigned threads, uint32_t pieceRows) {
  const uint64_t line = uint64_t(rowBytes) + 1;
  if (threads == 0) threads = 1;
  if (pieceRows == 0) {
    const uint64_t total = line * height;
    const uint64_t bytes = std::clamp<uint64_t>(total / kSmallPieces, kMinPieceBytes, kPieceBytes);
    pieceRows = uint32_t(std::clamp<uint64_t>(bytes / line, 1, height == 0 ? 1 : height));
  }
  PngPiecePlan plan;
  plan.pieceRows = pieceRows;
  plan.pieces = height == 0 ? 1 : uint32_t((uint64_t(height) + pieceRows - 1) / pieceRows);
  plan.threads = std::min<uint64_t>(threads, plan.pieces);
  plan.window = kPiecesPerThread * plan.threads;
  return plan;
}

unsigned PngEncoderThreads() {
  const char* text = std::getenv("FILTER_THREADS");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    uint64_t count = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9' && count <= kMaxThreads; ++c) count = count * 10 + (*c - '0');
    while (*c >= '0' && *c <= '9') ++c;
    if (*c == '\0' && count != 0) return unsigned(std::min<uint64_t>(count, kMaxThreads));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return unsigned(std::clamp(cpus, 1, int(kMaxThreads)));
}

bool EncodePngPieces(const BitmapBuffer& b, unsigned channels, const PngPiecePlan& plan,
                     CByteSink* out, CProgress* progress, char* error) {
  Encoding e(b, channels, plan);
  std::vector<std::thread> threads;
  // One thread: the calling one, which compresses each piece and writes it.
  try {
    threads.reserve(plan.threads);
    for (unsigned i = 0; plan.threads > 1 && i < plan.threads; ++i)
      threads.emplace_back(RunWorker, std::ref(e));
  } catch (const std::exception&) {
    // Fewer threads than planned: those that started do the work, or the
    // calling thread when none did.
  }
  Worker own;
  bool cancelled = false, sinkFailed = false;
  Failure failure = FAIL_NONE;
  uLong adler = adler32(0, nullptr, 0);
  if (!PutHeader(e, out)) sinkFailed = true;
  for (uint32_t g = 0; failure == FAIL_NONE && !sinkFailed && g < plan.pieces; ++g) {
    if (!progress->Report(uint64_t(g) * plan.pieceRows, b.Height())) {
      cancelled = true;
      break;
    }
    Piece& p = e.slots[g % plan.window];
    if (threads.empty()) {
      e.next = g + 1;
      failure = Compress(e, own, g, p);
      if (failure != FAIL_NONE) {
        std::memcpy(e.lockReason, own.reason, sizeof e.lockReason);
        break;
      }
    } else {
      std::unique_lock<std::mutex> lock(e.mutex);
      e.done.wait(lock, [&] { return p.done || e.failure != FAIL_NONE; });
      failure = e.failure;
      if (failure != FAIL_NONE) break;
    }
    adler = adler32_combine(adler, p.adler, z_off_t(p.length));
    if (!PutPiece(p, g + 1 == plan.pieces, adler, out)) {
      if (out->Failed())
        sinkFailed = true;
      else
        failure = FAIL_MEMORY;
      break;
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    p.done = false;
    ++e.written;
    e.wake.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.stop.store(true);
    e.wake.notify_all();
  }
  for (std::thread& t : threads) t.join();
  const bool ok = !cancelled && !sinkFailed && failure == FAIL_NONE;
  if (ok && !PutChunk(out, "IEND", nullptr, 0, 0xAE426082)) sinkFailed = true;
  if (cancelled)
    Fail(error, "cancelled");
  else if (sinkFailed)
    Fail(error, "%s", out->Reason());
  else if (failure == FAIL_LOCK)
    Fail(error, "PNG encoder: %s", e.lockReason);
  else if (failure != FAIL_NONE)
    Fail(error, "PNG encoder: out of memory");
  return ok && !sinkFailed;
}

}  // namespace codec
}  // namespace hostimage

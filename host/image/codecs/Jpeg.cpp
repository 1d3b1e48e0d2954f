// SPDX-License-Identifier: MIT
// JPEG through libjpeg-turbo: gray and colour (CMYK refused), baseline and
// progressive, within a budget of memory and of scans. libjpeg reports errors
// by longjmp back to the setjmp of DecodeJpegInto or EncodeJpegInto, so those
// and every step they call hold nothing that has a destructor.
#include "Codec.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace hostimage {
namespace codec {
namespace {

// A progressive JPEG has about ten scans; thousands of scans over the whole
// image only burn time, so a file with more is refused.
constexpr int kMaxJpegScans = 1000;

// The blocks that all scans of a JPEG cover together, in whole images' worth
// of blocks: a progressive file's usual ten scans cover about 6, so a load
// stays within a few times a baseline one, however many scans a file has.
constexpr uint64_t kMaxJpegScanCover = 16;

// Largest side libjpeg encodes (its JPEG_MAX_DIMENSION; the file format's own
// limit is 65535).
constexpr unsigned kMaxJpegSide = JPEG_MAX_DIMENSION;

constexpr int kJpegQuality = 90;

bool RecogniseJpeg(const unsigned char* data, size_t size) {
  return Starts(data, size, "\xFF\xD8\xFF", 3);
}

struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  JpegError* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

// Warnings (premature end of data, corrupt entropy data) mean the decoder would
// fill in made-up pixels: they fail the decode like errors do.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegErrorExit(cinfo);
}

void JpegNoOutput(j_common_ptr) {}

void SetUpJpegErrors(JpegError* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = JpegErrorExit;
  e->pub.emit_message = JpegEmitMessage;
  e->pub.output_message = JpegNoOutput;
  e->message[0] = '\0';
}

// ---- decoding ----

// The decoder's input: the stream's window handed over as it is.
struct JpegSource {
  jpeg_source_mgr pub;
  CByteSource* in;
};

void JpegInitSource(j_decompress_ptr) {}

boolean JpegFill(j_decompress_ptr cinfo) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  s->in->Advance(s->in->Available());
  if (s->in->Ensure(1) == 0) {
    // The standard answer to an early end: a warning (an error here), then an
    // end marker so that the decoder could go on.
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->pub.next_input_byte = kEoi;
    s->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  s->pub.next_input_byte = s->in->Next();
  s->pub.bytes_in_buffer = s->in->Available();
  return TRUE;
}

void JpegSkip(j_decompress_ptr cinfo, long count) {
  JpegSource* s = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  if (size_t(count) <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= size_t(count);
    return;
  }
  const uint64_t rest = uint64_t(count) - s->pub.bytes_in_buffer;
  s->in->Advance(s->in->Available());
  s->in->Skip(rest);
  // The decoder's view is again the whole window, as JpegFill expects.
  s->pub.next_input_byte = s->in->Next();
  s->pub.bytes_in_buffer = s->in->Available();
}

void JpegTermSource(j_decompress_ptr) {}

// Everything the JPEG decoder keeps across a long jump lives here, in memory
// the jump cannot roll back.
struct JpegDecode {
  JpegError error;
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  JpegSource source;
  Decoding* decoding;
  BitmapBuffer* image;
  CRowBand* band;
  BitmapStorage storage;  // where the image goes, as its size was checked for
  unsigned channels;      // of the image: 1 (gray) or 3
  uint64_t imageBlocks;   // blocks of all components, for the scan budget
  uint64_t scanBlocks;    // blocks the scans so far cover
  int scan;               // the scan last counted
  bool reasonSet;         // the reason is in error already
};

// Leaves the decode with the reason already in error.
[[noreturn]] void JpegGiveUp(JpegDecode* d) {
  d->reasonSet = true;
  longjmp(d->error.jump, 3);
}

// Called by the decoder between rows and scans: counts what the scans cover
// against the budget, reports progress and stops a cancelled load.
void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  j_decompress_ptr c = reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegDecode* d = static_cast<JpegDecode*>(cinfo->client_data);
  JpegError* e = &d->error;
  if (c->input_scan_number > kMaxJpegScans) {
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    longjmp(e->jump, 2);
  }
  if (c->input_scan_number != d->scan && c->comps_in_scan > 0) {
    d->scan = c->input_scan_number;
    for (int i = 0; i < c->comps_in_scan; ++i)
      d->scanBlocks +=
          uint64_t(c->cur_comp_info[i]->width_in_blocks) * c->cur_comp_info[i]->height_in_blocks;
    if (d->scanBlocks > kMaxJpegScanCover * d->imageBlocks) {
      std::snprintf(e->message, sizeof e->message,
                    "its scans cover the image more than %d times over", int(kMaxJpegScanCover));
      longjmp(e->jump, 2);
    }
  }
  const jpeg_progress_mgr* p = c->progress;
  const double passes = p->total_passes > 0 ? p->total_passes : 1;
  const double within = p->pass_limit > 0 ? double(p->pass_counter) / double(p->pass_limit) : 0;
  const double part = (p->completed_passes + (within > 1 ? 1 : within)) / passes;
  if (!Step(*d->decoding, uint64_t(part * 1000), 1000)) {
    d->reasonSet = true;  // the reason is "cancelled"
    longjmp(e->jump, 3);
  }
}

// Header: the decoder set up on the stream and the header read.
void ReadJpegHeader(JpegDecode* d) {
  jpeg_decompress_struct* cinfo = &d->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->progress = &d->progress;
  d->progress.progress_monitor = JpegProgress;
  cinfo->mem->max_memory_to_use = DecoderBudget(0);
  d->source.pub.init_source = JpegInitSource;
  d->source.pub.fill_input_buffer = JpegFill;
  d->source.pub.skip_input_data = JpegSkip;
  d->source.pub.resync_to_restart = jpeg_resync_to_restart;
  d->source.pub.term_source = JpegTermSource;
  d->source.pub.next_input_byte = d->source.in->Next();
  d->source.pub.bytes_in_buffer = d->source.in->Available();
  cinfo->src = &d->source.pub;
  jpeg_read_header(cinfo, TRUE);
}

// The blocks of all components of the image, for the scan budget.
uint64_t JpegImageBlocks(const jpeg_decompress_struct* cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info* comp = &cinfo->comp_info[i];
    const uint64_t across = (uint64_t(cinfo->image_width) * comp->h_samp_factor +
                             8 * uint64_t(cinfo->max_h_samp_factor) - 1) /
                            (8 * uint64_t(cinfo->max_h_samp_factor));
    const uint64_t down = (uint64_t(cinfo->image_height) * comp->v_samp_factor +
                           8 * uint64_t(cinfo->max_v_samp_factor) - 1) /
                          (8 * uint64_t(cinfo->max_v_samp_factor));
    blocks += across * down;
  }
  return blocks;
}

// The bytes a file of several scans keeps for its coefficients (2 bytes each,
// 64 a block, blocks padded to whole MCUs).
uint64_t JpegCoefficientBytes(const jpeg_decompress_struct* cinfo) {
  uint64_t coefficients = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info* comp = &cinfo->comp_info[i];
    const uint64_t h = uint64_t(comp->h_samp_factor), v = uint64_t(comp->v_samp_factor);
    coefficients += (comp->width_in_blocks + h - 1) / h * h *
                    ((comp->height_in_blocks + v - 1) / v * v) * DCTSIZE2 * sizeof(JCOEF);
  }
  return coefficients;
}

// Checks: the size, the colour space and the memory the decoder will need,
// against the limits before the image exists.
void CheckJpeg(JpegDecode* d) {
  jpeg_decompress_struct* cinfo = &d->cinfo;
  char* error = d->decoding->error;
  d->channels = cinfo->num_components == 1 ? 1 : 3;
  d->storage = StorageFor(cinfo->image_width, cinfo->image_height, d->channels,
                          d->decoding->options->storage);
  if (!CheckSize("JPEG", cinfo->image_width, cinfo->image_height, d->storage, error)) JpegGiveUp(d);
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    Fail(error, "CMYK JPEG images are not supported");
    JpegGiveUp(d);
  }
  d->imageBlocks = JpegImageBlocks(cinfo);
  const uint64_t imageBytes =
      d->storage == STORAGE_FILE
          ? 0
          : uint64_t(cinfo->image_height) * StrideFor(cinfo->image_width, d->channels);
  cinfo->mem->max_memory_to_use = DecoderBudget(imageBytes);
  // A file of several scans keeps every coefficient: refused before the image
  // exists when that cannot fit. libjpeg enforces the same budget on
  // everything it allocates.
  if (jpeg_has_multiple_scans(cinfo) &&
      JpegCoefficientBytes(cinfo) > uint64_t(cinfo->mem->max_memory_to_use)) {
    d->error.pub.msg_code = JERR_NO_BACKING_STORE;
    longjmp(d->error.jump, 2);
  }
}

// Rows: the image, then every row decoded into it.
void ReadJpegRows(JpegDecode* d) {
  jpeg_decompress_struct* cinfo = &d->cinfo;
  char* error = d->decoding->error;
  cinfo->out_color_space = d->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The image exists before the decoder's buffers (a progressive file's
  // coefficients), which are then counted against what is left.
  d->image = NewImage(cinfo->image_width, cinfo->image_height, d->channels, d->storage, error);
  if (d->image == nullptr) JpegGiveUp(d);
  d->band = new (std::nothrow) CRowBand(d->image);
  if (d->band == nullptr) {
    Fail(error, "not enough memory for the JPEG decoder");
    JpegGiveUp(d);
  }
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = d->band->Row(cinfo->output_scanline);
    if (row == nullptr) {
      Fail(error, "cannot lock the image's rows");
      JpegGiveUp(d);
    }
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
}

void DecodeJpegInto(JpegDecode* d) {
  char* error = d->decoding->error;
  jpeg_decompress_struct* cinfo = &d->cinfo;
  if (setjmp(d->error.jump) != 0) {
    if (!d->reasonSet && d->error.pub.msg_code == JERR_NO_BACKING_STORE)
      Fail(error,
           "JPEG decoder needs more than %ld bytes of memory for this file (the pixel limit's "
           "4 bytes a pixel, %s)",
           long(cinfo->mem != nullptr ? cinfo->mem->max_memory_to_use : 0), kPixelLimitVariable);
    else if (!d->reasonSet)
      Fail(error, "bad JPEG data: %s", d->error.message);
    if (d->band != nullptr) d->band->Release();
    delete d->band;
    d->band = nullptr;
    delete d->image;
    d->image = nullptr;
    jpeg_destroy_decompress(cinfo);
    return;
  }
  ReadJpegHeader(d);
  CheckJpeg(d);
  ReadJpegRows(d);
  jpeg_destroy_decompress(cinfo);
  d->band->Release();
  delete d->band;
  d->band = nullptr;
}

BitmapBuffer* DecodeJpeg(Decoding& decoding) {
  JpegDecode* d = new (std::nothrow) JpegDecode();
  if (d == nullptr) {
    Fail(decoding.error, "not enough memory for the JPEG decoder");
    return nullptr;
  }
  SetUpJpegErrors(&d->error);
  d->cinfo.err = &d->error.pub;
  d->cinfo.client_data = d;
  d->decoding = &decoding;
  d->source.in = decoding.in;
  d->scan = -1;
  DecodeJpegInto(d);
  BitmapBuffer* image = d->image;
  delete d;
  return image;
}

// ---- encoding ----

// The encoder's output: a buffer handed to the sink whenever it fills.
constexpr size_t kJpegOutputChunk = size_t(1) << 16;

struct JpegDestination {
  jpeg_destination_mgr pub;
  CByteSink* out;
  JOCTET buffer[kJpegOutputChunk];
};

void JpegInitDestination(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kJpegOutputChunk;
}

boolean JpegEmpty(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  if (!d->out->Put(d->buffer, kJpegOutputChunk)) ERREXIT(cinfo, JERR_FILE_WRITE);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kJpegOutputChunk;
  return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
  JpegDestination* d = reinterpret_cast<JpegDestination*>(cinfo->dest);
  if (!d->out->Put(d->buffer, kJpegOutputChunk - d->pub.free_in_buffer))
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct JpegEncode {
  JpegError error;
  jpeg_compress_struct cinfo;
  JpegDestination destination;
  CRowBand* band;
  CProgress* progress;
  bool cancelled;
};

bool EncodeJpegInto(JpegEncode* e, const BitmapBuffer& b, char* error) {
  jpeg_compress_struct* cinfo = &e->cinfo;
  if (setjmp(e->error.jump) != 0) {
    if (e->cancelled)
      Fail(error, "cancelled");
    else if (e->destination.out->Failed())
      Fail(error, "%s", e->destination.out->Reason());
    else
      Fail(error, "JPEG encoder: %s", e->error.message);
    if (e->band != nullptr) e->band->Release();
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  e->destination.pub.init_destination = JpegInitDestination;
  e->destination.pub.empty_output_buffer = JpegEmpty;
  e->destination.pub.term_destination = JpegTermDestination;
  cinfo->dest = &e->destination.pub;
  const unsigned channels = Channels(b);
  cinfo->image_width = b.Width();
  cinfo->image_height = b.Height();
  cinfo->input_components = int(channels);
  cinfo->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kJpegQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    if (!e->progress->Report(cinfo->next_scanline, cinfo->image_height)) {
      e->cancelled = true;
      longjmp(e->error.jump, 3);
    }
    JSAMPROW row = e->band->Row(cinfo->next_scanline);
    if (row == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  e->band->Release();
  return true;
}

bool EncodeJpeg(const BitmapBuffer& b, CByteSink* out, CProgress* progress, char* error) {
  JpegEncode* e = new (std::nothrow) JpegEncode();
  CRowBand* band = new (std::nothrow) CRowBand(const_cast<BitmapBuffer*>(&b), LOCK_FOR_READ);
  if (e == nullptr || band == nullptr) {
    delete e;
    delete band;
    Fail(error, "not enough memory for the JPEG encoder");
    return false;
  }
  SetUpJpegErrors(&e->error);
  e->cinfo.err = &e->error.pub;
  e->destination.out = out;
  e->band = band;
  e->progress = progress;
  const bool ok = EncodeJpegInto(e, b, error);
  delete band;
  delete e;
  return ok;
}

}  // namespace

const Codec kJpegCodec = {
    "JPEG", RecogniseJpeg, DecodeJpeg, EncodeJpeg, {FILE_JPEG, FILE_UNKNOWN}, kMaxJpegSide};

}  // namespace codec
}  // namespace hostimage

// SPDX-License-Identifier: MIT
// The table of the host's codecs, in the order their signatures are tried,
// and the formats known by their signature that none of them reads.
#include "Codec.h"

#include <cstring>

namespace hostimage {
namespace codec {
namespace {

const Codec* const kCodecs[] = {&kPngCodec, &kJpegCodec, &kBmpCodec, &kPnmCodec};

}  // namespace

const Codec* CodecForData(const unsigned char* data, size_t size) {
  for (const Codec* c : kCodecs)
    if (c->recognise(data, size)) return c;
  return nullptr;
}

const Codec* CodecForType(FileType type) {
  for (const Codec* c : kCodecs)
    for (FileType t : c->types)
      if (t == type && type != FILE_UNKNOWN) return c;
  return nullptr;
}

const char* UnsupportedFormat(const unsigned char* data, size_t size) {
  static const struct {
    const char* magic;
    size_t length;
    const char* name;
  } kinds[] = {
      {"GIF8", 4, "GIF"},         {"8BPS", 4, "PSD"},
      {"#?RADIANCE", 10, "HDR"},  {"#?RGBE", 6, "HDR"},
      {"II*\0", 4, "TIFF"},       {"MM\0*", 4, "TIFF"},
      {"P1", 2, "PBM"},           {"P4", 2, "PBM"},
      {"P7", 2, "PAM"},           {"Pf", 2, "PFM"},
      {"PF", 2, "PFM"},           {"\0\0\1\0", 4, "ICO"},
      {"\xFF\x0A", 2, "JPEG XL"}, {"qoif", 4, "QOI"},
      {"%PDF", 4, "PDF"},         {"\x76\x2F\x31\x01", 4, "OpenEXR"},
  };
  for (const auto& k : kinds)
    if (Starts(data, size, k.magic, k.length)) return k.name;
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0)
    return "WebP";
  return nullptr;
}

}  // namespace codec
}  // namespace hostimage

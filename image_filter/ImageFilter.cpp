// SPDX-License-Identifier: MIT
// CImageFilter's kernel: creation from a caller's weights or a record, the
// mirror-symmetry test, the accessors and the per-sample evaluation Process.
// A record, once made, always has an odd size of at least 3, a divisor other
// than 0 and size * size + 3 words that fit in 32 bits.
#include "ImageFilter.h"
#include "RowKernel.h"

#include <cstddef>
#include <cstring>
#include <new>

template IMAGE_FILTER_API const int& SRC_max<int>(const int&, const int&);
template IMAGE_FILTER_API const int& SRC_min<int>(const int&, const int&);

using image_filter::FinishSample;

namespace {

const uint32_t RECORD_HEADER_WORDS = 3;

inline const tagFILTERINFO* AsRecord(const int* words) {
  return reinterpret_cast<const tagFILTERINFO*>(words);
}

// Mirror symmetry about the horizontal and the vertical centre line.
bool MirrorSymmetric(const int32_t* k, uint32_t s) {
  const uint32_t h = (s - 1) >> 1;
  auto at = [k, s](uint32_t i, uint32_t j) { return k[static_cast<size_t>(i) * s + j]; };
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < h; ++j) {
      const int32_t w = at(i, j);
      if (w != at(s - 1 - i, j) || w != at(i, s - 1 - j) || w != at(s - 1 - i, s - 1 - j))
        return false;
    }
    if (at(i, h) != at(s - 1 - i, h)) return false;
  }
  for (uint32_t j = 0; j < h; ++j)
    if (at(h, j) != at(h, s - 1 - j)) return false;
  return true;
}

}  // namespace

CImageFilter::CImageFilter()
    : filterInfo(nullptr),
      carryRows(nullptr),
      half(0),
      symmetric(false),
      alignment(1),
      fastPath(nullptr),
      streamWidth(0),
      streamBpp(0),
      streamAlignment(0) {}

CImageFilter::~CImageFilter() { Release(); }

void CImageFilter::Release() {
  delete[] carryRows;
  carryRows = nullptr;
  delete[] filterInfo;
  filterInfo = nullptr;
  image_filter::DestroyFastPath(fastPath);
  fastPath = nullptr;
}

int CImageFilter::Create(unsigned size, unsigned divisor, unsigned bias, const int* kernel,
                         unsigned align) {
  alignment = align;
  if (size <= 2 || (size & 1u) == 0) return 0;
  if (kernel == nullptr) return 0;
  const uint64_t weights = static_cast<uint64_t>(size) * size;
  if (weights + RECORD_HEADER_WORDS > 0xFFFFFFFFu) return 0;

  // The new record is filled before the old one goes, so a kernel that
  // points into this object's own record is still readable while copied.
  int* record = new (std::nothrow) int[weights + RECORD_HEADER_WORDS];
  if (record != nullptr) std::memcpy(record + RECORD_HEADER_WORDS, kernel, weights * sizeof(int));
  Release();
  half = 0;
  symmetric = false;
  if (record == nullptr) return 0;
  record[0] = static_cast<int>(size);
  record[1] = static_cast<int>(divisor == 0 ? 1u : divisor);
  record[2] = static_cast<int>(bias);
  filterInfo = record;
  half = GetHalf();
  symmetric = MirrorSymmetric(AsRecord(record)->kernel, size);
  // Without memory for the fast path Process does every sample.
  fastPath = image_filter::CreateFastPath(AsRecord(record));
  return 1;
}

int CImageFilter::Create(const tagFILTERINFO* record, unsigned align) {
  if (record == nullptr) return 0;
  return Create(record->size, record->divisor, record->bias, record->kernel, align);
}

unsigned CImageFilter::GetHalf() const {
  return filterInfo ? (AsRecord(filterInfo)->size - 1u) >> 1 : 0u;
}

bool CImageFilter::IsSymmetric() const { return symmetric; }

const tagFILTERINFO* CImageFilter::GetFilterInfo() const { return AsRecord(filterInfo); }

int CImageFilter::Process(const unsigned char* centre, unsigned step, unsigned long stride) const {
  if (filterInfo == nullptr) return 0;
  const tagFILTERINFO* f = AsRecord(filterInfo);
  const uint32_t s = f->size;
  // Weights and samples meet in wrapped 32-bit arithmetic (see FinishSample).
  const uint32_t* k = reinterpret_cast<const uint32_t*>(f->kernel);
  const ptrdiff_t dx = static_cast<ptrdiff_t>(step);
  const ptrdiff_t dy = static_cast<ptrdiff_t>(stride);
  auto S = [centre, dx, dy](ptrdiff_t r, ptrdiff_t c) -> uint32_t {
    return centre[r * dy + c * dx];
  };
  uint32_t sum = 0;

  if (s == 3) {
    if (symmetric) {
      sum = (S(-1, -1) + S(-1, 1) + S(1, -1) + S(1, 1)) * k[0] + (S(-1, 0) + S(1, 0)) * k[1] +
            (S(0, -1) + S(0, 1)) * k[3] + S(0, 0) * k[4];
    } else {
      for (ptrdiff_t i = 0; i < 3; ++i)
        for (ptrdiff_t j = 0; j < 3; ++j) sum += k[i * 3 + j] * S(i - 1, j - 1);
    }
  } else if (s >= 5 && (s & 1u) != 0) {
    const ptrdiff_t h = static_cast<ptrdiff_t>((s - 1) >> 1);
    const ptrdiff_t n = static_cast<ptrdiff_t>(s);
    if (symmetric) {
      // Multiply once per group of samples that share a weight.
      for (ptrdiff_t i = 0; i < h; ++i) {
        const ptrdiff_t r = h - i;
        for (ptrdiff_t j = 0; j < h; ++j) {
          const ptrdiff_t c = h - j;
          sum += (S(-r, -c) + S(r, -c) + S(-r, c) + S(r, c)) * k[i * n + j];
        }
        sum += (S(-r, 0) + S(r, 0)) * k[i * n + h];
      }
      for (ptrdiff_t j = 0; j < h; ++j) {
        const ptrdiff_t c = h - j;
        sum += (S(0, -c) + S(0, c)) * k[h * n + j];
      }
      sum += S(0, 0) * k[h * n + h];
    } else {
      for (ptrdiff_t i = 0; i < n; ++i)
        for (ptrdiff_t j = 0; j < n; ++j) sum += k[i * n + j] * S(i - h, j - h);
    }
  } else {
    return 0;
  }
  return FinishSample(sum, f->divisor, f->bias);
}

unsigned ImageWidthBytes(unsigned long width, unsigned bpp, unsigned align) {
  const uint32_t mask = 8u * align - 1u;
  return ((static_cast<uint32_t>(width) * bpp + mask) & ~mask) >> 3;
}

// The vector row kernel on 256-bit AVX2 vectors: 16 samples of 16 bits, or
// 8 sums of 32 bits, per vector. Compiled with -mavx2 and run only where
// the processor has AVX2 (the choice is made at Create); nothing in this
// file may be shared with code that runs elsewhere, so it is all internal.
#include "RowKernel.h"

#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>

namespace image_filter {
namespace {

struct Avx2 {
  typedef __m256i T;
  static const size_t LANES = 16;

  static T Zero() { return _mm256_setzero_si256(); }
  static T Load(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(int16_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static T Widen(const unsigned char* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static T Set16(int16_t v) { return _mm256_set1_epi16(v); }
  static T Set32(int32_t v) { return _mm256_set1_epi32(v); }
  static T Add16(T a, T b) { return _mm256_add_epi16(a, b); }
  static T Sub16(T a, T b) { return _mm256_sub_epi16(a, b); }
  static T Mul16(T a, T b) { return _mm256_mullo_epi16(a, b); }
  static T Add32(T a, T b) { return _mm256_add_epi32(a, b); }
  static T Sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
  static T Madd(T a, T b) { return _mm256_madd_epi16(a, b); }
  // Interleave within each 128-bit half; Packs32 undoes the order.
  static T Lo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
  static T Hi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
  static T MulHiU16(T a, T b) { return _mm256_mulhi_epu16(a, b); }
  static T Srl16(T a, int s) { return _mm256_srl_epi16(a, _mm_cvtsi32_si128(s)); }
  static T Srai15(T a) { return _mm256_srai_epi16(a, 15); }
  static T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
  static T SubsU16(T a, T b) { return _mm256_subs_epu16(a, b); }
  static T AddsS16(T a, T b) { return _mm256_adds_epi16(a, b); }
  static T Abs16(T a) { return _mm256_abs_epi16(a); }
  static T Packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
  static T Srl32(T a, int s) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(s)); }
  static T Srai31(T a) { return _mm256_srai_epi32(a, 31); }
  static T Abs32(T a) { return _mm256_abs_epi32(a); }
  // The high 32 bits of each unsigned 32-bit lane times m (m the same in every lane).
  static T MulHiU32(T a, T m) {
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(a, m), 32);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
    return _mm256_blend_epi32(even, odd, 0xAA);
  }
  // Two vectors of 16-bit values, saturated to 0..255, as 2 * LANES bytes;
  // the pack works per 128-bit half, the permutation restores the order.
  static void PackStore(unsigned char* d, T a, T b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
  }
  // One vector of them as LANES bytes.
  static void PackStoreOne(unsigned char* d, T a) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
  }
};

#include "RowKernelSimd.inl"

}  // namespace

uint32_t RowsKernelAvx2(const RowsJob& job) { return SimdKernel<Avx2>::Run(job); }

}  // namespace image_filter

#else

namespace image_filter {
uint32_t RowsKernelAvx2(const RowsJob&) { return 0; }
}  // namespace image_filter

#endif

// The vector row kernel on 128-bit SSE2 vectors: 8 samples of 16 bits, or
// 4 sums of 32 bits, per vector. SSE2 is part of every x86-64 processor, so
// this kernel needs no check before it runs.
#include "RowKernel.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace image_filter {
namespace {

struct Sse2 {
  typedef __m128i T;
  static const size_t LANES = 8;

  static T Zero() { return _mm_setzero_si128(); }
  static T Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(int16_t* p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static T Widen(const unsigned char* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
  }
  static T Set16(int16_t v) { return _mm_set1_epi16(v); }
  static T Set32(int32_t v) { return _mm_set1_epi32(v); }
  static T Add16(T a, T b) { return _mm_add_epi16(a, b); }
  static T Sub16(T a, T b) { return _mm_sub_epi16(a, b); }
  static T Mul16(T a, T b) { return _mm_mullo_epi16(a, b); }
  static T Add32(T a, T b) { return _mm_add_epi32(a, b); }
  static T Sub32(T a, T b) { return _mm_sub_epi32(a, b); }
  static T Madd(T a, T b) { return _mm_madd_epi16(a, b); }
  static T Lo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
  static T Hi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
  static T MulHiU16(T a, T b) { return _mm_mulhi_epu16(a, b); }
  static T Srl16(T a, int s) { return _mm_srl_epi16(a, _mm_cvtsi32_si128(s)); }
  static T Srai15(T a) { return _mm_srai_epi16(a, 15); }
  static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
  static T SubsU16(T a, T b) { return _mm_subs_epu16(a, b); }
  static T AddsS16(T a, T b) { return _mm_adds_epi16(a, b); }
  static T Abs16(T a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
  static T Packs32(T a, T b) { return _mm_packs_epi32(a, b); }
  static T Srl32(T a, int s) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(s)); }
  static T Srai31(T a) { return _mm_srai_epi32(a, 31); }
  static T Abs32(T a) {
    const __m128i sign = _mm_srai_epi32(a, 31);
    return _mm_sub_epi32(_mm_xor_si128(a, sign), sign);
  }
  // The high 32 bits of each unsigned 32-bit lane times m (m the same in every lane).
  static T MulHiU32(T a, T m) {
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(a, m), 32);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), m);
    return _mm_or_si128(even, _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
  }
  // Two vectors of 16-bit values, saturated to 0..255, as 2 * LANES bytes.
  static void PackStore(unsigned char* d, T a, T b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a, b));
  }
  // One vector of them as LANES bytes.
  static void PackStoreOne(unsigned char* d, T a) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a, a));
  }
};

#include "RowKernelSimd.inl"

}  // namespace

uint32_t RowsKernelSse2(const RowsJob& job) { return SimdKernel<Sse2>::Run(job); }

}  // namespace image_filter

#else

namespace image_filter {
uint32_t RowsKernelSse2(const RowsJob&) { return 0; }
}  // namespace image_filter

#endif

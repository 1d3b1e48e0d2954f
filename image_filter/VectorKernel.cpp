// SPDX-License-Identifier: MIT
// The vector kernel for runs of rows, written once over Highway's portable
// vectors and compiled for every target Highway has on this architecture
// (SSE4, AVX2, AVX-512 and AVX-512 with VNNI on x86-64, NEON on arm64;
// foreach_target.h), the target chosen at Create (VectorKernelFor). It
// follows a RowPlan in its pairs, fused, cached or direct form (RowPlan.h).
// Reads stay within the job's input rows, writes within its output samples
// (a last overlapping block stores the same bytes again); working memory is
// the job's scratch block. Highway 1.0.3 lacks three operations the forms
// need, so Ops holds them per x86 target and portably elsewhere: one
// saturating pack of two vectors (PackStore, PackStoreZipped), the byte
// multiply-add of the pairs form (MulPairs), and AVX-512 VNNI's 32-bit
// multiply-add (MaddAdd, in assembly: Highway's flags for AVX3_DL name only
// the VEX form of the instruction).
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "VectorKernel.cpp"
// Scalable vectors (SVE) do not fit the fixed-size blocks of registers below.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "RowKernel.h"

#include <cstddef>
#include <cstdint>

#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
HWY_BEFORE_NAMESPACE();
namespace image_filter {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// The operations the kernel is written in, on a full vector of 16-bit lanes
// (32-bit operations reinterpret it as half as many 32-bit lanes). Lo16 and
// Hi16 interleave within each 128-bit block, Packs32 packs within each block
// and so undoes their order on every target.
struct Ops {
  typedef hn::ScalableTag<int16_t> D;
  typedef hn::Repartition<int32_t, D> D32;
  typedef hn::Repartition<uint16_t, D> DU;
  typedef hn::Repartition<uint32_t, D> DU32;
  typedef hn::Repartition<uint64_t, D> DU64;
  typedef hn::Rebind<uint8_t, D> D8;  // one byte per 16-bit lane
  typedef hn::Vec<D> T;
  static constexpr size_t LANES = hn::MaxLanes(D());

  static HWY_INLINE hn::Vec<D32> I32(T a) { return hn::BitCast(D32(), a); }
  static HWY_INLINE T I16(hn::Vec<D32> a) { return hn::BitCast(D(), a); }

  static HWY_INLINE T Zero() { return hn::Zero(D()); }
  static HWY_INLINE T Load(const int16_t* p) { return hn::LoadU(D(), p); }
  static HWY_INLINE void Store(int16_t* p, T v) { hn::StoreU(v, D(), p); }
  static HWY_INLINE T Widen(const unsigned char* p) {
    return hn::BitCast(D(), hn::PromoteTo(DU(), hn::LoadU(D8(), p)));
  }
  static HWY_INLINE T Set16(int16_t v) { return hn::Set(D(), v); }
  static HWY_INLINE T Set32(int32_t v) { return I16(hn::Set(D32(), v)); }
  static HWY_INLINE T Add16(T a, T b) { return hn::Add(a, b); }
  static HWY_INLINE T Sub16(T a, T b) { return hn::Sub(a, b); }
  static HWY_INLINE T Mul16(T a, T b) { return hn::Mul(a, b); }
  static HWY_INLINE T Add32(T a, T b) { return I16(hn::Add(I32(a), I32(b))); }
  static HWY_INLINE T Sub32(T a, T b) { return I16(hn::Sub(I32(a), I32(b))); }
  // Each 32-bit lane: the products of its two 16-bit halves in a and b, added.
  static HWY_INLINE T Madd(T a, T b) {
#if HWY_ARCH_X86
    hn::Vec<D32> unused = hn::Zero(D32());
    return I16(hn::ReorderWidenMulAccumulate(D32(), a, b, hn::Zero(D32()), unused));
#else
    const hn::Vec<D32> a32 = I32(a), b32 = I32(b);
    const hn::Vec<D32> even = hn::Mul(hn::ShiftRight<16>(hn::ShiftLeft<16>(a32)),
                                      hn::ShiftRight<16>(hn::ShiftLeft<16>(b32)));
    const hn::Vec<D32> odd = hn::Mul(hn::ShiftRight<16>(a32), hn::ShiftRight<16>(b32));
    return I16(hn::Add(even, odd));
#endif
  }
  // acc plus Madd(a, b), wrapped in 32 bits: one instruction with VNNI.
  static HWY_INLINE T MaddAdd(T acc, T a, T b) {
#if HWY_TARGET == HWY_AVX3_DL
    // Written as assembly: Highway's flags for this target name the VEX
    // form of VNNI, not the AVX-512 one the intrinsic needs. The target runs
    // only where the processor has AVX-512 VNNI (VectorKernelFor).
    __m512i sum = acc.raw;
    asm("vpdpwssd %2, %1, %0" : "+v"(sum) : "v"(a.raw), "v"(b.raw));
    return T{sum};
#else
    return Add32(acc, Madd(a, b));
#endif
  }
  // A full vector of bytes, and two of them interleaved byte by byte within
  // each 128-bit block: ZipLo8 the lower halves of the blocks, ZipHi8 the
  // upper ones; each 16-bit lane holds x's byte low and y's byte high.
  typedef hn::Repartition<uint8_t, D> DB;
  typedef hn::Vec<DB> B;
  static HWY_INLINE B LoadBytes(const unsigned char* p) { return hn::LoadU(DB(), p); }
  static HWY_INLINE T ZipLo8(B x, B y) { return hn::BitCast(D(), hn::InterleaveLower(DB(), x, y)); }
  static HWY_INLINE T ZipHi8(B x, B y) { return hn::BitCast(D(), hn::InterleaveUpper(DB(), x, y)); }
  // Each 16-bit lane: its low byte times w's low byte plus its high byte
  // times w's high byte, the bytes of xy unsigned and those of w signed.
  // x86 saturates the sum to 16 bits; the pairs form takes only weights
  // whose sums cannot reach the limits, so every target gives the exact sum.
  static HWY_INLINE T MulPairs(T xy, T w) {
#if HWY_TARGET == HWY_SSE4
    return T{_mm_maddubs_epi16(xy.raw, w.raw)};
#elif HWY_TARGET == HWY_AVX2
    return T{_mm256_maddubs_epi16(xy.raw, w.raw)};
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    return T{_mm512_maddubs_epi16(xy.raw, w.raw)};
#else
    const T low = hn::And(xy, Set16(0xFF)), high = Srl16(xy, 8);
    const T wLow = hn::ShiftRight<8>(hn::ShiftLeft<8>(w)), wHigh = hn::ShiftRight<8>(w);
    return hn::Add(hn::Mul(low, wLow), hn::Mul(high, wHigh));
#endif
  }
  // The 16-bit results of ZipLo8 and ZipHi8 lanes, saturated to bytes, back
  // in the order of the bytes they came from: one pack per 128-bit block.
  static HWY_INLINE void PackStoreZipped(unsigned char* d, T lo, T hi) {
#if HWY_TARGET == HWY_SSE4
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo.raw, hi.raw));
#elif HWY_TARGET == HWY_AVX2
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packus_epi16(lo.raw, hi.raw));
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    _mm512_storeu_si512(d, _mm512_packus_epi16(lo.raw, hi.raw));
#else
    static_assert(LANES == 8, "one 128-bit block per vector");
    PackStoreOne(d, lo);
    PackStoreOne(d + LANES, hi);
#endif
  }
  static HWY_INLINE T Lo16(T a, T b) { return hn::InterleaveLower(D(), a, b); }
  static HWY_INLINE T Hi16(T a, T b) { return hn::InterleaveUpper(D(), a, b); }
  static HWY_INLINE T MulHiU16(T a, T b) {
    return hn::BitCast(D(), hn::MulHigh(hn::BitCast(DU(), a), hn::BitCast(DU(), b)));
  }
  static HWY_INLINE T Srl16(T a, int s) {
    return hn::BitCast(D(), hn::ShiftRightSame(hn::BitCast(DU(), a), s));
  }
  static HWY_INLINE T Srai15(T a) { return hn::ShiftRight<15>(a); }
  static HWY_INLINE T Xor(T a, T b) { return hn::Xor(a, b); }
  static HWY_INLINE T SubsU16(T a, T b) {
    return hn::BitCast(D(), hn::SaturatedSub(hn::BitCast(DU(), a), hn::BitCast(DU(), b)));
  }
  static HWY_INLINE T AddsS16(T a, T b) { return hn::SaturatedAdd(a, b); }
  static HWY_INLINE T Max16(T a, T b) { return hn::Max(a, b); }
  static HWY_INLINE T Abs16(T a) { return hn::Abs(a); }
  static HWY_INLINE T Packs32(T a, T b) { return hn::ReorderDemote2To(D(), I32(a), I32(b)); }
  static HWY_INLINE T Srl32(T a, int s) {
    return hn::BitCast(D(), hn::ShiftRightSame(hn::BitCast(DU32(), a), s));
  }
  static HWY_INLINE T Srai31(T a) { return I16(hn::ShiftRight<31>(I32(a))); }
  // INT32_MIN stays INT32_MIN, read as 2^31 by MulHiU32.
  static HWY_INLINE T Abs32(T a) { return I16(hn::Abs(I32(a))); }
  // The low 32 bits of each 32-bit lane times m.
  static HWY_INLINE T MulLo32(T a, T m) { return I16(hn::Mul(I32(a), I32(m))); }
  // The high 32 bits of each unsigned 32-bit lane times m.
  static HWY_INLINE T MulHiU32(T a, T m) {
    const hn::Vec<DU32> au = hn::BitCast(DU32(), a), mu = hn::BitCast(DU32(), m);
    const hn::Vec<DU32> even = hn::BitCast(DU32(), hn::ShiftRight<32>(hn::MulEven(au, mu)));
    const hn::Vec<DU32> oddLanes = hn::BitCast(DU32(), hn::ShiftRight<32>(hn::BitCast(DU64(), au)));
    const hn::Vec<DU32> odd = hn::BitCast(DU32(), hn::MulEven(oddLanes, mu));
    return hn::BitCast(D(), hn::OddEven(odd, even));
  }
  // One vector of 16-bit values, saturated to 0..255, as LANES bytes.
  static HWY_INLINE void PackStoreOne(unsigned char* d, T a) {
    hn::StoreU(hn::DemoteTo(D8(), a), D8(), d);
  }
  // Two of them as 2 * LANES bytes. On x86 one saturating pack takes both
  // vectors (per 128-bit block) and one permutation restores the order:
  // measured a few percent faster on the 3 x 3 kernels than two demotions.
  static HWY_INLINE void PackStore(unsigned char* d, T a, T b) {
#if HWY_TARGET == HWY_SSE4
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(a.raw, b.raw));
#elif HWY_TARGET == HWY_AVX2
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(a.raw, b.raw), 0xD8));
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
    const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
    _mm512_storeu_si512(d, _mm512_permutexvar_epi64(order, _mm512_packus_epi16(a.raw, b.raw)));
#else
    PackStoreOne(d, a);
    PackStoreOne(d + LANES, b);
#endif
  }
};

// The direct form's 16-bit sample rows of all sources for one chunk, in
// int16 elements, at the start of the scratch block.
const size_t SOURCE_CAPACITY = 12288;
const size_t MAX_CHUNK = 4096;
// Vectors computed side by side: the sums and accumulators of a block fill
// the 16 vector registers without spilling, once the loops over a block's
// vectors are unrolled.
#define EACH_VECTOR(v) _Pragma("GCC unroll 8") for (int v = 0; v < N; ++v)
#define EACH_VECTOR_PAIR(v) _Pragma("GCC unroll 8") for (int v = 0; v < N; v += 2)
const int NARROW_BLOCK = 4;
const int WIDE_BLOCK = 3;
const int CACHED_BLOCK = 4;
const int PAIRS_BLOCK = 2;
// The fused 3 x 3 form's output rows per pass and vectors per row: each
// input row's folded columns serve the three output rows that read them.
// Four rows of four vectors took the fewest instructions of the shapes
// tried (2 to 4 rows of 2 or 4 vectors), on the 16-register targets too.
const int FUSED3_ROWS = 4;
const int FUSED3_BLOCK = 4;
// The cached form's ring of pattern rows, in 16-bit elements, at the start
// of the scratch block, and the most samples of a strip: strips of a few
// vectors (the ring of an 11 x 11 kernel held 256 samples in 48 KiB) cost
// more per sample than a ring beyond the L1 cache (9x9 and 11x11 measured
// 15 and 30% faster with 96 KiB); small kernels keep their 48 KiB rings.
const size_t RING_CAPACITY = 49152;
const size_t MAX_STRIP = 1536;
// Past the ring or the sources: the direct form's offsets and weight pairs,
// or the cached form's weight vectors.
const size_t TABLE_OFFSET = RING_CAPACITY * sizeof(int16_t);
static_assert(SOURCE_CAPACITY <= RING_CAPACITY, "the tables follow the larger area");
// Past those: the direct form's pointers to each term's row, where it reads
// the input rows themselves.
const size_t ROWS_OFFSET = TABLE_OFFSET + 4096;
static_assert(ROWS_OFFSET + PLAN_MAX_TERMS * (2 * sizeof(void*) + 1) <= KERNEL_SCRATCH_BYTES,
              "the term rows fit the scratch");
static_assert(TABLE_OFFSET + (PLAN_MAX_TERMS + PLAN_MAX_TERMS / 2 + 1) * sizeof(int32_t) <=
                  KERNEL_SCRATCH_BYTES,
              "the direct form's tables fit the scratch");
static_assert(PLAN_MAX_HALF <= 8, "FoldPatterns takes halves 1 to 8");

template <class V>
struct SimdKernel {
  typedef typename V::T T;
  static const size_t L = V::LANES;
  static_assert(L <= VECTOR_MAX_LANES, "the engine reads rows in place past VECTOR_MAX_LANES");

  // Widens the plan's source rows over the chunk's samples at..at+n and the
  // margin either side, into P (rows pstride apart).
  static void BuildSources(const DirectPlan& p, const unsigned char* const* top,
                           const unsigned char* const* bottom, ptrdiff_t from, size_t width,
                           int16_t* P, size_t pstride) {
    for (uint32_t q = 0; q < p.sources; ++q) {
      const unsigned char* a = top[q] + from;
      const unsigned char* b = bottom[q] + from;
      int16_t* out = P + q * pstride;
      const uint8_t kind = p.source[q].kind;
      for (size_t i = 0;; i += L) {
        if (i + L > width) i = width - L;  // the last vector overlaps the one before
        T v = V::Widen(a + i);
        if (kind == SOURCE_SUM)
          v = V::Add16(v, V::Widen(b + i));
        else if (kind == SOURCE_DIFF)
          v = V::Sub16(v, V::Widen(b + i));
        V::Store(out + i, v);
        if (i + L >= width) break;
      }
    }
  }

  // The direct form's terms as 16-bit rows built per chunk (BuildSources):
  // term t of the vector at sample i.
  struct FromSources {
    const int16_t* P;
    const int32_t* off;
    HWY_INLINE T Get(uint32_t t, size_t i) const { return V::Load(P + off[t] + i); }
  };
  // Or read from the input rows themselves: row[t] points at term t's first
  // sample, and for a source of two rows other[t] at the second one's, which
  // is added (kind[t] SOURCE_SUM) or subtracted (SOURCE_DIFF).
  struct FromRows {
    const unsigned char* const* row;
    const unsigned char* const* other;
    const uint8_t* kind;
    HWY_INLINE T Get(uint32_t t, size_t i) const {
      const T a = V::Widen(row[t] + i);
      if (kind[t] == SOURCE_ROW) return a;
      const T b = V::Widen(other[t] + i);
      return kind[t] == SOURCE_SUM ? V::Add16(a, b) : V::Sub16(a, b);
    }
  };

  // The 16-bit sums of one group (terms first.. on) for the N vectors at i.
  template <int N, class S>
  static inline __attribute__((always_inline)) void GroupSum(const S& src, uint32_t first,
                                                             uint32_t plus, uint32_t minus,
                                                             size_t i, T* s) {
    EACH_VECTOR(v)
    s[v] = src.Get(first, i + v * L);
    for (uint32_t u = first + 1; u < first + plus; ++u) {
      EACH_VECTOR(v)
      s[v] = V::Add16(s[v], src.Get(u, i + v * L));
    }
    for (uint32_t u = first + plus; u < first + plus + minus; ++u) {
      EACH_VECTOR(v)
      s[v] = V::Sub16(s[v], src.Get(u, i + v * L));
    }
  }

  // The constants of FinishNarrow.
  struct NarrowConstants {
    T magic, negate, bias, limit;
    explicit NarrowConstants(const DivisionPlan& p)
        : magic(V::Set16(static_cast<int16_t>(p.magic))),
          negate(V::Set16(p.negate ? -1 : 0)),
          bias(V::Set16(p.narrowBias)),
          limit(V::Set16(32767)) {}
  };

  // N vectors of 16-bit results, saturated to bytes, at dst: the ending of
  // every form.
  template <int N>
  static inline __attribute__((always_inline)) void StoreBlock(const T* x, unsigned char* dst) {
    EACH_VECTOR_PAIR(v) {
      if (v + 1 < N)
        V::PackStore(dst + v * L, x[v], x[v + 1]);
      else
        V::PackStoreOne(dst + v * L, x[v]);
    }
  }

  // Quotient, bias and 16-bit saturation of 16-bit sums (narrow form).
  static inline __attribute__((always_inline)) T FinishNarrow(const DivisionPlan& p, T acc,
                                                              const NarrowConstants& c) {
    const T magic = c.magic, negate = c.negate, bias = c.bias, limit = c.limit;
    T q = acc;
    if (p.narrowKind == NARROW_MAGIC && p.narrowFloor) {
      q = V::Srl16(V::MulHiU16(V::Max16(acc, V::Zero()), magic), p.shift);
    } else if (p.narrowKind == NARROW_MAGIC) {
      const T a = p.narrowSigned ? V::Abs16(acc) : acc;
      q = V::Srl16(V::MulHiU16(a, magic), p.shift);
      if (p.narrowSigned || p.negate) {
        const T mask = p.narrowSigned ? V::Xor(V::Srai15(acc), negate) : negate;
        q = V::Sub16(V::Xor(q, mask), mask);
      }
    } else if (p.narrowKind == NARROW_MINUS_ONE) {
      q = V::Sub16(V::Zero(), acc);
    } else if (p.narrowClamp) {
      q = V::Sub16(acc, V::SubsU16(acc, limit));  // unsigned min(acc, 32767)
    }
    return V::AddsS16(q, bias);
  }

  // N vectors of 16-bit sums finished and stored at dst.
  template <int N>
  static inline __attribute__((always_inline)) void StoreNarrow(const DivisionPlan& p,
                                                                const NarrowConstants& c, T* acc,
                                                                unsigned char* dst) {
    EACH_VECTOR(v)
    acc[v] = FinishNarrow(p, acc[v], c);
    StoreBlock<N>(acc, dst);
  }

  // Blocks of N vectors from the start of the chunk's n samples (n at
  // least N vectors); the last block overlaps the one before, storing the
  // same bytes again.
  template <int N, class S>
  static void Narrow(const DirectPlan& p, const DivisionPlan& d, const S& src, size_t n,
                     unsigned char* dst) {
    const NarrowConstants nc(d);
    const size_t block = N * L;
    for (size_t i = 0;; i += block) {
      if (i + block > n) i = n - block;
      T acc[N], s[N];
      EACH_VECTOR(v)
      acc[v] = V::Zero();
      for (uint32_t g = 0; g < p.groups; ++g) {
        const PlanGroup& gr = p.group[g];
        GroupSum<N>(src, gr.first, gr.plus, gr.minus, i, s);
        if (gr.weight == 1) {
          EACH_VECTOR(v)
          acc[v] = V::Add16(acc[v], s[v]);
        } else if (gr.weight == -1) {
          EACH_VECTOR(v)
          acc[v] = V::Sub16(acc[v], s[v]);
        } else {
          const T w = V::Set16(gr.weight);
          EACH_VECTOR(v)
          acc[v] = V::Add16(acc[v], V::Mul16(s[v], w));
        }
      }
      StoreNarrow<N>(d, nc, acc, dst + i);
      if (i + block >= n) break;
    }
  }

  // The constants of FinishWide.
  struct WideConstants {
    T magic, low, negate, bias;
    explicit WideConstants(const DivisionPlan& p)
        : magic(V::Set32(static_cast<int32_t>(p.wideMagic))),
          low(V::Set32(static_cast<int32_t>(p.lowMagic))),
          negate(V::Set32(p.divisor < 0 ? -1 : 0)),
          bias(V::Set32(p.bias)) {}
  };

  // Quotient and bias of 32-bit sums, wrapped as Process wraps them: the
  // quotient of the magnitudes (INT32_MIN's is 2^31), then the sign.
  static inline __attribute__((always_inline)) T FinishWide(const DivisionPlan& p, T acc,
                                                            const WideConstants& c) {
    T q;
    if (p.divisor == 1) {
      q = acc;
    } else if (p.divisor == -1) {
      q = V::Sub32(V::Zero(), acc);
    } else if (p.wideLow) {
      // |sum| stays within the int32 range here: one multiply, no widening.
      const T qa = V::Srl32(V::MulLo32(p.wideUnsigned ? acc : V::Abs32(acc), c.low), p.lowShift);
      if (p.wideUnsigned && p.divisor > 0) {
        q = qa;
      } else {
        const T mask = p.wideUnsigned ? c.negate : V::Xor(V::Srai31(acc), c.negate);
        q = V::Sub32(V::Xor(qa, mask), mask);
      }
    } else if (p.wideUnsigned) {
      const T qa = V::Srl32(V::MulHiU32(acc, c.magic), p.wideShift);
      q = p.divisor > 0 ? qa : V::Sub32(V::Xor(qa, c.negate), c.negate);
    } else {
      const T qa = V::Srl32(V::MulHiU32(V::Abs32(acc), c.magic), p.wideShift);
      const T mask = V::Xor(V::Srai31(acc), c.negate);
      q = V::Sub32(V::Xor(qa, mask), mask);
    }
    return V::Add32(q, c.bias);
  }

  // N vectors of 32-bit sums, in the halves Lo16 and Hi16 order them,
  // finished and stored at dst.
  template <int N>
  static inline __attribute__((always_inline)) void StoreWide(const DivisionPlan& p,
                                                              const WideConstants& c, const T* lo,
                                                              const T* hi, unsigned char* dst) {
    T x[N];
    EACH_VECTOR(v)
    x[v] = V::Packs32(FinishWide(p, lo[v], c), FinishWide(p, hi[v], c));
    StoreBlock<N>(x, dst);
  }

  template <int N, class S>
  static void Wide(const DirectPlan& p, const DivisionPlan& d, const S& src, const int32_t* pairs,
                   size_t n, unsigned char* dst) {
    const WideConstants wc(d);
    const size_t block = N * L;
    for (size_t i = 0;; i += block) {
      if (i + block > n) i = n - block;
      T lo[N], hi[N], a[N], b[N];
      EACH_VECTOR(v)
      lo[v] = hi[v] = V::Zero();
      for (uint32_t g = 0; g < p.groups; g += 2) {
        const PlanGroup& ga = p.group[g];
        GroupSum<N>(src, ga.first, ga.plus, ga.minus, i, a);
        if (g + 1 < p.groups) {
          const PlanGroup& gb = p.group[g + 1];
          GroupSum<N>(src, gb.first, gb.plus, gb.minus, i, b);
        } else {
          EACH_VECTOR(v)
          b[v] = V::Zero();
        }
        // Each 32-bit lane: weight a * sum a + weight b * sum b.
        const T w = V::Set32(pairs[g / 2]);
        EACH_VECTOR(v) {
          lo[v] = V::MaddAdd(lo[v], V::Lo16(a[v], b[v]), w);
          hi[v] = V::MaddAdd(hi[v], V::Hi16(a[v], b[v]), w);
        }
      }
      StoreWide<N>(d, wc, lo, hi, dst + i);
      if (i + block >= n) break;
    }
  }

  // n samples of one row of the direct form, in blocks of as many vectors
  // as the registers hold, or one vector at a time in a row shorter than
  // one block.
  template <class S>
  static void DirectRow(const DirectPlan& p, const DivisionPlan& d, const S& src,
                        const int32_t* pairs, size_t n, unsigned char* dst) {
    if (d.narrow) {
      if (n >= NARROW_BLOCK * L)
        Narrow<NARROW_BLOCK>(p, d, src, n, dst);
      else
        Narrow<1>(p, d, src, n, dst);
    } else if (n >= WIDE_BLOCK * L) {
      Wide<WIDE_BLOCK>(p, d, src, pairs, n, dst);
    } else {
      Wide<1>(p, d, src, pairs, n, dst);
    }
  }

  // The direct form's groups' weights two by two, one 32-bit lane each
  // (the first in the low half), for the multiply-adds of Wide.
  static const int32_t* WeightPairs(const DirectPlan& p, unsigned char* scratch) {
    int32_t* pairs = reinterpret_cast<int32_t*>(scratch + TABLE_OFFSET) + PLAN_MAX_TERMS;
    for (uint32_t g = 0; g < p.groups; g += 2) {
      const uint32_t a = static_cast<uint16_t>(p.group[g].weight);
      const uint32_t b = g + 1 < p.groups ? static_cast<uint16_t>(p.group[g + 1].weight) : 0u;
      pairs[g / 2] = static_cast<int32_t>(a | (b << 16));
    }
    return pairs;
  }

  // The direct form reading each term where it lies: no 16-bit rows to build.
  static uint32_t DirectFromRows(const RowsJob& job, const int32_t* pairs) {
    const DirectPlan& p = job.plan->direct;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const unsigned char** row = reinterpret_cast<const unsigned char**>(job.scratch + ROWS_OFFSET);
    const unsigned char** other = row + PLAN_MAX_TERMS;
    uint8_t* kind = reinterpret_cast<uint8_t*>(other + PLAN_MAX_TERMS);
    for (uint32_t t = 0; t < p.terms; ++t) kind[t] = p.source[p.term[t].source].kind;
    for (uint32_t r = 0; r < job.rows; ++r) {
      for (uint32_t t = 0; t < p.terms; ++t) {
        const PlanSource& q = p.source[p.term[t].source];
        const ptrdiff_t column = p.term[t].column * static_cast<ptrdiff_t>(job.step);
        row[t] = job.in[r + job.half + q.top] + column;
        other[t] = job.in[r + job.half + q.bottom] + column;
      }
      DirectRow(p, job.plan->division, FromRows{row, other, kind}, pairs, samples,
                job.dst + r * job.dstStride);
    }
    return job.pixels;
  }

  // The direct form per row and chunk: the source rows widened (and folded)
  // into 16-bit rows, then the groups gathered from them.
  static uint32_t DirectFromSources(const RowsJob& job, const int32_t* pairs) {
    const DirectPlan& p = job.plan->direct;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t margin = static_cast<size_t>(job.half) * job.step;
    const size_t sources = p.sources != 0 ? p.sources : 1;
    size_t chunk = (SOURCE_CAPACITY / sources - 2 * margin) & ~(4 * L - 1);
    if (chunk > MAX_CHUNK) chunk = MAX_CHUNK;
    const size_t pstride = chunk + 2 * margin;
    int16_t* P = reinterpret_cast<int16_t*>(job.scratch);
    int32_t* off = reinterpret_cast<int32_t*>(job.scratch + TABLE_OFFSET);
    for (uint32_t t = 0; t < p.terms; ++t)
      off[t] = static_cast<int32_t>(p.term[t].source * pstride + margin) +
               p.term[t].column * static_cast<int32_t>(job.step);
    const size_t block = (job.plan->division.narrow ? NARROW_BLOCK : WIDE_BLOCK) * L;
    for (uint32_t r = 0; r < job.rows; ++r) {
      const unsigned char* top[PLAN_MAX_SIZE];
      const unsigned char* bottom[PLAN_MAX_SIZE];
      for (uint32_t q = 0; q < p.sources; ++q) {
        top[q] = job.in[r + job.half + p.source[q].top];
        bottom[q] = job.in[r + job.half + p.source[q].bottom];
      }
      unsigned char* dst = job.dst + r * job.dstStride;
      for (size_t base = 0; base < samples; base += chunk) {
        size_t n = samples - base < chunk ? samples - base : chunk;
        size_t at = base;
        if (n < block && samples >= block) {  // a short last chunk ends where the row ends
          at = samples - block;
          n = block;
        }
        BuildSources(p, top, bottom, static_cast<ptrdiff_t>(at) - static_cast<ptrdiff_t>(margin),
                     n + 2 * margin, P, pstride);
        DirectRow(p, job.plan->division, FromSources{P, off}, pairs, n, dst + at);
      }
    }
    return job.pixels;
  }

  static __attribute__((noinline)) uint32_t RunDirect(const RowsJob& job) {
    const DirectPlan& p = job.plan->direct;
    const int32_t* pairs = WeightPairs(p, job.scratch);
    return p.fromRows ? DirectFromRows(job, pairs) : DirectFromSources(job, pairs);
  }

  // One input row over a strip of w samples filtered with every pattern:
  // out[p][i] = sum over c of weight[p][c] * G(c), with the folded columns
  // G(c) = F(c) = S(i + c) + S(i - c) (F(0) = S(i)), or G(c) = D(c) =
  // S(i + c) - S(i - c) when ANTI, kept in registers.
  template <int H, bool ANTI>
  static void FoldPatterns(const unsigned char* row, size_t w, ptrdiff_t step, const T* weight,
                           int16_t* out, size_t pstride) {
    const int first = ANTI ? 1 : 0;  // D(0) is 0
    for (size_t i = 0;; i += L) {
      if (i + L > w) i = w - L;
      T f[H + 1];
      f[0] = V::Widen(row + i);
      _Pragma("GCC unroll 9") for (int c = 1; c <= H; ++c) {
        const T right = V::Widen(row + i + c * step), left = V::Widen(row + i - c * step);
        f[c] = ANTI ? V::Sub16(right, left) : V::Add16(right, left);
      }
      _Pragma("GCC unroll 9") for (int q = 0; q <= H; ++q) {
        T acc = V::Mul16(f[first], weight[q * (H + 1) + first]);
        _Pragma("GCC unroll 9") for (int c = first + 1; c <= H; ++c) acc =
            V::Add16(acc, V::Mul16(f[c], weight[q * (H + 1) + c]));
        V::Store(out + q * pstride + i, acc);
      }
      if (i + L >= w) break;
    }
  }

  template <bool ANTI>
  static void FoldPatterns(uint32_t half, const unsigned char* row, size_t w, ptrdiff_t step,
                           const T* weight, int16_t* out, size_t pstride) {
    switch (half) {
      case 1:
        FoldPatterns<1, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 2:
        FoldPatterns<2, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 3:
        FoldPatterns<3, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 4:
        FoldPatterns<4, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 5:
        FoldPatterns<5, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 6:
        FoldPatterns<6, ANTI>(row, w, step, weight, out, pstride);
        break;
      case 7:
        FoldPatterns<7, ANTI>(row, w, step, weight, out, pstride);
        break;
      default:
        FoldPatterns<8, ANTI>(row, w, step, weight, out, pstride);
        break;
    }
  }

  // 16-bit pattern sums added to two 32-bit halves (per 128-bit lane, as
  // Lo16 and Hi16 order them), zero- or sign-extended.
  static inline __attribute__((always_inline)) void Extend(T x, bool sign, T& lo, T& hi) {
    const T high = sign ? V::Srai15(x) : V::Zero();
    lo = V::Add32(lo, V::Lo16(x, high));
    hi = V::Add32(hi, V::Hi16(x, high));
  }

  // One output row from the pattern rows of its column, at[j] for the
  // column's row j (0 = the top), added or subtracted in the plan's order:
  // in 16 bits (NARROW), or in 16-bit segments added up in 32 bits.
  template <int N, bool NARROW>
  static void Column(const CachedPlan& p, const DivisionPlan& d, uint32_t half,
                     const int16_t* const* at, size_t w, unsigned char* dst) {
    const size_t block = N * L;
    const uint32_t rows = 2 * half + 1;
    const int16_t* order[2 * PLAN_MAX_HALF + 1];
    for (uint32_t j = 0; j < rows; ++j) order[j] = at[p.columnOrder[j]];
    const NarrowConstants nc(d);
    const WideConstants wc(d);
    for (size_t i = 0;; i += block) {
      if (i + block > w) i = w - block;
      if (NARROW) {  // the whole sum fits in 16 bits
        T acc[N];
        EACH_VECTOR(v)  // the centre row is never negated
        acc[v] = V::Load(order[0] + i + v * L);
        for (uint32_t j = 1; j < rows; ++j) {
          if (p.columnNegated[j]) {
            EACH_VECTOR(v)
            acc[v] = V::Sub16(acc[v], V::Load(order[j] + i + v * L));
          } else {
            EACH_VECTOR(v)
            acc[v] = V::Add16(acc[v], V::Load(order[j] + i + v * L));
          }
        }
        StoreNarrow<N>(d, nc, acc, dst + i);
      } else {
        T lo[N], hi[N];
        EACH_VECTOR(v)
        lo[v] = hi[v] = V::Zero();
        uint32_t j = 0;
        for (uint32_t seg = 0; seg < p.segments; ++seg) {
          T acc[N];
          EACH_VECTOR(v)
          acc[v] = V::Zero();
          for (; j < p.segmentEnd[seg]; ++j) {
            if (p.columnNegated[j]) {
              EACH_VECTOR(v)
              acc[v] = V::Sub16(acc[v], V::Load(order[j] + i + v * L));
            } else {
              EACH_VECTOR(v)
              acc[v] = V::Add16(acc[v], V::Load(order[j] + i + v * L));
            }
          }
          const bool sign = p.segmentSigned[seg];
          EACH_VECTOR(v)
          Extend(acc[v], sign, lo[v], hi[v]);
        }
        StoreWide<N>(d, wc, lo, hi, dst + i);
      }
      if (i + block >= w) break;
    }
  }

  // The cached form's 3 x 3 narrow kernels in one pass, without the ring,
  // R output rows at a time: per vector the folded columns of the R + 2
  // input rows (D(1) when ANTI, else F(0) and F(1)) are made once and serve
  // each of the (up to three) output rows that read them; each output row
  // adds or subtracts its top and bottom rows' columns before their shared
  // pattern's weights multiply them. The sum fits in 16 bits, so the order
  // of the 16-bit steps cannot change it.
  template <bool ANTI, int N, int R>
  static void Fused3(const DivisionPlan& p, const unsigned char* const* in, size_t w,
                     ptrdiff_t step, bool minus, const T* weight, unsigned char* const* dst) {
    const size_t block = N * L;
    const NarrowConstants nc(p);
    const T w00 = weight[0], w01 = weight[1], w10 = weight[2], w11 = weight[3];
    for (size_t i = 0;; i += block) {
      if (i + block > w) i = w - block;
      T acc[R][N];
      EACH_VECTOR(v) {
        const size_t x = i + v * L;
        T f0[R + 2], f1[R + 2];
        _Pragma("GCC unroll 6") for (int k = 0; k < R + 2; ++k) {
          const T right = V::Widen(in[k] + x + step), left = V::Widen(in[k] + x - step);
          f1[k] = ANTI ? V::Sub16(right, left) : V::Add16(right, left);
          if (!ANTI) f0[k] = V::Widen(in[k] + x);
        }
        _Pragma("GCC unroll 4") for (int o = 0; o < R; ++o) {
          const T outer1 = minus ? V::Sub16(f1[o], f1[o + 2]) : V::Add16(f1[o], f1[o + 2]);
          if (ANTI) {
            acc[o][v] = V::Add16(V::Mul16(outer1, w01), V::Mul16(f1[o + 1], w11));
          } else {
            const T outer0 = minus ? V::Sub16(f0[o], f0[o + 2]) : V::Add16(f0[o], f0[o + 2]);
            acc[o][v] = V::Add16(V::Add16(V::Mul16(outer0, w00), V::Mul16(outer1, w01)),
                                 V::Add16(V::Mul16(f0[o + 1], w10), V::Mul16(f1[o + 1], w11)));
          }
        }
      }
      _Pragma("GCC unroll 4") for (int o = 0; o < R; ++o) StoreNarrow<N>(p, nc, acc[o], dst[o] + i);
      if (i + block >= w) break;
    }
  }

  template <bool ANTI>
  static __attribute__((noinline)) uint32_t RunFused3(const RowsJob& job) {
    const DivisionPlan& p = job.plan->division;
    const Fused3Plan& f = job.plan->fused3;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    T weight[4];
    for (size_t i = 0; i < 4; ++i) weight[i] = V::Set16(f.weight[i]);
    const bool minus = f.minus;
    uint32_t o = 0;
    unsigned char* dst[FUSED3_ROWS];
    for (; o + FUSED3_ROWS <= job.rows && samples >= FUSED3_BLOCK * L; o += FUSED3_ROWS) {
      for (int r = 0; r < FUSED3_ROWS; ++r) dst[r] = job.dst + (o + r) * job.dstStride;
      Fused3<ANTI, FUSED3_BLOCK, FUSED3_ROWS>(p, job.in + o, samples, step, minus, weight, dst);
    }
    for (; o < job.rows; ++o) {
      dst[0] = job.dst + o * job.dstStride;
      if (samples >= CACHED_BLOCK * L)
        Fused3<ANTI, CACHED_BLOCK, 1>(p, job.in + o, samples, step, minus, weight, dst);
      else
        Fused3<ANTI, 1, 1>(p, job.in + o, samples, step, minus, weight, dst);
    }
    return job.pixels;
  }

  // The fused 3 x 3 form with 32-bit sums: the same folded columns as
  // Fused3 (each fits in 16 bits), paired with their weights in 32-bit
  // multiply-adds. No sum of a 3 x 3 kernel leaves 32 bits.
  template <bool ANTI, int N>
  static void Fused3Wide(const DivisionPlan& p, const unsigned char* top, const unsigned char* mid,
                         const unsigned char* bottom, size_t w, ptrdiff_t step, bool minus,
                         T outerWeights, T midWeights, unsigned char* dst) {
    const size_t block = N * L;
    const WideConstants wc(p);
    for (size_t i = 0;; i += block) {
      if (i + block > w) i = w - block;
      T lo[N], hi[N];
      EACH_VECTOR(v) {
        const size_t x = i + v * L;
        const T tr = V::Widen(top + x + step), tl = V::Widen(top + x - step);
        const T br = V::Widen(bottom + x + step), bl = V::Widen(bottom + x - step);
        const T mr = V::Widen(mid + x + step), ml = V::Widen(mid + x - step);
        if (ANTI) {
          // D(1) of the outer rows with the top row's weight, D(1) of the
          // centre row with its own: one pair per 32-bit lane.
          const T t = V::Sub16(tr, tl), b = V::Sub16(br, bl);
          const T outer = minus ? V::Sub16(t, b) : V::Add16(t, b);
          const T centre = V::Sub16(mr, ml);
          lo[v] = V::Madd(V::Lo16(outer, centre), outerWeights);
          hi[v] = V::Madd(V::Hi16(outer, centre), outerWeights);
        } else {
          const T t0 = V::Widen(top + x), b0 = V::Widen(bottom + x), m0 = V::Widen(mid + x);
          const T t1 = V::Add16(tr, tl), b1 = V::Add16(br, bl);
          const T outer0 = minus ? V::Sub16(t0, b0) : V::Add16(t0, b0);
          const T outer1 = minus ? V::Sub16(t1, b1) : V::Add16(t1, b1);
          const T m1 = V::Add16(mr, ml);
          lo[v] = V::MaddAdd(V::Madd(V::Lo16(outer0, outer1), outerWeights), V::Lo16(m0, m1),
                             midWeights);
          hi[v] = V::MaddAdd(V::Madd(V::Hi16(outer0, outer1), outerWeights), V::Hi16(m0, m1),
                             midWeights);
        }
      }
      StoreWide<N>(p, wc, lo, hi, dst + i);
      if (i + block >= w) break;
    }
  }

  template <bool ANTI>
  static __attribute__((noinline)) uint32_t RunFused3Wide(const RowsJob& job) {
    const DivisionPlan& p = job.plan->division;
    const Fused3Plan& f = job.plan->fused3;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t block = WIDE_BLOCK * L;
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    // 32-bit lanes of two 16-bit weights, the first in the low half: F(0)
    // and F(1) of a row (D(1) of the outer rows and of the centre row when
    // ANTI, whose F(0) weights are 0).
    auto pair = [](int16_t a, int16_t b) {
      return static_cast<int32_t>(static_cast<uint16_t>(a) |
                                  (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
    };
    const int16_t* pw = f.weight;
    const T outerWeights = V::Set32(ANTI ? pair(pw[1], pw[3]) : pair(pw[0], pw[1]));
    const T midWeights = V::Set32(pair(pw[2], pw[3]));
    const bool minus = f.minus;
    for (uint32_t o = 0; o < job.rows; ++o) {
      unsigned char* dst = job.dst + o * job.dstStride;
      if (samples >= block)
        Fused3Wide<ANTI, WIDE_BLOCK>(p, job.in[o], job.in[o + 1], job.in[o + 2], samples, step,
                                     minus, outerWeights, midWeights, dst);
      else
        Fused3Wide<ANTI, 1>(p, job.in[o], job.in[o + 1], job.in[o + 2], samples, step, minus,
                            outerWeights, midWeights, dst);
    }
    return job.pixels;
  }

  // The cached form over a run of rows, strip by strip: every input row of
  // the run (and half above and below) is filtered with each pattern once,
  // into a ring of the last 2 * half + 1 rows; each output row then sums
  // its column of the ring.
  static __attribute__((noinline)) uint32_t RunCached(const RowsJob& job) {
    const CachedPlan& p = job.plan->cached;
    const DivisionPlan& d = job.plan->division;
    const uint32_t h = job.half;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t patterns = h + 1, window = 2 * h + 1;
    const size_t block = CACHED_BLOCK * L;
    size_t strip = RING_CAPACITY / (window * patterns);
    if (strip > MAX_STRIP) strip = MAX_STRIP;
    strip = strip / block * block;
    if (strip < block) strip = block;

    int16_t* ring = reinterpret_cast<int16_t*>(job.scratch);
    T* weight = reinterpret_cast<T*>(job.scratch + TABLE_OFFSET);
    for (size_t i = 0; i < patterns * patterns; ++i) weight[i] = V::Set16(p.patternWeight[i]);
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    for (size_t base = 0; base < samples; base += strip) {
      size_t w = samples - base < strip ? samples - base : strip;
      size_t at = base;
      if (w < block && samples >= block) {  // a short last strip ends where the row ends
        at = samples - block;
        w = block;
      }
      const bool whole = w >= block;
      for (uint32_t k = 0; k < job.rows + 2 * h; ++k) {
        int16_t* slot = ring + (k % window) * patterns * strip;
        if (p.anti)
          FoldPatterns<true>(h, job.in[k] + at, w, step, weight, slot, strip);
        else
          FoldPatterns<false>(h, job.in[k] + at, w, step, weight, slot, strip);
        if (k < 2 * h) continue;
        const uint32_t o = k - 2 * h;  // the output row whose column is complete
        const int16_t* column[2 * PLAN_MAX_HALF + 1];
        for (uint32_t j = 0; j <= 2 * h; ++j) {
          const uint32_t pattern = j <= h ? j : 2 * h - j;
          column[j] = ring + (((o + j) % window) * patterns + pattern) * strip;
        }
        unsigned char* dst = job.dst + o * job.dstStride + at;
        if (job.plan->form == FORM_CACHED_NARROW)
          whole ? Column<CACHED_BLOCK, true>(p, d, h, column, w, dst)
                : Column<1, true>(p, d, h, column, w, dst);
        else
          whole ? Column<CACHED_BLOCK, false>(p, d, h, column, w, dst)
                : Column<1, false>(p, d, h, column, w, dst);
      }
    }
    return job.pixels;
  }

  // The pairs form over the chunk's n samples (n at least N byte vectors):
  // per pair of taps, the two input rows' bytes interleaved, multiplied by
  // their two weights and added in 16 bits, 2 * L samples per vector of
  // bytes; the last block overlaps the one before.
  template <int N>
  static void Pairs(const PairsPlan& p, const DivisionPlan& d, const unsigned char* const* a,
                    const unsigned char* const* b, const T* weight, size_t n, unsigned char* dst) {
    const NarrowConstants nc(d);
    const size_t block = N * 2 * L;
    for (size_t i = 0;; i += block) {
      if (i + block > n) i = n - block;
      T lo[N], hi[N];
      EACH_VECTOR(v)
      lo[v] = hi[v] = V::Zero();
      for (uint32_t q = 0; q < p.count; ++q) {
        const T w = weight[q];
        EACH_VECTOR(v) {
          const typename V::B x = V::LoadBytes(a[q] + i + v * 2 * L);
          const typename V::B y = V::LoadBytes(b[q] + i + v * 2 * L);
          lo[v] = V::Add16(lo[v], V::MulPairs(V::ZipLo8(x, y), w));
          hi[v] = V::Add16(hi[v], V::MulPairs(V::ZipHi8(x, y), w));
        }
      }
      EACH_VECTOR(v)
      V::PackStoreZipped(dst + i + v * 2 * L, FinishNarrow(d, lo[v], nc),
                         FinishNarrow(d, hi[v], nc));
      if (i + block >= n) break;
    }
  }

  static __attribute__((noinline)) uint32_t RunPairs(const RowsJob& job) {
    const PairsPlan& p = job.plan->pairs;
    const DivisionPlan& d = job.plan->division;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    if (samples < 2 * L) return 0;  // rows shorter than one vector of bytes
    T* weight = reinterpret_cast<T*>(job.scratch);
    const unsigned char** a = reinterpret_cast<const unsigned char**>(job.scratch + ROWS_OFFSET);
    const unsigned char** b = a + PLAN_MAX_TERMS;
    for (uint32_t q = 0; q < p.count; ++q) {
      const PlanPair& pr = p.pair[q];
      weight[q] = V::Set16(
          static_cast<int16_t>(static_cast<uint8_t>(pr.weight[0]) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(pr.weight[1])) << 8)));
    }
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    for (uint32_t r = 0; r < job.rows; ++r) {
      for (uint32_t q = 0; q < p.count; ++q) {
        const PlanPair& pr = p.pair[q];
        a[q] = job.in[r + job.half + pr.row[0]] + pr.column[0] * step;
        b[q] = job.in[r + job.half + pr.row[1]] + pr.column[1] * step;
      }
      unsigned char* dst = job.dst + r * job.dstStride;
      if (samples >= PAIRS_BLOCK * 2 * L)
        Pairs<PAIRS_BLOCK>(p, d, a, b, weight, samples, dst);
      else
        Pairs<1>(p, d, a, b, weight, samples, dst);
    }
    return job.pixels;
  }

  static uint32_t Run(const RowsJob& job) {
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    // Rows shorter than one vector are left to the row kernel.
    if (job.plan == nullptr || job.scratch == nullptr || samples < L) return 0;
    const RowPlan& p = *job.plan;
    switch (p.form) {
      case FORM_FUSED3:
        return p.fused3.anti ? RunFused3<true>(job) : RunFused3<false>(job);
      case FORM_FUSED3_WIDE:
        return p.fused3.anti ? RunFused3Wide<true>(job) : RunFused3Wide<false>(job);
      case FORM_CACHED_NARROW:
      case FORM_CACHED_WIDE:
        return RunCached(job);
      case FORM_DIRECT_NARROW:
      case FORM_DIRECT_WIDE:
        return RunDirect(job);
      case FORM_PAIRS:
        return RunPairs(job);
      default:
        return 0;
    }
  }
};

}  // namespace

uint32_t RunRows(const RowsJob& job) { return SimdKernel<Ops>::Run(job); }

}  // namespace HWY_NAMESPACE
}  // namespace image_filter
HWY_AFTER_NAMESPACE();
#else
// The scalar fallback target is not a vector kernel: it stores nothing and
// leaves every row to the portable kernel.
namespace image_filter {
namespace HWY_NAMESPACE {
uint32_t RunRows(const RowsJob&) { return 0; }
}  // namespace HWY_NAMESPACE
}  // namespace image_filter
#endif

#if HWY_ONCE
namespace image_filter {

// Highway's table of RunRows, one entry per target compiled above. A filter
// takes its target once, at Create, and keeps the kernel pointer, so the
// engine reads the table itself (VectorKernelFor) rather than through
// HWY_DYNAMIC_DISPATCH, which would choose again per call and for the whole
// process; that is also what lets the path switch force one target for one
// filter beside others in the same test.
HWY_EXPORT(RunRows);

namespace {

// The vector targets compiled into this file.
const int64_t VECTOR_TARGET_BITS = HWY_TARGETS & ~int64_t(HWY_SCALAR | HWY_EMU128);

// The targets the processor runs; AVX3_DL also needs AVX-512 VNNI, which
// its kernel uses (Ops::MaddAdd).
int64_t RunnableTargets() {
  int64_t supported = hwy::SupportedTargets() & VECTOR_TARGET_BITS;
#if HWY_ARCH_X86
  if (!__builtin_cpu_supports("avx512vnni")) supported &= ~int64_t(HWY_AVX3_DL);
#endif
  return supported;
}

}  // namespace

// Highway's order (the lowest bit is the best target), except that plain
// AVX-512 comes before AVX3_DL: the two differ only in the 32-bit
// multiply-adds of the wide forms, and AVX3_DL measured no faster in
// bench/engine.cpp; AVX3_DL stays for the forced paths and the tests.
size_t VectorTargets(int64_t* targets, size_t capacity) {
  int64_t order[64];
  size_t n = 0;
  for (int64_t left = RunnableTargets(); left != 0; left &= left - 1) order[n++] = left & -left;
#if HWY_ARCH_X86
  for (size_t i = 0; i + 1 < n; ++i)
    if (order[i] == HWY_AVX3_DL && order[i + 1] == HWY_AVX3) {
      order[i] = HWY_AVX3;
      order[i + 1] = HWY_AVX3_DL;
    }
#endif
  for (size_t i = 0; i < n && i < capacity; ++i) targets[i] = order[i];
  return n;
}

const char* VectorTargetName(int64_t target) { return hwy::TargetName(target); }

RowsKernel VectorKernelFor(int64_t target) {
  // One bit, compiled here and run by the processor.
  if (target == 0 || (target & (target - 1)) != 0 || (target & RunnableTargets()) == 0)
    return nullptr;
#if (HWY_TARGETS & (HWY_TARGETS - 1)) == 0
  return HWY_DISPATCH_TABLE(RunRows)[0];
#else
  return HWY_DISPATCH_TABLE(RunRows)[hwy::Num0BitsBelowLS1Bit_Nonzero64(
      static_cast<uint64_t>(HWY_CHOSEN_TARGET_SHIFT(target)))];
#endif
}

}  // namespace image_filter
#endif

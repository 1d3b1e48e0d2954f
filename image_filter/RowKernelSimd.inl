// The vector kernel for runs of rows, written once over a vector type V and
// included in an anonymous namespace by RowKernel_sse2.cpp and _avx2.cpp (so
// the two copies stay apart); it follows a RowPlan in its direct or cached
// form. Reads stay within the job's input rows, writes within its output
// samples (a last overlapping block stores the same bytes again).

// 16-bit sample rows of all sources for one chunk, in int16 elements.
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
// The cached form's ring of pattern rows, in 16-bit elements.
const size_t RING_CAPACITY = 24576;
static_assert(PLAN_MAX_HALF <= 8, "FoldPatterns takes halves 1 to 8");

template <class V>
struct SimdKernel {
  typedef typename V::T T;
  static const size_t L = V::LANES;

  // Widens the plan's source rows over the chunk's samples at..at+n and the
  // margin either side, into P (rows pstride apart).
  static void BuildSources(const RowPlan& p, const unsigned char* const* top,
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

  // The 16-bit sums of one group for the N vectors at `at`.
  template <int N>
  static inline __attribute__((always_inline)) void GroupSum(const int16_t* at, const int32_t* o,
                                                             uint32_t plus, uint32_t minus, T* s) {
    EACH_VECTOR(v)
    s[v] = V::Load(at + o[0] + v * L);
    for (uint32_t u = 1; u < plus; ++u) {
      const int16_t* q = at + o[u];
      EACH_VECTOR(v)
      s[v] = V::Add16(s[v], V::Load(q + v * L));
    }
    for (uint32_t u = plus; u < plus + minus; ++u) {
      const int16_t* q = at + o[u];
      EACH_VECTOR(v)
      s[v] = V::Sub16(s[v], V::Load(q + v * L));
    }
  }

  // Quotient, bias and 16-bit saturation of 16-bit sums (narrow form).
  static inline __attribute__((always_inline)) T FinishNarrow(const RowPlan& p, T acc, T magic,
                                                              T negate, T bias, T limit) {
    T q = acc;
    if (p.division == NARROW_MAGIC) {
      const T a = p.narrowSigned ? V::Abs16(acc) : acc;
      q = V::Srl16(V::MulHiU16(a, magic), p.shift);
      if (p.narrowSigned || p.negate) {
        const T mask = p.narrowSigned ? V::Xor(V::Srai15(acc), negate) : negate;
        q = V::Sub16(V::Xor(q, mask), mask);
      }
    } else if (p.division == NARROW_MINUS_ONE) {
      q = V::Sub16(V::Zero(), acc);
    } else if (p.narrowClamp) {
      q = V::Sub16(acc, V::SubsU16(acc, limit));  // unsigned min(acc, 32767)
    }
    return V::AddsS16(q, bias);
  }

  // Blocks of N vectors from the start of the chunk's n samples (n at
  // least N vectors); the last block overlaps the one before, storing the
  // same bytes again.
  template <int N>
  static void Narrow(const RowPlan& p, const int16_t* P, const int32_t* off, size_t n,
                     unsigned char* dst) {
    const T magic = V::Set16(static_cast<int16_t>(p.magic));
    const T negate = V::Set16(p.negate ? -1 : 0);
    const T bias = V::Set16(p.narrowBias);
    const T limit = V::Set16(32767);
    const size_t block = N * L;
    for (size_t i = 0;; i += block) {
      if (i + block > n) i = n - block;
      const int16_t* at = P + i;
      T acc[N], s[N];
      EACH_VECTOR(v)
      acc[v] = V::Zero();
      for (uint32_t g = 0; g < p.groups; ++g) {
        const PlanGroup& gr = p.group[g];
        GroupSum<N>(at, off + gr.first, gr.plus, gr.minus, s);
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
      EACH_VECTOR_PAIR(v) {
        const T a = FinishNarrow(p, acc[v], magic, negate, bias, limit);
        const T b = v + 1 < N ? FinishNarrow(p, acc[v + 1], magic, negate, bias, limit) : a;
        if (v + 1 < N)
          V::PackStore(dst + i + v * L, a, b);
        else
          V::PackStoreOne(dst + i + v * L, a);
      }
      if (i + block >= n) break;
    }
  }

  // The constants of FinishWide.
  struct WideConstants {
    T magic, negate, bias;
    explicit WideConstants(const RowPlan& p)
        : magic(V::Set32(static_cast<int32_t>(p.wideMagic))),
          negate(V::Set32(p.divisor < 0 ? -1 : 0)),
          bias(V::Set32(p.bias)) {}
  };

  // Quotient and bias of 32-bit sums, wrapped as Process wraps them: the
  // quotient of the magnitudes (INT32_MIN's is 2^31), then the sign.
  static inline __attribute__((always_inline)) T FinishWide(const RowPlan& p, T acc,
                                                            const WideConstants& c) {
    T q;
    if (p.divisor == 1) {
      q = acc;
    } else if (p.divisor == -1) {
      q = V::Sub32(V::Zero(), acc);
    } else if (p.wideUnsigned) {
      const T qa = V::Srl32(V::MulHiU32(acc, c.magic), p.wideShift);
      q = V::Sub32(V::Xor(qa, c.negate), c.negate);
    } else {
      const T qa = V::Srl32(V::MulHiU32(V::Abs32(acc), c.magic), p.wideShift);
      const T mask = V::Xor(V::Srai31(acc), c.negate);
      q = V::Sub32(V::Xor(qa, mask), mask);
    }
    return V::Add32(q, c.bias);
  }

  template <int N>
  static void Wide(const RowPlan& p, const int16_t* P, const int32_t* off, const int32_t* pairs,
                   size_t n, unsigned char* dst) {
    const WideConstants wc(p);
    const size_t block = N * L;
    for (size_t i = 0;; i += block) {
      if (i + block > n) i = n - block;
      const int16_t* at = P + i;
      T lo[N], hi[N], a[N], b[N];
      EACH_VECTOR(v)
      lo[v] = hi[v] = V::Zero();
      for (uint32_t g = 0; g < p.groups; g += 2) {
        const PlanGroup& ga = p.group[g];
        GroupSum<N>(at, off + ga.first, ga.plus, ga.minus, a);
        if (g + 1 < p.groups) {
          const PlanGroup& gb = p.group[g + 1];
          GroupSum<N>(at, off + gb.first, gb.plus, gb.minus, b);
        } else {
          EACH_VECTOR(v)
          b[v] = V::Zero();
        }
        // Each 32-bit lane: weight a * sum a + weight b * sum b.
        const T w = V::Set32(pairs[g / 2]);
        EACH_VECTOR(v) {
          lo[v] = V::Add32(lo[v], V::Madd(V::Lo16(a[v], b[v]), w));
          hi[v] = V::Add32(hi[v], V::Madd(V::Hi16(a[v], b[v]), w));
        }
      }
      T x[N];
      EACH_VECTOR(v)
      x[v] = V::Packs32(FinishWide(p, lo[v], wc), FinishWide(p, hi[v], wc));
      EACH_VECTOR_PAIR(v) {
        if (v + 1 < N)
          V::PackStore(dst + i + v * L, x[v], x[v + 1]);
        else
          V::PackStoreOne(dst + i + v * L, x[v]);
      }
      if (i + block >= n) break;
    }
  }

  // The direct form over a run of rows: per row and chunk, the source rows
  // widened, then the groups gathered from them.
  static __attribute__((noinline)) uint32_t RunDirect(const RowsJob& job) {
    const RowPlan& p = *job.plan;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t margin = static_cast<size_t>(job.half) * job.step;
    const size_t sources = p.sources != 0 ? p.sources : 1;
    size_t chunk = (SOURCE_CAPACITY / sources - 2 * margin) & ~(4 * L - 1);
    if (chunk > MAX_CHUNK) chunk = MAX_CHUNK;
    const size_t pstride = chunk + 2 * margin;

    alignas(64) int16_t P[SOURCE_CAPACITY];
    int32_t off[PLAN_MAX_TERMS];
    int32_t pairs[PLAN_MAX_TERMS / 2 + 1];
    for (uint32_t t = 0; t < p.terms; ++t)
      off[t] = static_cast<int32_t>(p.term[t].source * pstride + margin) +
               p.term[t].column * static_cast<int32_t>(job.step);
    for (uint32_t g = 0; g < p.groups; g += 2) {
      const uint32_t a = static_cast<uint16_t>(p.group[g].weight);
      const uint32_t b = g + 1 < p.groups ? static_cast<uint16_t>(p.group[g + 1].weight) : 0u;
      pairs[g / 2] = static_cast<int32_t>(a | (b << 16));
    }
    // Blocks of vectors per term: as many as the registers hold.
    const size_t block = (p.narrow ? NARROW_BLOCK : WIDE_BLOCK) * L;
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
        if (n < block) {  // a row shorter than one block
          if (p.narrow)
            Narrow<1>(p, P, off, n, dst + at);
          else
            Wide<1>(p, P, off, pairs, n, dst + at);
        } else if (p.narrow) {
          Narrow<NARROW_BLOCK>(p, P, off, n, dst + at);
        } else {
          Wide<WIDE_BLOCK>(p, P, off, pairs, n, dst + at);
        }
      }
    }
    return job.pixels;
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
  // column's row j (0 = the top), added or subtracted in the plan's order
  // and segments.
  template <int N>
  static void Column(const RowPlan& p, uint32_t half, const int16_t* const* at, size_t w,
                     unsigned char* dst) {
    const size_t block = N * L;
    const uint32_t rows = 2 * half + 1;
    const int16_t* order[2 * PLAN_MAX_HALF + 1];
    for (uint32_t j = 0; j < rows; ++j) order[j] = at[p.columnOrder[j]];
    const T magic = V::Set16(static_cast<int16_t>(p.magic));
    const T negate = V::Set16(p.negate ? -1 : 0);
    const T narrowBias = V::Set16(p.narrowBias);
    const T limit = V::Set16(32767);
    const WideConstants wc(p);
    for (size_t i = 0;; i += block) {
      if (i + block > w) i = w - block;
      if (p.narrow) {  // the whole sum fits in 16 bits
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
        EACH_VECTOR_PAIR(v) {
          const T a = FinishNarrow(p, acc[v], magic, negate, narrowBias, limit);
          if (v + 1 < N)
            V::PackStore(dst + i + v * L, a,
                         FinishNarrow(p, acc[v + 1], magic, negate, narrowBias, limit));
          else
            V::PackStoreOne(dst + i + v * L, a);
        }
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
        EACH_VECTOR_PAIR(v) {
          const T a = V::Packs32(FinishWide(p, lo[v], wc), FinishWide(p, hi[v], wc));
          if (v + 1 < N)
            V::PackStore(dst + i + v * L, a,
                         V::Packs32(FinishWide(p, lo[v + 1], wc), FinishWide(p, hi[v + 1], wc)));
          else
            V::PackStoreOne(dst + i + v * L, a);
        }
      }
      if (i + block >= w) break;
    }
  }

  // The cached form's 3 x 3 narrow kernels in one pass, without the ring:
  // per output vector the folded columns of the three input rows (D(1)
  // when ANTI, else F(0) and F(1)), the top and bottom rows' added or
  // subtracted before their shared pattern's weights multiply them. The
  // sum fits in 16 bits, so the order of the 16-bit steps cannot change it.
  template <bool ANTI, int N>
  static void Fused3(const RowPlan& p, const unsigned char* top, const unsigned char* mid,
                     const unsigned char* bottom, size_t w, ptrdiff_t step, bool minus,
                     const T* weight, unsigned char* dst) {
    const size_t block = N * L;
    const T magic = V::Set16(static_cast<int16_t>(p.magic));
    const T negate = V::Set16(p.negate ? -1 : 0);
    const T narrowBias = V::Set16(p.narrowBias);
    const T limit = V::Set16(32767);
    const T w00 = weight[0], w01 = weight[1], w10 = weight[2], w11 = weight[3];
    for (size_t i = 0;; i += block) {
      if (i + block > w) i = w - block;
      T acc[N];
      EACH_VECTOR(v) {
        const size_t x = i + v * L;
        const T tr = V::Widen(top + x + step), tl = V::Widen(top + x - step);
        const T br = V::Widen(bottom + x + step), bl = V::Widen(bottom + x - step);
        const T mr = V::Widen(mid + x + step), ml = V::Widen(mid + x - step);
        if (ANTI) {
          const T t = V::Sub16(tr, tl), b = V::Sub16(br, bl);
          const T outer = minus ? V::Sub16(t, b) : V::Add16(t, b);
          acc[v] = V::Add16(V::Mul16(outer, w01), V::Mul16(V::Sub16(mr, ml), w11));
        } else {
          const T t0 = V::Widen(top + x), b0 = V::Widen(bottom + x), m0 = V::Widen(mid + x);
          const T t1 = V::Add16(tr, tl), b1 = V::Add16(br, bl);
          const T outer0 = minus ? V::Sub16(t0, b0) : V::Add16(t0, b0);
          const T outer1 = minus ? V::Sub16(t1, b1) : V::Add16(t1, b1);
          acc[v] = V::Add16(V::Add16(V::Mul16(outer0, w00), V::Mul16(outer1, w01)),
                            V::Add16(V::Mul16(m0, w10), V::Mul16(V::Add16(mr, ml), w11)));
        }
      }
      EACH_VECTOR_PAIR(v) {
        const T a = FinishNarrow(p, acc[v], magic, negate, narrowBias, limit);
        if (v + 1 < N)
          V::PackStore(dst + i + v * L, a,
                       FinishNarrow(p, acc[v + 1], magic, negate, narrowBias, limit));
        else
          V::PackStoreOne(dst + i + v * L, a);
      }
      if (i + block >= w) break;
    }
  }

  template <bool ANTI>
  static __attribute__((noinline)) uint32_t RunFused3(const RowsJob& job) {
    const RowPlan& p = *job.plan;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t block = CACHED_BLOCK * L;
    const ptrdiff_t step = static_cast<ptrdiff_t>(job.step);
    T weight[4];
    for (size_t i = 0; i < 4; ++i) weight[i] = V::Set16(p.patternWeight[i]);
    // The column's order is centre, top, bottom: position 2 is the bottom row.
    const bool minus = p.columnNegated[2];
    for (uint32_t o = 0; o < job.rows; ++o) {
      unsigned char* dst = job.dst + o * job.dstStride;
      if (samples >= block)
        Fused3<ANTI, CACHED_BLOCK>(p, job.in[o], job.in[o + 1], job.in[o + 2], samples, step, minus,
                                   weight, dst);
      else
        Fused3<ANTI, 1>(p, job.in[o], job.in[o + 1], job.in[o + 2], samples, step, minus, weight,
                        dst);
    }
    return job.pixels;
  }

  // The cached form over a run of rows, strip by strip: every input row of
  // the run (and half above and below) is filtered with each pattern once,
  // into a ring of the last 2 * half + 1 rows; each output row then sums
  // its column of the ring.
  static __attribute__((noinline)) uint32_t RunCached(const RowsJob& job) {
    const RowPlan& p = *job.plan;
    const uint32_t h = job.half;
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    const size_t patterns = h + 1, window = 2 * h + 1;
    const size_t block = CACHED_BLOCK * L;
    size_t strip = (RING_CAPACITY / (window * patterns)) / block * block;
    if (strip < block) strip = block;

    alignas(64) int16_t ring[RING_CAPACITY];
    T weight[PLAN_MAX_PATTERNS * PLAN_MAX_PATTERNS];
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
        if (p.cachedAnti)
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
        if (whole)
          Column<CACHED_BLOCK>(p, h, column, w, dst);
        else
          Column<1>(p, h, column, w, dst);
      }
    }
    return job.pixels;
  }

  static uint32_t Run(const RowsJob& job) {
    const size_t samples = static_cast<size_t>(job.pixels) * job.step;
    // Rows shorter than one vector are left to the row kernel.
    if (job.plan == nullptr || samples < L) return 0;
    const RowPlan& p = *job.plan;
    if (p.cached && p.narrow && job.half == 1)
      return p.cachedAnti ? RunFused3<true>(job) : RunFused3<false>(job);
    return p.cached ? RunCached(job) : RunDirect(job);
  }
};

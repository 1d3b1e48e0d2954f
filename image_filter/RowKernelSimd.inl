// The vector row kernel, written once over a vector type V and included,
// inside an anonymous namespace, by RowKernel_sse2.cpp and RowKernel_avx2.cpp,
// each with its own V and instruction set (internal linkage keeps the two
// copies apart). It follows a RowPlan: per chunk of the row it widens the
// plan's source rows to 16 bits, then for two vectors of samples at a time
// adds each group's samples, multiplies once per group and divides exactly.
// Reads stay within the row and the rows half above and below; writes stay
// within the job's samples. Uses nothing from the standard library.

// 16-bit sample rows of all sources for one chunk, in int16 elements.
const size_t SOURCE_CAPACITY = 12288;
const size_t MAX_CHUNK = 4096;

template <class V>
struct SimdKernel {
    typedef typename V::T T;
    static const size_t L = V::LANES;

    // Widens the plan's source rows over the chunk's samples at..at+n and the
    // margin either side, into P (rows pstride apart).
    static void BuildSources(const RowPlan& p, const unsigned char* const* top, const unsigned char* const* bottom,
                             ptrdiff_t from, size_t width, int16_t* P, size_t pstride)
    {
        for (uint32_t q = 0; q < p.sources; ++q) {
            const unsigned char* a = top[q] + from;
            const unsigned char* b = bottom[q] + from;
            int16_t* out = P + q * pstride;
            const uint8_t kind = p.source[q].kind;
            for (size_t i = 0;; i += L) {
                if (i + L > width)
                    i = width - L;  // the last vector overlaps the one before
                T v = V::Widen(a + i);
                if (kind == SOURCE_SUM)
                    v = V::Add16(v, V::Widen(b + i));
                else if (kind == SOURCE_DIFF)
                    v = V::Sub16(v, V::Widen(b + i));
                V::Store(out + i, v);
                if (i + L >= width)
                    break;
            }
        }
    }

    // The 16-bit sum of one group for the two vectors at `at`.
    static inline __attribute__((always_inline)) void GroupSum(const int16_t* at, const int32_t* o, uint32_t plus,
                                                               uint32_t minus, T& s0, T& s1)
    {
        s0 = V::Load(at + o[0]);
        s1 = V::Load(at + o[0] + L);
        for (uint32_t u = 1; u < plus; ++u) {
            s0 = V::Add16(s0, V::Load(at + o[u]));
            s1 = V::Add16(s1, V::Load(at + o[u] + L));
        }
        for (uint32_t u = plus; u < plus + minus; ++u) {
            s0 = V::Sub16(s0, V::Load(at + o[u]));
            s1 = V::Sub16(s1, V::Load(at + o[u] + L));
        }
    }

    // Quotient, bias and 16-bit saturation of 16-bit sums (narrow form).
    static inline __attribute__((always_inline)) T FinishNarrow(const RowPlan& p, T acc, T magic, T negate,
                                                                T bias, T limit)
    {
        T q = acc;
        if (p.division == NARROW_MAGIC) {
            const T a = p.narrowSigned ? V::Abs16(acc) : acc;
            const T qa = V::Srl16(V::MulHiU16(a, magic), p.shift);
            const T mask = p.narrowSigned ? V::Xor(V::Srai15(acc), negate) : negate;
            q = V::Sub16(V::Xor(qa, mask), mask);
        } else if (p.division == NARROW_MINUS_ONE) {
            q = V::Sub16(V::Zero(), acc);
        } else if (p.narrowClamp) {
            q = V::Sub16(acc, V::SubsU16(acc, limit));  // unsigned min(acc, 32767)
        }
        return V::AddsS16(q, bias);
    }

    static void Narrow(const RowPlan& p, const int16_t* P, const int32_t* off, size_t n, unsigned char* dst)
    {
        const T magic = V::Set16(static_cast<int16_t>(p.magic));
        const T negate = V::Set16(p.negate ? -1 : 0);
        const T bias = V::Set16(p.narrowBias);
        const T limit = V::Set16(32767);
        for (size_t i = 0;; i += 2 * L) {
            if (i + 2 * L > n)
                i = n - 2 * L;
            const int16_t* at = P + i;
            T acc0 = V::Zero(), acc1 = V::Zero();
            for (uint32_t g = 0; g < p.groups; ++g) {
                const PlanGroup& gr = p.group[g];
                T s0, s1;
                GroupSum(at, off + gr.first, gr.plus, gr.minus, s0, s1);
                if (gr.weight == 1) {
                    acc0 = V::Add16(acc0, s0);
                    acc1 = V::Add16(acc1, s1);
                } else if (gr.weight == -1) {
                    acc0 = V::Sub16(acc0, s0);
                    acc1 = V::Sub16(acc1, s1);
                } else {
                    const T w = V::Set16(gr.weight);
                    acc0 = V::Add16(acc0, V::Mul16(s0, w));
                    acc1 = V::Add16(acc1, V::Mul16(s1, w));
                }
            }
            V::PackStore(dst + i, FinishNarrow(p, acc0, magic, negate, bias, limit),
                         FinishNarrow(p, acc1, magic, negate, bias, limit));
            if (i + 2 * L >= n)
                break;
        }
    }

    // Quotient and bias of 32-bit sums, wrapped as Process wraps them.
    static inline __attribute__((always_inline)) T FinishWide(const RowPlan& p, T acc, typename V::D r, T bias)
    {
        T q;
        if (p.divisor == 1)
            q = acc;
        else if (p.divisor == -1)
            q = V::Sub32(V::Zero(), acc);
        else
            q = V::Divide(acc, r);
        return V::Add32(q, bias);
    }

    static void Wide(const RowPlan& p, const int16_t* P, const int32_t* off, const int32_t* pairs, size_t n,
                     unsigned char* dst)
    {
        const typename V::D r = V::SetD(p.reciprocal);
        const T bias = V::Set32(p.bias);
        for (size_t i = 0;; i += 2 * L) {
            if (i + 2 * L > n)
                i = n - 2 * L;
            const int16_t* at = P + i;
            T lo0 = V::Zero(), hi0 = V::Zero(), lo1 = V::Zero(), hi1 = V::Zero();
            for (uint32_t g = 0; g < p.groups; g += 2) {
                const PlanGroup& ga = p.group[g];
                T a0, a1, b0 = V::Zero(), b1 = V::Zero();
                GroupSum(at, off + ga.first, ga.plus, ga.minus, a0, a1);
                if (g + 1 < p.groups) {
                    const PlanGroup& gb = p.group[g + 1];
                    GroupSum(at, off + gb.first, gb.plus, gb.minus, b0, b1);
                }
                // Each 32-bit lane: weight a * sum a + weight b * sum b.
                const T w = V::Set32(pairs[g / 2]);
                lo0 = V::Add32(lo0, V::Madd(V::Lo16(a0, b0), w));
                hi0 = V::Add32(hi0, V::Madd(V::Hi16(a0, b0), w));
                lo1 = V::Add32(lo1, V::Madd(V::Lo16(a1, b1), w));
                hi1 = V::Add32(hi1, V::Madd(V::Hi16(a1, b1), w));
            }
            const T x0 = V::Packs32(FinishWide(p, lo0, r, bias), FinishWide(p, hi0, r, bias));
            const T x1 = V::Packs32(FinishWide(p, lo1, r, bias), FinishWide(p, hi1, r, bias));
            V::PackStore(dst + i, x0, x1);
            if (i + 2 * L >= n)
                break;
        }
    }

    static uint32_t Run(const RowJob& job)
    {
        const RowPlan* plan = job.plan;
        const size_t samples = static_cast<size_t>(job.pixels) * job.step;
        // Rows shorter than two vectors are left to Process.
        if (plan == nullptr || samples < 2 * L)
            return 0;
        const RowPlan& p = *plan;
        const size_t margin = static_cast<size_t>(job.half) * job.step;
        const size_t sources = p.sources != 0 ? p.sources : 1;
        size_t chunk = (SOURCE_CAPACITY / sources - 2 * margin) & ~(2 * L - 1);
        if (chunk > MAX_CHUNK)
            chunk = MAX_CHUNK;
        const size_t pstride = chunk + 2 * margin;

        alignas(64) int16_t P[SOURCE_CAPACITY];
        int32_t off[PLAN_MAX_TERMS];
        int32_t pairs[PLAN_MAX_TERMS / 2 + 1];
        for (uint32_t t = 0; t < p.terms; ++t)
            off[t] = static_cast<int32_t>(p.term[t].source * pstride + margin)
                   + p.term[t].column * static_cast<int32_t>(job.step);
        for (uint32_t g = 0; g < p.groups; g += 2) {
            const uint32_t a = static_cast<uint16_t>(p.group[g].weight);
            const uint32_t b = g + 1 < p.groups ? static_cast<uint16_t>(p.group[g + 1].weight) : 0u;
            pairs[g / 2] = static_cast<int32_t>(a | (b << 16));
        }
        const unsigned char* top[PLAN_MAX_SIZE];
        const unsigned char* bottom[PLAN_MAX_SIZE];
        const ptrdiff_t stride = static_cast<ptrdiff_t>(job.stride);
        for (uint32_t q = 0; q < p.sources; ++q) {
            top[q] = job.src + p.source[q].top * stride;
            bottom[q] = job.src + p.source[q].bottom * stride;
        }

        for (size_t base = 0; base < samples; base += chunk) {
            size_t n = samples - base < chunk ? samples - base : chunk;
            size_t at = base;
            if (n < 2 * L) {  // a short last chunk ends where the row ends
                at = samples - 2 * L;
                n = 2 * L;
            }
            BuildSources(p, top, bottom, static_cast<ptrdiff_t>(at) - static_cast<ptrdiff_t>(margin),
                         n + 2 * margin, P, pstride);
            if (p.narrow)
                Narrow(p, P, off, n, job.dst + at);
            else
                Wide(p, P, off, pairs, n, job.dst + at);
        }
        return job.pixels;
    }
};

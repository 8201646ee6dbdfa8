#include "loglik.h"
#include "loglik_paths.h"

#include <math.h>
#include <string.h>

// The AVX2 path is built by GCC for x86-64: the pass is written once, for
// both paths, and GCC compiles it for AVX2 inside a function of that target
// (flatten). clang checks the target of every call before inlining, so a
// clang build (the sanitizer preset) has the portable path only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LOGLIK_AVX2 1
#include <immintrin.h>
#else
#define LOGLIK_AVX2 0
#endif

// Forward-mode differentiation of the filter recursion. The tangents of a,
// P and u = S h (the variance factor times S, so that F = u x + P) travel
// with them through the one pass. The parameters enter the recursion only
// through phi, Q = sigma_eta^2, S = sigma_eps^2, beta, alpha and the
// starting values, so the tangents are carried with respect to phi, Q, S,
// beta, alpha, a0 and p0, and the Q and S derivatives are turned into those
// of sigma_eta and sigma_eps (times 2 sigma) as they are written out.
//
// The value part repeats the filter's own evaluation of v, F, K and of the
// updates, so v_t and F_t are the filter's to the bit. The tangents carry no
// such promise: they are regrouped around fused multiply-adds where the
// machine has them.
//
// With L = phi - K, omega = 1 - beta - alpha and u' = beta u + omega S +
// alpha v^2, the tangent recurrences are
//
//   dF   = x du + dP
//   da'  = L da + v dK + a dphi                                   (dv = -da)
//        = L da + (v phi/F) dP - (v K/F) dF + (a + v P/F) dphi
//   dP'  = L^2 dP + K^2 x du + 2 P L dphi + dQ
//   du'  = beta du - 2 alpha v da + (u - S) dbeta + (v^2 - S) dalpha + omega dS
//   dll  = -1/2 (1 - v^2/F) dF/F + (v/F) da
//
// The dP' line is P' = Phi2 P + Q - K^2 F differentiated with dK put in
// (its terms in dP and dF collect to L^2 dP + K^2 (dF - dP)): a sum of
// non-negative terms, and dP' does not wait for dK. The terms in dphi, dQ,
// dS, dbeta and dalpha are the parameters' direct shares; each falls in one
// lane and is blended in rather than multiplied by a unit vector.

namespace {

const double kLog2Pi = 1.8378770664093454836; // log(2 pi)
const double kLn2 = 0.69314718055994530942;

// Seven tangents in two vectors of four: lo holds phi, Q, S, beta; hi holds
// alpha, a0, p0 and an unused lane.
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
struct Tangent {
    V4 lo, hi;
};

// The vector operations of the tangent step: a * b + c (fused where the
// machine has it), s in all four lanes, and lanes of b where kLanes has a
// bit, of a elsewhere. The AVX2 forms are written out: inlined
// from portable code, GCC would build a broadcast from two halves.
template <bool kFma> struct Arith;
template <> struct Arith<false> {
    static V4 madd(V4 a, V4 b, V4 c) { return a * b + c; }
    static V4 splat(const double &s) { return V4{s, s, s, s}; }
    template <int kLanes> static V4 blend(V4 a, V4 b)
    {
        return __builtin_shufflevector(a, b, kLanes & 1 ? 4 : 0, kLanes & 2 ? 5 : 1,
                                       kLanes & 4 ? 6 : 2, kLanes & 8 ? 7 : 3);
    }
};
#if LOGLIK_AVX2
template <> struct Arith<true> {
    __attribute__((target("avx2,fma"))) static V4 madd(V4 a, V4 b, V4 c)
    {
        return _mm256_fmadd_pd(a, b, c);
    }
    __attribute__((target("avx2,fma"))) static V4 splat(const double &s)
    {
        return _mm256_broadcast_sd(&s);
    }
    template <int kLanes> __attribute__((target("avx2,fma"))) static V4 blend(V4 a, V4 b)
    {
        return _mm256_blend_pd(a, b, kLanes);
    }
};
#endif

// Tangents that die out (those of a0 and p0 shrink by about |phi - K| each
// period) would sink into subnormal numbers and, once at the smallest one,
// can stay there for good: 2^-1074 times a factor above 1/2 rounds back to
// 2^-1074. Arithmetic on subnormals is many times slower, so lanes below
// 2^-1000 (about 1e-301) are set to zero every few periods. A tangent that
// still matters is that small only for data of that scale, whose F (the
// scale squared) has long underflowed. NaNs are kept.
inline V4 flush_tiny(V4 d)
{
    const M4 abs_bits = (M4)d & (M4{} + INT64_MAX);
    const M4 tiny = (V4)abs_bits < (V4{} + 0x1p-1000);
    return (V4)((M4)d & ~tiny);
}

// The sum of log F_t without a library call per period: a running product
// kept in [1, 2) with its powers of two counted apart. F outside the normal
// range that the product can absorb (zero, negative, subnormal, huge,
// infinite, NaN) has its log taken as it comes, which gives the -inf or NaN
// the arithmetic gives.
struct LogSum {
    double mant;
    int64_t expo;
    double rest;
};

inline void logsum_add(LogSum &s, double F)
{
    if (__builtin_expect(F >= 0x1p-1022 && F <= 0x1p1022, 1)) {
        uint64_t b;
        const double m = s.mant * F;
        memcpy(&b, &m, sizeof b);
        s.expo += int64_t(b >> 52) - 1023;
        b = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
        memcpy(&s.mant, &b, sizeof b);
    } else {
        s.rest += log(F);
    }
}

inline double logsum_total(const LogSum &s)
{
    return (double(s.expo) * kLn2 + log(s.mant)) + s.rest;
}

// The model's constants, as the filter forms them.
struct Model {
    double phi, beta, alpha, Q, S, Phi2, omega;
};

Model make_model(const FilterParams &p)
{
    Model m;
    m.phi = p.phi;
    m.beta = p.beta;
    m.alpha = p.alpha;
    m.Q = p.sigma_eta * p.sigma_eta;
    m.S = p.sigma_eps * p.sigma_eps;
    m.Phi2 = p.phi * p.phi;
    m.omega = (1.0 - p.beta) - p.alpha;
    return m;
}

// The tangent step works on blocks of four periods: the per-period
// constants of a block are formed together, four periods in one vector.
enum { kBlock = 4 };

// What the filter computed and started from in each period of a block.
struct alignas(32) Raw {
    double v[kBlock], F[kBlock], K[kBlock], a[kBlock], P[kBlock], h[kBlock], x[kBlock];
};

// The per-period constants of the tangent step, for each period of a block.
struct alignas(32) Coef {
    double q[kBlock];                          // v^2/F
    double x[kBlock];                          // x
    double cF[kBlock], cA[kBlock];             // -1/2 (1 - v^2/F)/F, v/F
    double L[kBlock], c1[kBlock], nc2[kBlock]; // phi - K, v phi/F, -v K/F
    double aPc[kBlock];                        // a + v P/F
    double L2[kBlock], K2x[kBlock];            // L^2, K^2 x
    double twoPL[kBlock];                      // 2 P L
    double uA[kBlock];                         // -2 alpha v
    double ub[kBlock], ua[kBlock];             // u - S, v^2 - S
};

// The filter's step, in its order of evaluation: period t from the state
// (a, P, h), which it then advances to period t + 1. Returns F.
inline double filter_step(const Model &m, double y, double x, double &a, double &P, double &h,
                          Raw &r, int j)
{
    const double v = y - a;
    const double F = (m.S * h) * x + P;
    const double K = (m.phi * P) / F;
    r.v[j] = v;
    r.F[j] = F;
    r.K[j] = K;
    r.a[j] = a;
    r.P[j] = P;
    r.h[j] = h;
    r.x[j] = x;
    a = m.phi * a + K * v;
    P = (m.Phi2 * P + m.Q) - (K * K) * F;
    h = (m.beta * h + m.omega) + ((m.alpha * v) * v) / m.S;
    return F;
}

inline V4 load(const double *p)
{
    V4 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double *p, V4 v)
{
    memcpy(p, &v, sizeof v);
}

// The per-period constants of a block, four periods at a time. q is
// (v * v) * (1 / F) as the filter's rows give it, to the bit.
template <bool kFma> inline void make_coef(const Model &m, const Raw &r, Coef &c)
{
    typedef Arith<kFma> A;
    const V4 v = load(r.v), K = load(r.K), P = load(r.P), h = load(r.h), x = load(r.x);
    const V4 S = A::splat(m.S), phi = A::splat(m.phi);
    const V4 invF = 1.0 / load(r.F);
    const V4 vv = v * v;
    const V4 q = vv * invF;
    const V4 cA = v * invF;
    const V4 hF = invF * 0.5;
    const V4 L = phi - K;
    const V4 PL = P * L;
    store(c.q, q);
    store(c.x, x);
    store(c.cF, A::madd(q, hF, -hF));
    store(c.cA, cA);
    store(c.L, L);
    store(c.c1, phi * cA);
    store(c.nc2, -(K * cA));
    store(c.aPc, A::madd(cA, P, load(r.a)));
    store(c.L2, L * L);
    store(c.K2x, (K * K) * x);
    store(c.twoPL, PL + PL);
    store(c.uA, A::splat(-2.0 * m.alpha) * v);
    store(c.ub, A::madd(S, h, -S));
    store(c.ua, vv - S);
}

// The tangents of a, P and u = S h and the gradient so far.
struct Tangents {
    Tangent da, dP, du, g;
};

// dQ and dS to dsigma_eta and dsigma_eps, in the lo lanes.
inline V4 to_sigmas(V4 lo, const FilterParams &p)
{
    return lo * V4{1.0, 2.0 * p.sigma_eta, 2.0 * p.sigma_eps, 1.0};
}

// Period j of a block: the tangent step (the recurrences at the top of this
// file), each per-period constant read as a broadcast; the score of the
// period goes to score when it is not null.
template <bool kFma>
inline void tangent_step(const Model &m, const FilterParams &p, const Coef &c, int j,
                         Tangents &d, double *score)
{
    typedef Arith<kFma> A;
    const V4 zero = {};
    const V4 x = A::splat(c.x[j]), cF = A::splat(c.cF[j]), cA = A::splat(c.cA[j]);

    // dF = x du + dP
    const Tangent dF = {A::madd(x, d.du.lo, d.dP.lo), A::madd(x, d.du.hi, d.dP.hi)};

    // dll = -1/2 (1 - v^2/F) dF/F + (v/F) da
    if (score) {
        const V4 lo = to_sigmas(A::madd(cF, dF.lo, cA * d.da.lo), p);
        const V4 hi = A::madd(cF, dF.hi, cA * d.da.hi);
        for (int k = 0; k < 4; ++k)
            score[k] = lo[k];
        for (int k = 0; k < 3; ++k)
            score[4 + k] = hi[k];
    }
    d.g.lo = A::madd(cF, dF.lo, A::madd(cA, d.da.lo, d.g.lo));
    d.g.hi = A::madd(cF, dF.hi, A::madd(cA, d.da.hi, d.g.hi));

    // da' = L da + (v phi/F) dP - (v K/F) dF + (a + v P/F) dphi
    const V4 L = A::splat(c.L[j]), c1 = A::splat(c.c1[j]), nc2 = A::splat(c.nc2[j]);
    const V4 da_phi = A::template blend<0x1>(zero, A::splat(c.aPc[j]));
    const V4 da_lo = A::madd(L, d.da.lo, A::madd(c1, d.dP.lo, A::madd(nc2, dF.lo, da_phi)));
    const V4 da_hi = A::madd(L, d.da.hi, A::madd(nc2, dF.hi, c1 * d.dP.hi));

    // dP' = L^2 dP + K^2 x du + (2 P L dphi + dQ)
    const V4 L2 = A::splat(c.L2[j]), K2x = A::splat(c.K2x[j]);
    const V4 dP_direct = A::template blend<0xE>(A::splat(c.twoPL[j]), V4{0.0, 1.0, 0.0, 0.0});
    const V4 dP_lo = A::madd(L2, d.dP.lo, A::madd(K2x, d.du.lo, dP_direct));
    const V4 dP_hi = A::madd(L2, d.dP.hi, K2x * d.du.hi);

    // du' = beta du - 2 alpha v da + (omega dS + (u - S) dbeta) + (v^2 - S) dalpha
    const V4 beta = A::splat(m.beta), uA = A::splat(c.uA[j]);
    const V4 du_lo_direct = A::template blend<0x8>(V4{0.0, 0.0, m.omega, 0.0}, A::splat(c.ub[j]));
    const V4 du_hi_direct = A::template blend<0x1>(zero, A::splat(c.ua[j]));
    const V4 du_lo = A::madd(beta, d.du.lo, A::madd(uA, d.da.lo, du_lo_direct));
    const V4 du_hi = A::madd(beta, d.du.hi, A::madd(uA, d.da.hi, du_hi_direct));

    d.da = Tangent{da_lo, da_hi};
    d.dP = Tangent{dP_lo, dP_hi};
    d.du = Tangent{du_lo, du_hi};
}

inline void flush_tiny(Tangents &d)
{
    d.da = Tangent{flush_tiny(d.da.lo), flush_tiny(d.da.hi)};
    d.dP = Tangent{flush_tiny(d.dP.lo), flush_tiny(d.dP.hi)};
    d.du = Tangent{flush_tiny(d.du.lo), flush_tiny(d.du.hi)};
}

// The value's share of period t: v^2/F into quad, and the period's
// contribution when it is asked for.
template <bool kPeriods>
inline void account(double q, double F, double &quad, double *period_ll, int32_t t)
{
    quad += q;
    if (kPeriods && period_ll)
        period_ll[t] = -0.5 * ((kLog2Pi + log(F)) + q);
}

// Where period t's score goes, if anywhere.
template <bool kPeriods> inline double *score_row(double *period_grad, int32_t t)
{
    return kPeriods && period_grad ? period_grad + LOGLIK_PARAMS * int64_t(t) : nullptr;
}

inline double value(int32_t T, const LogSum &logF, double quad)
{
    return -0.5 * ((double(T) * kLog2Pi + logsum_total(logF)) + quad);
}

// The value alone (and the per-period contributions if asked for).
template <bool kPeriods>
inline double value_pass(int32_t T, const double *y, const double *x, const FilterParams &p,
                         double *period_ll)
{
    const Model m = make_model(p);
    double a = p.a0, P = p.p0, h = 1.0;
    LogSum logF = {1.0, 0, 0.0};
    double quad = 0.0;
    Raw r;
    for (int32_t t = 0; t < T; ++t) {
        const double F = filter_step(m, y[t], x[t], a, P, h, r, 0);
        logsum_add(logF, F);
        account<kPeriods>((r.v[0] * r.v[0]) * (1.0 / F), F, quad, period_ll, t);
    }
    return value(T, logF, quad);
}

// The value and the gradient (and the per-period outputs asked for).
//
// The filter runs a block ahead of the tangents: while the filter steps
// through block b, the tangent steps of block b - 1 run between its
// periods, on constants formed from the block's record at the start of
// block b. The filter's recursion is a chain of dependent operations (two
// divisions among them) that leaves most of the machine idle; the tangent
// steps of the block before depend on nothing the filter is computing, so
// they fill those idle slots instead of queueing behind the chain.
template <bool kFma, bool kPeriods>
inline double gradient_pass(int32_t T, const double *y, const double *x, const FilterParams &p,
                            double *grad, double *period_ll, double *period_grad)
{
    const Model m = make_model(p);
    Tangents d;
    d.da = Tangent{V4{}, V4{0, 1, 0, 0}};
    d.dP = Tangent{V4{}, V4{0, 0, 1, 0}};
    d.du = Tangent{V4{0, 0, 1, 0}, V4{}}; // u = S h with h = 1: du = dS
    d.g = Tangent{V4{}, V4{}};

    double a = p.a0, P = p.p0, h = 1.0;
    LogSum logF = {1.0, 0, 0.0};
    double quad = 0.0;

    Raw raw[2];
    Coef coef;
    const int32_t blocks = T / kBlock;
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t t = b * kBlock;
        Raw &r = raw[b & 1];
        if (b > 0) {
            make_coef<kFma>(m, raw[(b - 1) & 1], coef);
            for (int j = 0; j < kBlock; ++j)
                account<kPeriods>(coef.q[j], raw[(b - 1) & 1].F[j], quad, period_ll,
                                  t - kBlock + j);
        }
        for (int j = 0; j < kBlock; ++j) {
            logsum_add(logF, filter_step(m, y[t + j], x[t + j], a, P, h, r, j));
            if (b > 0)
                tangent_step<kFma>(m, p, coef, j, d,
                                   score_row<kPeriods>(period_grad, t - kBlock + j));
        }
        if ((b & 3) == 0)
            flush_tiny(d);
    }

    // The last full block's tangents, then the periods after it.
    if (blocks > 0) {
        const Raw &r = raw[(blocks - 1) & 1];
        const int32_t t = (blocks - 1) * kBlock;
        make_coef<kFma>(m, r, coef);
        for (int j = 0; j < kBlock; ++j) {
            account<kPeriods>(coef.q[j], r.F[j], quad, period_ll, t + j);
            tangent_step<kFma>(m, p, coef, j, d, score_row<kPeriods>(period_grad, t + j));
        }
    }
    const int32_t t = blocks * kBlock;
    const int rest = int(T - t);
    if (rest > 0) {
        Raw &r = raw[blocks & 1];
        for (int j = 0; j < rest; ++j)
            logsum_add(logF, filter_step(m, y[t + j], x[t + j], a, P, h, r, j));
        // Unused lanes: copies of a used one.
        for (int j = rest; j < kBlock; ++j) {
            r.v[j] = r.v[0];
            r.F[j] = r.F[0];
            r.K[j] = r.K[0];
            r.a[j] = r.a[0];
            r.P[j] = r.P[0];
            r.h[j] = r.h[0];
            r.x[j] = r.x[0];
        }
        make_coef<kFma>(m, r, coef);
        for (int j = 0; j < rest; ++j) {
            account<kPeriods>(coef.q[j], r.F[j], quad, period_ll, t + j);
            tangent_step<kFma>(m, p, coef, j, d, score_row<kPeriods>(period_grad, t + j));
        }
    }

    if (grad) {
        const V4 lo = to_sigmas(d.g.lo, p);
        for (int k = 0; k < 4; ++k)
            grad[k] = lo[k];
        for (int k = 0; k < 3; ++k)
            grad[4 + k] = d.g.hi[k];
    }
    return value(T, logF, quad);
}

// Picks the pass for what was asked.
template <bool kFma>
inline double dispatch(int32_t T, const double *y, const double *x, const FilterParams &p,
                       double *grad, double *period_ll, double *period_grad)
{
    if (grad)
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            grad[k] = 0.0;
    if (T <= 0)
        return 0.0;
    if (!grad && !period_grad)
        return period_ll ? value_pass<true>(T, y, x, p, period_ll)
                         : value_pass<false>(T, y, x, p, nullptr);
    if (period_ll || period_grad)
        return gradient_pass<kFma, true>(T, y, x, p, grad, period_ll, period_grad);
    return gradient_pass<kFma, false>(T, y, x, p, grad, nullptr, nullptr);
}

} // namespace

extern "C" double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                                 FilterParams params, double *grad,
                                                 double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}

#if LOGLIK_AVX2
// flatten: the whole pass is compiled inside this function, for AVX2 and FMA.
extern "C" __attribute__((target("avx2,fma"), flatten)) double
KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x, FilterParams params,
                              double *grad, double *period_ll, double *period_grad)
{
    return dispatch<true>(T, y, x, params, grad, period_ll, period_grad);
}

extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
// No AVX2 path in this build: the name stands for the portable one.
extern "C" double KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x,
                                                FilterParams params, double *grad,
                                                double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}

extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return 0;
}
#endif

extern "C" double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                           FilterParams params, double *grad,
                                           double *period_ll, double *period_grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_LogLik_Avx2(T, y, x, params, grad, period_ll, period_grad);
    return KalmanFil_GarchSt_LogLik_Plain(T, y, x, params, grad, period_ll, period_grad);
}

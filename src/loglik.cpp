#include "loglik.h"
#include "loglik_paths.h"

#include <math.h>
#include <string.h>

// Forward-mode differentiation of the filter recursion. Each of a, P and h
// carries its derivatives with respect to the seven scalars (phi, sigma_eta,
// sigma_eps, beta, alpha, a0, p0) through the one pass. The parameters enter
// the recursion only through phi, Q = sigma_eta^2, S = sigma_eps^2, beta,
// alpha and the starting values, so dQ is 2 sigma_eta in the sigma_eta lane
// and 0 elsewhere, dS is 2 sigma_eps in the sigma_eps lane, and so on.
//
// The value part repeats the filter's own evaluation of v, F, K and of the
// updates, so v_t and F_t are the filter's to the bit. The tangents carry no
// such promise: they are regrouped around fused multiply-adds where the
// machine has them.
//
// With L = phi - K and dF = S x dh + x h dS + dP, the tangent recurrences are
//
//   dK  = (phi/F) dP - (K/F) dF + (P/F) dphi
//   da' = L da + v dK + a dphi                                   (dv = -da)
//   dP' = L^2 dP + K^2 (S x dh + x h dS) + 2 P L dphi + dQ
//   dh' = beta dh - (2 alpha v / S) da + (h - 1) dbeta + (v^2/S - 1) dalpha
//         - (alpha v^2 / S^2) dS
//   dll = -1/2 (1 - v^2/F) dF/F + (v/F) da
//
// The dP' line is P' = Phi2 P + Q - K^2 F differentiated with dK put in
// (its terms in dP and dF collect to L^2 dP + K^2 (dF - dP)): a sum of
// non-negative terms, and dP' no longer waits for dK.

namespace {

const double kLog2Pi = 1.8378770664093454836; // log(2 pi)
const double kLn2 = 0.69314718055994530942;

// Seven tangents in two vectors of four: lo holds phi, sigma_eta,
// sigma_eps, beta; hi holds alpha, a0, p0 and an unused lane.
typedef double V4 __attribute__((vector_size(32)));
struct Tangent {
    V4 lo, hi;
};

inline V4 splat(double s)
{
    return V4{s, s, s, s};
}

// Tangents that die out (those of a0 and p0 shrink by about |phi - K| each
// period) would sink into subnormal numbers and, once at the smallest one,
// can stay there for good: 2^-1074 times a factor above 1/2 rounds back to
// 2^-1074. Arithmetic on subnormals is many times slower, so lanes below
// 2^-1000 are set to zero; their share of any later derivative is below
// 1e-300 of the tangents that carry it. NaNs are kept.
typedef int64_t M4 __attribute__((vector_size(32)));

inline V4 flush_tiny(V4 d)
{
    const M4 abs_bits = (M4)d & (M4{} + INT64_MAX);
    const M4 tiny = (V4)abs_bits < splat(0x1p-1000);
    return (V4)((M4)d & ~tiny);
}

// a * b + c, fused where the machine has it.
template <bool kFma> struct Arith;
template <> struct Arith<false> {
    static V4 madd(V4 a, V4 b, V4 c) { return a * b + c; }
};
#if defined(__x86_64__)
template <> struct Arith<true> {
    __attribute__((target("avx2,fma"))) static V4 madd(V4 a, V4 b, V4 c)
    {
        return __builtin_ia32_vfmaddpd256(a, b, c);
    }
};
#endif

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

// The model's constants, as the filter forms them, and those of the
// tangent step.
struct Model {
    double phi, beta, alpha, Q, S, Phi2, omega;
    double invS, m2aS; // 1/S, -2 alpha / S
    // Lanes of the lo vector (phi, sigma_eta, sigma_eps, beta) and the hi
    // vector (alpha, a0, p0, -) that the model's constants enter directly.
    V4 E_phi;  // dphi
    V4 E_F;    // dS, in dF
    V4 C_Q;    // dQ, in dP'
    V4 E_hS;   // dS in dh', per unit v^2/S
    V4 E_beta, C_beta, E_alpha, C_alpha;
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
    m.invS = 1.0 / m.S;
    m.m2aS = -2.0 * p.alpha * m.invS;
    m.E_phi = V4{1, 0, 0, 0};
    m.E_F = V4{0, 0, 2.0 * p.sigma_eps, 0};
    m.C_Q = V4{0, 2.0 * p.sigma_eta, 0, 0};
    m.E_hS = V4{0, 0, -2.0 * p.sigma_eps * p.alpha * m.invS, 0};
    m.E_beta = V4{0, 0, 0, 1};
    m.C_beta = V4{0, 0, 0, -1};
    m.E_alpha = V4{1, 0, 0, 0};
    m.C_alpha = V4{-1, 0, 0, 0};
    return m;
}

// What one period of the filter computed, and the values it started from.
struct Period {
    double v, F, K, invF, a, P, h, x;
};

// The filter's step, in its order of evaluation: period t from the state
// (a, P, h), which it then advances to period t + 1.
inline void filter_step(const Model &m, double y, double x, double &a, double &P, double &h,
                        Period &out)
{
    const double v = y - a;
    const double F = (m.S * h) * x + P;
    const double K = (m.phi * P) / F;
    out.v = v;
    out.F = F;
    out.K = K;
    out.invF = 1.0 / F;
    out.a = a;
    out.P = P;
    out.h = h;
    out.x = x;
    a = m.phi * a + K * v;
    P = (m.Phi2 * P + m.Q) - (K * K) * F;
    h = (m.beta * h + m.omega) + ((m.alpha * v) * v) / m.S;
}

// The tangents of a, P and h and the gradient so far.
struct Tangents {
    Tangent da, dP, dh, g;
};

// One period's tangent step (the recurrences at the top of this file),
// written so that each line is a few fused multiply-adds on per-period
// constants; the score of the period goes to score when it is not null.
template <bool kFma>
inline void tangent_step(const Model &m, const Period &c, Tangents &d, double *score)
{
    typedef Arith<kFma> A;
    const double L = m.phi - c.K;
    const double xS = m.S * c.x;
    const double xh = c.x * c.h;
    const double cA = c.v * c.invF;
    const double q = c.v * cA;
    const double cF = (q - 1.0) * (0.5 * c.invF);
    const double K2 = c.K * c.K;

    // dF = S x dh + x h dS + dP
    const V4 vxS = splat(xS);
    Tangent dF;
    dF.lo = A::madd(vxS, d.dh.lo, A::madd(splat(xh), m.E_F, d.dP.lo));
    dF.hi = A::madd(vxS, d.dh.hi, d.dP.hi);

    // dll = -1/2 (1 - v^2/F) dF/F + (v/F) da
    const V4 vcF = splat(cF), vcA = splat(cA);
    if (score) {
        const V4 lo = A::madd(vcF, dF.lo, vcA * d.da.lo);
        const V4 hi = A::madd(vcF, dF.hi, vcA * d.da.hi);
        memcpy(score, &lo, 4 * sizeof(double));
        memcpy(score + 4, &hi, 3 * sizeof(double));
    }
    d.g.lo = A::madd(vcF, dF.lo, A::madd(vcA, d.da.lo, d.g.lo));
    d.g.hi = A::madd(vcF, dF.hi, A::madd(vcA, d.da.hi, d.g.hi));

    // da' = L da + v dK + a dphi, with v dK = (v phi/F) dP - (v K/F) dF + (v P/F) dphi
    const V4 vL = splat(L), c1 = splat(cA * m.phi), c2 = splat(-(cA * c.K));
    const V4 da_lo = A::madd(vL, d.da.lo,
                             A::madd(c1, d.dP.lo,
                                     A::madd(c2, dF.lo, splat(c.a + cA * c.P) * m.E_phi)));
    const V4 da_hi = A::madd(vL, d.da.hi, A::madd(c1, d.dP.hi, c2 * dF.hi));

    // dP' = L^2 dP + K^2 (S x dh + x h dS) + 2 P L dphi + dQ
    const V4 L2 = splat(L * L), K2xS = splat(K2 * xS);
    const V4 dPd = A::madd(splat(2.0 * (c.P * L)), m.E_phi, A::madd(splat(K2 * xh), m.E_F, m.C_Q));
    const V4 dP_lo = A::madd(L2, d.dP.lo, A::madd(K2xS, d.dh.lo, dPd));
    const V4 dP_hi = A::madd(L2, d.dP.hi, K2xS * d.dh.hi);

    // dh' = beta dh - (2 alpha v/S) da + (h - 1) dbeta + (v^2/S - 1) dalpha
    //       - (alpha v^2/S^2) dS
    const V4 vbeta = splat(m.beta), hA = splat(m.m2aS * c.v), vvS = splat((c.v * c.v) * m.invS);
    const V4 dhd_lo = A::madd(vvS, m.E_hS, A::madd(splat(c.h), m.E_beta, m.C_beta));
    const V4 dhd_hi = A::madd(vvS, m.E_alpha, m.C_alpha);
    const V4 dh_lo = A::madd(vbeta, d.dh.lo, A::madd(hA, d.da.lo, dhd_lo));
    const V4 dh_hi = A::madd(vbeta, d.dh.hi, A::madd(hA, d.da.hi, dhd_hi));

    d.da.lo = da_lo;
    d.da.hi = da_hi;
    d.dP.lo = dP_lo;
    d.dP.hi = dP_hi;
    d.dh.lo = dh_lo;
    d.dh.hi = dh_hi;
}

// One pass. kTangents: carry the derivatives; kPeriods: write the
// per-period contributions that were asked for.
//
// The filter runs one period ahead of the tangents: the loop's body is the
// filter step of period t and the tangent step of period t - 1. The
// filter's recursion is a chain of dependent operations (two divisions
// among them) that leaves most of the machine idle; the tangent step of the
// period before depends on nothing the filter is computing, so it fills
// those idle slots instead of queueing behind the chain.
template <bool kFma, bool kTangents, bool kPeriods>
inline double pass(int32_t T, const double *y, const double *x, const FilterParams &p,
                   double *grad, double *period_ll, double *period_grad)
{
    const Model m = make_model(p);
    Tangents d;
    d.da = Tangent{V4{}, V4{0, 1, 0, 0}};
    d.dP = Tangent{V4{}, V4{0, 0, 1, 0}};
    d.dh = Tangent{V4{}, V4{}};
    d.g = Tangent{V4{}, V4{}};

    double a = p.a0, P = p.p0, h = 1.0;
    LogSum logF = {1.0, 0, 0.0};
    double quad = 0.0; // sum of v^2/F

    Period prev = {};
    for (int32_t t = 0; t < T; ++t) {
        Period cur;
        filter_step(m, y[t], x[t], a, P, h, cur);
        const double q = (cur.v * cur.v) * cur.invF;
        logsum_add(logF, cur.F);
        quad += q;
        if (kPeriods && period_ll)
            period_ll[t] = -0.5 * ((kLog2Pi + log(cur.F)) + q);
        if (kTangents && (t & 15) == 0) {
            d.da = Tangent{flush_tiny(d.da.lo), flush_tiny(d.da.hi)};
            d.dP = Tangent{flush_tiny(d.dP.lo), flush_tiny(d.dP.hi)};
            d.dh = Tangent{flush_tiny(d.dh.lo), flush_tiny(d.dh.hi)};
        }
        if (kTangents && t > 0)
            tangent_step<kFma>(m, prev, d,
                               kPeriods && period_grad ? period_grad + LOGLIK_PARAMS * int64_t(t - 1)
                                                       : nullptr);
        prev = cur;
    }
    if (kTangents)
        tangent_step<kFma>(m, prev, d,
                           kPeriods && period_grad ? period_grad + LOGLIK_PARAMS * int64_t(T - 1)
                                                   : nullptr);

    if (grad) {
        memcpy(grad, &d.g.lo, 4 * sizeof(double));
        memcpy(grad + 4, &d.g.hi, 3 * sizeof(double));
    }
    return -0.5 * ((double(T) * kLog2Pi + logsum_total(logF)) + quad);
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
    const bool tangents = grad || period_grad;
    if (period_ll || period_grad)
        return tangents ? pass<kFma, true, true>(T, y, x, p, grad, period_ll, period_grad)
                        : pass<kFma, false, true>(T, y, x, p, grad, period_ll, period_grad);
    return tangents ? pass<kFma, true, false>(T, y, x, p, grad, period_ll, period_grad)
                    : pass<kFma, false, false>(T, y, x, p, grad, period_ll, period_grad);
}

} // namespace

extern "C" double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                                 FilterParams params, double *grad,
                                                 double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}

#if defined(__x86_64__)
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
extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return 0;
}
#endif

extern "C" double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                           FilterParams params, double *grad,
                                           double *period_ll, double *period_grad)
{
#if defined(__x86_64__)
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_LogLik_Avx2(T, y, x, params, grad, period_ll, period_grad);
#endif
    return KalmanFil_GarchSt_LogLik_Plain(T, y, x, params, grad, period_ll, period_grad);
}

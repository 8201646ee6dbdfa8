// The pass that the seven-parameter log-likelihood (loglik.cpp) and the
// model (model.cpp) are built from: the filter's step with its record of
// each period, the tangent step of the exact gradient, the value's sums, and
// the value and gradient passes over them. Internal to those two files; each
// compiles its own copy (the anonymous namespace), for its portable and its
// AVX2 entries.
#ifndef ZANTREL_LOGLIK_PASS_H
#define ZANTREL_LOGLIK_PASS_H

// The value part (v, F, K, the updates, the log-likelihood's terms) is
// evaluated in the order and grouping written, with no contraction into
// fused multiply-adds, whatever the build's flags: the AVX2 path below is
// compiled for a target that has them, and a contracted F or P can part from
// the filter's by any amount (a vague start's P - K^2 F cancels). Only the
// tangents use fused operations, through explicit intrinsics.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "filter.h"
#include "filter_step.h"
#include "loglik.h"
#include "model.h"

#include <math.h>
#include <stdint.h>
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
// The value part is the filter's own step (filter_step.h, which the filter
// uses too) evaluated without contraction, so v_t and F_t are the filter's
// to the bit. The tangents carry no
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
//
// The model (model.h) adds the mean mu in the eighth lane. Its tangent rides
// in da: the lane carries d(a + mu), so that dv = -da holds as before and
// the recurrences stand unchanged but for a direct share 1 - phi in da'
// (b = a + mu has b' = phi b + K v + (1 - phi) mu). A missing period is the
// step with K = 0 and no term (v, 1/F read as 0), whose variance update
// u' = beta u + omega S + alpha x u gives
//
//   du'  = (beta + alpha x) du + (u - S) dbeta + (x u - S) dalpha + omega dS;
//
// the diffuse period (a = phi (y - mu), P = Phi2 H + Q after it, H = x u)
// has L = 0, da' = (y - mu) dphi + (1 - phi) dmu, dP' = Phi2 x du + 2 phi H
// dphi + dQ, and the same du' as a missing one.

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

// The model's constants, as the filter forms them, and the mean (0 for
// KalmanFil_GarchSt_LogLik, whose y is taken as it is).
struct Model {
    double phi, beta, alpha, Q, S, Phi2, omega, mu;
    double h1; // the variance factor of the first period (1 unless the model's h0 says)
    // The tangent step's constant vectors, formed once for the pass: the
    // mean's direct share 1 - phi in its lane of da', omega in the lane of
    // S of du', -phi and beta in every lane.
    V4 mean_share, omega_share, nphi, beta4;
};

inline Model make_model(const FilterParams &p, double mu)
{
    Model m;
    m.phi = p.phi;
    m.beta = p.beta;
    m.alpha = p.alpha;
    m.Q = FILTER_SQUARE(p.sigma_eta);
    m.S = FILTER_SQUARE(p.sigma_eps);
    m.Phi2 = FILTER_SQUARE(p.phi);
    m.omega = FILTER_OMEGA(p.beta, p.alpha);
    m.mu = mu;
    m.h1 = 1.0;
    m.mean_share = V4{0.0, 0.0, 0.0, 1.0 - m.phi};
    m.omega_share = V4{0.0, 0.0, m.omega, 0.0};
    m.nphi = V4{-m.phi, -m.phi, -m.phi, -m.phi};
    m.beta4 = V4{m.beta, m.beta, m.beta, m.beta};
    return m;
}

// The state a pass starts from, and advances.
struct State {
    double a, P, h;
};

// The tangent step works on blocks of four periods: the per-period
// constants of a block are formed together, four periods in one vector.
enum { kBlock = 4 };

// What the filter computed and started from in each period of a block. A
// missing period is recorded as v = 0, K = 0, F = +inf (no information),
// with mx = x (0 in an observed period) for its variance update.
struct alignas(32) Raw {
    double v[kBlock], F[kBlock], K[kBlock], a[kBlock], P[kBlock], h[kBlock], x[kBlock];
    double mx[kBlock];
    bool observed[kBlock];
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
    double ub[kBlock], ua[kBlock];             // u - S, v^2 - S (x u - S if missing)
    double uB[kBlock];                         // beta (+ alpha x if missing); model only
    double cL[kBlock], wq[kBlock];             // w v/F, w v^2/F: Student-t terms only
};

// Student-t observation noise with nu > 2 degrees of freedom, scaled to the
// variance F: the period's term is
//   C(nu) - 1/2 log F - (nu + 1)/2 log(1 + q/(nu - 2)),   q = v^2/F,
// with C(nu) = log G((nu + 1)/2) - log G(nu/2) - 1/2 log(pi (nu - 2)).
// Its derivatives in F and v are the normal ones with q and v weighted by
// w = (nu + 1)/(nu - 2 + q): dll = -1/2 (1 - w q) dF/F + (w v/F) da. The
// recursion (v, F, h) is untouched. nu = inf (limit) is the normal model;
// the derivative in lambda = 1/nu is then the limit (q^2 - 6 q + 3)/4.
struct TNoise {
    bool limit;        // nu = inf: the normal terms, w = 1
    double nu, nm2, np1; // nu, nu - 2, nu + 1
    double inv_nm2;    // 1/(nu - 2)
    double C, dC;      // C(nu) and dC/dlambda
};

// Up to this nu the derivative in nu is formed from the sums of w q and of
// log(1 + r), whose difference cancels to about nu^2 eps of the result;
// beyond it each period's share is formed without cancellation (t_share).
const double kTShareNu = 64.0;

// The filter's step, in its order of evaluation: period t from the state
// (a, P, h), which it then advances to period t + 1. The model's step takes
// y - mu for y, and a NaN y as a missing period (model.h). Returns whether
// the period has a term.
template <bool kModel>
inline bool filter_step(const Model &m, double y, double x, State &s, Raw &r, int j)
{
    const double a = s.a, P = s.P, h = s.h;
    r.a[j] = a;
    r.P[j] = P;
    r.h[j] = h;
    r.x[j] = x;
    if (kModel && y != y) {
        r.v[j] = 0.0;
        r.F[j] = HUGE_VAL;
        r.K[j] = 0.0;
        r.mx[j] = x;
        r.observed[j] = false;
        s.a = FILTER_MISSING_NEXT_A(m.phi, a);
        s.P = FILTER_MISSING_NEXT_P(m.Phi2, P, m.Q);
        s.h = FILTER_MISSING_NEXT_H(m.beta, h, m.omega, m.alpha, x);
        return false;
    }
    const double v = kModel ? (y - m.mu) - a : y - a;
    const double F = FILTER_F(m.S, h, x, P);
    const double K = FILTER_K(m.phi, P, F);
    r.v[j] = v;
    r.F[j] = F;
    r.K[j] = K;
    r.mx[j] = 0.0;
    r.observed[j] = true;
    s.a = FILTER_NEXT_A(m.phi, a, K, v);
    s.P = FILTER_NEXT_P(m.Phi2, P, m.Q, K, F);
    s.h = FILTER_NEXT_H(m.beta, h, m.omega, m.alpha, v, m.S);
    return true;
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
// (v * v) * (1 / F) as the filter's rows give it, to the bit. A missing
// period (v = K = 1/F = 0) comes out as the step with no information.
template <bool kFma, bool kModel, bool kT = false>
inline void make_coef(const Model &m, const Raw &r, Coef &c, const TNoise *tn = nullptr)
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
    if (kT && !tn->limit) {
        const V4 w = A::splat(tn->np1) / (A::splat(tn->nm2) + q);
        const V4 wq = w * q;
        store(c.wq, wq);
        store(c.cL, (w * v) * invF);
        store(c.cF, A::madd(wq, hF, -hF));
    } else {
        if (kT) {
            store(c.wq, q);
            store(c.cL, cA);
        }
        store(c.cF, A::madd(q, hF, -hF));
    }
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
    if (kModel) {
        const V4 mx = load(r.mx);
        store(c.ua, A::madd(mx, S * h, vv) - S);
        store(c.uB, A::madd(A::splat(m.alpha), mx, A::splat(m.beta)));
    } else {
        store(c.ua, vv - S);
    }
}

// The tangents of a, P and u = S h and the gradient so far.
struct Tangents {
    Tangent da, dP, du, g;
};

// Regression effects in the mean (the model's y_t - z_t'gamma in place of
// y_t), in G groups of four lanes. Each effect's tangent follows the mean's:
// its lane of da carries d(a_t + z_jt gamma_j)/d gamma_j, so dv = -da holds,
// and the direct share of da' is z_j,t+1 - phi z_jt (1 - phi for mu). z is
// read as 0 in a period without an observation (its v is never formed),
// which leaves the recursion exact whatever z holds there. No effects (G = 0):
// an empty struct, and the pass is the one without them.
template <int G> struct Effects {
    const double *y = nullptr;     // the pass's observations (which periods are observed)
    const double *z = nullptr;     // period t's k regressors at z[k t + j]
    const double *gamma = nullptr; // the k effects
    int32_t k = 0, T = 0;
    V4 da[G], dP[G], du[G], g[G];
    V4 zcur[G]; // the masked regressors of the period the next tangent step takes
    M4 lanes[G]; // all bits set in the lanes of the k effects
};
template <> struct Effects<0> {
};

// Period t's regressors in G groups of four, zero-padded, and zero in a
// period without an observation or after the sample.
// Away from the end of the array the row is read four at a time, the lanes
// past k (the next period's) masked off. kInside: t is at least eight
// periods before the end (the gradient pass's main loop), where both hold
// without a test: 4 G < k + 4 <= 8 k.
template <int G, bool kInside = false>
inline void load_row(const Effects<G> &e, int32_t t, V4 out[G])
{
    if (!((kInside || t < e.T) && e.y[t] == e.y[t])) {
        for (int i = 0; i < G; ++i)
            out[i] = V4{};
        return;
    }
    const double *row = e.z + int64_t(e.k) * t;
    if (kInside || int64_t(e.k) * t + 4 * G <= int64_t(e.k) * e.T) {
        // All groups but the last are full (4 (G - 1) < k).
        for (int i = 0; i < G - 1; ++i)
            out[i] = load(row + 4 * i);
        out[G - 1] = (V4)((M4)load(row + 4 * (G - 1)) & e.lanes[G - 1]);
        return;
    }
    for (int i = 0; i < G; ++i) {
        V4 v;
        for (int l = 0; l < 4; ++l)
            v[l] = 4 * i + l < e.k ? row[4 * i + l] : 0.0;
        out[i] = v;
    }
}

// z_t'gamma, the products summed in the effects' order (G > 0).
template <int G> inline double effect(const Effects<G> *e, int32_t t)
{
    const double *zt = e->z + int64_t(e->k) * t;
    double s = zt[0] * e->gamma[0];
    for (int32_t j = 1; j < e->k; ++j)
        s = s + zt[j] * e->gamma[j];
    return s;
}

// y_t less z_t'gamma.
template <int G> inline double adjusted(const Effects<G> *e, const double *y, int32_t t)
{
    if constexpr (G == 0)
        return y[t];
    else
        return y[t] - effect(e, t);
}

// The same for the four periods t, ..., t + 3 (all before the end), one
// period in each lane: the products summed in the effects' order, as
// effect() sums them, so that each lane is adjusted()'s to the bit. The
// gradient pass forms a block's values while the filter steps through the
// block before, off the filter's chain.
template <int G>
inline void adjusted_block(const Effects<G> *e, const double *y, int32_t t, double out[kBlock])
{
    if constexpr (G > 0) {
        const int64_t k = e->k;
        const double *z = e->z + k * t;
        V4 s = V4{z[0], z[k], z[2 * k], z[3 * k]} * e->gamma[0];
        for (int64_t j = 1; j < k; ++j)
            s = s + V4{z[j], z[k + j], z[2 * k + j], z[3 * k + j]} * e->gamma[j];
        store(out, load(y + t) - s);
    }
}

// The tangents of the effects at the start: d(a + z_0'gamma) = z_0.
template <int G> inline void effects_start(Effects<G> &e)
{
    if constexpr (G > 0) {
        for (int i = 0; i < G; ++i)
            for (int l = 0; l < 4; ++l)
                e.lanes[i][l] = 4 * i + l < e.k ? -1 : 0;
        load_row(e, 0, e.zcur);
        for (int i = 0; i < G; ++i) {
            e.da[i] = e.zcur[i];
            e.dP[i] = e.du[i] = e.g[i] = V4{};
        }
    }
}

// The pass from period t0 on: the pointers move, the tangents stay.
template <int G> inline void effects_advance(Effects<G> &e, int32_t t0)
{
    if constexpr (G > 0) {
        e.y += t0;
        e.z += int64_t(e.k) * t0;
        e.T -= t0;
    }
}

template <int G> inline int32_t effects_count(const Effects<G> *e)
{
    if constexpr (G == 0)
        return 0;
    else
        return e->k;
}

// The tangents at a known start (a0, p0, h = 1: u = S, du = dS); the
// model's da also carries d(a + mu) in its eighth lane.
inline Tangents known_start(bool with_mean)
{
    Tangents d;
    d.da = Tangent{V4{}, V4{0, 1, 0, with_mean ? 1.0 : 0.0}};
    d.dP = Tangent{V4{}, V4{0, 0, 1, 0}};
    d.du = Tangent{V4{0, 0, 1, 0}, V4{}};
    d.g = Tangent{V4{}, V4{}};
    return d;
}

// ... and at a diffuse start, which a0 and p0 do not enter.
inline Tangents diffuse_start()
{
    Tangents d = known_start(true);
    d.da.hi = V4{0, 0, 0, 1};
    d.dP.hi = V4{};
    return d;
}

// dQ and dS to dsigma_eta and dsigma_eps, in the lo lanes.
inline V4 to_sigmas(V4 lo, const FilterParams &p)
{
    return lo * V4{1.0, 2.0 * p.sigma_eta, 2.0 * p.sigma_eps, 1.0};
}

// Period j of a block: the tangent step (the recurrences at the top of this
// file), each per-period constant read as a broadcast; the score of the
// period goes to score when it is not null (7 derivatives, 8 for the model).
template <bool kFma, bool kModel, int G = 0, bool kT = false, bool kInside = false>
inline void tangent_step(const Model &m, const FilterParams &p, const Coef &c, int j,
                         Tangents &d, double *score, Effects<G> *e = nullptr, int32_t t = 0)
{
    typedef Arith<kFma> A;
    const V4 zero = {};
    const V4 x = A::splat(c.x[j]), cF = A::splat(c.cF[j]);
    // cA: v/F of the state's update; cL: the likelihood's weight of da (the
    // same but for Student-t noise).
    const V4 cA = A::splat(c.cA[j]), cL = kT ? A::splat(c.cL[j]) : cA;

    // dF = x du + dP
    const Tangent dF = {A::madd(x, d.du.lo, d.dP.lo), A::madd(x, d.du.hi, d.dP.hi)};

    // dll = -1/2 (1 - v^2/F) dF/F + (v/F) da
    if (score) {
        const V4 lo = to_sigmas(A::madd(cF, dF.lo, cL * d.da.lo), p);
        const V4 hi = A::madd(cF, dF.hi, cL * d.da.hi);
        for (int k = 0; k < 4; ++k)
            score[k] = lo[k];
        for (int k = 0; k < (kModel ? 4 : 3); ++k)
            score[4 + k] = hi[k];
    }
    d.g.lo = A::madd(cF, dF.lo, A::madd(cL, d.da.lo, d.g.lo));
    d.g.hi = A::madd(cF, dF.hi, A::madd(cL, d.da.hi, d.g.hi));

    // da' = L da + (v phi/F) dP - (v K/F) dF + (a + v P/F) dphi (+ (1 - phi) dmu)
    const V4 L = A::splat(c.L[j]), c1 = A::splat(c.c1[j]), nc2 = A::splat(c.nc2[j]);
    const V4 da_phi = A::template blend<0x1>(zero, A::splat(c.aPc[j]));
    const V4 da_lo = A::madd(L, d.da.lo, A::madd(c1, d.dP.lo, A::madd(nc2, dF.lo, da_phi)));
    const V4 da_hi =
        kModel ? A::madd(L, d.da.hi,
                         A::madd(nc2, dF.hi, A::madd(c1, d.dP.hi, m.mean_share)))
               : A::madd(L, d.da.hi, A::madd(nc2, dF.hi, c1 * d.dP.hi));

    // dP' = L^2 dP + K^2 x du + (2 P L dphi + dQ)
    const V4 L2 = A::splat(c.L2[j]), K2x = A::splat(c.K2x[j]);
    const V4 dP_direct = A::template blend<0xE>(A::splat(c.twoPL[j]), V4{0.0, 1.0, 0.0, 0.0});
    const V4 dP_lo = A::madd(L2, d.dP.lo, A::madd(K2x, d.du.lo, dP_direct));
    const V4 dP_hi = A::madd(L2, d.dP.hi, K2x * d.du.hi);

    // du' = beta du - 2 alpha v da + (omega dS + (u - S) dbeta) + (v^2 - S) dalpha
    // (beta + alpha x for beta, x u for v^2 in a missing period)
    const V4 beta = kModel ? A::splat(c.uB[j]) : m.beta4, uA = A::splat(c.uA[j]);
    const V4 du_lo_direct = A::template blend<0x8>(m.omega_share, A::splat(c.ub[j]));
    const V4 du_hi_direct = A::template blend<0x1>(zero, A::splat(c.ua[j]));
    const V4 du_lo = A::madd(beta, d.du.lo, A::madd(uA, d.da.lo, du_lo_direct));
    const V4 du_hi = A::madd(beta, d.du.hi, A::madd(uA, d.da.hi, du_hi_direct));

    // The effects' lanes: the same recurrences, with the direct share
    // z_{t+1} - phi z_t in da' and none elsewhere.
    if constexpr (G > 0) {
        V4 zn[G];
        load_row<G, kInside>(*e, t + 1, zn);
        const V4 nphi = m.nphi;
        for (int i = 0; i < G; ++i) {
            const V4 dFe = A::madd(x, e->du[i], e->dP[i]);
            if (score) {
                const V4 s = A::madd(cF, dFe, cL * e->da[i]);
                for (int l = 0; l < 4 && 4 * i + l < e->k; ++l)
                    score[MODEL_PARAMS + 4 * i + l] = s[l];
            }
            e->g[i] = A::madd(cF, dFe, A::madd(cL, e->da[i], e->g[i]));
            const V4 direct = A::madd(nphi, e->zcur[i], zn[i]);
            const V4 da_e = A::madd(L, e->da[i], A::madd(c1, e->dP[i], A::madd(nc2, dFe, direct)));
            const V4 dP_e = A::madd(L2, e->dP[i], K2x * e->du[i]);
            const V4 du_e = A::madd(beta, e->du[i], uA * e->da[i]);
            e->da[i] = da_e;
            e->dP[i] = dP_e;
            e->du[i] = du_e;
            e->zcur[i] = zn[i];
        }
    }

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

template <int G> inline void flush_tiny(Effects<G> *e)
{
    if constexpr (G > 0)
        for (int i = 0; i < G; ++i) {
            e->da[i] = flush_tiny(e->da[i]);
            e->dP[i] = flush_tiny(e->dP[i]);
            e->du[i] = flush_tiny(e->du[i]);
        }
}

// The value's sums: log F over the terms, v^2/F over the terms, the count.
struct Sums {
    LogSum logF = {1.0, 0, 0.0};
    double quad = 0.0;
    int64_t terms = 0;
    // Student-t noise: log(1 + q/(nu - 2)) summed (as a product), w q summed,
    // the terms' share A of the derivative in nu summed (beyond kTShareNu),
    // q^2 summed (the limit's derivative in 1/nu).
    // Beyond kTShareNu the log's error would be multiplied by (nu + 1)/2:
    // there the logs are log1p's, summed in logT1.
    LogSum logT = {1.0, 0, 0.0};
    double logT1 = 0.0, wq = 0.0, dnu = 0.0, quad2 = 0.0;
};

inline double value(const Sums &s)
{
    if (s.terms == 0)
        return 0.0; // not -0.0
    return -0.5 * ((double(s.terms) * kLog2Pi + logsum_total(s.logF)) + s.quad);
}

// The value's share of period t: v^2/F into quad, and the period's
// contribution when it is asked for (0 for a period without a term).
template <bool kPeriods>
inline void account(bool observed, double q, double F, Sums &sums, double *period_ll, int32_t t)
{
    if (!observed) {
        if (kPeriods && period_ll)
            period_ll[t] = 0.0;
        return;
    }
    sums.quad += q;
    if (kPeriods && period_ll)
        period_ll[t] = -0.5 * ((kLog2Pi + log(F)) + q);
}

// A period's share of the derivative in nu past C'(nu):
//   A = (w q)/(2 (nu - 2)) - 1/2 log(1 + r),   r = q/(nu - 2),
// which is O(1/nu^2) while each part is O(1/nu). Written as
// 1/2 (r/(1 + r) - log(1 + r)) + 3/2 rho r/(1 + r), rho = 1/(nu - 2), with
// the first bracket from its series -sum_k (-r)^k (k - 1)/k for small r,
// nothing cancels.
inline double t_share(double wq, double l1, const TNoise &tn)
{
    const double s = wq / tn.np1; // r/(1 + r)
    const double r = s / (1.0 - s);
    double b;
    if (r < 0.1) {
        b = 0.0;
        for (int k = 16; k >= 2; --k)
            b = (b - double(k - 1) / double(k)) * -r;
        b *= -r;
    } else {
        b = s - l1;
    }
    return 0.5 * b + 1.5 * (s / tn.nm2);
}

// ... with Student-t noise: wq = w q (q in the limit); lambda, when not
// null, receives the period's derivative in 1/nu.
template <bool kPeriods>
inline void account_t(bool observed, double q, double wq, double F, const TNoise &tn, Sums &sums,
                      double *period_ll, int32_t t, double *lambda)
{
    if (!observed) {
        if (kPeriods && period_ll)
            period_ll[t] = 0.0;
        if (kPeriods && lambda)
            *lambda = 0.0;
        return;
    }
    sums.quad += q;
    if (tn.limit) {
        sums.quad2 += q * q;
        if (kPeriods && period_ll)
            period_ll[t] = -0.5 * ((kLog2Pi + log(F)) + q);
        if (kPeriods && lambda)
            *lambda = ((q * q - 6.0 * q) + 3.0) * 0.25;
        return;
    }
    const bool share_here = tn.nu > kTShareNu;
    if (!share_here)
        logsum_add(sums.logT, 1.0 + q * tn.inv_nm2);
    sums.wq += wq;
    if (share_here || (kPeriods && (period_ll || lambda))) {
        const double l1 = log1p(q / tn.nm2);
        const double share = t_share(wq, l1, tn);
        if (share_here) {
            sums.logT1 += l1;
            sums.dnu += share;
        }
        if (kPeriods && period_ll)
            period_ll[t] = (tn.C - 0.5 * log(F)) - (0.5 * tn.np1) * l1;
        if (kPeriods && lambda)
            *lambda = tn.dC - (tn.nu * tn.nu) * share;
    }
}

// The value with Student-t noise, and its derivative in 1/nu.
inline double value_t(const Sums &s, const TNoise &tn, double *lambda)
{
    if (tn.limit) {
        if (lambda)
            *lambda = s.terms == 0 ? 0.0
                                   : ((s.quad2 - 6.0 * s.quad) + 3.0 * double(s.terms)) * 0.25;
        return value(s);
    }
    const double n = double(s.terms);
    const double logT = tn.nu > kTShareNu ? s.logT1 : logsum_total(s.logT);
    const double shares =
        tn.nu > kTShareNu ? s.dnu : s.wq * (0.5 * tn.inv_nm2) - 0.5 * logT;
    if (lambda)
        *lambda = s.terms == 0 ? 0.0 : n * tn.dC - (tn.nu * tn.nu) * shares;
    if (s.terms == 0)
        return 0.0;
    return (n * tn.C - 0.5 * logsum_total(s.logF)) - (0.5 * tn.np1) * logT;
}

// A period's log F, when it has a term.
inline void add_log(Sums &sums, bool observed, double F)
{
    if (observed) {
        logsum_add(sums.logF, F);
        ++sums.terms;
    }
}

// Where period t's score goes, if anywhere.
// (the model's rows hold its eight derivatives and then those of the effects).
template <bool kPeriods, bool kModel>
inline double *score_row(double *period_grad, int32_t t, int32_t effects = 0)
{
    return kPeriods && period_grad
               ? period_grad + int64_t((kModel ? int(MODEL_PARAMS) : int(LOGLIK_PARAMS)) + effects) * t
               : nullptr;
}

// The value alone (and the per-period contributions if asked for), from s.
template <bool kPeriods, bool kModel, int G = 0, bool kT = false>
inline void value_pass(int32_t T, const double *y, const double *x, const Model &m, State s,
                       Sums &sums, double *period_ll, const Effects<G> *e = nullptr,
                       const TNoise *tn = nullptr)
{
    Raw r;
    for (int32_t t = 0; t < T; ++t) {
        const bool observed = filter_step<kModel>(m, adjusted(e, y, t), x[t], s, r, 0);
        add_log(sums, observed, r.F[0]);
        const double q = (r.v[0] * r.v[0]) * (1.0 / r.F[0]);
        if (kT)
            account_t<kPeriods>(observed, q, tn->limit ? q : (tn->np1 / (tn->nm2 + q)) * q,
                                r.F[0], *tn, sums, period_ll, t, nullptr);
        else
            account<kPeriods>(observed, q, r.F[0], sums, period_ll, t);
    }
}

// The value and the gradient (and the per-period outputs asked for), from
// the state s and its tangents d.
//
// The filter runs two blocks ahead of the tangents: while the filter steps
// through block b, the tangent steps of block b - 2 run between its
// periods, on constants formed from that block's record at the start of
// block b. The filter's recursion is a chain of dependent operations (two
// divisions among them) that leaves most of the machine idle; the tangent
// steps depend on nothing the filter is computing, so they fill those idle
// slots instead of queueing behind the chain. One block behind, the
// constants would wait for the F the chain has just formed (and their
// division would take the divider from the chain's next one); two blocks
// behind, their inputs are long done when the block starts.
//
// The tangents of a period are those of the one before it stepped once,
// whichever block they run beside, and the tiny ones are flushed after the
// same periods (the blocks c with c % 4 == 3 but the last, and the start),
// so that the results do not depend on the lag.
enum { kLag = 2, kRing = 4 }; // kRing: a power of two above kLag

template <bool kFma, bool kPeriods, bool kModel, int G = 0, bool kT = false>
inline void gradient_pass(int32_t T, const double *y, const double *x, const Model &m,
                          const FilterParams &p, State s, Tangents &d, Sums &sums,
                          double *period_ll, double *period_grad, Effects<G> *effects = nullptr,
                          const TNoise *tn = nullptr)
{
    // The effects' tangents in a local of this pass, which nothing else can
    // reach: the compiler may keep them in registers across the steps.
    Effects<G> local;
    Effects<G> *e = nullptr;
    if constexpr (G > 0) {
        local = *effects;
        e = &local;
    }
    // A period's scores: the model's, the effects' and with Student-t noise
    // the derivative in 1/nu after them.
    const int32_t ke = effects_count(e) + (kT ? 1 : 0);
    const int32_t kl = MODEL_PARAMS + effects_count(e);
    // The period's term, and with Student-t noise its derivative in 1/nu.
    auto term = [&](bool observed, const Coef &c, int j, double F, int32_t t) {
        if constexpr (kT) {
            double *row = score_row<kPeriods, kModel>(period_grad, t, ke);
            account_t<kPeriods>(observed, c.q[j], c.wq[j], F, *tn, sums, period_ll, t,
                                row ? row + kl : nullptr);
        } else {
            account<kPeriods>(observed, c.q[j], F, sums, period_ll, t);
        }
    };
    auto flush = [&]() {
        flush_tiny(d);
        flush_tiny(e);
    };
    // The record of the last kRing blocks, block c's in raw[c & (kRing - 1)].
    Raw raw[kRing];
    Coef coef;
    // The constants of block c and the terms of its periods.
    auto open_block = [&](int32_t c) {
        const Raw &r = raw[c & (kRing - 1)];
        make_coef<kFma, kModel, kT>(m, r, coef, tn);
        for (int j = 0; j < kBlock; ++j)
            term(r.observed[j], coef, j, r.F[j], c * kBlock + j);
    };
    auto tangent = [&](int32_t c, int j) {
        const int32_t t = c * kBlock + j;
        tangent_step<kFma, kModel, G, kT>(m, p, coef, j, d,
                                          score_row<kPeriods, kModel>(period_grad, t, ke), e, t);
    };
    // ... in the main loop, at least eight periods before the end.
    auto tangent_inside = [&](int32_t c, int j) {
        const int32_t t = c * kBlock + j;
        tangent_step<kFma, kModel, G, kT, true>(
            m, p, coef, j, d, score_row<kPeriods, kModel>(period_grad, t, ke), e, t);
    };
    const int32_t blocks = T / kBlock;
    // With effects, the adjusted observations of this block and the next.
    double ya[2][kBlock];
    if (blocks > 0) {
        flush();
        adjusted_block(e, y, 0, ya[0]);
    }
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t t = b * kBlock, c = b - kLag;
        Raw &r = raw[b & (kRing - 1)];
        if (c >= 0)
            open_block(c);
        if (b + 1 < blocks)
            adjusted_block(e, y, t + kBlock, ya[(b + 1) & 1]);
        for (int j = 0; j < kBlock; ++j) {
            const double yt = G > 0 ? ya[b & 1][j] : y[t + j];
            const bool observed = filter_step<kModel>(m, yt, x[t + j], s, r, j);
            add_log(sums, observed, r.F[j]);
            if (c >= 0)
                tangent_inside(c, j);
        }
        if (c >= 0 && c % 4 == 3)
            flush();
    }

    // The last blocks' tangents, then the periods after them.
    for (int32_t c = blocks > kLag ? blocks - kLag : 0; c < blocks; ++c) {
        open_block(c);
        for (int j = 0; j < kBlock; ++j)
            tangent(c, j);
        if (c % 4 == 3 && c + 1 < blocks)
            flush();
    }
    const int32_t t = blocks * kBlock;
    const int rest = int(T - t);
    if (rest > 0) {
        Raw &r = raw[blocks & (kRing - 1)];
        for (int j = 0; j < rest; ++j) {
            const bool observed = filter_step<kModel>(m, adjusted(e, y, t + j), x[t + j], s, r, j);
            add_log(sums, observed, r.F[j]);
        }
        // Unused lanes: copies of a used one.
        for (int j = rest; j < kBlock; ++j) {
            r.v[j] = r.v[0];
            r.F[j] = r.F[0];
            r.K[j] = r.K[0];
            r.a[j] = r.a[0];
            r.P[j] = r.P[0];
            r.h[j] = r.h[0];
            r.x[j] = r.x[0];
            r.mx[j] = r.mx[0];
            r.observed[j] = r.observed[0];
        }
        make_coef<kFma, kModel, kT>(m, r, coef, tn);
        for (int j = 0; j < rest; ++j) {
            term(r.observed[j], coef, j, r.F[j], t + j);
            tangent(blocks, j);
        }
    }
    if constexpr (G > 0)
        *effects = local;
}

// The gradient from the summed tangents: 7 derivatives, or 8 with the mean
// (and then those of the effects).
template <int G = 0>
inline void write_gradient(const Tangents &d, const FilterParams &p, int n, double *grad,
                           const Effects<G> *e = nullptr)
{
    const V4 lo = to_sigmas(d.g.lo, p);
    for (int k = 0; k < 4; ++k)
        grad[k] = lo[k];
    for (int k = 0; k < n - 4; ++k)
        grad[4 + k] = d.g.hi[k];
    if constexpr (G > 0)
        for (int32_t j = 0; j < e->k; ++j)
            grad[n + j] = e->g[j / 4][j % 4];
}

} // namespace

#endif

// Four evaluations of the model's log-likelihood and its gradient in one
// pass (lanes.h). Each quantity of the scalar pass (loglik_pass.h) becomes a
// four-wide vector whose lane i belongs to evaluation i: the state a, P, h,
// the sums of the value, and the tangents, one vector per parameter (the
// scalar pass holds a period's tangents across the parameters instead).
// Every lane sees the scalar pass's portable operations, in its order and
// grouping, so the lanes give that pass's bits.
//
// Contraction into fused multiply-adds is off whatever the build's flags:
// a fused operation in one build and not in another would part the bits of
// the two paths.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "lanes.h"
#include "filter_step.h"
#include "loglik_paths.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// The AVX2 path is this file's pass compiled inside a function of that
// target (flatten), as loglik_pass.h's is; GCC on x86-64 only. It uses AVX2
// for width alone: no FMA.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LANES_AVX2 1
#else
#define LANES_AVX2 0
#endif

namespace {

// Four lanes in one AVX2 register; two in an SSE2 register, two passes of
// them on the portable path.
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));
typedef double V2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));

const double kLog2Pi = 1.8378770664093454836; // log(2 pi)
const double kLn2 = 0.69314718055994530942;
const int kParams = MODEL_PARAMS;
const int kMaxEffects = MODEL_MAX_EFFECTS;

template <class V> struct Mask;
template <> struct Mask<V4> {
    typedef M4 type;
};
template <> struct Mask<V2> {
    typedef M2 type;
};

template <class V> inline V splat(double s)
{
    V v;
    for (int i = 0; i < int(sizeof(V) / sizeof(double)); ++i)
        v[i] = s;
    return v;
}

// Lanes of a where m is set, of b elsewhere.
template <class V, class M> inline V sel(M m, V a, V b)
{
    return (V)(((M)a & m) | ((M)b & ~m));
}

template <class M> inline bool any(M m)
{
    int64_t r = 0;
    for (int i = 0; i < int(sizeof(M) / sizeof(int64_t)); ++i)
        r |= m[i];
    return r != 0;
}

template <class M> inline bool all(M m)
{
    int64_t r = -1;
    for (int i = 0; i < int(sizeof(M) / sizeof(int64_t)); ++i)
        r &= m[i];
    return r != 0;
}

// The scalar pass's flush of tangents below 2^-1000 to zero (loglik_pass.h),
// in the lanes of when only.
template <class V, class M> inline V flush_tiny(V d, M when)
{
    const M abs_bits = (M)d & (M{} + INT64_MAX);
    const M tiny = ((V)abs_bits < splat<V>(0x1p-1000)) & when;
    return (V)((M)d & ~tiny);
}

// Each lane's constants, formed as the scalar pass forms them.
template <class V> struct Consts {
    V phi, beta, alpha, Q, S, Phi2, omega, mu;
    V one_phi; // 1 - phi, the mean's direct share in da'
    V nphi;    // -phi, in the effects' direct share
    V m2alpha; // -2 alpha
    V two_phi; // 2 phi (the diffuse period's 2 phi H)
    V seta2, seps2; // 2 sigma_eta, 2 sigma_eps
};

template <class V> Consts<V> consts(const ModelLane *lanes)
{
    Consts<V> c;
    for (int l = 0; l < int(sizeof(V) / sizeof(double)); ++l) {
        const ModelParams &p = lanes[l].params;
        c.phi[l] = p.phi;
        c.beta[l] = p.beta;
        c.alpha[l] = p.alpha;
        c.Q[l] = FILTER_SQUARE(p.sigma_eta);
        c.S[l] = FILTER_SQUARE(p.sigma_eps);
        c.Phi2[l] = FILTER_SQUARE(p.phi);
        c.omega[l] = FILTER_OMEGA(p.beta, p.alpha);
        c.mu[l] = p.mu;
        c.one_phi[l] = 1.0 - p.phi;
        c.nphi[l] = -p.phi;
        c.m2alpha[l] = -2.0 * p.alpha;
        c.two_phi[l] = 2.0 * p.phi;
        c.seta2[l] = 2.0 * p.sigma_eta;
        c.seps2[l] = 2.0 * p.sigma_eps;
    }
    return c;
}

// The per-period constants of the tangent step (loglik_pass.h's Coef).
template <class V> struct Coef {
    V x, cF, cA, L, c1, nc2, aPc, L2, K2x, twoPL, uA, ub, ua, uB;
};

// Everything the pass carries from period to period.
template <class V> struct Pass {
    typedef typename Mask<V>::type M;
    V a, P, h;
    M stage; // the lane is still in its diffuse stage
    // The period after which the lane's tangents are next flushed (-1:
    // never again), and the last such period.
    M next_flush, last_flush;
    // The value's sums: the log of the running product of F (mant in [1, 2),
    // the powers of two in expo, what the product cannot take in rest), the
    // sum of v^2/F and the count of terms.
    V mant, rest, quad;
    M expo, terms;
    // The tangents of a (with the mean's, d(a + mu)), P and u = S h, and the
    // gradient so far: one vector per parameter, phi, Q, S, beta, alpha, a0,
    // p0, mu (the Q and S ones turned into sigma_eta's and sigma_eps's at
    // the end), then the effects'.
    V da[kParams], dP[kParams], du[kParams], g[kParams];
    V eda[kMaxEffects], edP[kMaxEffects], edu[kMaxEffects], eg[kMaxEffects];
    V zcur[kMaxEffects]; // the period's regressors, 0 where y is missing
    V znext[kMaxEffects]; // the next period's regressors as they are
};

// The lanes' inputs; one_* when every lane reads the same array (one series
// at several parameter vectors), which is then read once and broadcast.
template <class V> struct Inputs {
    const double *y[MODEL_LANES], *x[MODEL_LANES], *z[MODEL_LANES];
    V gamma[kMaxEffects]; // effect j across the lanes
    int32_t k, T;
    uint32_t held; // bit k: derivative k (MODEL_*) not wanted
    bool one_y, one_x, one_z;
};

// What a period's tangent step needs from its filter step.
template <class V> struct Slot {
    Coef<V> c;
    V zn[kMaxEffects]; // the next period's regressors, 0 where its y is missing
    typename Mask<V>::type stage;
    int32_t t;
};

template <class V> inline V gather(const double *const *p, bool one, int64_t i)
{
    if (one)
        return splat<V>(p[0][i]);
    V v;
    for (int l = 0; l < int(sizeof(V) / sizeof(double)); ++l)
        v[l] = p[l][i];
    return v;
}

// The regressors of period t as they are, into z (zeros after the sample).
template <class V> inline void regressors(const Inputs<V> &in, int32_t t, V *z)
{
    if (t >= in.T) {
        for (int32_t j = 0; j < in.k; ++j)
            z[j] = V{};
        return;
    }
    const int64_t row = int64_t(in.k) * t;
    for (int32_t j = 0; j < in.k; ++j)
        z[j] = gather<V>(in.z, in.one_z, row + j);
}

// The log of the product of F over the lanes in obs: F in the normal range
// the product absorbs goes into it, any other F's log into rest (the -inf or
// NaN the arithmetic gives).
template <class V, class M> inline void add_log(Pass<V> &s, M obs, V F)
{
    V f = sel(obs, F, splat<V>(1.0));
    const M normal = (f >= splat<V>(0x1p-1022)) & (f <= splat<V>(0x1p1022));
    if (__builtin_expect(!all(normal), 0))
        for (int l = 0; l < int(sizeof(V) / sizeof(double)); ++l)
            if (!normal[l]) {
                s.rest[l] += log(f[l]);
                f[l] = 1.0;
            }
    const M b = (M)(s.mant * f);
    s.expo += ((b >> 52) & 0x7FF) - 1023;
    s.mant = (V)((b & 0x000FFFFFFFFFFFFFll) | 0x3FF0000000000000ll);
    s.terms -= obs; // obs is -1 in its lanes
}

// One parameter's tangent step (loglik_pass.h's recurrences), the direct
// shares added where the scalar pass adds them, zeros included; kHi: the
// grouping of the scalar pass's second vector (alpha, a0, p0, mu), whose dP'
// has no direct share.
template <bool kHi, class V>
inline void step_one(const Coef<V> &c, V &da, V &dP, V &du, V &g, V da_direct, V dP_direct,
                     V du_direct)
{
    const V a = da, p = dP, u = du;
    const V dF = c.x * u + p;
    g = c.cF * dF + (c.cA * a + g);
    if (kHi) {
        da = c.L * a + (c.nc2 * dF + (c.c1 * p + da_direct));
        dP = c.L2 * p + c.K2x * u;
    } else {
        da = c.L * a + (c.c1 * p + (c.nc2 * dF + da_direct));
        dP = c.L2 * p + (c.K2x * u + dP_direct);
    }
    du = c.uB * u + (c.uA * a + du_direct);
}

// Part i of the tangent step of one period: parameter i (0 .. 7) when it is
// not held (bit i of held), or with i = 8 the effects (zn: the next period's
// regressors, 0 where its y is missing).
template <class V>
inline void tangent_part(int i, const Consts<V> &m, const Coef<V> &c, int32_t k, uint32_t held,
                         const V *zn, Pass<V> &s)
{
    const V zero = {}, one = splat<V>(1.0);
    if (i < kParams && (held & 1u << i))
        return;
    switch (i) {
    case 0:
        step_one<false>(c, s.da[0], s.dP[0], s.du[0], s.g[0], c.aPc, c.twoPL, zero);
        break;
    case 1:
        step_one<false>(c, s.da[1], s.dP[1], s.du[1], s.g[1], zero, one, zero);
        break;
    case 2:
        step_one<false>(c, s.da[2], s.dP[2], s.du[2], s.g[2], zero, zero, m.omega);
        break;
    case 3:
        step_one<false>(c, s.da[3], s.dP[3], s.du[3], s.g[3], zero, zero, c.ub);
        break;
    case 4:
        step_one<true>(c, s.da[4], s.dP[4], s.du[4], s.g[4], zero, zero, c.ua);
        break;
    case 5:
        step_one<true>(c, s.da[5], s.dP[5], s.du[5], s.g[5], zero, zero, zero);
        break;
    case 6:
        step_one<true>(c, s.da[6], s.dP[6], s.du[6], s.g[6], zero, zero, zero);
        break;
    case 7:
        step_one<true>(c, s.da[7], s.dP[7], s.du[7], s.g[7], m.one_phi, zero, zero);
        break;
    default:
        // The effects: the same recurrences with the direct share
        // z_{t+1} - phi z_t in da' and none elsewhere.
        for (int32_t j = 0; j < k; ++j) {
            const V a = s.eda[j], p = s.edP[j], u = s.edu[j];
            const V dFe = c.x * u + p;
            s.eg[j] = c.cF * dFe + (c.cA * a + s.eg[j]);
            const V direct = m.nphi * s.zcur[j] + zn[j];
            s.eda[j] = c.L * a + (c.c1 * p + (c.nc2 * dFe + direct));
            s.edP[j] = c.L2 * p + c.K2x * u;
            s.edu[j] = c.uB * u + c.uA * a;
            s.zcur[j] = zn[j];
        }
    }
}

template <class V, class M> inline void flush(Pass<V> &s, int32_t k, M when)
{
    for (int i = 0; i < kParams; ++i) {
        s.da[i] = flush_tiny(s.da[i], when);
        s.dP[i] = flush_tiny(s.dP[i], when);
        s.du[i] = flush_tiny(s.du[i], when);
    }
    for (int32_t j = 0; j < k; ++j) {
        s.eda[j] = flush_tiny(s.eda[j], when);
        s.edP[j] = flush_tiny(s.edP[j], when);
        s.edu[j] = flush_tiny(s.edu[j], when);
    }
}

// The scalar pass's flush schedule for a lane whose diffuse stage ends
// before period t0: after the periods t0 + 15, t0 + 31, ... (the end of
// every fourth block of four from t0), short of the last full block.
template <class V> inline void schedule_flush(Pass<V> &s, int l, int32_t t0, int32_t T)
{
    const int32_t n = T - t0;
    s.last_flush[l] = int64_t(t0) - 1 + 4 * (n / 4) - 4;
    s.next_flush[l] = t0 + 15 <= s.last_flush[l] ? t0 + 15 : -1;
}

// Period t in every lane: the filter's step (or the missing period's, or
// the diffuse stage's), the value's sums and, with kGrad, the tangent step.
// kGeneral: some lane is missing or in its diffuse stage somewhere; without
// it every lane is an observed period.
template <bool kGrad, bool kGeneral, bool kUnitX, class V>
inline void period(const Consts<V> &m, const Inputs<V> &in, int32_t t, Pass<V> &s,
                   Slot<V> &slot)
{
    typedef typename Mask<V>::type M;
    const int W = int(sizeof(V) / sizeof(double));
    V y = gather<V>(in.y, in.one_y, t);
    // x = 1 in every period of every lane: the products by x, exact, fold away.
    const V x = kUnitX ? splat<V>(1.0) : gather<V>(in.x, in.one_x, t);
    V *zn = slot.zn;
    if (in.k > 0) {
        // y_t - z_t'gamma, the products summed in the effects' order.
        V e = s.znext[0] * in.gamma[0];
        for (int32_t j = 1; j < in.k; ++j)
            e = e + s.znext[j] * in.gamma[j];
        y = y - e;
        regressors(in, t + 1, s.znext);
        if (kGrad) {
            // 0 where the next period's y is missing (or after the sample).
            const M next_obs = t + 1 < in.T ? (M)(gather<V>(in.y, in.one_y, t + 1) ==
                                                  gather<V>(in.y, in.one_y, t + 1))
                                            : M{};
            for (int32_t j = 0; j < in.k; ++j)
                zn[j] = (V)((M)s.znext[j] & next_obs);
        }
    }
    const V a = s.a, P = s.P, h = s.h;
    const V v = (y - m.mu) - a;
    const V F = FILTER_F(m.S, h, x, P);
    const V K = FILTER_K(m.phi, P, F);
    V an = FILTER_NEXT_A(m.phi, a, K, v);
    V Pn = FILTER_NEXT_P(m.Phi2, P, m.Q, K, F);
    V hn = FILTER_NEXT_H(m.beta, h, m.omega, m.alpha, v, m.S);
    M obs = M{} - 1, missing = M{}, stage = M{};
    V vr = v, Fr = F, Kr = K, mx = V{};
    if (kGeneral) {
        missing = (M)(y != y);
        stage = s.stage;
        obs = ~missing & ~stage;
        const M known_missing = missing & ~stage, diffuse_period = ~missing & stage;
        // A missing period with the state known; the diffuse period, which
        // fixes the state; a missing one before it, which leaves the state
        // unknown but with phi = 0 (then a = 0, P = Q).
        const V H = FILTER_NOISE_VAR(m.S, h, x);
        const V hm = FILTER_MISSING_NEXT_H(m.beta, h, m.omega, m.alpha, x);
        const M phi0 = (M)(m.phi == V{});
        an = sel(known_missing, FILTER_MISSING_NEXT_A(m.phi, a), an);
        Pn = sel(known_missing, FILTER_MISSING_NEXT_P(m.Phi2, P, m.Q), Pn);
        an = sel(diffuse_period, FILTER_DIFFUSE_NEXT_A(m.phi, y - m.mu), an);
        Pn = sel(diffuse_period, FILTER_DIFFUSE_NEXT_P(m.Phi2, H, m.Q), Pn);
        const M before = missing & stage;
        an = sel(before, V{}, an);
        Pn = sel(before, sel(phi0, m.Q, splat<V>(HUGE_VAL)), Pn);
        hn = sel(obs, hn, hm);
        s.stage = before & ~phi0;
        if (kGrad && any(stage & ~s.stage))
            for (int l = 0; l < W; ++l)
                if (stage[l] && !s.stage[l])
                    schedule_flush(s, l, t + 1, in.T);
        vr = sel(obs, v, V{});
        Fr = sel(obs, F, splat<V>(HUGE_VAL));
        Kr = sel(obs, K, V{});
        mx = sel(obs, V{}, x);
    }
    s.a = an;
    s.P = Pn;
    s.h = hn;

    add_log(s, obs, Fr);
    const V invF = 1.0 / Fr;
    const V vv = vr * vr;
    const V q = vv * invF;
    s.quad = kGeneral ? sel(obs, s.quad + q, s.quad) : s.quad + q;
    if (!kGrad)
        return;

    // The per-period constants, as the scalar pass's make_coef forms them.
    Coef<V> &c = slot.c;
    slot.stage = stage;
    slot.t = t;
    const V cA = vr * invF, hF = invF * 0.5, L = m.phi - Kr, PL = P * L;
    c.x = x;
    c.cF = q * hF + (-hF);
    c.cA = cA;
    c.L = L;
    c.c1 = m.phi * cA;
    c.nc2 = -(Kr * cA);
    c.aPc = cA * P + a;
    c.L2 = L * L;
    c.K2x = (Kr * Kr) * x;
    c.twoPL = PL + PL;
    c.uA = m.m2alpha * vr;
    c.ub = m.S * h + (-m.S);
    c.ua = (mx * (m.S * h) + vv) - m.S;
    c.uB = m.alpha * mx + m.beta;
    if (kGeneral && any(stage)) {
        // The diffuse stage's step, as the scalar pass's diffuse_stage forms
        // it: no term, L = L2 = 0 drop the unknown state's tangents.
        const V zero = {}, H = FILTER_NOISE_VAR(m.S, h, x);
        c.cF = sel(stage, zero, c.cF);
        c.cA = sel(stage, zero, c.cA);
        c.c1 = sel(stage, zero, c.c1);
        c.nc2 = sel(stage, zero, c.nc2);
        c.uA = sel(stage, zero, c.uA);
        c.L2 = sel(stage, zero, c.L2);
        c.L = sel(stage, sel(missing, m.phi, zero), c.L);
        c.aPc = sel(stage, sel(missing, zero, y - m.mu), c.aPc);
        c.K2x = sel(stage, sel(missing, zero, m.Phi2 * x), c.K2x);
        c.twoPL = sel(stage, sel(missing, zero, m.two_phi * H), c.twoPL);
        c.uB = sel(stage, m.beta + m.alpha * x, c.uB);
        c.ub = sel(stage, m.S * h - m.S, c.ub);
        c.ua = sel(stage, H - m.S, c.ua);
    }
}

// After the tangent step of the period in slot: the flush of the lanes that
// take one, every period of the diffuse stage and the scheduled ones.
template <class V> inline void after_tangents(const Inputs<V> &in, const Slot<V> &slot, Pass<V> &s)
{
    typedef typename Mask<V>::type M;
    const int W = int(sizeof(V) / sizeof(double));
    M tv;
    for (int l = 0; l < W; ++l)
        tv[l] = slot.t;
    const M when = slot.stage | (M)(tv == s.next_flush);
    if (__builtin_expect(any(when), 0)) {
        flush(s, in.k, when);
        for (int l = 0; l < W; ++l)
            if (!slot.stage[l] && s.next_flush[l] == slot.t)
                s.next_flush[l] = slot.t + 16 <= s.last_flush[l] ? slot.t + 16 : -1;
    }
}

// The whole tangent step, its parts written out.
template <class V>
inline void tangent_parts(const Consts<V> &m, const Coef<V> &c, int32_t k, uint32_t held,
                          const V *zn, Pass<V> &s)
{
    tangent_part(0, m, c, k, held, zn, s);
    tangent_part(1, m, c, k, held, zn, s);
    tangent_part(2, m, c, k, held, zn, s);
    tangent_part(3, m, c, k, held, zn, s);
    tangent_part(4, m, c, k, held, zn, s);
    tangent_part(5, m, c, k, held, zn, s);
    tangent_part(6, m, c, k, held, zn, s);
    tangent_part(7, m, c, k, held, zn, s);
    tangent_part(8, m, c, k, held, zn, s);
}

// The periods in order, each filter step followed by its tangent step.
template <bool kGrad, bool kGeneral, bool kUnitX, class V>
inline void periods(const Consts<V> &m, const Inputs<V> &in, Pass<V> &s)
{
    Slot<V> slot;
    for (int32_t t = 0; t < in.T; ++t) {
        period<kGrad, kGeneral, kUnitX>(m, in, t, s, slot);
        if (kGrad) {
            tangent_parts(m, slot.c, in.k, in.held, slot.zn, s);
            after_tangents(in, slot, s);
        }
    }
}

// Whether any lane has a missing period or a diffuse stage at all.
bool needs_general(int32_t T, int W, const ModelLane *lanes)
{
    for (int l = 0; l < W; ++l) {
        if (lanes[l].diffuse)
            return true;
        if (l > 0 && lanes[l].y == lanes[0].y)
            continue;
        for (int32_t t = 0; t < T; ++t)
            if (lanes[l].y[t] != lanes[l].y[t])
                return true;
    }
    return false;
}

// The pass over the W lanes of lanes (W = 4 or 2), into the first n of
// value and grad.
template <bool kGrad, class V>
void lanes_pass(int32_t T, const ModelLane *lanes, uint32_t held, double *value, double *grad,
                int n)
{
    typedef typename Mask<V>::type M;
    const int W = int(sizeof(V) / sizeof(double));
    Inputs<V> in;
    in.k = lanes[0].effects.k;
    in.T = T;
    in.held = held;
    in.one_y = in.one_x = in.one_z = true;
    for (int l = 0; l < W; ++l) {
        in.y[l] = lanes[l].y;
        in.x[l] = lanes[l].x;
        in.z[l] = lanes[l].effects.z;
        in.one_y = in.one_y && in.y[l] == in.y[0];
        in.one_x = in.one_x && in.x[l] == in.x[0];
        in.one_z = in.one_z && in.z[l] == in.z[0];
    }
    for (int32_t j = 0; j < in.k; ++j)
        for (int l = 0; l < W; ++l)
            in.gamma[j][l] = lanes[l].effects.gamma[j];
    const Consts<V> m = consts<V>(lanes);
    Pass<V> s;
    M diffuse;
    for (int l = 0; l < W; ++l) {
        diffuse[l] = lanes[l].diffuse ? -1 : 0;
        s.a[l] = lanes[l].params.a0;
        s.P[l] = lanes[l].params.p0;
        if (lanes[l].diffuse) {
            s.next_flush[l] = s.last_flush[l] = -1;
        } else {
            schedule_flush(s, l, 0, T);
        }
    }
    s.a = sel(diffuse, V{}, s.a);
    s.P = sel(diffuse, splat<V>(HUGE_VAL), s.P);
    s.h = splat<V>(1.0);
    s.stage = diffuse;
    s.mant = splat<V>(1.0);
    s.rest = s.quad = V{};
    s.expo = s.terms = M{};
    if (in.k > 0 && T > 0)
        regressors(in, 0, s.znext);
    if (kGrad) {
        // The tangents at the start: a known one (a0, p0, h = 1: da carries
        // d(a + mu), dP = dp0, du = dS), or the diffuse one, which a0 and p0
        // do not enter.
        const V known = sel(diffuse, V{}, splat<V>(1.0));
        for (int k = 0; k < kParams; ++k)
            s.da[k] = s.dP[k] = s.du[k] = s.g[k] = V{};
        s.da[MODEL_A0] = known;
        s.da[MODEL_MU] = splat<V>(1.0);
        s.dP[MODEL_P0] = known;
        s.du[MODEL_SIGMA_EPS] = splat<V>(1.0);
        M first_obs = M{};
        if (T > 0)
            first_obs = (M)(gather<V>(in.y, in.one_y, 0) == gather<V>(in.y, in.one_y, 0));
        for (int32_t j = 0; j < in.k; ++j) {
            s.zcur[j] = T > 0 ? (V)((M)s.znext[j] & first_obs) : V{};
            s.eda[j] = s.zcur[j];
            s.edP[j] = s.edu[j] = s.eg[j] = V{};
        }
    }
    bool unit_x = true;
    for (int l = 0; l < W && unit_x; ++l) {
        if (l > 0 && in.x[l] == in.x[0])
            continue;
        for (int32_t t = 0; t < T && unit_x; ++t)
            unit_x = in.x[l][t] == 1.0;
    }
    const bool general = needs_general(T, W, lanes);
    if (general && unit_x)
        periods<kGrad, true, true>(m, in, s);
    else if (general)
        periods<kGrad, true, false>(m, in, s);
    else if (unit_x)
        periods<kGrad, false, true>(m, in, s);
    else
        periods<kGrad, false, false>(m, in, s);

    const int np = kParams + in.k;
    for (int l = 0; l < n; ++l) {
        const double logF = (double(s.expo[l]) * kLn2 + log(s.mant[l])) + s.rest[l];
        value[l] = s.terms[l] == 0
                       ? 0.0
                       : -0.5 * ((double(s.terms[l]) * kLog2Pi + logF) + s.quad[l]);
        if (!kGrad)
            continue;
        double *gl = grad + int64_t(np) * l;
        for (int k = 0; k < kParams; ++k)
            gl[k] = s.g[k][l];
        gl[MODEL_SIGMA_ETA] = s.g[MODEL_SIGMA_ETA][l] * m.seta2[l];
        gl[MODEL_SIGMA_EPS] = s.g[MODEL_SIGMA_EPS][l] * m.seps2[l];
        for (int k = 0; k < kParams; ++k)
            if (in.held & 1u << k)
                gl[k] = NAN;
        for (int32_t j = 0; j < in.k; ++j)
            gl[kParams + j] = s.eg[j][l];
    }
}

bool lanes_ok(int32_t T, int32_t n, const ModelLane *lanes)
{
    if (n < 1 || n > MODEL_LANES || !lanes)
        return false;
    for (int l = 0; l < n; ++l) {
        const ModelEffects &e = lanes[l].effects;
        if ((T > 0 && (!lanes[l].y || !lanes[l].x)) || e.k != lanes[0].effects.k)
            return false;
        if (!(e.k == 0 || (e.k > 0 && e.k <= MODEL_MAX_EFFECTS && e.z && e.gamma)))
            return false;
    }
    return true;
}

// The pass over n lanes, the unused ones copies of the first: one pass of
// four (kWide) or passes of two.
template <bool kWide>
inline int32_t lanes_entry(int32_t T, int32_t n, const ModelLane *lanes, uint32_t held,
                           double *value, double *grad)
{
    if (!lanes_ok(T, n, lanes) || !value)
        return -1;
    ModelLane all[MODEL_LANES];
    for (int l = 0; l < MODEL_LANES; ++l)
        all[l] = lanes[l < n ? l : 0];
    if (T < 0)
        T = 0;
    const int np = kParams + lanes[0].effects.k;
    const int W = kWide ? 4 : 2;
    for (int l0 = 0; l0 < n; l0 += W) {
        double *g = grad ? grad + int64_t(np) * l0 : nullptr;
        const int m = n - l0 < W ? n - l0 : W;
        if (l0 > 0 && m < W)
            all[l0 + 1] = all[l0]; // the unused lane: a copy of a used one
        if (kWide)
            grad ? lanes_pass<true, V4>(T, all + l0, held, value + l0, g, m)
                 : lanes_pass<false, V4>(T, all + l0, held, value + l0, nullptr, m);
        else
            grad ? lanes_pass<true, V2>(T, all + l0, held, value + l0, g, m)
                 : lanes_pass<false, V2>(T, all + l0, held, value + l0, nullptr, m);
    }
    return 0;
}

} // namespace

extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes_Plain(int32_t T, int32_t n,
                                                            const ModelLane *lanes, uint32_t held,
                                                            double *value, double *grad)
{
    return lanes_entry<false>(T, n, lanes, held, value, grad);
}

#if LANES_AVX2
extern "C" __attribute__((target("avx2"), flatten)) int32_t
KalmanFil_GarchSt_ModelLogLikLanes_Avx2(int32_t T, int32_t n, const ModelLane *lanes,
                                        uint32_t held, double *value, double *grad)
{
    return lanes_entry<true>(T, n, lanes, held, value, grad);
}
#else
extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes_Avx2(int32_t T, int32_t n,
                                                           const ModelLane *lanes, uint32_t held,
                                                           double *value, double *grad)
{
    return lanes_entry<false>(T, n, lanes, held, value, grad);
}
#endif

extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes(int32_t T, int32_t n, const ModelLane *lanes,
                                                      uint32_t held, double *value, double *grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_ModelLogLikLanes_Avx2(T, n, lanes, held, value, grad);
    return KalmanFil_GarchSt_ModelLogLikLanes_Plain(T, n, lanes, held, value, grad);
}

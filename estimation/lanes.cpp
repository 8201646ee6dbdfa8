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

typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));

const double kLog2Pi = 1.8378770664093454836; // log(2 pi)
const double kLn2 = 0.69314718055994530942;
const int kParams = MODEL_PARAMS;
const int kMaxEffects = MODEL_MAX_EFFECTS;

inline V4 splat(double s)
{
    return V4{s, s, s, s};
}

// Lanes of a where m is set, of b elsewhere.
inline V4 sel(M4 m, V4 a, V4 b)
{
    return (V4)(((M4)a & m) | ((M4)b & ~m));
}

inline bool any(M4 m)
{
    return (m[0] | m[1] | m[2] | m[3]) != 0;
}

inline bool all(M4 m)
{
    return (m[0] & m[1] & m[2] & m[3]) != 0;
}

// The scalar pass's flush of tangents below 2^-1000 to zero (loglik_pass.h),
// in the lanes of when only.
inline V4 flush_tiny(V4 d, M4 when)
{
    const M4 abs_bits = (M4)d & (M4{} + INT64_MAX);
    const M4 tiny = ((V4)abs_bits < splat(0x1p-1000)) & when;
    return (V4)((M4)d & ~tiny);
}

// Each lane's constants, formed as the scalar pass forms them.
struct Consts {
    V4 phi, beta, alpha, Q, S, Phi2, omega, mu;
    V4 one_phi;  // 1 - phi, the mean's direct share in da'
    V4 nphi;     // -phi, in the effects' direct share
    V4 m2alpha;  // -2 alpha
    V4 two_phi;  // 2 phi (the diffuse period's 2 phi H)
    double seta2[MODEL_LANES], seps2[MODEL_LANES]; // 2 sigma_eta, 2 sigma_eps
};

Consts consts(const ModelLane *lanes)
{
    Consts c;
    for (int l = 0; l < MODEL_LANES; ++l) {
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
struct Coef {
    V4 x, cF, cA, L, c1, nc2, aPc, L2, K2x, twoPL, uA, ub, ua, uB;
};

// Everything the pass carries from period to period.
struct Pass {
    V4 a, P, h;
    M4 stage;      // the lane is still in its diffuse stage
    int32_t t0[MODEL_LANES]; // the first period after the lane's diffuse stage
    // The value's sums: the log of the running product of F (mant in [1, 2),
    // the powers of two in expo, what the product cannot take in rest), the
    // sum of v^2/F and the count of terms.
    V4 mant, rest, quad;
    M4 expo, terms;
    // The tangents of a (with the mean's, d(a + mu)), P and u = S h, and the
    // gradient so far: one vector per parameter, phi, Q, S, beta, alpha, a0,
    // p0, mu (the Q and S ones turned into sigma_eta's and sigma_eps's at
    // the end), then the effects'.
    V4 da[kParams], dP[kParams], du[kParams], g[kParams];
    V4 eda[kMaxEffects], edP[kMaxEffects], edu[kMaxEffects], eg[kMaxEffects];
    V4 zcur[kMaxEffects]; // the period's regressors, 0 where y is missing
};

// The inputs of period t, gathered across the lanes.
struct Inputs {
    const double *y[MODEL_LANES], *x[MODEL_LANES], *z[MODEL_LANES], *gamma[MODEL_LANES];
    int32_t k, T;
};

inline V4 gather(const double *const p[MODEL_LANES], int32_t t)
{
    return V4{p[0][t], p[1][t], p[2][t], p[3][t]};
}

// Regressor j of period t in each lane: 0 where y_t is missing or after the
// sample, as the scalar pass reads it.
inline V4 regressor(const Inputs &in, int32_t t, int32_t j)
{
    if (t >= in.T)
        return V4{};
    V4 z;
    for (int l = 0; l < MODEL_LANES; ++l)
        z[l] = in.y[l][t] == in.y[l][t] ? in.z[l][int64_t(in.k) * t + j] : 0.0;
    return z;
}

// y_t - z_t'gamma in each lane, the products summed in the effects' order.
inline V4 adjusted(const Inputs &in, int32_t t)
{
    const V4 y = gather(in.y, t);
    if (in.k == 0)
        return y;
    V4 s;
    for (int l = 0; l < MODEL_LANES; ++l) {
        const double *zt = in.z[l] + int64_t(in.k) * t;
        double e = zt[0] * in.gamma[l][0];
        for (int32_t j = 1; j < in.k; ++j)
            e = e + zt[j] * in.gamma[l][j];
        s[l] = e;
    }
    return y - s;
}

// The log of the product of F over the lanes in obs: F in the normal range
// the product absorbs goes into it, any other F's log into rest (the -inf or
// NaN the arithmetic gives).
inline void add_log(Pass &s, M4 obs, V4 F)
{
    V4 f = sel(obs, F, splat(1.0));
    const M4 normal = (f >= splat(0x1p-1022)) & (f <= splat(0x1p1022));
    if (__builtin_expect(!all(normal), 0))
        for (int l = 0; l < MODEL_LANES; ++l)
            if (!normal[l]) {
                s.rest[l] += log(f[l]);
                f[l] = 1.0;
            }
    const M4 b = (M4)(s.mant * f);
    s.expo += ((b >> 52) & 0x7FF) - 1023;
    s.mant = (V4)((b & 0x000FFFFFFFFFFFFFll) | 0x3FF0000000000000ll);
    s.terms -= obs; // obs is -1 in its lanes
}

// The tangent step of one period (loglik_pass.h's recurrences), the direct
// shares added where the scalar pass adds them, zeros included.
inline void tangent_step(const Consts &m, const Coef &c, const Inputs &in, int32_t t, Pass &s)
{
    const V4 zero = {}, one = splat(1.0);
    V4 dF[kParams];
    for (int k = 0; k < kParams; ++k)
        dF[k] = c.x * s.du[k] + s.dP[k];
    for (int k = 0; k < kParams; ++k)
        s.g[k] = c.cF * dF[k] + (c.cA * s.da[k] + s.g[k]);
    const V4 da_direct[kParams] = {c.aPc, zero, zero, zero, zero, zero, zero, m.one_phi};
    const V4 dP_direct[4] = {c.twoPL, one, zero, zero};
    const V4 du_direct[kParams] = {zero, zero, m.omega, c.ub, c.ua, zero, zero, zero};
    V4 da[kParams], dP[kParams], du[kParams];
    for (int k = 0; k < 4; ++k) {
        da[k] = c.L * s.da[k] + (c.c1 * s.dP[k] + (c.nc2 * dF[k] + da_direct[k]));
        dP[k] = c.L2 * s.dP[k] + (c.K2x * s.du[k] + dP_direct[k]);
    }
    for (int k = 4; k < kParams; ++k) {
        da[k] = c.L * s.da[k] + (c.nc2 * dF[k] + (c.c1 * s.dP[k] + da_direct[k]));
        dP[k] = c.L2 * s.dP[k] + c.K2x * s.du[k];
    }
    for (int k = 0; k < kParams; ++k)
        du[k] = c.uB * s.du[k] + (c.uA * s.da[k] + du_direct[k]);
    for (int k = 0; k < kParams; ++k) {
        s.da[k] = da[k];
        s.dP[k] = dP[k];
        s.du[k] = du[k];
    }
    // The effects: the same recurrences with the direct share
    // z_{t+1} - phi z_t in da' and none elsewhere.
    for (int32_t j = 0; j < in.k; ++j) {
        const V4 zn = regressor(in, t + 1, j);
        const V4 dFe = c.x * s.edu[j] + s.edP[j];
        s.eg[j] = c.cF * dFe + (c.cA * s.eda[j] + s.eg[j]);
        const V4 direct = m.nphi * s.zcur[j] + zn;
        const V4 da_e = c.L * s.eda[j] + (c.c1 * s.edP[j] + (c.nc2 * dFe + direct));
        const V4 dP_e = c.L2 * s.edP[j] + c.K2x * s.edu[j];
        const V4 du_e = c.uB * s.edu[j] + c.uA * s.eda[j];
        s.eda[j] = da_e;
        s.edP[j] = dP_e;
        s.edu[j] = du_e;
        s.zcur[j] = zn;
    }
}

inline void flush(Pass &s, int32_t k, M4 when)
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

// The lanes whose tangents the scalar pass flushes after period t: every
// period of the diffuse stage, and after it at the end of each fourth block
// of four periods from the stage's end, short of the last full block.
inline M4 flush_lanes(const Pass &s, M4 in_stage, int32_t t, int32_t T)
{
    M4 when = in_stage;
    for (int l = 0; l < MODEL_LANES; ++l) {
        const int32_t r = t - s.t0[l] + 1, n = T - s.t0[l];
        if (!in_stage[l] && r > 0 && r % 16 == 0 && r / 4 < n / 4)
            when[l] = -1;
    }
    return when;
}

// Period t in every lane: the filter's step (or the missing period's, or
// the diffuse stage's), the value's sums and, with kGrad, the tangent step.
// kGeneral: some lane is missing or in its diffuse stage somewhere; without
// it every lane is an observed period.
template <bool kGrad, bool kGeneral>
inline void period(const Consts &m, const Inputs &in, int32_t t, Pass &s)
{
    const V4 y = adjusted(in, t), x = gather(in.x, t);
    const V4 a = s.a, P = s.P, h = s.h;
    const V4 v = (y - m.mu) - a;
    const V4 F = FILTER_F(m.S, h, x, P);
    const V4 K = FILTER_K(m.phi, P, F);
    V4 an = FILTER_NEXT_A(m.phi, a, K, v);
    V4 Pn = FILTER_NEXT_P(m.Phi2, P, m.Q, K, F);
    V4 hn = FILTER_NEXT_H(m.beta, h, m.omega, m.alpha, v, m.S);
    M4 obs = (M4{} - 1), missing = M4{}, stage = M4{};
    V4 vr = v, Fr = F, Kr = K, mx = V4{};
    if (kGeneral) {
        missing = y != y;
        stage = s.stage;
        obs = ~missing & ~stage;
        const M4 known_missing = missing & ~stage, diffuse_period = ~missing & stage;
        // A missing period with the state known; the diffuse period, which
        // fixes the state; a missing one before it, which leaves the state
        // unknown but with phi = 0 (then a = 0, P = Q).
        const V4 H = FILTER_NOISE_VAR(m.S, h, x);
        const V4 hm = FILTER_MISSING_NEXT_H(m.beta, h, m.omega, m.alpha, x);
        const M4 phi0 = m.phi == splat(0.0);
        an = sel(known_missing, FILTER_MISSING_NEXT_A(m.phi, a), an);
        Pn = sel(known_missing, FILTER_MISSING_NEXT_P(m.Phi2, P, m.Q), Pn);
        an = sel(diffuse_period, FILTER_DIFFUSE_NEXT_A(m.phi, y - m.mu), an);
        Pn = sel(diffuse_period, FILTER_DIFFUSE_NEXT_P(m.Phi2, H, m.Q), Pn);
        const M4 before = missing & stage;
        an = sel(before, V4{}, an);
        Pn = sel(before, sel(phi0, m.Q, splat(HUGE_VAL)), Pn);
        hn = sel(obs, hn, hm);
        s.stage = before & ~phi0;
        for (int l = 0; l < MODEL_LANES; ++l)
            if (stage[l] && !s.stage[l])
                s.t0[l] = t + 1;
        vr = sel(obs, v, V4{});
        Fr = sel(obs, F, splat(HUGE_VAL));
        Kr = sel(obs, K, V4{});
        mx = sel(obs, V4{}, x);
    }
    s.a = an;
    s.P = Pn;
    s.h = hn;

    add_log(s, obs, Fr);
    const V4 invF = 1.0 / Fr;
    const V4 vv = vr * vr;
    const V4 q = vv * invF;
    s.quad = kGeneral ? sel(obs, s.quad + q, s.quad) : s.quad + q;
    if (!kGrad)
        return;

    // The per-period constants, as the scalar pass's make_coef forms them.
    Coef c;
    const V4 cA = vr * invF, hF = invF * 0.5, L = m.phi - Kr, PL = P * L;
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
        const V4 zero = {}, H = FILTER_NOISE_VAR(m.S, h, x);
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
    tangent_step(m, c, in, t, s);
    const M4 when = flush_lanes(s, stage, t, in.T);
    if (any(when))
        flush(s, in.k, when);
}

// Whether any lane has a missing period or a diffuse stage at all.
bool needs_general(const Inputs &in, const ModelLane *lanes)
{
    for (int l = 0; l < MODEL_LANES; ++l) {
        if (lanes[l].diffuse)
            return true;
        for (int32_t t = 0; t < in.T; ++t)
            if (in.y[l][t] != in.y[l][t])
                return true;
    }
    return false;
}

template <bool kGrad>
void lanes_pass(int32_t T, const ModelLane *lanes, double *value, double *grad, int32_t n)
{
    Inputs in;
    in.k = lanes[0].effects.k;
    in.T = T;
    for (int l = 0; l < MODEL_LANES; ++l) {
        in.y[l] = lanes[l].y;
        in.x[l] = lanes[l].x;
        in.z[l] = lanes[l].effects.z;
        in.gamma[l] = lanes[l].effects.gamma;
    }
    const Consts m = consts(lanes);
    Pass s;
    M4 diffuse;
    for (int l = 0; l < MODEL_LANES; ++l) {
        diffuse[l] = lanes[l].diffuse ? -1 : 0;
        s.a[l] = lanes[l].params.a0;
        s.P[l] = lanes[l].params.p0;
        s.t0[l] = lanes[l].diffuse ? T : 0;
    }
    s.a = sel(diffuse, V4{}, s.a);
    s.P = sel(diffuse, splat(HUGE_VAL), s.P);
    s.h = splat(1.0);
    s.stage = diffuse;
    s.mant = splat(1.0);
    s.rest = s.quad = V4{};
    s.expo = s.terms = M4{};
    if (kGrad) {
        // The tangents at the start: a known one (a0, p0, h = 1: da carries
        // d(a + mu), dP = dp0, du = dS), or the diffuse one, which a0 and p0
        // do not enter.
        const V4 known = sel(diffuse, V4{}, splat(1.0));
        for (int k = 0; k < kParams; ++k)
            s.da[k] = s.dP[k] = s.du[k] = s.g[k] = V4{};
        s.da[MODEL_A0] = known;
        s.da[MODEL_MU] = splat(1.0);
        s.dP[MODEL_P0] = known;
        s.du[MODEL_SIGMA_EPS] = splat(1.0);
        for (int32_t j = 0; j < in.k; ++j) {
            s.zcur[j] = T > 0 ? regressor(in, 0, j) : V4{};
            s.eda[j] = s.zcur[j];
            s.edP[j] = s.edu[j] = s.eg[j] = V4{};
        }
    }
    if (needs_general(in, lanes))
        for (int32_t t = 0; t < T; ++t)
            period<kGrad, true>(m, in, t, s);
    else
        for (int32_t t = 0; t < T; ++t)
            period<kGrad, false>(m, in, t, s);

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

// The pass over n lanes, the unused ones copies of the first.
inline int32_t lanes_entry(int32_t T, int32_t n, const ModelLane *lanes, double *value,
                           double *grad)
{
    if (!lanes_ok(T, n, lanes) || !value)
        return -1;
    ModelLane all[MODEL_LANES];
    for (int l = 0; l < MODEL_LANES; ++l)
        all[l] = lanes[l < n ? l : 0];
    if (T < 0)
        T = 0;
    if (grad)
        lanes_pass<true>(T, all, value, grad, n);
    else
        lanes_pass<false>(T, all, value, nullptr, n);
    return 0;
}

} // namespace

extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes_Plain(int32_t T, int32_t n,
                                                            const ModelLane *lanes, double *value,
                                                            double *grad)
{
    return lanes_entry(T, n, lanes, value, grad);
}

#if LANES_AVX2
extern "C" __attribute__((target("avx2"), flatten)) int32_t
KalmanFil_GarchSt_ModelLogLikLanes_Avx2(int32_t T, int32_t n, const ModelLane *lanes,
                                        double *value, double *grad)
{
    return lanes_entry(T, n, lanes, value, grad);
}
#else
extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes_Avx2(int32_t T, int32_t n,
                                                           const ModelLane *lanes, double *value,
                                                           double *grad)
{
    return lanes_entry(T, n, lanes, value, grad);
}
#endif

extern "C" int32_t KalmanFil_GarchSt_ModelLogLikLanes(int32_t T, int32_t n, const ModelLane *lanes,
                                                      double *value, double *grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_ModelLogLikLanes_Avx2(T, n, lanes, value, grad);
    return KalmanFil_GarchSt_ModelLogLikLanes_Plain(T, n, lanes, value, grad);
}

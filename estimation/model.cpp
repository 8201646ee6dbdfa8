// The model of model.h: the mean, missing periods and the exact diffuse
// start, over the pass of loglik_pass.h (its value, its gradient and its
// rows), on the two compiled paths of loglik_paths.h.
#include "model.h"
#include "loglik_paths.h"
#include "loglik_pass.h" // first of all code: it turns contraction off

// Student-t noise needs the digamma function (its derivative in nu); a
// build without Boost.Math has the normal model only.
#if __has_include(<boost/math/special_functions/digamma.hpp>)
#include <boost/math/special_functions/digamma.hpp>
// noise_ok reads this too: where it is 0 a request for Student-t noise is refused up front, so the
// pass never runs with constants t_noise could not compute.
#define MODEL_HAVE_T 1
#else
#define MODEL_HAVE_T 0
#endif

namespace {

// Takes the seven filter parameters out of the model's and leaves mu behind, which make_model gets
// as its own argument. The initialiser is positional, so its order must stay that of the fields of
// FilterParams.
FilterParams filter_params(const ModelParams &mp)
{
    return FilterParams{mp.phi, mp.sigma_eta, mp.sigma_eps, mp.beta, mp.alpha, mp.a0, mp.p0};
}

// The model's rule for the end of the diffuse stage: the first observed
// period ends it, and so does a missing one when phi = 0, after which the
// unknown part of the state has no weight. Every period of the stage is
// without a term.
inline bool ends_diffuse_stage(bool missing, double phi)
{
    // diffuse_stage and KalmanFil_GarchSt_ModelTerms both ask here, which keeps the count of terms
    // in step with the pass. The test on phi is exact: a tiny nonzero phi still waits for an
    // observation.
    return !missing || phi == 0.0;
}

// The model's diffuse stage: the periods up to and including the first
// observed one (model.h), from a state of infinite variance. Writes their
// rows, kinds and per-period outputs where asked (none of them has a term), leaves
// s (and d, with kTangents) at the first period after it and returns that
// period's index (T if the stage lasts to the end).
template <bool kFma, bool kTangents, int G = 0>
int32_t diffuse_stage(int32_t T, const double *y, const double *x, const Model &m,
                      const FilterParams &p, State &s, Tangents &d, double *period_ll,
                      double *period_grad, double *const *rows, int8_t *kinds,
                      Effects<G> *e = nullptr, int32_t extra = 0)
{
    // Overwrites the caller's state, so a0 and p0 have no effect on a diffuse run. The variance
    // recursion does have a known start, m.h1, which the caller must have set by now.
    s = State{0.0, HUGE_VAL, m.h1};
    const int32_t ke = effects_count(e);
    for (int32_t t = 0; t < T; ++t) {
        const double yt = adjusted(e, y, t), xt = x[t], h = s.h;
        // A missing period is a NaN, the one value that differs from itself. Compiler flags that
        // assume finite math would fold this test to false and let NaN into the state.
        const bool missing = yt != yt;
        const double v = yt - m.mu;           // v = (y - mu) - 0
        const double H = FILTER_NOISE_VAR(m.S, h, xt);
        // An inverse variance of 0 goes with the infinite P, and V keeps the NaN of a missing
        // period.
        if (rows) {
            rows[FILTER_ROW_V][t] = missing ? yt : v;
            rows[FILTER_ROW_K][t] = missing ? 0.0 : m.phi;
            rows[FILTER_ROW_INVF][t] = 0.0;
            rows[FILTER_ROW_H][t] = h;
            rows[FILTER_ROW_A][t] = 0.0;
            rows[FILTER_ROW_P][t] = HUGE_VAL;
        }
        if (kinds)
            kinds[t] = missing ? MODEL_PERIOD_BEFORE_DIFFUSE : MODEL_PERIOD_DIFFUSE;
        if (period_ll)
            period_ll[t] = 0.0;
        if (kTangents) {
            // The step with no term; L = L2 = 0 drop the tangents of the
            // unknown state, save the mean's.
            Coef c;
            // Only slot 0 of the coefficient arrays is filled, which is the slot tangent_step is
            // told to use.
            c.x[0] = xt;
            c.q[0] = c.cF[0] = c.cA[0] = c.c1[0] = c.nc2[0] = c.uA[0] = c.L2[0] = 0.0;
            // After a missing period the state's mean carries over times phi. An observed one
            // replaces it by phi v, whatever it was before, hence L = 0.
            c.L[0] = missing ? m.phi : 0.0;
            // The derivative of phi v in phi is v, and that of phi^2 H is the 2 phi H put in twoPL
            // below. Both are zero for a missing period, which sets no state from an observation.
            c.aPc[0] = missing ? 0.0 : v;
            c.K2x[0] = missing ? 0.0 : m.Phi2 * xt;
            c.twoPL[0] = missing ? 0.0 : 2.0 * m.phi * H;
            // The tangents follow u = S h, not h. The next u takes beta + alpha x of this one; the
            // - m.S in ub and ua is omega's share, since omega falls one for one as beta or alpha
            // rises.
            c.uB[0] = m.beta + m.alpha * xt;
            c.ub[0] = m.S * h - m.S;
            c.ua[0] = H - m.S;
            // ke + extra is the number of scores after the model's own. It sets the row length, so
            // it must agree with the width the caller uses for the periods after the stage.
            tangent_step<kFma, true, G>(m, p, c, 0, d, score_row<true, true>(period_grad, t, ke + extra),
                                        e, t);
            flush_tiny(d);
            flush_tiny(e);
        }
        // The variance recursion moves on in every period, seen or not, and from the local h, the
        // value H and the tangents were built on.
        s.h = FILTER_MISSING_NEXT_H(m.beta, h, m.omega, m.alpha, xt);
        if (ends_diffuse_stage(missing, m.phi)) {
            if (!missing) {
                s.a = FILTER_DIFFUSE_NEXT_A(m.phi, v);
                s.P = FILTER_DIFFUSE_NEXT_P(m.Phi2, H, m.Q);
            } else {
                // The unknown part of the state has no weight from here on.
                s.a = 0.0;
                s.P = m.Q;
            }
            // The period that ends the stage belongs to it, so the ordinary pass starts one later.
            // If it is the last one, this is T and nothing is left for that pass.
            return t + 1;
        }
    }
    // No period ended the stage: s.P is still infinite and s.a still 0, while s.h has advanced T
    // times.
    return T;
}

// The mean of (y_t - mu - z_t'gamma)^2 over the observed periods, and with dm
// not NULL its derivatives in mu (dm[0]) and in the k effects (dm[1 + j]); 1
// and zeros when no period is observed.
template <int G>
double sample_square(int32_t T, const double *y, double mu, const Effects<G> *e, double *dm)
{
    const int32_t k = effects_count(e);
    // The fixed size holds only because effects_ok has refused any k above MODEL_MAX_EFFECTS.
    double sum = 0.0, sum_r = 0.0, sum_rz[MODEL_MAX_EFFECTS] = {};
    int64_t n = 0;
    for (int32_t t = 0; t < T; ++t) {
        const double yt = adjusted(e, y, t);
        if (yt != yt)
            continue;
        const double r = yt - mu;
        sum += r * r;
        sum_r += r;
        // z is stored by period, k values each. The 64-bit index keeps k * t from overflowing in
        // long samples.
        if constexpr (G > 0)
            for (int32_t j = 0; j < k; ++j)
                sum_rz[j] += r * e->z[int64_t(k) * t + j];
        ++n;
    }
    // Avoids 0/0. The 1 is a constant, so its derivatives really are zero.
    if (n == 0) {
        if (dm)
            for (int32_t j = 0; j <= k; ++j)
                dm[j] = 0.0;
        return 1.0;
    }
    const double inv = 1.0 / double(n);
    if (dm) {
        // With y = 1, 3 and mu = 1 the residuals are 0 and 2: the mean square is 2 and its
        // derivative in mu is -2 * (2 * 0.5) = -2.
        dm[0] = -2.0 * (sum_r * inv);
        for (int32_t j = 0; j < k; ++j)
            dm[1 + j] = -2.0 * (sum_rz[j] * inv);
    }
    return sum * inv;
}

// The Student-t constants at nu (> 2; inf the limit): C(nu) and its
// derivative in lambda = 1/nu. From nu = 32 on, both from their asymptotic
// series in lambda to lambda^16 (the difference of log-gammas and of
// digammas cancels there; the next term is below 1e-20).
TNoise t_noise(double nu)
{
    TNoise t;
    // Written as a negation so that a NaN would also count as the limit, though noise_ok lets none
    // through.
    t.limit = !(nu < HUGE_VAL);
    t.nu = nu;
    t.nm2 = nu - 2.0;
    t.np1 = nu + 1.0;
    t.inv_nm2 = 1.0 / t.nm2;
    // The values at lambda = 0, where the density is the normal one. The 0.75 equals the first
    // coefficient of the series below, so dC joins up with large finite nu.
    t.C = -0.5 * kLog2Pi;
    t.dC = 0.75;
    if (t.limit)
        return t;
    if (nu >= 32.0) {
        const double l = 1.0 / nu;
        static const double c[] = {0.75,         1.0,         11.0 / 8,    2.0,
                                   63.0 / 20,    16.0 / 3,    1041.0 / 112, 16.0,
                                   331.0 / 12,   256.0 / 5,   8883.0 / 88, 512.0 / 3,
                                   10923.0 / 52, 4096.0 / 7,  484619.0 / 160, 2048.0};
        const int n = int(sizeof c / sizeof c[0]);
        double v = 0.0, d = 0.0;
        // Horner's scheme from the highest power down, for two sums at once: v gathers c[i]
        // l^(i+1) and d its derivative, (i+1) c[i] l^i. For nu = 100, l = 0.01 gives v of about
        // 0.0075 + 0.0001 = 0.0076 and d of about 0.75 + 0.02 = 0.77.
        for (int i = n - 1; i >= 0; --i) {
            v = (v + c[i]) * l;
            d = d * l + double(i + 1) * c[i];
        }
        t.C = v - 0.5 * kLog2Pi;
        t.dC = d;
        return t;
    }
#if MODEL_HAVE_T
    const double half = 0.5 * nu;
    // The closed form, with nu - 2 in place of nu because the noise is scaled to have the variance
    // F itself. It needs nu > 2 for the logarithm.
    t.C = (lgamma(half + 0.5) - lgamma(half)) - 0.5 * log(M_PI * t.nm2);
    // The derivative in nu first. As lambda = 1/nu, the chain rule then gives the factor -nu^2
    // below.
    const double c1 = 0.5 * (boost::math::digamma(half + 0.5) - boost::math::digamma(half)) -
                      0.5 / t.nm2;
    t.dC = -(nu * nu) * c1;
#endif
    // In a build without Boost.Math a nu below 32 would arrive here with the constants of the
    // limit; noise_ok refuses Student-t noise there before any caller gets this far.
    return t;
}

// Runs the whole log-likelihood: sets the first variance, lets diffuse_stage consume the periods
// without a known state, moves the data and outputs past them, then hands the rest to value_pass
// or, if a gradient of either kind is asked for, gradient_pass. G is the number of groups of four
// effects and kT selects Student-t noise. Scores are laid out as the model's eight, the effects'
// k, then one for nu with kT. It does no checks of fx or noise; its callers do them.
template <bool kFma, int G, bool kT = false>
inline double model_dispatch(int32_t T, const double *y, const double *x, const ModelParams &mp,
                             int32_t diffuse, double *grad, double *period_ll,
                             double *period_grad, const ModelEffects *fx = nullptr,
                             const ModelNoise *noise = nullptr)
{
    Effects<G> e;
    Effects<G> *ep = nullptr;
    // With G = 0 ep stays NULL and fx is not read, so callers may leave it out.
    if constexpr (G > 0) {
        e.y = y;
        e.z = fx->z;
        e.gamma = fx->gamma;
        e.k = fx->k;
        e.T = T > 0 ? T : 0;
        ep = &e;
    }
    const int32_t ke = effects_count(ep);
    const int32_t width = ke + (kT ? 1 : 0); // the scores after the model's eight
    // Done before the return for an empty sample, so that T <= 0 gives the value 0 with a zero
    // gradient.
    if (grad)
        for (int k = 0; k < MODEL_PARAMS + width; ++k)
            grad[k] = 0.0;
    if (T <= 0)
        return 0.0;
    const FilterParams p = filter_params(mp);
    Model m = make_model(p, mp.mu);
    const bool tangents = grad || period_grad;
    // Without a noise argument the variance starts from the model's own h1.
    const bool sample_h0 = noise && noise->h0 == MODEL_H0_SAMPLE;
    double dm[1 + MODEL_MAX_EFFECTS];
    double msq = 0.0;
    if (sample_h0) {
        // u_1 = S h_1 = omega S + (beta + alpha) m: the presample variance
        // and squared residual both m.
        msq = sample_square(T, y, mp.mu, ep, dm);
        // Must come before s is built, which copies m.h1. With omega = 0.1, beta + alpha = 0.9, S
        // = 2 and m = 4, u_1 = 0.2 + 3.6 = 3.8 and h_1 = 1.9. The mean square runs over the full
        // sample, the diffuse periods included.
        m.h1 = (m.omega * m.S + (m.beta + m.alpha) * msq) / m.S;
    }
    // For a diffuse run this is only a placeholder: diffuse_stage sets its own start.
    State s = {p.a0, p.p0, m.h1};
    Tangents d = diffuse ? diffuse_start() : known_start(true);
    if (tangents)
        effects_start(e);
    if (sample_h0) {
        const double ab = m.beta + m.alpha;
        // The derivatives of u_1 = omega S + (beta + alpha) m, in the order phi, sigma_eta,
        // sigma_eps, beta, alpha, a0, p0, mu. The third is taken in S, not in sigma_eps. For beta
        // and alpha the gain m comes with the loss of S through omega, and mu acts through m
        // alone.
        d.du.lo = V4{0.0, 0.0, m.omega, msq - m.S};
        d.du.hi = V4{msq - m.S, 0.0, 0.0, ab * dm[0]};
        // Effects also reach u_1 through m only. Effect j sits in lane j % 4 of group j / 4, so j
        // = 5 is lane 1 of group 1.
        if constexpr (G > 0)
            if (tangents)
                for (int32_t j = 0; j < e.k; ++j)
                    e.du[j / 4][j % 4] = ab * dm[1 + j];
    }
    TNoise tn = {};
    if constexpr (kT)
        tn = t_noise(noise->nu);
    Sums sums;
    int32_t t0 = 0;
    // The last argument is the number of scores beyond the effects: 1 with Student-t noise,
    // otherwise 0. The value-only call passes NULL for the rows of scores, as no tangents are
    // carried.
    if (diffuse)
        t0 = tangents ? diffuse_stage<kFma, true, G>(T, y, x, m, p, s, d, period_ll, period_grad,
                                                     nullptr, nullptr, ep, width - ke)
                      : diffuse_stage<kFma, false, G>(T, y, x, m, p, s, d, period_ll, nullptr,
                                                      nullptr, nullptr, ep);
    const int32_t n = T - t0;
    // From here on index 0 means period t0. The data, the effects and each per-period output have
    // to move by the same t0, or values would be paired with the wrong period.
    y += t0;
    x += t0;
    effects_advance(e, t0);
    if (period_ll)
        period_ll += t0;
    if (period_grad) {
        // Has to run before period_grad is moved on. With two effects the rows have 8 + 3 = 11
        // scores, and the one zeroed here is at index 10.
        if constexpr (kT) // the diffuse stage's periods have no term
            for (int32_t t = 0; t < t0; ++t)
                period_grad[(MODEL_PARAMS + width) * int64_t(t) + MODEL_PARAMS + ke] = 0.0;
        period_grad += (MODEL_PARAMS + width) * int64_t(t0);
    }
    // Nothing needs a derivative, so the cheaper pass without tangents is enough.
    if (!tangents) {
        if (period_ll)
            value_pass<true, true, G, kT>(n, y, x, m, s, sums, period_ll, ep, &tn);
        else
            value_pass<false, true, G, kT>(n, y, x, m, s, sums, nullptr, ep, &tn);
        if constexpr (kT)
            return value_t(sums, tn, nullptr);
        return value(sums);
    }
    if (period_ll || period_grad)
        gradient_pass<kFma, true, true, G, kT>(n, y, x, m, p, s, d, sums, period_ll, period_grad,
                                               ep, &tn);
    else
        gradient_pass<kFma, false, true, G, kT>(n, y, x, m, p, s, d, sums, nullptr, nullptr, ep,
                                                &tn);
    // When only the per-period scores are asked for, grad is NULL and the total is not written.
    if (grad)
        write_gradient(d, p, MODEL_PARAMS, grad, ep);
    // The score of nu is not among the tangents: value_t writes it into the slot after the
    // effects.
    if constexpr (kT)
        return value_t(sums, tn, grad ? grad + MODEL_PARAMS + ke : nullptr);
    return value(sums);
}

// The pass for k effects: G = ceil(k / 4) groups of four lanes.
template <bool kFma>
inline double effects_dispatch(int32_t T, const double *y, const double *x, const ModelParams &mp,
                               const ModelEffects &fx, int32_t diffuse, double *grad,
                               double *period_ll, double *period_grad)
{
    // Rounds up: k = 1 to 4 gives one group, 5 gives two. The group count is a template argument,
    // so each case is its own instance of the pass. The default takes the largest one and relies
    // on effects_ok having bounded k.
    switch ((fx.k + 3) / 4) {
    case 0:
        return model_dispatch<kFma, 0>(T, y, x, mp, diffuse, grad, period_ll, period_grad);
    case 1:
        return model_dispatch<kFma, 1>(T, y, x, mp, diffuse, grad, period_ll, period_grad, &fx);
    case 2:
        return model_dispatch<kFma, 2>(T, y, x, mp, diffuse, grad, period_ll, period_grad, &fx);
    case 3:
        return model_dispatch<kFma, 3>(T, y, x, mp, diffuse, grad, period_ll, period_grad, &fx);
    default:
        return model_dispatch<kFma, 4>(T, y, x, mp, diffuse, grad, period_ll, period_grad, &fx);
    }
}

// Without effects the pointers may be NULL, as they are not read. A negative k fails, and the
// upper bound protects the fixed arrays of model_dispatch and sample_square.
bool effects_ok(const ModelEffects &fx)
{
    return fx.k == 0 || (fx.k > 0 && fx.k <= MODEL_MAX_EFFECTS && fx.z && fx.gamma);
}

// nu is looked at only for Student-t noise. It must exceed 2, below which the variance is not
// finite and nu - 2 would not be positive; a NaN fails the comparison, while infinity passes and
// means the normal limit.
bool noise_ok(const ModelNoise &noise)
{
    const bool dist = noise.dist == MODEL_DIST_NORMAL ||
                      (MODEL_HAVE_T && noise.dist == MODEL_DIST_T && noise.nu > 2.0);
    return dist && (noise.h0 == MODEL_H0_ONE || noise.h0 == MODEL_H0_SAMPLE);
}

// The pass for k effects and the noise.
template <bool kFma, bool kT>
inline double noise_groups(int32_t T, const double *y, const double *x, const ModelParams &mp,
                           const ModelEffects &fx, const ModelNoise &noise, int32_t diffuse,
                           double *grad, double *period_ll, double *period_grad)
{
    // Same grouping as effects_dispatch, but with the noise passed along. Without effects the
    // noise still matters, for the start of h or for the distribution.
    switch ((fx.k + 3) / 4) {
    case 0:
        return model_dispatch<kFma, 0, kT>(T, y, x, mp, diffuse, grad, period_ll, period_grad,
                                           nullptr, &noise);
    case 1:
        return model_dispatch<kFma, 1, kT>(T, y, x, mp, diffuse, grad, period_ll, period_grad,
                                           &fx, &noise);
    case 2:
        return model_dispatch<kFma, 2, kT>(T, y, x, mp, diffuse, grad, period_ll, period_grad,
                                           &fx, &noise);
    case 3:
        return model_dispatch<kFma, 3, kT>(T, y, x, mp, diffuse, grad, period_ll, period_grad,
                                           &fx, &noise);
    default:
        return model_dispatch<kFma, 4, kT>(T, y, x, mp, diffuse, grad, period_ll, period_grad,
                                           &fx, &noise);
    }
}

// Checks the effects and the noise, then picks the instance. Student-t noise takes the kT pass
// even at infinite nu, so the score of nu keeps its place in the gradient.
template <bool kFma>
inline double noise_dispatch(int32_t T, const double *y, const double *x, const ModelParams &mp,
                             const ModelEffects &fx, const ModelNoise &noise, int32_t diffuse,
                             double *grad, double *period_ll, double *period_grad)
{
    // Nothing has been written at this point: on NAN the gradient and the per-period outputs are
    // as the caller left them.
    if (!effects_ok(fx) || !noise_ok(noise))
        return NAN;
    if (noise.dist == MODEL_DIST_T)
        return noise_groups<kFma, true>(T, y, x, mp, fx, noise, diffuse, grad, period_ll,
                                        period_grad);
    // The noise is dropped here on purpose: normal noise with h_1 at its default is exactly the
    // model without a noise argument.
    if (noise.h0 == MODEL_H0_ONE) // today's pass, to the bit
        return effects_dispatch<kFma>(T, y, x, mp, fx, diffuse, grad, period_ll, period_grad);
    return noise_groups<kFma, false>(T, y, x, mp, fx, noise, diffuse, grad, period_ll,
                                     period_grad);
}

} // namespace

// No check is needed, as this entry takes neither effects nor noise.
extern "C" double KalmanFil_GarchSt_ModelLogLik_Plain(int32_t T, const double *y, const double *x,
                                                      ModelParams params, int32_t diffuse,
                                                      double *grad, double *period_ll,
                                                      double *period_grad)
{
    return model_dispatch<false, 0>(T, y, x, params, diffuse, grad, period_ll, period_grad);
}

#if LOGLIK_AVX2
// The target attribute covers this function only, so flatten is needed to inline the templates
// into it and have them compiled for AVX2 too. Calling it on a processor without these
// instructions would fault; ask KalmanFil_GarchSt_LogLik_HaveAvx2 first.
extern "C" __attribute__((target("avx2,fma"), flatten)) double
KalmanFil_GarchSt_ModelLogLik_Avx2(int32_t T, const double *y, const double *x, ModelParams params,
                                   int32_t diffuse, double *grad, double *period_ll,
                                   double *period_grad)
{
    return model_dispatch<true, 0>(T, y, x, params, diffuse, grad, period_ll, period_grad);
}
#else
extern "C" double KalmanFil_GarchSt_ModelLogLik_Avx2(int32_t T, const double *y, const double *x,
                                                     ModelParams params, int32_t diffuse,
                                                     double *grad, double *period_ll,
                                                     double *period_grad)
{
    return model_dispatch<false, 0>(T, y, x, params, diffuse, grad, period_ll, period_grad);
}
#endif

// Chooses the path at run time, so one binary serves processors with and without AVX2.
extern "C" double KalmanFil_GarchSt_ModelLogLik(int32_t T, const double *y, const double *x,
                                                ModelParams params, int32_t diffuse, double *grad,
                                                double *period_ll, double *period_grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_ModelLogLik_Avx2(T, y, x, params, diffuse, grad, period_ll,
                                                  period_grad);
    return KalmanFil_GarchSt_ModelLogLik_Plain(T, y, x, params, diffuse, grad, period_ll,
                                               period_grad);
}

extern "C" double KalmanFil_GarchSt_ModelLogLikEffects_Plain(
    int32_t T, const double *y, const double *x, ModelParams params, ModelEffects effects,
    int32_t diffuse, double *grad, double *period_ll, double *period_grad)
{
    // effects_dispatch trusts k and the pointers, so they are checked here, before any output is
    // touched.
    if (!effects_ok(effects))
        return NAN;
    return effects_dispatch<false>(T, y, x, params, effects, diffuse, grad, period_ll,
                                   period_grad);
}

#if LOGLIK_AVX2
extern "C" __attribute__((target("avx2,fma"), flatten)) double
KalmanFil_GarchSt_ModelLogLikEffects_Avx2(int32_t T, const double *y, const double *x,
                                          ModelParams params, ModelEffects effects,
                                          int32_t diffuse, double *grad, double *period_ll,
                                          double *period_grad)
{
    // Repeated from the portable entry because this one can be called directly.
    if (!effects_ok(effects))
        return NAN;
    return effects_dispatch<true>(T, y, x, params, effects, diffuse, grad, period_ll,
                                  period_grad);
}
#else
extern "C" double KalmanFil_GarchSt_ModelLogLikEffects_Avx2(
    int32_t T, const double *y, const double *x, ModelParams params, ModelEffects effects,
    int32_t diffuse, double *grad, double *period_ll, double *period_grad)
{
    return KalmanFil_GarchSt_ModelLogLikEffects_Plain(T, y, x, params, effects, diffuse, grad,
                                                      period_ll, period_grad);
}
#endif

extern "C" double KalmanFil_GarchSt_ModelLogLikEffects(int32_t T, const double *y,
                                                       const double *x, ModelParams params,
                                                       ModelEffects effects, int32_t diffuse,
                                                       double *grad, double *period_ll,
                                                       double *period_grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_ModelLogLikEffects_Avx2(T, y, x, params, effects, diffuse, grad,
                                                         period_ll, period_grad);
    return KalmanFil_GarchSt_ModelLogLikEffects_Plain(T, y, x, params, effects, diffuse, grad,
                                                      period_ll, period_grad);
}

// Writes y_t - z_t'gamma, the series the filter sees before mu is taken off. The effects are not
// checked here: with k > 0, z must hold k values for each of the T periods and gamma k values.
extern "C" void KalmanFil_GarchSt_ModelAdjust(int32_t T, const double *y, ModelEffects effects,
                                              double *out)
{
    if (effects.k <= 0) {
        for (int32_t t = 0; t < T; ++t)
            out[t] = y[t];
        return;
    }
    Effects<1> e; // only the pointers are read
    e.z = effects.z;
    e.gamma = effects.gamma;
    e.k = effects.k;
    for (int32_t t = 0; t < T; ++t)
        out[t] = adjusted(&e, y, t);
}

// Finds which periods have a term from the missing pattern and phi alone, without running the
// filter. For y = NaN, 1, 2, NaN, 3 with a diffuse start and phi = 0.5 the flags are 0, 0, 1, 0, 1
// and the count is 2; with phi = 0 the first missing period already ends the stage, giving 0, 1,
// 1, 0, 1 and 3.
extern "C" int32_t KalmanFil_GarchSt_ModelTerms(int32_t T, const double *y, double phi,
                                                int32_t diffuse, int8_t *term)
{
    int32_t n = 0;
    bool stage = diffuse != 0;
    for (int32_t t = 0; t < T; ++t) {
        const bool missing = y[t] != y[t];
        // Read before stage is updated, since the observation that ends the stage has no term
        // itself.
        const bool has = !stage && !missing;
        if (stage)
            stage = !ends_diffuse_stage(missing, phi);
        n += has ? 1 : 0;
        if (term)
            term[t] = has ? 1 : 0;
    }
    return n;
}

namespace {

// The model's pass over the adjusted observations, value only, one step at
// a time, from s: the rows, the kinds and (when asked) each observed
// period's F and every period's term; leaves s at the state after the
// sample.
template <int G>
void rows_pass(int32_t T, const double *y, const double *x, const Model &m, const FilterParams &p,
               bool diffuse, State &s, double *const rows[FILTER_ROWS], int8_t *kinds,
               double *F, double *period_ll, Effects<G> *e, const TNoise *tn = nullptr)
{
    int32_t t = 0;
    if (diffuse) {
        // Only there to fill the parameter: with kTangents false the stage does not touch it.
        Tangents unused = diffuse_start();
        t = diffuse_stage<false, false, G>(T, y, x, m, p, s, unused, period_ll, nullptr, rows,
                                           kinds, e);
    }
    Raw r;
    for (; t < T; ++t) {
        // Slot 0 of r is reused in each period. It holds this period's quantities, which the rows
        // need, while s has already moved on to the next period.
        const bool observed = filter_step<true>(m, adjusted(e, y, t), x[t], s, r, 0);
        rows[FILTER_ROW_V][t] = observed ? r.v[0] : adjusted(e, y, t);
        rows[FILTER_ROW_K][t] = r.K[0];
        rows[FILTER_ROW_INVF][t] = observed ? 1.0 / r.F[0] : 0.0;
        rows[FILTER_ROW_H][t] = r.h[0];
        rows[FILTER_ROW_A][t] = r.a[0];
        rows[FILTER_ROW_P][t] = r.P[0];
        if (kinds)
            kinds[t] = observed ? MODEL_PERIOD_OBSERVED : MODEL_PERIOD_MISSING;
        // Periods without a term are left for derived, which fills them with H + P.
        if (F && observed)
            F[t] = r.F[0];
        if (period_ll && tn && observed) { // Student-t noise: the value pass's term
            const double q = (r.v[0] * r.v[0]) * (1.0 / r.F[0]);
            // The limit needs its own formula: with nu infinite the general one would multiply an
            // infinite nu + 1 by log1p(0) = 0 and give NaN.
            period_ll[t] = tn->limit ? -0.5 * ((kLog2Pi + log(r.F[0])) + q)
                                     : (tn->C - 0.5 * log(r.F[0])) -
                                           (0.5 * tn->np1) * log1p(q / tn->nm2);
        } else if (period_ll) { // the value pass's term, to the bit
            // Keep the product with 1 / F and the brackets as they are: v * v / F can round
            // differently and break the match with the value pass.
            period_ll[t] = observed ? -0.5 * ((kLog2Pi + log(r.F[0])) +
                                              (r.v[0] * r.v[0]) * (1.0 / r.F[0]))
                                    : 0.0;
        }
    }
}

// The outputs each period's rows and kind give (ModelOutputs), with e the
// effects (G = 0: none).
template <int G>
void derived(int32_t T, const double *x, const Model &m, const ModelOutputs &o,
             const Effects<G> *e)
{
    // Works only from the rows and kinds that rows_pass has filled, so it must run after it. Any
    // output whose pointer is NULL is skipped.
    for (int32_t t = 0; t < T; ++t) {
        const double v = o.rows[FILTER_ROW_V][t], invF = o.rows[FILTER_ROW_INVF][t];
        const double h = o.rows[FILTER_ROW_H][t], a = o.rows[FILTER_ROW_A][t],
                     P = o.rows[FILTER_ROW_P][t];
        const int8_t kind = o.kinds[t];
        const bool observed = kind == MODEL_PERIOD_OBSERVED;
        const double H = FILTER_NOISE_VAR(m.S, h, x[t]);
        // Without an observation nothing is learned, so the prediction stands. Before the first
        // observation of a diffuse run this is a mean of 0 with infinite variance.
        double state = a, var = P;
        if (observed) {
            // The usual update with gain P / F. With a = 0, P = 1, F = 2 and v = 2 the state
            // becomes 1 * (2 * 0.5) = 1 and its variance 1 - 0.5 = 0.5.
            state = a + P * (v * invF);
            var = P - (P * P) * invF;
        } else if (kind == MODEL_PERIOD_DIFFUSE) {
            // The state is the observation less its noise.
            state = v + a;
            // All the uncertainty left is that of the observation's noise, since the prior had
            // infinite variance.
            var = H;
        }
        if (o.term)
            o.term[t] = observed ? 1 : 0;
        if (o.filtered_state)
            o.filtered_state[t] = state;
        if (o.filtered_var)
            o.filtered_var[t] = var;
        if (o.H)
            o.H[t] = H;
        // Observed periods already have their F from rows_pass. In the diffuse stage P is
        // infinite, and so is F.
        if (o.F && !observed)
            o.F[t] = H + P;
        // The level uses the state after seeing period t, the fitted value the prediction before
        // it; both add the mean and, if there are effects, their part.
        if (o.level || o.fitted) {
            double base = m.mu;
            if constexpr (G > 0)
                base = m.mu + effect(e, t);
            if (o.level)
                o.level[t] = base + state;
            if (o.fitted)
                o.fitted[t] = base + a;
        }
    }
}

// Sets up the start, runs rows_pass, then derived, then stores the count and the end state. A
// given start holds a, P and h and overrides a0, p0, the diffuse stage and the sample-based h_1.
// The end state has the same order, so passing it as the start of the next stretch of data
// continues the filter.
template <int G>
void outputs_pass(int32_t T, const double *y, const double *x, const ModelParams &params,
                  int32_t diffuse, const double *start, ModelOutputs &o, Effects<G> *e)
{
    const FilterParams p = filter_params(params);
    Model m = make_model(p, params.mu);
    // Skipped with a given start, which brings its own h.
    if (!start && o.noise.h0 == MODEL_H0_SAMPLE) // as the log-likelihood's pass starts
        m.h1 = (m.omega * m.S + (m.beta + m.alpha) * sample_square(T, y, params.mu, e, nullptr)) /
               m.S;
    State s = start ? State{start[0], start[1], start[2]} : State{p.a0, p.p0, m.h1};
    TNoise tn = {};
    if (o.noise.dist == MODEL_DIST_T)
        tn = t_noise(o.noise.nu);
    rows_pass<G>(T, y, x, m, p, diffuse && !start, s, o.rows, o.kinds, o.F, o.period_ll, e,
                 o.noise.dist == MODEL_DIST_T ? &tn : nullptr);
    derived<G>(T, x, m, o, e);
    // Counted from the kinds, so it is right even when the caller did not ask for the term flags.
    o.terms = 0;
    for (int32_t t = 0; t < T; ++t)
        o.terms += o.kinds[t] == MODEL_PERIOD_OBSERVED ? 1 : 0;
    o.end[0] = s.a;
    o.end[1] = s.P;
    o.end[2] = s.h;
}

} // namespace

// Returns 0, or -1 with nothing written if an argument is refused. The choice of noise comes in
// through out->noise, so the caller has to set that, and the pointers, before the call.
extern "C" int32_t KalmanFil_GarchSt_ModelOutputs(int32_t T, const double *y, const double *x,
                                                  ModelParams params, ModelEffects effects,
                                                  int32_t diffuse, const double start[3],
                                                  ModelOutputs *out)
{
    // kinds is required, unlike most outputs, because derived and the count of terms read it back.
    if (!out || !out->kinds || !effects_ok(effects) || !noise_ok(out->noise))
        return -1;
    // Likewise the rows: rows_pass writes them without a test and derived reads them.
    for (int r = 0; r < FILTER_ROWS; ++r)
        if (!out->rows[r])
            return -1;
    // An empty sample is valid: no terms, and an end state equal to the start.
    if (T < 0)
        T = 0;
    if (effects.k == 0) {
        outputs_pass<0>(T, y, x, params, diffuse, start, *out, nullptr);
        return 0;
    }
    Effects<1> e; // only the pointers are read
    e.z = effects.z;
    e.gamma = effects.gamma;
    e.k = effects.k;
    outputs_pass<1>(T, y, x, params, diffuse, start, *out, &e);
    return 0;
}

// The model's rows: value only, one step at a time.
extern "C" void KalmanFil_GarchSt_Model(int32_t T, const double *y, const double *x,
                                        ModelParams params, int32_t diffuse,
                                        double *const rows[FILTER_ROWS], double end[3],
                                        int8_t *kinds)
{
    const FilterParams p = filter_params(params);
    const Model m = make_model(p, params.mu);
    // A diffuse run replaces this state in diffuse_stage. There is no noise argument here, so h is
    // never started from the sample.
    State s = {p.a0, p.p0, 1.0};
    rows_pass<0>(T > 0 ? T : 0, y, x, m, p, diffuse != 0, s, rows, kinds, nullptr, nullptr,
                 nullptr);
    if (end) {
        end[0] = s.a;
        end[1] = s.P;
        end[2] = s.h;
    }
}

extern "C" double KalmanFil_GarchSt_ModelLogLikNoise_Plain(
    int32_t T, const double *y, const double *x, ModelParams params, ModelEffects effects,
    ModelNoise noise, int32_t diffuse, double *grad, double *period_ll, double *period_grad)
{
    // noise_dispatch does the checks, so this entry and the AVX2 one refuse the same arguments
    // with NAN.
    return noise_dispatch<false>(T, y, x, params, effects, noise, diffuse, grad, period_ll,
                                 period_grad);
}

#if LOGLIK_AVX2
extern "C" __attribute__((target("avx2,fma"), flatten)) double
KalmanFil_GarchSt_ModelLogLikNoise_Avx2(int32_t T, const double *y, const double *x,
                                        ModelParams params, ModelEffects effects,
                                        ModelNoise noise, int32_t diffuse, double *grad,
                                        double *period_ll, double *period_grad)
{
    return noise_dispatch<true>(T, y, x, params, effects, noise, diffuse, grad, period_ll,
                                period_grad);
}
#else
extern "C" double KalmanFil_GarchSt_ModelLogLikNoise_Avx2(
    int32_t T, const double *y, const double *x, ModelParams params, ModelEffects effects,
    ModelNoise noise, int32_t diffuse, double *grad, double *period_ll, double *period_grad)
{
    // The template is instantiated without fused multiply-add, so in this build both names give
    // the same results.
    return noise_dispatch<false>(T, y, x, params, effects, noise, diffuse, grad, period_ll,
                                 period_grad);
}
#endif

extern "C" double KalmanFil_GarchSt_ModelLogLikNoise(int32_t T, const double *y, const double *x,
                                                     ModelParams params, ModelEffects effects,
                                                     ModelNoise noise, int32_t diffuse,
                                                     double *grad, double *period_ll,
                                                     double *period_grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_ModelLogLikNoise_Avx2(T, y, x, params, effects, noise, diffuse,
                                                       grad, period_ll, period_grad);
    return KalmanFil_GarchSt_ModelLogLikNoise_Plain(T, y, x, params, effects, noise, diffuse,
                                                    grad, period_ll, period_grad);
}

// Gives C(nu) and its derivative in 1/nu. Returns -1 and leaves out untouched when nu is not above
// 2 or the build has no Student-t noise; an infinite nu gives -0.5 log(2 pi) and 0.75.
extern "C" int32_t KalmanFil_GarchSt_ModelTConstants(double nu, double out[2])
{
    // The choice of h_1 plays no part in the constants; it is set to a valid value just to pass
    // the check.
    if (!noise_ok(ModelNoise{MODEL_DIST_T, nu, MODEL_H0_ONE}))
        return -1;
    const TNoise t = t_noise(nu);
    out[0] = t.C;
    out[1] = t.dC;
    return 0;
}

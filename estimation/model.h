/* The model behind the estimation layer: the filter's recursion with a
 * constant mean, missing periods and an optional exact diffuse start, its
 * Gaussian log-likelihood with the exact gradient, and its filter rows.
 *
 *   y_t     = mu + a_t + e_t,          Var(e_t) = sigma_eps^2 * h_t * x_t
 *   a_{t+1} = phi * a_t + eta_t,       Var(eta_t) = sigma_eta^2
 *   h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * z_t,   h_0 = 1
 *
 * with z_t = v_t^2 / sigma_eps^2 in an observed period (v_t = y_t - mu - a_t).
 *
 * Missing period (y_t is NaN): no state update from it and no term in the
 * log-likelihood: a <- phi * a, P <- phi^2 P + sigma_eta^2, and the variance
 * factor advances with z_t = h_t * x_t, the expectation of e_t^2 / sigma_eps^2
 * under the model, in place of the squared innovation it does not have:
 *   h <- (beta * h + omega) + (alpha * h) * x_t,   omega = (1 - beta) - alpha.
 *
 * Exact diffuse start (diffuse != 0): the state's first distribution has
 * infinite variance; a0 and p0 are not used (their derivatives are 0). Periods
 * are diffuse until the first observed one (the diffuse period), which fixes
 * the state: after it a = phi * (y_t - mu), P = phi^2 (sigma_eps^2 h_t x_t) +
 * sigma_eta^2. Its innovation measures the unknown state, not the noise, so
 * it adds nothing to the log-likelihood and does not drive h: the variance
 * factor advances by the missing-period rule. (statsmodels' exact diffuse
 * log-likelihood adds -1/2 log(2 pi) for that period, the term of a unit
 * diffuse variance; nothing here depends on that constant.) Missing periods
 * before it stay diffuse, unless phi = 0, where a missing period ends the
 * diffuse stage with a = 0, P = sigma_eta^2.
 *
 * An observed period outside the diffuse stage is evaluated exactly as
 * KalmanFil_GarchSt evaluates it, with y_t - mu in place of y_t: with mu = 0,
 * a known start and no NaN in y, every row is the filter's to the bit.
 * The value part is evaluated in source order without fused multiply-adds
 * on every path.
 *
 * Plain C interface; no allocation, no state; safe to call concurrently. */
#ifndef ZANTREL_MODEL_H
#define ZANTREL_MODEL_H

#include <stdint.h>

#include "filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The eight scalars of the model; the first seven as in FilterParams. */
typedef struct ModelParams {
    double phi, sigma_eta, sigma_eps, beta, alpha, a0, p0;
    double mu; /* constant mean of the observations */
} ModelParams;

/* Order of the eight derivatives: that of ModelParams. */
enum { MODEL_PHI, MODEL_SIGMA_ETA, MODEL_SIGMA_EPS, MODEL_BETA, MODEL_ALPHA, MODEL_A0,
       MODEL_P0, MODEL_MU, MODEL_PARAMS };

/* Gaussian log-likelihood over the observed periods after the diffuse one,
   -1/2 sum_t (log 2pi + log F_t + v_t^2/F_t). When grad is not NULL it receives the
   eight exact derivatives; when period_ll is not NULL, the T per-period terms (0 for a
   missing or diffuse period); when period_grad is not NULL, the T x 8 per-period scores,
   period-major (period t's eight at period_grad[8*t + k]; zeros for a missing or diffuse
   period). T <= 0: returns 0 and writes zeros to grad. x: T multipliers. Never crashes
   on non-finite or non-positive F (the value is -inf or NaN as the arithmetic gives). */
double KalmanFil_GarchSt_ModelLogLik(int32_t T, const double *y, const double *x,
                                     ModelParams params, int32_t diffuse, double *grad,
                                     double *period_ll, double *period_grad);

/* Regression effects in the mean: y_t = mu + z_t'gamma + a_t + e_t, with k regressors.
   z: T x k, period-major (period t's k values at z[k*t + j]), finite where y_t is
   observed (what it holds where y_t is NaN does not matter). gamma: the k effects. k = 0 is the model
   without them (z and gamma are not read). */
#define MODEL_MAX_EFFECTS 16
typedef struct ModelEffects {
    int32_t k;
    const double *z;
    const double *gamma;
} ModelEffects;

/* The log-likelihood of the model with effects: the model of KalmanFil_GarchSt_ModelLogLik
   on the adjusted observations y_t - z_t'gamma (KalmanFil_GarchSt_ModelAdjust), with the
   exact derivatives of the effects from the same pass. grad: 8 + k (the eight of
   ModelParams, then the k effects); period_grad: T x (8 + k), period-major. Each effect's
   tangent follows the mean's recursion with z_jt in place of 1. With k = 0 every output
   is KalmanFil_GarchSt_ModelLogLik's to the bit. NaN when k is outside
   0..MODEL_MAX_EFFECTS or z or gamma is NULL with k > 0. */
double KalmanFil_GarchSt_ModelLogLikEffects(int32_t T, const double *y, const double *x,
                                            ModelParams params, ModelEffects effects,
                                            int32_t diffuse, double *grad, double *period_ll,
                                            double *period_grad);

/* The observation noise and the variance factor's start.
     dist  MODEL_DIST_NORMAL (the model above) or MODEL_DIST_T: e_t is Student-t with nu > 2
           degrees of freedom (nu = +inf the normal limit) scaled to the variance F_t, each
           term log G((nu+1)/2) - log G(nu/2) - 1/2 log(pi (nu-2) F_t)
           - (nu+1)/2 log(1 + v_t^2/((nu-2) F_t)); v_t, F_t and h_t are the normal model's.
     h0    MODEL_H0_ONE (h_0 = 1 and z_0 = 1, so h_1 = 1: the model above) or
           MODEL_H0_SAMPLE: the presample variance and squared residual both the mean m of
           (y_t - mu - z_t'gamma)^2 over the observed periods, so that the first period's
           S h_1 = omega S + (beta + alpha) m (S = sigma_eps^2), m moving with mu and gamma. */
enum { MODEL_DIST_NORMAL, MODEL_DIST_T, MODEL_DISTS };
enum { MODEL_H0_ONE, MODEL_H0_SAMPLE, MODEL_H0S };
typedef struct ModelNoise {
    int32_t dist;
    double nu;
    int32_t h0;
} ModelNoise;

/* The log-likelihood of the model with effects and this noise. With dist normal the outputs
   are KalmanFil_GarchSt_ModelLogLikEffects's (to the bit with h0 one). With dist t, grad has
   8 + k + 1 entries, the last the derivative in lambda = 1/nu (finite at nu = inf, the
   limit sum_t (q_t^2 - 6 q_t + 3)/4 with q_t = v_t^2/F_t), and period_grad rows of 8 + k + 1.
   NaN for effects KalmanFil_GarchSt_ModelLogLikEffects refuses, an unknown dist or h0, nu not
   above 2 (or NaN), or dist t in a build without Boost.Math. */
double KalmanFil_GarchSt_ModelLogLikNoise(int32_t T, const double *y, const double *x,
                                          ModelParams params, ModelEffects effects,
                                          ModelNoise noise, int32_t diffuse, double *grad,
                                          double *period_ll, double *period_grad);

/* The Student-t term's constants at nu (> 2; +inf the normal limit, -1/2 log 2 pi and 3/4):
   out[0] = C(nu) = log G((nu+1)/2) - log G(nu/2) - 1/2 log(pi (nu - 2)) and out[1] =
   dC/d(1/nu) = -nu^2 (1/2 digamma((nu+1)/2) - 1/2 digamma(nu/2) - 1/(2 (nu - 2))), as the
   pass takes them (from nu = 32 on, their series in 1/nu). Returns 0, or -1 (nothing written)
   for nu not above 2 or a build without Boost.Math. */
int32_t KalmanFil_GarchSt_ModelTConstants(double nu, double out[2]);

/* out[t] = y_t - z_t'gamma, the products summed in the order j = 0, 1, ..., k - 1 (the
   pass's adjusted observation to the bit); y_t itself when k = 0; NaN where y_t is NaN.
   The model's rows with effects are KalmanFil_GarchSt_Model's on these. */
void KalmanFil_GarchSt_ModelAdjust(int32_t T, const double *y, ModelEffects effects,
                                   double *out);

/* What a period of the model's pass is, one int8_t per period in the kinds output. */
enum {
    MODEL_PERIOD_OBSERVED = 0,       /* a term in the log-likelihood; the filter's step */
    MODEL_PERIOD_MISSING = 1,        /* y NaN, the state known: the missing-period step */
    MODEL_PERIOD_DIFFUSE = 2,        /* the first observed period of the diffuse start */
    MODEL_PERIOD_BEFORE_DIFFUSE = 3, /* y NaN while the state is still diffuse (with
                                        phi = 0 the diffuse stage ends at the first one) */
    MODEL_PERIOD_KINDS = 4
};

/* The model's filter rows, laid out as KalmanFil_GarchSt's (FILTER_ROW_*), and when end
   is not NULL the state after the sample: end[0..2] = a, P, h predicted for period T.
   When kinds is not NULL it receives each period's kind (MODEL_PERIOD_*): readers of the
   rows tell the periods apart by it. Rows h, a, P hold the values in force before the
   period's update; v = y - mu - a. The periods without a term, by kind:
     missing:         v = NaN, K = 0, 1/F = 0 (no information); h, a, P in force.
     before diffuse:  v = NaN, K = 0, 1/F = 0, a = 0, P = +inf.
     diffuse:         v = y - mu (a = 0), K = phi (the limit of phi P/F as P grows),
                      1/F = 0, a = 0, P = +inf.
   A smoother over these rows: in the diffuse period the filtered state is y - mu with
   variance H = sigma_eps^2 h x, so a_{t|T} = (y - mu) + H phi r_t and
   Var = H - H^2 phi^2 N_t, with r_t, N_t the usual backward sums from period t + 1.
   T <= 0: no rows written; end holds the start (a0, p0, 1; or 0, +inf, 1 if diffuse). */
void KalmanFil_GarchSt_Model(int32_t T, const double *y, const double *x, ModelParams params,
                             int32_t diffuse, double *const rows[FILTER_ROWS], double end[3],
                             int8_t *kinds);

/* The periods with a term in the log-likelihood, by the model's rule: every observed
   period outside the diffuse stage. With diffuse = 0 that is every observed period; with
   diffuse != 0 the stage runs to the first observed period (which has no term), unless a
   missing period comes first and phi = 0, which ends it there. Only whether y_t is NaN is
   read. Returns the count; when term is not NULL, term[t] = 1 in a period with a term, else
   0. The kinds of KalmanFil_GarchSt_Model agree: a term exactly where the kind is
   MODEL_PERIOD_OBSERVED. T <= 0: 0. */
int32_t KalmanFil_GarchSt_ModelTerms(int32_t T, const double *y, double phi, int32_t diffuse,
                                     int8_t *term);

/* Everything a pass of the model gives per period, in the data's units (with effects,
   y is the data and z_t'gamma is in the mean). rows: the six rows of KalmanFil_GarchSt_Model
   and kinds, MODEL_PERIOD_* of each period (required, T values each); every other array
   may be NULL (not written) or holds T values:
     term            1 where the period has a term in the log-likelihood, else 0
     filtered_state  a_{t|t}: a + P (v/F) observed; a missing or before diffuse; y - mu -
                     z'gamma in the diffuse period
     filtered_var    P_{t|t}: P - P^2/F observed; P missing or before diffuse; H diffuse
     F               innovation variance: the step's F observed, else H + P (+inf in the
                     diffuse stage)
     H               the noise variance in force, (sigma_eps^2 h) x
     level           (mu + z'gamma) + a_{t|t}: the filtered level of y with its effects
     fitted          (mu + z'gamma) + a_t: the one-step prediction of y
     period_ll       the period's term -1/2 ((log 2pi + log F) + v^2/F), 0 without one
                     (KalmanFil_GarchSt_ModelLogLik's per-period terms to the bit)
   (without effects mu + a_{t|t} and mu + a_t). end: a, P, h predicted for period T;
   terms: the number of periods with a term. noise (read; zeros: normal noise, h0 one): the
   factor's start (KalmanFil_GarchSt_ModelLogLikNoise's h0; not read with a start given)
   and the noise of period_ll's terms (with dist t, the Student-t term of
   KalmanFil_GarchSt_ModelLogLikNoise). */
typedef struct ModelOutputs {
    double *rows[FILTER_ROWS];
    int8_t *kinds, *term;
    double *filtered_state, *filtered_var, *F, *H, *level, *fitted, *period_ll;
    double end[3];
    int32_t terms;
    ModelNoise noise;
} ModelOutputs;

/* The model's pass with its outputs (ModelOutputs) over y with the k effects. start: NULL
   for the start of params and diffuse; else the pass starts from the known state start[0..2]
   = a, P, h predicted for period 0 (diffuse is then not read), as the sample before it ends.
   The rows are KalmanFil_GarchSt_Model's on KalmanFil_GarchSt_ModelAdjust's y to the bit.
   Returns 0, or -1 (nothing written) when out, its kinds or a row is NULL or the effects are
   not valid (KalmanFil_GarchSt_ModelLogLikEffects's rule). */
int32_t KalmanFil_GarchSt_ModelOutputs(int32_t T, const double *y, const double *x,
                                       ModelParams params, ModelEffects effects, int32_t diffuse,
                                       const double start[3], ModelOutputs *out);

#ifdef __cplusplus
}
#endif

#endif

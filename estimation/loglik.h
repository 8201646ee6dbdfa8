/* Gaussian log-likelihood of one filter pass and its exact gradient.
 *
 * The value is built from the innovations v_t and their variances F_t of
 * KalmanFil_GarchSt (same evaluation), so it agrees with what the filter's
 * rows 0 and 2 give: each period's term is -1/2 ((log 2pi + log F_t) +
 * (v_t v_t)(1/F_t)) of the filter's v_t and F_t to the bit, on every path
 * (the value part is never contracted into fused multiply-adds). The
 * derivatives come from differentiating the recursion forward: the tangents
 * of a, P and h with respect to the seven scalars travel with them through
 * the one pass. A NaN in y carries to the end, as in the filter; the model
 * with a mean, missing periods and a diffuse start is in model.h. */
#ifndef ZANTREL_LOGLIK_H
#define ZANTREL_LOGLIK_H

#include <stdint.h>

#include "filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Order of the seven derivatives everywhere: phi, sigma_eta, sigma_eps, beta, alpha, a0, p0
   (the order of FilterParams). */
enum { LOGLIK_PHI, LOGLIK_SIGMA_ETA, LOGLIK_SIGMA_EPS, LOGLIK_BETA, LOGLIK_ALPHA,
       LOGLIK_A0, LOGLIK_P0, LOGLIK_PARAMS };

/* Gaussian log-likelihood of one pass, -1/2 sum_t (log 2pi + log F_t + v_t^2/F_t), and,
   when grad is not NULL, its exact derivatives in grad[0..6]. When period_ll is not NULL it
   receives the T per-period contributions; when period_grad is not NULL it receives the T x 7
   per-period score contributions, period-major (period t's seven at period_grad[7*t + k]).
   T <= 0: returns 0 and writes zeros to grad. No allocation, no state, never crashes on
   non-finite or non-positive F (the value is -inf or NaN as the arithmetic gives). */
double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                FilterParams params, double *grad,
                                double *period_ll, double *period_grad);

#ifdef __cplusplus
}
#endif

#endif

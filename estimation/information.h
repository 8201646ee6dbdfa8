/* The observed information of the model (model.h) from the derivatives of
 * each period's innovation v_t and its variance F_t (Harvey 1989, 3.4.69):
 *
 *   I_ij = sum_t [ 1/2 F_t^-2 dF_t/dth_i dF_t/dth_j + F_t^-1 dv_t/dth_i dv_t/dth_j ]
 *
 * over the periods with a term in the log-likelihood, the expectation of the
 * terms in second derivatives of v and F (zero at the true parameters) left
 * out. It is what statsmodels' state-space models call the observed
 * information ("oim").
 *
 * The parameters are the fit's (space.h): phi, sigma_eta, sigma_eps, beta,
 * alpha, mu and the k effects of the regressors, 6 + k, in the units of the
 * data given; the start by init: stationary (a = 0, P = sigma_eta^2 /
 * (1 - phi^2), which moves with phi and sigma_eta), known (a0, p0 held) or
 * the exact diffuse start. The tangents of v, F and the state are carried
 * forward through the filter's recursion in plain double arithmetic, one
 * period and one parameter after another.
 *
 * Plain C interface; no allocation, no state; safe to call concurrently. */
#ifndef ZANTREL_INFORMATION_H
#define ZANTREL_INFORMATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The information over the n = 6 + k parameters th (the fit's order), into
   info (n x n, row-major); when not NULL, each period's derivatives of v_t and
   F_t into dv and dF (T x n, period-major; NaN where the period has no term).
   y: T observations (NaN missing); x: T multipliers or NULL for ones; z: T x k
   regressors, period-major (read where y is observed). init: FIT_INIT_*.
   Returns the number of periods with a term, or -1 for arguments it cannot
   take (T < 0, k outside 0 .. FIT_MAX_EFFECTS, z NULL with k > 0, an init it
   does not know). */
int32_t KalmanFil_GarchSt_ModelInformation(int32_t T, const double *y, const double *x,
                                           int32_t k, const double *z, int32_t init, double a0,
                                           double p0, const double *th, double *info,
                                           double *dv, double *dF);

/* The same from a known start (a0, p0) whose values move with the parameters: dp0 (n,
   or NULL for none) the derivatives of p0 in each of them (a0 is held). The
   stationary start's corner phi = +-1 (space.h) is this start with sigma_eta = 0 and
   p0 = sigma_a^2, sigma_a in the slot of sigma_eta. */
int32_t KalmanFil_GarchSt_ModelInformationFrom(int32_t T, const double *y, const double *x,
                                               int32_t k, const double *z, double a0,
                                               double p0, const double *dp0, const double *th,
                                               double *info, double *dv, double *dF);

#ifdef __cplusplus
}
#endif

#endif

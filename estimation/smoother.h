/* The fixed-interval smoother over one filter pass, and the model's
 * innovations form run forward from a given state.
 *
 * Given the data up to t - 1 the variance factor h_t is known, so each
 * period is a linear Gaussian step with observation variance
 * H_t = sigma_eps^2 * h_t * x_t: the backward sweep over the filter's own
 * rows is the exact smoother for it.
 *
 * Plain C interface: no allocation, no state, safe to call concurrently on
 * distinct outputs. */
#ifndef ZANTREL_SMOOTHER_H
#define ZANTREL_SMOOTHER_H

#include <stdint.h>

#include "filter.h"
#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One backward sweep over the T periods of a filter pass (the six rows v, K,
 * 1/F, h, a, P of KalmanFil_GarchSt, or of a pass with missing periods and a
 * diffuse start laid out the same way). With L_t = phi - K_t and r, N zero
 * after the last period:
 *
 *   r_{t-1} = v_t / F_t + L_t r_t          N_{t-1} = 1 / F_t + L_t^2 N_t
 *   state_t = a_t + P_t r_{t-1}            state_var_t = P_t - P_t^2 N_{t-1}
 *   noise_t = H_t (v_t / F_t - K_t r_t)    noise_var_t = H_t - H_t^2 (1 / F_t + K_t^2 N_t)
 *
 * kinds gives each period's kind (MODEL_PERIOD_* of model.h, as
 * KalmanFil_GarchSt_Model writes them; NULL: every period observed). The
 * periods without a term carry no information:
 *  - missing: v/F and 1/F count as 0 and L = phi (whatever K holds), the
 *    noise estimate is 0 with variance H_t;
 *  - diffuse (state variance unbounded, so the state is the observation
 *    less its noise): noise_t = -phi H_t r_t, noise_var_t = H_t -
 *    (phi H_t)^2 N_t, state_t = (a_t + v_t) - noise_t, state_var_t =
 *    noise_var_t; nothing before it is informed through the state (r, N
 *    restart at 0);
 *  - before the diffuse period: state_t = state_{t+1} / phi, state_var_t =
 *    (state_var_{t+1} + sigma_eta^2) / phi^2.
 *
 * H_t = (sigma_eps^2 * h_t) * x_t; x NULL means all ones. Any of the four
 * outputs may be NULL. rows and the outputs hold T doubles each. T <= 0
 * reads and writes nothing. Non-finite inputs give the IEEE results. */
void KalmanFil_GarchSt_Smooth(int32_t T, const double *const rows[FILTER_ROWS],
                              const int8_t *kinds, const double *x, double phi, double sigma_eta,
                              double sigma_eps, double *state, double *state_var, double *noise,
                              double *noise_var);

/* The innovations form run forward for `steps` periods along `paths`
 * independent paths, from the predicted state a = params.a0, P = params.p0
 * and the variance factor h0 of the first simulated period:
 *
 *   F = (sigma_eps^2 h) x_j + P,   v = sqrt(F) z,   y = (mu + a) + v,
 *   K = phi P / F,  a <- phi a + K v,  P <- (phi^2 P + Q) - K^2 F,
 *   h <- (beta h + (1 - beta - alpha)) + alpha v^2 / sigma_eps^2,
 *
 * the filter's own update with the filter's grouping. z holds paths * steps
 * standard normal draws, path-major (path p's step j at z[p * steps + j]);
 * y receives the draws laid out the same way; h_out, f_out and a_out, when
 * not NULL, the h, F and a each draw was made with. x: steps multipliers,
 * NULL for ones. A negative F gives NaN draws from there on. */
void KalmanFil_GarchSt_Simulate(int32_t steps, int64_t paths, const double *x,
                                FilterParams params, double h0, double mu, const double *z,
                                double *y, double *h_out, double *f_out, double *a_out);

/* One path of KalmanFil_GarchSt_Simulate (the same draws to the bit) that
 * also gives the state after its last step, end[0..2] = a, P, h predicted
 * for the step after it (end may be NULL): a path drawn in pieces, each
 * started from the end of the one before, is the path drawn at once.
 * steps may exceed the int32 range. Returns the first step whose F is not
 * > 0 (the draws are NaN from there on), with that F in *bad_f when bad_f
 * is not NULL, or -1 when every F is positive. */
int64_t KalmanFil_GarchSt_SimulatePath(int64_t steps, const double *x, FilterParams params,
                                       double h0, double mu, const double *z, double *y,
                                       double end[3], double *bad_f);

/* The forecasts of y for the `steps` periods after a sample, from the state
 * predicted for the first of them (a = params.a0, P = params.p0, the factor
 * h0) with the future multipliers x (NULL for ones). No observation comes
 * ahead, so the state advances by the missing-period step (filter_step.h):
 *
 *   mean_j = mu + a_j,  F_j = (sigma_eps^2 h_j) x_j + P_j,
 *   a <- phi a,  P <- phi^2 P + Q,  h <- (beta h + (1 - beta - alpha)) + (alpha h) x_j,
 *
 * mean_j is E[y_j] at every horizon; var_j = F_j, h_ahead_j = h_j and
 * f_ahead_j = F_j are Var[y_j], E[h_j] and E[F_j] exactly where exact_j is
 * set: the first step, and every step when alpha = 0 (then h ahead does not
 * depend on the innovations ahead). When paths > 0 and alpha != 0 the other
 * steps take the moments of `paths` simulated paths (z: paths x steps
 * standard normal draws, path-major; y receives the paths as
 * KalmanFil_GarchSt_Simulate draws them): var_j the paths' mean square about
 * the exact mean_j, h_ahead_j and f_ahead_j the paths' mean h and F, each
 * summed over the paths in order. With paths > 0 and alpha = 0 nothing is
 * simulated and y is not written. Outputs hold `steps` values (y: paths x
 * steps). steps <= 0 writes nothing. */
void KalmanFil_GarchSt_Forecast(int32_t steps, const double *x, FilterParams params, double h0,
                                double mu, int64_t paths, const double *z, double *mean,
                                double *var, double *h_ahead, double *f_ahead, int8_t *exact,
                                double *y);

#ifdef __cplusplus
}
#endif

#endif

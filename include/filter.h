/* One forward pass of a prediction-form Kalman filter for a scalar state
 * whose observation-noise variance is scaled by a GARCH(1,1)-type factor
 * driven by the filter's own innovations.
 *
 *   y_t     = a_t + e_t,               Var(e_t) = sigma_eps^2 * h_t * x_t
 *   a_{t+1} = phi * a_t + eta_t,        Var(eta_t) = sigma_eta^2
 *   h_{t+1} = (1 - beta - alpha) + beta * h_t + alpha * v_t^2 / sigma_eps^2,
 *   h_0     = 1
 *
 * Plain C interface: usable from C and C++ without the host. */
#ifndef ZANTREL_FILTER_H
#define ZANTREL_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The seven scalars of one pass. sigma_eta and sigma_eps are standard
 * deviations and enter only squared; p0 is a variance. */
typedef struct FilterParams {
    double phi;       /* state coefficient; also scales the gain */
    double sigma_eta; /* scale of the state disturbance */
    double sigma_eps; /* scale of the observation disturbance */
    double beta;      /* weight of the previous variance factor */
    double alpha;     /* weight of the squared innovation over sigma_eps^2 */
    double a0;        /* predicted state for period 0 */
    double p0;        /* predicted state variance for period 0 */
} FilterParams;

/* Output rows, one double per period in each. */
enum {
    FILTER_ROW_V = 0,    /* innovation v_t = y_t - a_t */
    FILTER_ROW_K = 1,    /* gain K_t = phi * P_t / F_t (prediction form) */
    FILTER_ROW_INVF = 2, /* 1 / F_t */
    FILTER_ROW_H = 3,    /* variance factor in force for period t */
    FILTER_ROW_A = 4,    /* predicted state a_t */
    FILTER_ROW_P = 5,    /* predicted state variance P_t */
    FILTER_ROWS = 6
};

/* Runs the pass over periods 0 .. T-1. y and x point to T doubles each;
 * rows[0..5] each point to T writable doubles, laid out as the enum above.
 * Rows 3 to 5 hold the values before each period's update. T <= 0 reads
 * and writes nothing. Nothing is checked: zero or negative variances give
 * IEEE infinities and NaNs, which carry on to the last period.
 * No allocation, no state; safe to call concurrently on distinct rows. */
void KalmanFil_GarchSt(int32_t T, const double *y, const double *x,
                       FilterParams params, double *const rows[FILTER_ROWS]);

#ifdef __cplusplus
}
#endif

#endif

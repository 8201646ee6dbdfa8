/* Draws of the state given the data: the simulation smoother of Durbin and
 * Koopman (2002) over one filter pass.
 *
 * Given the data up to t - 1 the variance factor h_t is known, so with the
 * parameters and the data fixed the model is linear and Gaussian with the
 * observation variance H_t = sigma_eps^2 h_t x_t, and the filter's gains,
 * P_t and F_t do not depend on the observations. A draw is
 *
 *   state_t = E[a_t | y] + (a+_t - E[a+_t | y+])
 *
 * where (a+, y+) is drawn from the zero-mean model with the same H_t and
 * start variance, and E[a+_t | y+] is the smoother over the pass's own
 * gains applied to y+ at the periods y observes. The difference a+ - E[a+|y+]
 * has the posterior's covariance whatever y is, so state is a draw from
 * p(a | y).
 *
 * Plain C interface: no allocation, no state, no random numbers (the
 * caller gives the standard normal draws); safe to call concurrently on
 * distinct outputs. */
#ifndef ZANTREL_SIMULATION_SMOOTHER_H
#define ZANTREL_SIMULATION_SMOOTHER_H

#include <stdint.h>

#include "filter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Normal draws one state draw takes: the T observation noises, the T state
 * disturbances and the start's deviation, in that order. */
#define SIMULATION_SMOOTH_NORMALS(T) (2 * (int64_t)(T) + 1)

/* `draws` draws of the state a_t given the data, over the T periods of a
 * filter pass (the six rows of KalmanFil_GarchSt_Model, with its kinds;
 * kinds NULL: every period observed).
 *
 * z: draws x (2T + 1) standard normal draws, draw-major: draw d's are
 * z[d * (2T + 1) + j], j < T the noise of period j, T <= j < 2T the state
 * disturbance of period j - T, j = 2T the deviation of the start.
 * out: draws x T, draw d's state of period t at out[d * T + t].
 * mean: T doubles, receives E[a_t | y] (KalmanFil_GarchSt_Smooth's state, to
 * the bit); work: 2T doubles of scratch. x NULL means multipliers of one.
 *
 * The periods by kind (model.h):
 *  - the first period that is not before the diffuse one starts a+: at 0
 *    when it is the diffuse period (the diffuse state's value does not
 *    enter a+ - E[a+ | y+]), else sqrt(P_t) times the start's deviation;
 *  - observed and diffuse: y+ = a+ + sqrt(H_t) * noise;
 *  - missing: no y+; the state passes through;
 *  - before the diffuse period: state_t = (state_{t+1} - sigma_eta * eta_t)
 *    / phi, the smoother's backward step drawn (its noise draw is unused);
 *    with phi = 0 nothing informs such a period and its draws are infinite,
 *    as the smoother's mean and variance are.
 * The draws have the smoother's mean and variance in every period, and the
 * posterior's covariance between periods.
 * T <= 0 or draws <= 0 reads and writes nothing. Non-finite inputs give the
 * IEEE results. */
void KalmanFil_GarchSt_SimulationSmooth(int32_t T, const double *const rows[FILTER_ROWS],
                                        const int8_t *kinds, const double *x, double phi,
                                        double sigma_eta, double sigma_eps, int64_t draws,
                                        const double *z, double *mean, double *work,
                                        double *out);

#ifdef __cplusplus
}
#endif

#endif

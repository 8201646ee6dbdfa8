/* The model's log-likelihood (model.h) for up to four independent evaluations
 * in one pass: four series, one series at four parameter vectors, or any mix,
 * each evaluation in its own lane of a four-wide vector (one AVX2 register;
 * two SSE2 registers on the portable path).
 *
 * Every lane is evaluated with the same operations in the same order, with
 * no fused multiply-add and no operation that mixes lanes, and the sum of
 * log F_t is the log of a running product of the F_t kept in [1, 2) with
 * its powers of two counted apart, one library log per lane at the end. So
 * an evaluation's value and gradient are the same bits in any lane, alone
 * or beside any other evaluations, on the AVX2 path and on the portable
 * path. They are also the bits of KalmanFil_GarchSt_ModelLogLikEffects_Plain
 * (the portable scalar pass): the value is that of every path of the scalar
 * pass (its value part has no contraction either); the gradient differs
 * from the scalar AVX2 path's only by that path's fused tangents.
 *
 * Plain C interface; no allocation, no state; safe to call concurrently. */
#ifndef ZANTREL_LANES_H
#define ZANTREL_LANES_H

#include <stdint.h>

#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODEL_LANES 4

/* One evaluation: a series (y, x: T values each, NaN in y a missing period),
   the model's parameters, its effects (model.h; z, gamma per lane, k the same
   in every lane of a call) and its start (diffuse nonzero: the exact diffuse
   start; a0 and p0 not read). */
typedef struct ModelLane {
    const double *y;
    const double *x;
    ModelParams params;
    ModelEffects effects;
    int32_t diffuse;
} ModelLane;

/* n evaluations (1 .. MODEL_LANES) over T periods: value[i] is
   KalmanFil_GarchSt_ModelLogLikEffects's value for lanes[i]; when grad is not
   NULL, grad[(8 + k) i .. (8 + k) (i + 1)) its 8 + k derivatives. held: bit j
   (1 << MODEL_PHI ... 1 << MODEL_MU) set for a parameter whose derivative is
   not wanted (one the caller holds fixed, or a0 when the start does not move
   it): its tangent is not carried and its entry is NaN; the other entries
   are as with held = 0. Returns 0, or -1 (nothing written) when n is outside
   1 .. MODEL_LANES, a y or x is NULL with T > 0, or the effects are not valid
   (KalmanFil_GarchSt_ModelLogLikEffects's rule) or their k differs between
   lanes. T <= 0: values 0, derivatives 0. */
int32_t KalmanFil_GarchSt_ModelLogLikLanes(int32_t T, int32_t n, const ModelLane *lanes,
                                           uint32_t held, double *value, double *grad);

/* The two compiled paths behind it (the public entry takes the AVX2 one when
   KalmanFil_GarchSt_LogLik_HaveAvx2 says so); in a build without the AVX2
   path its name stands for the portable one. Same results to the bit. */
int32_t KalmanFil_GarchSt_ModelLogLikLanes_Plain(int32_t T, int32_t n, const ModelLane *lanes,
                                                 uint32_t held, double *value, double *grad);
int32_t KalmanFil_GarchSt_ModelLogLikLanes_Avx2(int32_t T, int32_t n, const ModelLane *lanes,
                                                uint32_t held, double *value, double *grad);

#ifdef __cplusplus
}
#endif

#endif

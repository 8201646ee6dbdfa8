/* The two compiled paths behind KalmanFil_GarchSt_LogLik and
 * KalmanFil_GarchSt_ModelLogLik, callable one by one: the portable one, and
 * the one for AVX2 with fused multiply-add (in the tangents only), which the
 * public entries take whenever this build has it (GCC on x86-64) and the
 * processor runs it: then KalmanFil_GarchSt_LogLik_HaveAvx2 is nonzero. In other builds the AVX2 name stands for the portable path.
 * Same arguments and results as the public entries. */
#ifndef ZANTREL_LOGLIK_PATHS_H
#define ZANTREL_LOGLIK_PATHS_H

#include "loglik.h"
#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                      FilterParams params, double *grad, double *period_ll,
                                      double *period_grad);

double KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x,
                                     FilterParams params, double *grad, double *period_ll,
                                     double *period_grad);

double KalmanFil_GarchSt_ModelLogLik_Plain(int32_t T, const double *y, const double *x,
                                           ModelParams params, int32_t diffuse, double *grad,
                                           double *period_ll, double *period_grad);

double KalmanFil_GarchSt_ModelLogLik_Avx2(int32_t T, const double *y, const double *x,
                                          ModelParams params, int32_t diffuse, double *grad,
                                          double *period_ll, double *period_grad);

double KalmanFil_GarchSt_ModelLogLikEffects_Plain(int32_t T, const double *y, const double *x,
                                                  ModelParams params, ModelEffects effects,
                                                  int32_t diffuse, double *grad,
                                                  double *period_ll, double *period_grad);

double KalmanFil_GarchSt_ModelLogLikEffects_Avx2(int32_t T, const double *y, const double *x,
                                                 ModelParams params, ModelEffects effects,
                                                 int32_t diffuse, double *grad,
                                                 double *period_ll, double *period_grad);

double KalmanFil_GarchSt_ModelLogLikNoise_Plain(int32_t T, const double *y, const double *x,
                                                ModelParams params, ModelEffects effects,
                                                ModelNoise noise, int32_t diffuse, double *grad,
                                                double *period_ll, double *period_grad);

double KalmanFil_GarchSt_ModelLogLikNoise_Avx2(int32_t T, const double *y, const double *x,
                                               ModelParams params, ModelEffects effects,
                                               ModelNoise noise, int32_t diffuse, double *grad,
                                               double *period_ll, double *period_grad);

/* Nonzero when this build has the AVX2 path and this processor runs it. */
int KalmanFil_GarchSt_LogLik_HaveAvx2(void);

#ifdef __cplusplus
}
#endif

#endif

/* The two compiled paths behind KalmanFil_GarchSt_LogLik, callable one by
 * one: the portable one, and (x86-64 only) the one for AVX2 with fused
 * multiply-add, which KalmanFil_GarchSt_LogLik takes whenever the processor
 * has both. Same arguments and results as KalmanFil_GarchSt_LogLik. */
#ifndef ZANTREL_LOGLIK_PATHS_H
#define ZANTREL_LOGLIK_PATHS_H

#include "loglik.h"

#ifdef __cplusplus
extern "C" {
#endif

double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                      FilterParams params, double *grad, double *period_ll,
                                      double *period_grad);

/* Nonzero when this processor runs the AVX2 path. */
int KalmanFil_GarchSt_LogLik_HaveAvx2(void);

#if defined(__x86_64__)
double KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x,
                                     FilterParams params, double *grad, double *period_ll,
                                     double *period_grad);
#endif

#ifdef __cplusplus
}
#endif

#endif

// The seven-parameter log-likelihood of one filter pass (loglik.h), over the
// pass of loglik_pass.h, and the choice between its two compiled paths
// (loglik_paths.h).
#include "loglik.h"
#include "loglik_paths.h"
#include "loglik_pass.h" // first of all code: it turns contraction off

namespace {

// Picks the pass for what was asked.
template <bool kFma>
inline double dispatch(int32_t T, const double *y, const double *x, const FilterParams &p,
                       double *grad, double *period_ll, double *period_grad)
{
    if (grad)
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            grad[k] = 0.0;
    if (T <= 0)
        return 0.0;
    const Model m = make_model(p, 0.0);
    const State s = {p.a0, p.p0, 1.0};
    Sums sums;
    if (!grad && !period_grad) {
        if (period_ll)
            value_pass<true, false>(T, y, x, m, s, sums, period_ll);
        else
            value_pass<false, false>(T, y, x, m, s, sums, nullptr);
        return value(sums);
    }
    Tangents d = known_start(false);
    if (period_ll || period_grad)
        gradient_pass<kFma, true, false>(T, y, x, m, p, s, d, sums, period_ll, period_grad);
    else
        gradient_pass<kFma, false, false>(T, y, x, m, p, s, d, sums, nullptr, nullptr);
    if (grad)
        write_gradient(d, p, LOGLIK_PARAMS, grad);
    return value(sums);
}
} // namespace

extern "C" double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                                 FilterParams params, double *grad,
                                                 double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}


#if LOGLIK_AVX2
// flatten: the whole pass is compiled inside this function, for AVX2 and FMA.
extern "C" __attribute__((target("avx2,fma"), flatten)) double
KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x, FilterParams params,
                              double *grad, double *period_ll, double *period_grad)
{
    return dispatch<true>(T, y, x, params, grad, period_ll, period_grad);
}

extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#else
// No AVX2 path in this build: the names stand for the portable ones.
extern "C" double KalmanFil_GarchSt_LogLik_Avx2(int32_t T, const double *y, const double *x,
                                                FilterParams params, double *grad,
                                                double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}

extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return 0;
}
#endif

extern "C" double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                           FilterParams params, double *grad,
                                           double *period_ll, double *period_grad)
{
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_LogLik_Avx2(T, y, x, params, grad, period_ll, period_grad);
    return KalmanFil_GarchSt_LogLik_Plain(T, y, x, params, grad, period_ll, period_grad);
}

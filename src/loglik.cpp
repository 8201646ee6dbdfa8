#include "loglik.h"
#include "loglik_paths.h"

#include <math.h>
#include <string.h>

// Forward-mode differentiation of the filter recursion. Each of a, P and h
// carries its derivatives with respect to the seven scalars (phi, sigma_eta,
// sigma_eps, beta, alpha, a0, p0) through the one pass. The parameters enter
// the recursion only through phi, Q = sigma_eta^2, S = sigma_eps^2, beta,
// alpha and the starting values, so dQ is 2 sigma_eta in the sigma_eta lane
// and 0 elsewhere, dS is 2 sigma_eps in the sigma_eps lane, and so on.
//
// The value part repeats the filter's own evaluation of v, F, K and of the
// updates, so v_t and F_t are the filter's to the bit. The tangents carry no
// such promise: they are regrouped around fused multiply-adds where the
// machine has them.
//
// With L = phi - K and dF = S x dh + x h dS + dP, the tangent recurrences are
//
//   dK  = (phi/F) dP - (K/F) dF + (P/F) dphi
//   da' = L da + v dK + a dphi                                   (dv = -da)
//   dP' = L^2 dP + K^2 (S x dh + x h dS) + 2 P L dphi + dQ
//   dh' = beta dh - (2 alpha v / S) da + (h - 1) dbeta + (v^2/S - 1) dalpha
//         - (alpha v^2 / S^2) dS
//   dll = -1/2 (1 - v^2/F) dF/F + (v/F) da
//
// The dP' line is P' = Phi2 P + Q - K^2 F differentiated with dK put in
// (its terms in dP and dF collect to L^2 dP + K^2 (dF - dP)): a sum of
// non-negative terms, and dP' no longer waits for dK.

namespace {

const double kLog2Pi = 1.8378770664093454836; // log(2 pi)
const double kLn2 = 0.69314718055994530942;

// Seven tangents in two vectors of four: lo holds phi, sigma_eta,
// sigma_eps, beta; hi holds alpha, a0, p0 and an unused lane.
typedef double V4 __attribute__((vector_size(32)));
struct Tangent {
    V4 lo, hi;
};

inline V4 splat(double s)
{
    return V4{} + s;
}

// a * b + c, fused where the machine has it.
template <bool kFma> struct Arith;
template <> struct Arith<false> {
    static V4 madd(V4 a, V4 b, V4 c) { return a * b + c; }
};
#if defined(__x86_64__)
template <> struct Arith<true> {
    __attribute__((target("avx2,fma"))) static V4 madd(V4 a, V4 b, V4 c)
    {
        return __builtin_ia32_vfmaddpd256(a, b, c);
    }
};
#endif

// The sum of log F_t without a library call per period: a running product
// kept in [1, 2) with its powers of two counted apart. F outside the normal
// range that the product can absorb (zero, negative, subnormal, huge,
// infinite, NaN) has its log taken as it comes, which gives the -inf or NaN
// the arithmetic gives.
struct LogSum {
    double mant = 1.0;
    int64_t expo = 0;
    double rest = 0.0;

    void add(double F)
    {
        if (__builtin_expect(F >= 0x1p-1022 && F <= 0x1p1022, 1)) {
            uint64_t b;
            const double m = mant * F;
            memcpy(&b, &m, sizeof b);
            expo += int64_t(b >> 52) - 1023;
            b = (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
            memcpy(&mant, &b, sizeof b);
        } else {
            rest += log(F);
        }
    }
    double total() const { return (double(expo) * kLn2 + log(mant)) + rest; }
};

// One pass. kTangents: carry the derivatives; kPeriods: write the
// per-period contributions that were asked for.
template <bool kFma, bool kTangents, bool kPeriods>
inline double pass(int32_t T, const double *y, const double *x, const FilterParams &p,
                   double *grad, double *period_ll, double *period_grad)
{
    const double phi = p.phi;
    const double beta = p.beta;
    const double alpha = p.alpha;
    const double Q = p.sigma_eta * p.sigma_eta;
    const double S = p.sigma_eps * p.sigma_eps;
    const double Phi2 = phi * phi;
    const double omega = (1.0 - beta) - alpha;

    // Constants of the tangent step. E_* pick out lanes of lo and hi.
    const double invS = 1.0 / S;
    const double m2aS = -2.0 * alpha * invS;
    const V4 E_phi = {1, 0, 0, 0};
    const V4 E_F = {0, 0, 2.0 * p.sigma_eps, 0};                    // dS in dF
    const V4 C_Q = {0, 2.0 * p.sigma_eta, 0, 0};                    // dQ in dP'
    const V4 E_hS = {0, 0, -2.0 * p.sigma_eps * alpha * invS, 0};   // dS in dh', times v^2/S
    const V4 E_beta = {0, 0, 0, 1};
    const V4 C_beta = {0, 0, 0, -1};
    const V4 E_alpha = {1, 0, 0, 0};
    const V4 C_alpha = {-1, 0, 0, 0};
    const V4 vbeta = splat(beta);

    Tangent da = {V4{}, V4{0, 1, 0, 0}};
    Tangent dP = {V4{}, V4{0, 0, 1, 0}};
    Tangent dh = {V4{}, V4{}};
    Tangent g = {V4{}, V4{}};

    double a = p.a0;
    double P = p.p0;
    double h = 1.0;
    LogSum logF;
    double quad = 0.0; // sum of v^2/F

    typedef Arith<kFma> A;
    for (int32_t t = 0; t < T; ++t) {
        // The filter's step, in its order of evaluation.
        const double v = y[t] - a;
        const double F = (S * h) * x[t] + P;
        const double K = (phi * P) / F;
        const double invF = 1.0 / F;

        const double q = (v * v) * invF;
        logF.add(F);
        quad += q;
        if (kPeriods && period_ll)
            period_ll[t] = -0.5 * ((kLog2Pi + log(F)) + q);

        if (kTangents) {
            const double L = phi - K;
            const double K2 = K * K;
            const double xS = S * x[t];
            const double xh = x[t] * h;
            const double cA = v * invF;
            const double cF = -0.5 * (1.0 - q) * invF;
            const double vvS = (v * v) * invS;

            // dF = S x dh + x h dS + dP
            Tangent dF;
            dF.lo = A::madd(splat(xS), dh.lo, A::madd(splat(xh), E_F, dP.lo));
            dF.hi = A::madd(splat(xS), dh.hi, dP.hi);

            // the score of this period
            if (kPeriods && period_grad) {
                const V4 lo = A::madd(splat(cF), dF.lo, splat(cA) * da.lo);
                const V4 hi = A::madd(splat(cF), dF.hi, splat(cA) * da.hi);
                double *out = period_grad + LOGLIK_PARAMS * int64_t(t);
                memcpy(out, &lo, 4 * sizeof(double));
                memcpy(out + 4, &hi, 3 * sizeof(double));
            }
            g.lo = A::madd(splat(cF), dF.lo, A::madd(splat(cA), da.lo, g.lo));
            g.hi = A::madd(splat(cF), dF.hi, A::madd(splat(cA), da.hi, g.hi));

            // dK = (phi/F) dP - (K/F) dF + (P/F) dphi
            Tangent dK;
            const V4 nKF = splat(-(K * invF));
            const V4 phiF = splat(phi * invF);
            dK.lo = A::madd(nKF, dF.lo, A::madd(splat(P * invF), E_phi, phiF * dP.lo));
            dK.hi = A::madd(nKF, dF.hi, phiF * dP.hi);

            // da' = L da + v dK + a dphi
            const V4 vL = splat(L), vv = splat(v);
            const Tangent da1 = {A::madd(vL, da.lo, A::madd(splat(a), E_phi, vv * dK.lo)),
                                 A::madd(vL, da.hi, vv * dK.hi)};

            // dP' = L^2 dP + K^2 (S x dh + x h dS) + 2 P L dphi + dQ
            const V4 L2 = splat(L * L), K2xS = splat(K2 * xS);
            const V4 dPd = A::madd(splat(2.0 * P * L), E_phi, A::madd(splat(K2 * xh), E_F, C_Q));
            const Tangent dP1 = {A::madd(L2, dP.lo, A::madd(K2xS, dh.lo, dPd)),
                                 A::madd(L2, dP.hi, K2xS * dh.hi)};

            // dh' = beta dh - (2 alpha v/S) da + (h - 1) dbeta + (v^2/S - 1) dalpha
            //       - (alpha v^2/S^2) dS
            const V4 hA = splat(m2aS * v), vvSv = splat(vvS);
            const V4 dhd_lo = A::madd(vvSv, E_hS, A::madd(splat(h), E_beta, C_beta));
            const V4 dhd_hi = A::madd(vvSv, E_alpha, C_alpha);
            const Tangent dh1 = {A::madd(vbeta, dh.lo, A::madd(hA, da.lo, dhd_lo)),
                                 A::madd(vbeta, dh.hi, A::madd(hA, da.hi, dhd_hi))};

            da = da1;
            dP = dP1;
            dh = dh1;
        }

        // The filter's updates, as it writes them.
        a = phi * a + K * v;
        P = (Phi2 * P + Q) - (K * K) * F;
        h = (beta * h + omega) + ((alpha * v) * v) / S;
    }

    if (grad) {
        memcpy(grad, &g.lo, 4 * sizeof(double));
        memcpy(grad + 4, &g.hi, 3 * sizeof(double));
    }
    return -0.5 * ((double(T) * kLog2Pi + logF.total()) + quad);
}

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
    const bool tangents = grad || period_grad;
    if (period_ll || period_grad)
        return tangents ? pass<kFma, true, true>(T, y, x, p, grad, period_ll, period_grad)
                        : pass<kFma, false, true>(T, y, x, p, grad, period_ll, period_grad);
    return tangents ? pass<kFma, true, false>(T, y, x, p, grad, period_ll, period_grad)
                    : pass<kFma, false, false>(T, y, x, p, grad, period_ll, period_grad);
}

} // namespace

extern "C" double KalmanFil_GarchSt_LogLik_Plain(int32_t T, const double *y, const double *x,
                                                 FilterParams params, double *grad,
                                                 double *period_ll, double *period_grad)
{
    return dispatch<false>(T, y, x, params, grad, period_ll, period_grad);
}

#if defined(__x86_64__)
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
extern "C" int KalmanFil_GarchSt_LogLik_HaveAvx2(void)
{
    return 0;
}
#endif

extern "C" double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                           FilterParams params, double *grad,
                                           double *period_ll, double *period_grad)
{
#if defined(__x86_64__)
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        return KalmanFil_GarchSt_LogLik_Avx2(T, y, x, params, grad, period_ll, period_grad);
#endif
    return KalmanFil_GarchSt_LogLik_Plain(T, y, x, params, grad, period_ll, period_grad);
}

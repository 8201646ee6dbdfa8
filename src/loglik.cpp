#include "loglik.h"

#include <math.h>

// Forward-mode differentiation of the filter recursion. Each of a, P and h
// carries its derivatives with respect to the seven scalars (phi, sigma_eta,
// sigma_eps, beta, alpha, a0, p0); the seven parameters enter the recursion
// only through phi, Q = sigma_eta^2, S = sigma_eps^2, beta, alpha and the
// starting values, so "dQ" below is 2*sigma_eta in the sigma_eta lane and 0
// elsewhere, and so on.
//
// The value part repeats the filter's own evaluation of v, F, K and the
// updates, so v_t and F_t are the filter's to the bit.

namespace {

const double kLog2Pi = 1.8378770664093454836;  // log(2*pi)

}  // namespace

extern "C" double KalmanFil_GarchSt_LogLik(int32_t T, const double *y, const double *x,
                                           FilterParams params, double *grad,
                                           double *period_ll, double *period_grad)
{
    if (grad)
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            grad[k] = 0.0;
    if (T <= 0)
        return 0.0;

    const double phi = params.phi;
    const double beta = params.beta;
    const double alpha = params.alpha;
    const double Q = params.sigma_eta * params.sigma_eta;
    const double S = params.sigma_eps * params.sigma_eps;
    const double Phi2 = phi * phi;
    const double omega = (1.0 - beta) - alpha;

    // Direct derivatives of the model constants, one lane per parameter.
    double dphi[LOGLIK_PARAMS] = {0}, dQ[LOGLIK_PARAMS] = {0}, dS[LOGLIK_PARAMS] = {0};
    double dbeta[LOGLIK_PARAMS] = {0}, dalpha[LOGLIK_PARAMS] = {0};
    dphi[LOGLIK_PHI] = 1.0;
    dQ[LOGLIK_SIGMA_ETA] = 2.0 * params.sigma_eta;
    dS[LOGLIK_SIGMA_EPS] = 2.0 * params.sigma_eps;
    dbeta[LOGLIK_BETA] = 1.0;
    dalpha[LOGLIK_ALPHA] = 1.0;

    // Tangents of a, P, h; h starts at the constant 1.
    double da[LOGLIK_PARAMS] = {0}, dP[LOGLIK_PARAMS] = {0}, dh[LOGLIK_PARAMS] = {0};
    da[LOGLIK_A0] = 1.0;
    dP[LOGLIK_P0] = 1.0;

    double a = params.a0;
    double P = params.p0;
    double h = 1.0;
    double sum = 0.0;

    for (int32_t t = 0; t < T; ++t) {
        // The filter's step, in its order of evaluation.
        const double v = y[t] - a;
        const double F = (S * h) * x[t] + P;
        const double K = (phi * P) / F;
        const double invF = 1.0 / F;

        const double ll = -0.5 * ((kLog2Pi + log(F)) + (v * v) * invF);
        sum += ll;
        if (period_ll)
            period_ll[t] = ll;

        if (grad || period_grad) {
            // d ll = -1/2 (1 - v^2/F) dF/F + (v/F) da, since dv = -da.
            const double cF = -0.5 * (1.0 - (v * v) * invF) * invF;
            const double cA = v * invF;
            for (int k = 0; k < LOGLIK_PARAMS; ++k) {
                const double dF = x[t] * (h * dS[k] + S * dh[k]) + dP[k];
                const double dK = (P * dphi[k] + phi * dP[k] - K * dF) * invF;
                const double dll = cF * dF + cA * da[k];
                if (grad)
                    grad[k] += dll;
                if (period_grad)
                    period_grad[LOGLIK_PARAMS * t + k] = dll;
                // State update: a' = phi a + K v, dv = -da.
                const double da1 = a * dphi[k] + (phi - K) * da[k] + v * dK;
                // Variance update: P' = Phi2 P + Q - K^2 F.
                const double dP1 = 2.0 * phi * P * dphi[k] + Phi2 * dP[k] + dQ[k]
                                   - 2.0 * K * F * dK - K * K * dF;
                // Variance-factor update: h' = beta h + (1 - beta - alpha) + alpha v^2 / S.
                const double dh1 = (h - 1.0) * dbeta[k] + beta * dh[k]
                                   + ((v * v) / S - 1.0) * dalpha[k]
                                   - 2.0 * alpha * v / S * da[k]
                                   - alpha * (v * v) / (S * S) * dS[k];
                da[k] = da1;
                dP[k] = dP1;
                dh[k] = dh1;
            }
        }

        // The filter's updates, as it writes them.
        a = phi * a + K * v;
        P = (Phi2 * P + Q) - (K * K) * F;
        h = (beta * h + omega) + ((alpha * v) * v) / S;
    }
    return sum;
}

#include "filter.h"

// The grouping of every expression below is its order of evaluation; results
// are reproducible bit for bit only if it stays as written (no reassociation,
// no fused multiply-add).
extern "C" void KalmanFil_GarchSt(int32_t T, const double *y, const double *x,
                                  FilterParams params, double *const rows[FILTER_ROWS])
{
    if (T <= 0)
        return;

    const double phi = params.phi;
    const double beta = params.beta;
    const double alpha = params.alpha;

    const double Q = params.sigma_eta * params.sigma_eta;    // Q = s_eta * s_eta
    const double S = params.sigma_eps * params.sigma_eps;    // S = s_eps * s_eps
    const double Phi2 = phi * phi;                           // Phi2 = phi * phi
    const double omega = (1.0 - beta) - alpha;               // w = (1 - beta) - alpha

    double *const out_v = rows[FILTER_ROW_V];
    double *const out_k = rows[FILTER_ROW_K];
    double *const out_invf = rows[FILTER_ROW_INVF];
    double *const out_h = rows[FILTER_ROW_H];
    double *const out_a = rows[FILTER_ROW_A];
    double *const out_p = rows[FILTER_ROW_P];

    double a = params.a0;
    double P = params.p0;
    double h = 1.0;

    for (int32_t t = 0; t < T; ++t) {
        const double v = y[t] - a;                   // v = y_t - a
        const double F = (S * h) * x[t] + P;         // F = (S*h)*x_t + P
        const double K = (phi * P) / F;              // K = (phi*P) / F

        // Rows 3 to 5 record the values this period was computed from.
        out_v[t] = v;
        out_k[t] = K;
        out_invf[t] = 1.0 / F;
        out_h[t] = h;
        out_a[t] = a;
        out_p[t] = P;

        // Each update reads only this period's a, P, h, v, K and F.
        a = phi * a + K * v;                         // a <- phi*a + K*v
        P = (Phi2 * P + Q) - (K * K) * F;            // P <- (Phi2*P + Q) - (K*K)*F
        h = (beta * h + omega) + ((alpha * v) * v) / S;  // h <- (beta*h + w) + ((alpha*v)*v)/S
    }
}

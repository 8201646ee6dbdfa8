#include "smoother.h"

#include "filter_step.h"

#include <cmath>

// Each expression is evaluated in the grouping written; the smoother reads
// only the rows, so it agrees with whichever pass wrote them.
extern "C" void KalmanFil_GarchSt_Smooth(int32_t T, const double *const rows[FILTER_ROWS],
                                         const double *x, double phi, double sigma_eta,
                                         double sigma_eps, double *state, double *state_var, double *noise,
                                         double *noise_var)
{
    if (T <= 0)
        return;
    const double S = sigma_eps * sigma_eps;
    const double Q = sigma_eta * sigma_eta;
    const double *const row_v = rows[FILTER_ROW_V];
    const double *const row_k = rows[FILTER_ROW_K];
    const double *const row_invf = rows[FILTER_ROW_INVF];
    const double *const row_h = rows[FILTER_ROW_H];
    const double *const row_a = rows[FILTER_ROW_A];
    const double *const row_p = rows[FILTER_ROW_P];

    double r = 0.0; // r_t: weighted sum of the innovations after period t
    double N = 0.0; // N_t: its variance
    double next = 0.0, next_var = 0.0; // the smoothed state of period t + 1 and its variance
    for (int32_t t = T - 1; t >= 0; --t) {
        const double v = row_v[t];
        const double invF = row_invf[t];
        const double a = row_a[t];
        const double P = row_p[t];
        const double H = (S * row_h[t]) * (x ? x[t] : 1.0);
        double e, e_var, s, s_var, r_prev, N_prev;
        if (invF == 0.0 && std::isnan(v) && std::isinf(P)) {
            // Missing before the diffuse period: back from the next state,
            // a_t = (a_{t+1} - eta_t) / phi.
            e = 0.0;
            e_var = H;
            s = next / phi;
            s_var = (next_var + Q) / (phi * phi);
            r_prev = 0.0;
            N_prev = 0.0;
        } else if (invF == 0.0 && std::isnan(v)) {
            // Missing: the state passes through, the noise is unseen.
            e = 0.0;
            e_var = H;
            r_prev = phi * r;
            N_prev = (phi * phi) * N;
            s = a + P * r_prev;
            s_var = P - (P * P) * N_prev;
        } else if (invF == 0.0) {
            // Diffuse: K -> phi and L -> 0 as P grows without bound.
            const double phiH = phi * H;
            e = -(phiH * r);
            e_var = H - (phiH * phiH) * N;
            s = (a + v) - e;
            s_var = e_var;
            r_prev = 0.0;
            N_prev = 0.0;
        } else {
            const double K = row_k[t];
            const double L = phi - K;
            e = H * (v * invF - K * r);
            e_var = H - (H * H) * (invF + (K * K) * N);
            r_prev = v * invF + L * r;
            N_prev = invF + (L * L) * N;
            s = a + P * r_prev;
            s_var = P - (P * P) * N_prev;
        }
        if (state)
            state[t] = s;
        if (state_var)
            state_var[t] = s_var;
        if (noise)
            noise[t] = e;
        if (noise_var)
            noise_var[t] = e_var;
        r = r_prev;
        N = N_prev;
        next = s;
        next_var = s_var;
    }
}

extern "C" void KalmanFil_GarchSt_Simulate(int32_t steps, int64_t paths, const double *x,
                                           FilterParams params, double h0, double mu,
                                           const double *z, double *y, double *h_out,
                                           double *f_out, double *a_out)
{
    if (steps <= 0 || paths <= 0)
        return;
    FILTER_PASS_CONSTANTS(params);
    const int64_t n = steps;

    for (int64_t p = 0; p < paths; ++p) {
        double a = params.a0;
        double P = params.p0;
        double h = h0;
        const double *zp = z + p * n;
        double *yp = y + p * n;
        for (int64_t j = 0; j < n; ++j) {
            const double F = FILTER_F(S, h, (x ? x[j] : 1.0), P);
            // sqrt of a negative F is NaN, which then runs on through a, P, h.
            const double v = std::sqrt(F) * zp[j];
            const double K = FILTER_K(phi, P, F);
            yp[j] = (mu + a) + v;
            if (h_out)
                h_out[p * n + j] = h;
            if (f_out)
                f_out[p * n + j] = F;
            if (a_out)
                a_out[p * n + j] = a;
            a = FILTER_NEXT_A(phi, a, K, v);
            P = FILTER_NEXT_P(Phi2, P, Q, K, F);
            h = FILTER_NEXT_H(beta, h, omega, alpha, v, S);
        }
    }
}

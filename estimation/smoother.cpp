#include "smoother.h"

#include "filter_step.h"
#include "model.h"

#include <cmath>

// Each expression is evaluated in the grouping written; the smoother reads
// only the rows, so it agrees with whichever pass wrote them.
extern "C" void KalmanFil_GarchSt_Smooth(int32_t T, const double *const rows[FILTER_ROWS],
                                         const int8_t *kinds, const double *x, double phi, double sigma_eta,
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
        const int kind = kinds ? int(kinds[t]) : int(MODEL_PERIOD_OBSERVED);
        double e, e_var, s, s_var, r_prev, N_prev;
        if (kind == MODEL_PERIOD_BEFORE_DIFFUSE) {
            // Missing before the diffuse period: back from the next state,
            // a_t = (a_{t+1} - eta_t) / phi.
            e = 0.0;
            e_var = H;
            s = next / phi;
            s_var = (next_var + Q) / (phi * phi);
            r_prev = 0.0;
            N_prev = 0.0;
        } else if (kind == MODEL_PERIOD_MISSING) {
            // Missing: the state passes through, the noise is unseen.
            e = 0.0;
            e_var = H;
            r_prev = phi * r;
            N_prev = (phi * phi) * N;
            s = a + P * r_prev;
            s_var = P - (P * P) * N_prev;
        } else if (kind == MODEL_PERIOD_DIFFUSE) {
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

namespace {

// One path of the innovations form from the predicted state (params.a0,
// params.p0) and the factor h0: step j's draw from z[j], then emit(j, y, h,
// F, a) with the values it was made with. The filter's own update, in the
// filter's grouping. sqrt of a negative F is NaN, which then runs on through
// a, P, h.
// The state after the last step goes to end[0..2] = a, P, h when end is not
// null.
template <class Emit>
inline void simulate_path(int64_t steps, const double *x, const FilterParams &params, double h0,
                          double mu, const double *z, Emit emit, double *end = nullptr)
{
    FILTER_PASS_CONSTANTS(params);
    double a = params.a0;
    double P = params.p0;
    double h = h0;
    for (int64_t j = 0; j < steps; ++j) {
        const double F = FILTER_F(S, h, (x ? x[j] : 1.0), P);
        const double v = std::sqrt(F) * z[j];
        const double K = FILTER_K(phi, P, F);
        emit(j, (mu + a) + v, h, F, a);
        a = FILTER_NEXT_A(phi, a, K, v);
        P = FILTER_NEXT_P(Phi2, P, Q, K, F);
        h = FILTER_NEXT_H(beta, h, omega, alpha, v, S);
    }
    if (end) {
        end[0] = a;
        end[1] = P;
        end[2] = h;
    }
}

} // namespace

extern "C" void KalmanFil_GarchSt_Simulate(int32_t steps, int64_t paths, const double *x,
                                           FilterParams params, double h0, double mu,
                                           const double *z, double *y, double *h_out,
                                           double *f_out, double *a_out)
{
    if (steps <= 0 || paths <= 0)
        return;
    const int64_t n = steps;
    for (int64_t p = 0; p < paths; ++p) {
        double *const yp = y + p * n;
        if (!h_out && !f_out && !a_out) {
            simulate_path(n, x, params, h0, mu, z + p * n,
                          [yp](int64_t j, double yj, double, double, double) { yp[j] = yj; });
            continue;
        }
        double *const hp = h_out ? h_out + p * n : nullptr;
        double *const fp = f_out ? f_out + p * n : nullptr;
        double *const ap = a_out ? a_out + p * n : nullptr;
        simulate_path(n, x, params, h0, mu, z + p * n,
                      [=](int64_t j, double yj, double h, double F, double a) {
                          yp[j] = yj;
                          if (hp)
                              hp[j] = h;
                          if (fp)
                              fp[j] = F;
                          if (ap)
                              ap[j] = a;
                      });
    }
}

extern "C" int64_t KalmanFil_GarchSt_SimulatePath(int64_t steps, const double *x,
                                                  FilterParams params, double h0, double mu,
                                                  const double *z, double *y, double end[3],
                                                  double *bad_f)
{
    int64_t bad = -1;
    double first_bad = 0.0;
    if (steps <= 0) {
        if (end) {
            end[0] = params.a0;
            end[1] = params.p0;
            end[2] = h0;
        }
        return bad;
    }
    simulate_path(steps, x, params, h0, mu, z,
                  [y, &bad, &first_bad](int64_t j, double yj, double, double F, double) {
                      y[j] = yj;
                      if (!(F > 0.0) && bad < 0) {
                          bad = j;
                          first_bad = F;
                      }
                  },
                  end);
    if (bad >= 0 && bad_f)
        *bad_f = first_bad;
    return bad;
}

extern "C" void KalmanFil_GarchSt_Forecast(int32_t steps, const double *x, FilterParams params,
                                           double h0, double mu, int64_t paths, const double *z,
                                           double *mean, double *var, double *h_ahead,
                                           double *f_ahead, int8_t *exact, double *y)
{
    if (steps <= 0)
        return;
    FILTER_PASS_CONSTANTS(params);
    // Without an observation ahead the state and factor advance by the
    // missing-period step: a, P the state's mean and variance given the
    // sample, h the factor's expectation while h does not depend on the
    // innovations ahead (the first step, or alpha = 0).
    double a = params.a0;
    double P = params.p0;
    double h = h0;
    for (int32_t j = 0; j < steps; ++j) {
        const double xj = x ? x[j] : 1.0;
        const double F = FILTER_F(S, h, xj, P);
        mean[j] = mu + a;
        var[j] = F;
        h_ahead[j] = h;
        f_ahead[j] = F;
        exact[j] = j == 0 || alpha == 0.0;
        a = FILTER_MISSING_NEXT_A(phi, a);
        P = FILTER_MISSING_NEXT_P(Phi2, P, Q);
        h = FILTER_MISSING_NEXT_H(beta, h, omega, alpha, xj);
    }
    if (paths <= 0 || alpha == 0.0)
        return;
    // The periods that are not exact: the paths' mean square about the exact
    // mean, and their mean h and F, each summed over the paths in order.
    for (int32_t j = 1; j < steps; ++j)
        var[j] = h_ahead[j] = f_ahead[j] = 0.0;
    const int64_t n = steps;
    for (int64_t p = 0; p < paths; ++p) {
        double *const yp = y + p * n;
        simulate_path(n, x, params, h0, mu, z + p * n,
                      [=](int64_t j, double yj, double hj, double Fj, double) {
                          yp[j] = yj;
                          if (j == 0)
                              return;
                          const double d = yj - mean[j];
                          var[j] += d * d;
                          h_ahead[j] += hj;
                          f_ahead[j] += Fj;
                      });
    }
    const double count = double(paths);
    for (int32_t j = 1; j < steps; ++j) {
        var[j] /= count;
        h_ahead[j] /= count;
        f_ahead[j] /= count;
    }
}

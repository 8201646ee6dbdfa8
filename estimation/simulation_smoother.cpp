#include "simulation_smoother.h"

#include "model.h"
#include "smoother.h"

#include <cmath>

// Each expression is evaluated in the grouping written. The backward sweep
// over y+ is KalmanFil_GarchSt_Smooth's over y, period for period, with the
// pass's gains: only the innovations and predicted states differ.
extern "C" void KalmanFil_GarchSt_SimulationSmooth(int32_t T,
                                                   const double *const rows[FILTER_ROWS],
                                                   const int8_t *kinds, const double *x, double phi,
                                                   double sigma_eta, double sigma_eps, int64_t draws,
                                                   const double *z, double *mean, double *work,
                                                   double *out)
{
    if (T <= 0 || draws <= 0)
        return;
    KalmanFil_GarchSt_Smooth(T, rows, kinds, x, phi, sigma_eta, sigma_eps, mean, nullptr, nullptr,
                             nullptr);
    const double S = sigma_eps * sigma_eps;
    const double *const row_k = rows[FILTER_ROW_K];
    const double *const row_invf = rows[FILTER_ROW_INVF];
    const double *const row_h = rows[FILTER_ROW_H];
    const double *const row_p = rows[FILTER_ROW_P];
    const int64_t n = T;
    double *const pred = work;      // a+_t, the predicted state of y+
    double *const innov = work + n; // v+_t = y+_t - a+_t

    // Periods before the diffuse one come first; a+ starts after them.
    int32_t first = 0;
    while (kinds && first < T && kinds[first] == MODEL_PERIOD_BEFORE_DIFFUSE)
        ++first;

    for (int64_t d = 0; d < draws; ++d) {
        const double *const noise = z + d * SIMULATION_SMOOTH_NORMALS(T);
        const double *const eta = noise + n;
        double *const s = out + d * n;

        // Forward: a+ from the zero-mean model, y+ where y is observed, and
        // the pass's filter over y+. s holds a+ until the sweep back.
        double alpha = 0.0;
        if (first < T && !(kinds && kinds[first] == MODEL_PERIOD_DIFFUSE))
            alpha = std::sqrt(row_p[first]) * noise[2 * n];
        double a = 0.0;
        for (int32_t t = first; t < T; ++t) {
            const int kind = kinds ? int(kinds[t]) : int(MODEL_PERIOD_OBSERVED);
            s[t] = alpha;
            pred[t] = a;
            if (kind == MODEL_PERIOD_MISSING) {
                innov[t] = 0.0;
                a = phi * a;
            } else {
                const double H = (S * row_h[t]) * (x ? x[t] : 1.0);
                const double v = (alpha + std::sqrt(H) * noise[t]) - a;
                const double K = kind == MODEL_PERIOD_DIFFUSE ? phi : row_k[t];
                innov[t] = v;
                a = phi * a + K * v;
            }
            alpha = phi * alpha + sigma_eta * eta[t];
        }

        // Backward: the smoother's sweep over y+, and the draw the data's
        // smoothed state plus a+ less its smoothed value.
        double r = 0.0;
        double next = 0.0; // the draw of period t + 1
        for (int32_t t = T - 1; t >= 0; --t) {
            const int kind = kinds ? int(kinds[t]) : int(MODEL_PERIOD_OBSERVED);
            double draw;
            if (kind == MODEL_PERIOD_BEFORE_DIFFUSE) {
                draw = (next - sigma_eta * eta[t]) / phi;
                r = 0.0;
            } else if (kind == MODEL_PERIOD_MISSING) {
                r = phi * r;
                const double fitted = pred[t] + row_p[t] * r;
                draw = mean[t] + (s[t] - fitted);
            } else if (kind == MODEL_PERIOD_DIFFUSE) {
                const double H = (S * row_h[t]) * (x ? x[t] : 1.0);
                const double e = -((phi * H) * r);
                const double fitted = (pred[t] + innov[t]) - e;
                draw = mean[t] + (s[t] - fitted);
                r = 0.0;
            } else {
                const double L = phi - row_k[t];
                r = innov[t] * row_invf[t] + L * r;
                const double fitted = pred[t] + row_p[t] * r;
                draw = mean[t] + (s[t] - fitted);
            }
            s[t] = draw;
            next = draw;
        }
    }
}

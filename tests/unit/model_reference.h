// The model's log-likelihood in long double, written from model.h: the
// reference the model's tests difference.
#ifndef ZANTREL_MODEL_REFERENCE_H
#define ZANTREL_MODEL_REFERENCE_H

#include <cmath>
#include <cstddef>

#include "loglik_fixture.h"
#include "model.h"

namespace loglik_fixture {

// The model's recursion and log-likelihood in long double, as model.h states
// it, on y_t - mu - z_t'gamma: k regressors z (period-major), their effects g.
inline long double model_ld(const Series &s, const long double p[MODEL_PARAMS], bool diffuse,
                            int k = 0, const double *z = nullptr, const long double *g = nullptr)
{
    const long double phi = p[MODEL_PHI], beta = p[MODEL_BETA], alpha = p[MODEL_ALPHA];
    const long double Q = p[MODEL_SIGMA_ETA] * p[MODEL_SIGMA_ETA];
    const long double S = p[MODEL_SIGMA_EPS] * p[MODEL_SIGMA_EPS];
    // The intercept is tied to beta and alpha so that h = 1 is a resting point when x = 1: beta
    // 0.6 and alpha 0.3 leave 0.1, and 0.6 + 0.1 + 0.3 = 1.
    const long double omega = (1.0L - beta) - alpha, mu = p[MODEL_MU];
    long double a = p[MODEL_A0], P = p[MODEL_P0], h = 1.0L, sum = 0.0L;
    bool unknown = diffuse;
    for (std::size_t t = 0; t < s.y.size(); ++t) {
        const long double x = s.x[t];
        const bool missing = std::isnan(s.y[t]);
        long double w = s.y[t] - mu;
        if (!missing)
            for (int j = 0; j < k; ++j)
                w -= z[t * std::size_t(k) + std::size_t(j)] * g[j];
        // Neither kind of period adds to the sum, and the continue keeps a missing period's NaN w
        // out of v and of the state.
        if (missing || unknown) {
            if (unknown && !missing) {
                a = phi * w;
                P = phi * phi * (S * h * x) + Q;
                unknown = false;
            } else if (unknown && phi == 0.0L) {
                // With phi = 0 the next state owes nothing to the present one, so a gap already
                // settles it at mean 0 and variance Q.
                a = 0;
                P = Q;
                unknown = false;
            } else {
                // While the state is still unknown these two values are placeholders, overwritten
                // before any term reads them.
                a = phi * a;
                P = phi * phi * P + Q;
            }
            // The expected squared noise S h x replaces v * v, and dividing by S leaves h x.
            h = beta * h + omega + alpha * h * x;
            continue;
        }
        const long double v = w - a;
        const long double F = S * h * x + P;
        const long double K = phi * P / F;
        sum += -0.5L * (std::log(2.0L * 3.14159265358979323846264338327950288L) + std::log(F) +
                        v * v / F);
        a = phi * a + K * v;
        P = phi * phi * P + Q - K * K * F;
        h = beta * h + omega + alpha * v * v / S;
    }
    return sum;
}

} // namespace loglik_fixture

#endif

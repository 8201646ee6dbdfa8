// The observed information from the per-period derivatives of the
// innovation and its variance (information.h).
//
// The recursion, with ya_t = y_t - mu - z_t'gamma and Q = sigma_eta^2,
// S = sigma_eps^2, omega = 1 - beta - alpha:
//   observed:  v = ya - a, F = S h x + P, K = phi P / F,
//              a' = phi a + K v, P' = phi^2 P + Q - K^2 F,
//              h' = omega + beta h + alpha v^2 / S
//   missing:   a' = phi a, P' = phi^2 P + Q, h' = omega + beta h + alpha h x
//   diffuse:   the first observed period fixes the state, a' = phi ya,
//              P' = phi^2 S h x + Q, and h advances as in a missing period;
//              missing periods before it leave the state unknown, but with
//              phi = 0 one ends the stage with a' = 0, P' = Q.
// Each line is differentiated as written, the tangents of a, P and h
// carried with the state.
#include "information.h"

#include <cmath>
#include <cstring>

#include "model.h"
#include "space.h"

namespace {

constexpr int KM = FIT_MAX_PARAMS;

struct Tangent {
    double a[KM], P[KM], h[KM];
};

} // namespace

namespace {

int32_t information(int32_t T, const double *y, const double *x, int32_t k, const double *z,
                    int32_t init, double a0, double p0, const double *dp0, const double *th,
                    double *info, double *dv_out, double *dF_out)
{
    if (T < 0 || k < 0 || k > FIT_MAX_EFFECTS || (k > 0 && !z) || init < 0 ||
        init >= FIT_INITS || !th || !info)
        return -1;
    const int n = FIT_PARAMS + k;
    const double phi = th[FIT_PHI], seta = th[FIT_SIGMA_ETA], seps = th[FIT_SIGMA_EPS];
    const double beta = th[FIT_BETA], alpha = th[FIT_ALPHA], mu = th[FIT_MU];
    const double Q = seta * seta, S = seps * seps, omega = (1.0 - beta) - alpha;
    // The direct derivatives of Q and S in the sigmas.
    const double dQ = 2.0 * seta, dS = 2.0 * seps;
    std::memset(info, 0, sizeof(double) * std::size_t(n) * std::size_t(n));

    Tangent d;
    std::memset(&d, 0, sizeof d);
    double a = 0.0, P = 0.0, h = 1.0;
    bool diffuse = init == FIT_INIT_DIFFUSE;
    if (init == FIT_INIT_STATIONARY) {
        const double r = 1.0 - phi * phi;
        P = Q / r;
        d.P[FIT_PHI] = 2.0 * phi * Q / (r * r);
        d.P[FIT_SIGMA_ETA] = dQ / r;
    } else if (init == FIT_INIT_KNOWN) {
        a = a0;
        P = p0;
        if (dp0)
            for (int i = 0; i < n; ++i)
                d.P[i] = dp0[i];
    }
    int32_t terms = 0;
    double dya[KM], dvt[KM], dFt[KM];
    for (int32_t t = 0; t < T; ++t) {
        const double xt = x ? x[t] : 1.0;
        const bool missing = std::isnan(y[t]);
        double ya = y[t] - mu;
        for (int i = 0; i < n; ++i)
            dya[i] = 0.0;
        dya[FIT_MU] = -1.0;
        if (!missing)
            for (int j = 0; j < k; ++j) {
                const double zj = z[std::size_t(k) * std::size_t(t) + std::size_t(j)];
                ya -= zj * th[FIT_PARAMS + j];
                dya[FIT_PARAMS + j] = -zj;
            }
        const bool term = !missing && !diffuse;
        if (dv_out && !term)
            for (int i = 0; i < n; ++i)
                dv_out[std::size_t(n) * t + i] = dF_out[std::size_t(n) * t + i] = NAN;
        // dh' from the missing-period rule, shared by the diffuse stage.
        auto missing_h = [&](Tangent &nd) {
            for (int i = 0; i < n; ++i)
                nd.h[i] = (beta + alpha * xt) * d.h[i];
            nd.h[FIT_BETA] += h - 1.0;
            nd.h[FIT_ALPHA] += h * xt - 1.0;
        };
        Tangent nd;
        if (diffuse) {
            missing_h(nd);
            const double H = S * h * xt;
            const double hn = (beta * h + omega) + (alpha * h) * xt;
            if (!missing) {
                for (int i = 0; i < n; ++i) {
                    nd.a[i] = phi * dya[i];
                    nd.P[i] = phi * phi * (S * d.h[i] * xt);
                }
                nd.a[FIT_PHI] += ya;
                nd.P[FIT_PHI] += 2.0 * phi * H;
                nd.P[FIT_SIGMA_EPS] += phi * phi * dS * h * xt;
                nd.P[FIT_SIGMA_ETA] += dQ;
                a = phi * ya;
                P = phi * phi * H + Q;
                diffuse = false;
            } else if (phi == 0.0) {
                for (int i = 0; i < n; ++i)
                    nd.a[i] = nd.P[i] = 0.0;
                nd.P[FIT_SIGMA_ETA] = dQ;
                a = 0.0;
                P = Q;
                diffuse = false;
            } else {
                for (int i = 0; i < n; ++i)
                    nd.a[i] = nd.P[i] = 0.0;
            }
            h = hn;
            d = nd;
            continue;
        }
        if (missing) {
            missing_h(nd);
            for (int i = 0; i < n; ++i) {
                nd.a[i] = phi * d.a[i];
                nd.P[i] = phi * phi * d.P[i];
            }
            nd.a[FIT_PHI] += a;
            nd.P[FIT_PHI] += 2.0 * phi * P;
            nd.P[FIT_SIGMA_ETA] += dQ;
            a = phi * a;
            P = phi * phi * P + Q;
            h = (beta * h + omega) + (alpha * h) * xt;
            d = nd;
            continue;
        }
        const double v = ya - a;
        const double F = S * h * xt + P;
        const double K = phi * P / F;
        for (int i = 0; i < n; ++i) {
            dvt[i] = dya[i] - d.a[i];
            dFt[i] = S * d.h[i] * xt + d.P[i];
        }
        dFt[FIT_SIGMA_EPS] += dS * h * xt;
        ++terms;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                info[i * n + j] += 0.5 * dFt[i] * dFt[j] / (F * F) + dvt[i] * dvt[j] / F;
        if (dv_out)
            for (int i = 0; i < n; ++i) {
                dv_out[std::size_t(n) * t + i] = dvt[i];
                dF_out[std::size_t(n) * t + i] = dFt[i];
            }
        for (int i = 0; i < n; ++i) {
            double dK = (phi * d.P[i]) / F - K * dFt[i] / F;
            if (i == FIT_PHI)
                dK += P / F;
            nd.a[i] = phi * d.a[i] + dK * v + K * dvt[i];
            nd.P[i] = phi * phi * d.P[i] - 2.0 * K * F * dK - K * K * dFt[i];
            nd.h[i] = beta * d.h[i] + 2.0 * alpha * v * dvt[i] / S;
        }
        nd.a[FIT_PHI] += a;
        nd.P[FIT_PHI] += 2.0 * phi * P;
        nd.P[FIT_SIGMA_ETA] += dQ;
        nd.h[FIT_BETA] += h - 1.0;
        nd.h[FIT_ALPHA] += v * v / S - 1.0;
        nd.h[FIT_SIGMA_EPS] -= alpha * v * v * dS / (S * S);
        a = phi * a + K * v;
        P = (phi * phi * P + Q) - K * K * F;
        h = (beta * h + omega) + alpha * v * v / S;
        d = nd;
    }
    return terms;
}

} // namespace

extern "C" int32_t KalmanFil_GarchSt_ModelInformation(int32_t T, const double *y,
                                                      const double *x, int32_t k,
                                                      const double *z, int32_t init, double a0,
                                                      double p0, const double *th, double *info,
                                                      double *dv, double *dF)
{
    return information(T, y, x, k, z, init, a0, p0, nullptr, th, info, dv, dF);
}

extern "C" int32_t KalmanFil_GarchSt_ModelInformationFrom(int32_t T, const double *y,
                                                          const double *x, int32_t k,
                                                          const double *z, double a0, double p0,
                                                          const double *dp0, const double *th,
                                                          double *info, double *dv, double *dF)
{
    return information(T, y, x, k, z, FIT_INIT_KNOWN, a0, p0, dp0, th, info, dv, dF);
}

// The user's box in the parameter space: its transforms round-trip with the
// Jacobian their derivative (central differences), every free point maps
// inside the box and the space, and the projected gradient stops at the box.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "space.h"

namespace {

constexpr int KM = FIT_MAX_PARAMS;

struct BoxCase {
    const char *name;
    int32_t init;
    double held[FIT_PARAMS]; // NaN free
    double lower[FIT_PARAMS], upper[FIT_PARAMS];
    double th[FIT_PARAMS];
};

void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

constexpr double N = NAN;

Space boxed(const BoxCase &c)
{
    Space s;
    EXPECT_EQ(KalmanFil_GarchSt_SpaceInit(&s, c.init, 0, c.held), 0);
    char why[256] = "";
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckBox(c.init, 0, c.held, c.lower, c.upper, why, 256),
              0)
        << why;
    KalmanFil_GarchSt_SpaceSetBox(&s, c.lower, c.upper);
    return s;
}

class SpaceBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(SpaceBox, RoundTripsInsideTheBoxWithTheJacobianTheDerivative)
{
    const BoxCase &c = GetParam();
    const Space s = boxed(c);
    double th[KM], u[KM], back[KM], J[KM * KM];
    for (int k = 0; k < s.np; ++k)
        th[k] = std::isnan(c.held[k]) ? c.th[k] : c.held[k];
    KalmanFil_GarchSt_SpaceToFree(&s, th, u);
    KalmanFil_GarchSt_SpaceFromFree(&s, u, back, J);
    for (int k = 0; k < s.np; ++k)
        if (k != FIT_NU) // held at inf: normal noise
            EXPECT_NEAR(back[k], th[k], 1e-12 * (1.0 + std::fabs(th[k]))) << k;
    for (int j = 0; j < s.n_free; ++j) {
        const double h = 1e-6;
        double up[KM], down[KM], tu[KM], td[KM], Jx[KM * KM];
        std::copy(u, u + s.n_free, up);
        std::copy(u, u + s.n_free, down);
        up[j] += h;
        down[j] -= h;
        KalmanFil_GarchSt_SpaceFromFree(&s, up, tu, Jx);
        KalmanFil_GarchSt_SpaceFromFree(&s, down, td, Jx);
        for (int k = 0; k < s.np; ++k)
            if (k != FIT_NU) // held at inf: normal noise
                EXPECT_NEAR(J[k * s.n_free + j], (tu[k] - td[k]) / (2 * h), 1e-7) << k << " " << j;
    }
    // Far out in every direction of u the point stays in the box and the space.
    for (double far : {-30.0, -3.0, 3.0, 30.0}) {
        double v[KM], t[KM], Jx[KM * KM];
        for (int j = 0; j < s.n_free; ++j)
            v[j] = far * (j % 2 ? -1.0 : 1.0);
        KalmanFil_GarchSt_SpaceFromFree(&s, v, t, Jx);
        for (int k = 0; k < s.np; ++k) {
            if (!std::isnan(c.lower[k]))
                EXPECT_GE(t[k], c.lower[k]) << k << " at " << far;
            if (!std::isnan(c.upper[k]))
                EXPECT_LE(t[k], c.upper[k]) << k << " at " << far;
        }
        EXPECT_LT(t[FIT_BETA] + t[FIT_ALPHA], 1.0) << far;
    }
}

TEST_P(SpaceBox, TheProjectedGradientStopsAtTheBox)
{
    const BoxCase &c = GetParam();
    const Space s = boxed(c);
    // At a box's lower end with the gradient of the negative log-likelihood
    // pushing below it (g > 0), the measure does not count the push.
    for (int k = 0; k < FIT_PARAMS; ++k) {
        if (!std::isnan(c.held[k]) || std::isnan(c.lower[k]))
            continue;
        double th[KM], g[KM] = {};
        for (int i = 0; i < FIT_PARAMS; ++i)
            th[i] = std::isnan(c.held[i]) ? c.th[i] : c.held[i];
        th[k] = c.lower[k];
        g[k] = 5.0;
        EXPECT_LT(KalmanFil_GarchSt_SpaceProjectedGradient(&s, th, g), 1e-12) << k;
        g[k] = -5.0; // into the box: counts in full
        EXPECT_GT(KalmanFil_GarchSt_SpaceProjectedGradient(&s, th, g), 1e-3) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, SpaceBox,
    ::testing::Values(
        BoxCase{"phi_in_0_1_stationary", FIT_INIT_STATIONARY, {N, N, N, N, N, N, INFINITY},
                {0.0, N, N, N, N, N, N}, {N, N, N, N, N, N, N}, {0.7, 0.4, 1.3, 0.6, 0.2, -2.0, INFINITY}},
        BoxCase{"phi_and_sigmas_known", FIT_INIT_KNOWN, {N, N, N, N, N, N, INFINITY},
                {0.5, 0.3, N, N, N, -1.0, N}, {1.5, 2.0, 1.8, N, N, N, N}, {1.1, 0.4, 1.3, 0.5, 0.3, 0.5, INFINITY}},
        BoxCase{"beta_boxed_alpha_free", FIT_INIT_STATIONARY, {N, N, N, N, N, N, INFINITY},
                {N, N, N, 0.6, N, N, N}, {N, N, N, 0.9, N, N, N}, {0.2, 0.4, 1.3, 0.7, 0.25, 0.0, INFINITY}},
        BoxCase{"both_weights_boxed", FIT_INIT_DIFFUSE, {N, N, N, N, N, N, INFINITY},
                {N, N, N, 0.1, 0.05, N, N}, {N, N, N, 0.8, 0.5, N, N}, {0.9, 0.4, 1.3, 0.6, 0.3, 1.0, INFINITY}},
        BoxCase{"alpha_boxed_beta_held", FIT_INIT_STATIONARY, {N, N, N, 0.5, N, N, INFINITY},
                {N, N, N, N, 0.1, N, N}, {N, N, N, N, 0.4, N, N}, {0.2, 0.4, 1.3, 0.5, 0.2, 0.0, INFINITY}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

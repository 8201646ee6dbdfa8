// The core's fit with regressors in the mean: the effects' derivatives in the
// data's units against differences of the value, the maximum moving with the
// data when a multiple of the regressors is added, fixed effects held,
// collinear columns found, and a batch to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit.h"
#include "fit_batch.h"
#include "loglik_fixture.h"

namespace {

using loglik_fixture::make_series;

// A series with k regressors: quarter dummies for the first three, a level
// shift from the middle for the fourth, a smooth covariate after that.
struct Data {
    std::vector<double> y, x, z;
    int k;
};

Data make_data(int T, int k, double scale)
{
    const auto s = make_series(T);
    Data d{s.y, s.x, std::vector<double>(std::size_t(T) * k), k};
    for (int t = 0; t < T; ++t) {
        d.y[t] *= scale;
        for (int j = 0; j < k; ++j)
            d.z[std::size_t(t) * k + j] = j < 3    ? (t % 4 == j ? 1.0 : 0.0)
                                          : j == 3 ? (t >= T / 2 ? 1.0 : 0.0)
                                                   : std::cos(0.21 * t * j);
    }
    return d;
}

FitProblem problem_for(const Data &d, int32_t init)
{
    FitProblem p{};
    p.T = int32_t(d.y.size());
    p.y = d.y.data();
    p.x = d.x.data();
    p.k = d.k;
    p.z = d.z.data();
    p.init = init;
    p.a0 = 0.5;
    p.p0 = 2.0;
    for (int k = 0; k < FIT_MAX_PARAMS; ++k)
        p.fixed[k] = p.start[k] = NAN;
    p.method = FIT_LBFGS;
    p.maxiter = 3000;
    p.cov_type = FIT_COV_ROBUST;
    return p;
}

struct GradCase {
    int32_t init;
    int k;
};

std::string grad_case_name(const ::testing::TestParamInfo<GradCase> &info)
{
    static const char *const init[] = {"stationary", "known", "diffuse"};
    return std::string(init[info.param.init]) + "_k" + std::to_string(info.param.k);
}

class FitEffectsGradient : public ::testing::TestWithParam<GradCase> {
};

// d llf / d gamma_j in the data's units (y scaled by 1e3: the effects carry
// the scale) against central differences, with gaps, under each start.
TEST_P(FitEffectsGradient, IsTheDerivativeOfTheValue)
{
    const GradCase c = GetParam();
    Data d = make_data(203, c.k, 1e3);
    for (std::size_t t = 3; t < d.y.size(); t += 17) {
        d.y[t] = NAN;
        for (int j = 0; j < c.k; ++j)
            d.z[t * c.k + j] = NAN; // never read into any result
    }
    const FitProblem p = problem_for(d, c.init);
    const int np = FIT_PARAMS + c.k;
    std::vector<double> at = {0.6, 400.0, 700.0, 0.5, 0.2, 30.0, INFINITY};
    for (int j = 0; j < c.k; ++j)
        at.push_back(150.0 * std::sin(1.0 + j));
    std::vector<double> grad(np), ll(d.y.size()), pg(d.y.size() * np);
    const double v = KalmanFil_GarchSt_FitLogLik(&p, at.data(), grad.data(), nullptr, nullptr);
    ASSERT_TRUE(std::isfinite(v));
    KalmanFil_GarchSt_FitLogLik(&p, at.data(), nullptr, ll.data(), pg.data());
    for (int k = 0; k < np; ++k) {
        if (k == FIT_NU) // held at inf: normal noise
            continue;
        const double h = 1e-6 * std::fabs(at[k]);
        std::vector<double> up = at, down = at;
        up[k] += h;
        down[k] -= h;
        const double fd = (KalmanFil_GarchSt_FitLogLik(&p, up.data(), nullptr, nullptr, nullptr) -
                           KalmanFil_GarchSt_FitLogLik(&p, down.data(), nullptr, nullptr, nullptr)) /
                          (2 * h);
        EXPECT_NEAR(grad[k], fd, 1e-5 * (std::fabs(fd) + 1e-3)) << "parameter " << k;
        double sum = 0.0;
        for (std::size_t t = 0; t < d.y.size(); ++t)
            sum += pg[t * np + k];
        EXPECT_NEAR(sum, grad[k], 1e-9 * (std::fabs(grad[k]) + 1.0)) << "parameter " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, FitEffectsGradient,
                         ::testing::Values(GradCase{FIT_INIT_STATIONARY, 3},
                                           GradCase{FIT_INIT_KNOWN, 5},
                                           GradCase{FIT_INIT_DIFFUSE, 4}),
                         grad_case_name);

// Adding z'gamma0 to y moves the maximum by gamma0 in the effects and leaves
// the rest: llf(theta, gamma; y + z gamma0) = llf(theta, gamma - gamma0; y).
// A wrong chain, unit or start for the effects breaks the pairing.
TEST(FitEffects, TheMaximumMovesWithTheRegressors)
{
    for (int32_t init : {FIT_INIT_STATIONARY, FIT_INIT_DIFFUSE}) {
        SCOPED_TRACE(init);
        const Data d = make_data(400, 4, 1.0);
        Data moved = d;
        const double gamma0[4] = {2.0, -1.5, 0.75, 3.0};
        for (std::size_t t = 0; t < d.y.size(); ++t)
            for (int j = 0; j < 4; ++j)
                moved.y[t] += d.z[t * 4 + j] * gamma0[j];
        // beta held: on this series the variance factor's persistence is a
        // flat ridge (alpha near 0), which no start reaches the same point of.
        FitProblem p = problem_for(d, init), q = problem_for(moved, init);
        p.fixed[FIT_BETA] = q.fixed[FIT_BETA] = 0.6;
        FitResult r{}, s{};
        KalmanFil_GarchSt_Fit(&p, &r);
        KalmanFil_GarchSt_Fit(&q, &s);
        ASSERT_EQ(r.status, FIT_OK);
        ASSERT_EQ(s.status, FIT_OK);
        EXPECT_TRUE(r.converged);
        EXPECT_TRUE(s.converged);
        EXPECT_NEAR(s.llf, r.llf, 1e-7 * std::fabs(r.llf));
        for (int k = 0; k < FIT_PARAMS; ++k)
            if (k != FIT_NU) // held at inf: normal noise
                EXPECT_NEAR(s.params[k], r.params[k], 1e-4 * (std::fabs(r.params[k]) + 0.1)) << k;
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(s.params[FIT_PARAMS + j] - gamma0[j], r.params[FIT_PARAMS + j], 1e-4)
                << "effect " << j;
        // The covariance is (6 + k) square: every free effect has a variance.
        const int np = FIT_PARAMS + 4;
        for (int j = 0; j < 4; ++j) {
            const double var = r.cov[(FIT_PARAMS + j) * np + FIT_PARAMS + j];
            EXPECT_GT(var, 0.0) << j;
            EXPECT_NEAR(s.cov[(FIT_PARAMS + j) * np + FIT_PARAMS + j], var, 1e-3 * var) << j;
        }
    }
}

TEST(FitEffects, AFixedEffectIsHeldAndCarriesNoCovariance)
{
    const Data d = make_data(300, 3, 1.0);
    FitProblem p = problem_for(d, FIT_INIT_STATIONARY);
    p.fixed[FIT_PARAMS + 1] = 0.25;
    FitResult r{};
    KalmanFil_GarchSt_Fit(&p, &r);
    ASSERT_EQ(r.status, FIT_OK);
    EXPECT_EQ(r.params[FIT_PARAMS + 1], 0.25);
    const int np = FIT_PARAMS + 3;
    for (int k = 0; k < np; ++k) {
        EXPECT_TRUE(std::isnan(r.cov[(FIT_PARAMS + 1) * np + k]));
        EXPECT_TRUE(std::isnan(r.cov[k * np + FIT_PARAMS + 1]));
    }
    EXPECT_GT(r.cov[FIT_PARAMS * np + FIT_PARAMS], 0.0);
    EXPECT_EQ(r.llf, KalmanFil_GarchSt_FitLogLik(&p, r.params, nullptr, nullptr, nullptr));
    // The free effects sit where the score in them vanishes.
    double grad[FIT_MAX_PARAMS];
    KalmanFil_GarchSt_FitLogLik(&p, r.params, grad, nullptr, nullptr);
    for (int j : {0, 2})
        EXPECT_NEAR(grad[FIT_PARAMS + j], 0.0, 1e-4) << j;
}

struct CollinearCase {
    const char *name;
    bool mean_free;
    int k;
    int zero_column;  // -1: none
    int fixed_effect; // -1: none
    int32_t want;
};

// Four quarter dummies span the constant: with a free mean the fourth is
// refused, with the mean held it is not; an all-zero column is refused; a
// fixed effect is not examined.
TEST(FitEffects, CollinearColumnsAreFound)
{
    const CollinearCase cases[] = {
        {"three dummies and the mean", true, 3, -1, -1, -1},
        {"four dummies and the mean", true, 4, -1, -1, 3},
        {"four dummies, mean held", false, 4, -1, -1, -1},
        {"a column of zeros", false, 3, 1, -1, 1},
        {"the spanned dummy fixed", true, 4, -1, 3, -1},
    };
    for (const CollinearCase &c : cases) {
        SCOPED_TRACE(c.name);
        Data d = make_data(40, c.k, 1.0);
        for (int t = 0; t < 40; ++t) {
            if (c.k == 4)
                d.z[std::size_t(t) * 4 + 3] = t % 4 == 3 ? 1.0 : 0.0;
            if (c.zero_column >= 0)
                d.z[std::size_t(t) * c.k + c.zero_column] = 0.0;
        }
        FitProblem p = problem_for(d, FIT_INIT_STATIONARY);
        if (!c.mean_free)
            p.fixed[FIT_MU] = 0.0;
        if (c.fixed_effect >= 0)
            p.fixed[FIT_PARAMS + c.fixed_effect] = 0.5;
        EXPECT_EQ(KalmanFil_GarchSt_FitCollinear(&p), c.want);
    }
}

TEST(FitEffects, TheBatchGivesEachSeriesTheBitsOfItsFitAlone)
{
    std::vector<Data> data;
    for (int i = 0; i < 6; ++i)
        data.push_back(make_data(150 + 23 * i, i % 4, 1.0 + i));
    std::vector<FitProblem> problems;
    for (int i = 0; i < 6; ++i)
        problems.push_back(problem_for(data[i], i % 3));
    expect_batch_is_each_fit_alone(problems, 3);
}

TEST(FitEffects, RegressorsItCannotTakeAreRefused)
{
    const Data d = make_data(50, 2, 1.0);
    FitProblem too_many = problem_for(d, FIT_INIT_STATIONARY);
    too_many.k = FIT_MAX_EFFECTS + 1;
    FitProblem no_z = problem_for(d, FIT_INIT_STATIONARY);
    no_z.z = nullptr;
    for (const FitProblem &p : {too_many, no_z}) {
        FitResult r{};
        KalmanFil_GarchSt_Fit(&p, &r);
        EXPECT_EQ(r.status, FIT_BAD_PROBLEM);
        EXPECT_EQ(KalmanFil_GarchSt_FitCollinear(&p), -2);
    }
}

} // namespace

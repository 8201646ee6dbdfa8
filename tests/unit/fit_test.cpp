// The core's fit through its C interface: a batch on threads against one fit
// at a time, fixed parameters held to the bit, the derivatives the fit uses
// against differences of its own value, and the problems it refuses. Runs
// under the sanitizers too (native-sanitize), with the optimiser inside.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fit.h"
#include "fit_batch.h"
#include "loglik_fixture.h"

namespace {

using loglik_fixture::make_series;

// The problem only points into y and x, so both vectors must outlive every use of it; a null x
// leaves the multipliers out.
FitProblem problem_for(const std::vector<double> &y, const std::vector<double> *x, int32_t init)
{
    FitProblem p{};
    p.T = int32_t(y.size());
    p.y = y.data();
    p.x = x ? x->data() : nullptr;
    p.init = init;
    p.a0 = 0.5;
    p.p0 = 2.0;
    // NaN marks a parameter as free and without a given start. The zeros left by the braces would
    // not do, because 0.0 is a value a parameter can be held at, as the batch test does with
    // FIT_MU.
    for (int k = 0; k < FIT_PARAMS; ++k)
        p.fixed[k] = p.start[k] = NAN;
    p.method = FIT_LBFGS;
    p.maxiter = 2000;
    p.cov_type = FIT_COV_ROBUST;
    return p;
}

TEST(Fit, TheBatchGivesEachSeriesTheBitsOfItsFitAlone)
{
    // These own the data the problems point into, so they have to stay alive until the batch has
    // been compared.
    std::vector<std::vector<double>> ys, xs;
    for (int i = 0; i < 9; ++i) {
        auto s = make_series(120 + 31 * i);
        if (i % 3 == 1)
            for (std::size_t t = 5; t < s.y.size(); t += 13)
                s.y[t] = NAN;
        ys.push_back(s.y);
        xs.push_back(s.x);
    }
    std::vector<FitProblem> problems;
    for (int i = 0; i < 9; ++i) {
        // The remainders mix the features: series 4 has gaps, no x, init 1 and a fixed mu, while
        // series 7 has gaps, x, init 1 and a free mu.
        problems.push_back(problem_for(ys[i], i % 2 ? &xs[i] : nullptr, i % 3));
        if (i % 4 == 0)
            problems.back().fixed[FIT_MU] = 0.0;
    }
    expect_batch_is_each_fit_alone(problems, 4);
}

TEST(Fit, FixedParametersAreHeldAsGivenAndCarryNoCovariance)
{
    const auto s = make_series(300);
    FitProblem p = problem_for(s.y, &s.x, FIT_INIT_STATIONARY);
    p.fixed[FIT_PHI] = 0.3;
    p.fixed[FIT_BETA] = 0.7;
    FitResult r{};
    KalmanFil_GarchSt_Fit(&p, &r);
    ASSERT_EQ(r.status, FIT_OK);
    EXPECT_EQ(r.params[FIT_PHI], 0.3);
    EXPECT_EQ(r.params[FIT_BETA], 0.7);
    // With beta held at 0.7 this is alpha + beta < 1, so the bound on the free alpha has to take
    // account of the fixed beta.
    EXPECT_LT(r.params[FIT_ALPHA], 0.3);
    // The covariance is stored by rows: the first check walks the row of phi, the second the
    // column of beta.
    for (int k = 0; k < FIT_PARAMS; ++k) {
        EXPECT_TRUE(std::isnan(r.cov[FIT_PHI * FIT_PARAMS + k]));
        EXPECT_TRUE(std::isnan(r.cov[k * FIT_PARAMS + FIT_BETA]));
    }
    // A free parameter keeps a usable variance, so the NaN of the fixed ones must not spread over
    // the whole matrix.
    EXPECT_GT(r.cov[FIT_SIGMA_EPS * FIT_PARAMS + FIT_SIGMA_EPS], 0.0);
    EXPECT_EQ(r.llf, KalmanFil_GarchSt_FitLogLik(&p, r.params, nullptr, nullptr, nullptr));
}

// The gradient in the data's units against central differences of the value,
// under each start, with gaps: the units scaling and the stationary start's
// dependence on phi and sigma_eta must both be in it.
TEST(Fit, TheGradientIsTheDerivativeOfTheValue)
{
    auto s = make_series(200);
    for (std::size_t t = 3; t < s.y.size(); t += 17)
        s.y[t] = NAN;
    for (double &v : s.y)
        v *= 1e3;
    const double at[FIT_PARAMS] = {0.6, 400.0, 700.0, 0.5, 0.2, 30.0, INFINITY};
    for (int32_t init : {FIT_INIT_STATIONARY, FIT_INIT_KNOWN, FIT_INIT_DIFFUSE}) {
        FitProblem p = problem_for(s.y, &s.x, init);
        p.p0 = 2e5;
        double grad[FIT_PARAMS];
        KalmanFil_GarchSt_FitLogLik(&p, at, grad, nullptr, nullptr);
        std::vector<double> ll(s.y.size()), pg(s.y.size() * FIT_PARAMS);
        KalmanFil_GarchSt_FitLogLik(&p, at, nullptr, ll.data(), pg.data());
        for (int k = 0; k < FIT_PARAMS; ++k) {
            if (k == FIT_NU) // held at inf: normal noise
                continue;
            const double h = 1e-6 * std::fabs(at[k]);
            double up[FIT_PARAMS], down[FIT_PARAMS];
            std::memcpy(up, at, sizeof up);
            std::memcpy(down, at, sizeof down);
            up[k] += h;
            down[k] -= h;
            const double d = (KalmanFil_GarchSt_FitLogLik(&p, up, nullptr, nullptr, nullptr) -
                              KalmanFil_GarchSt_FitLogLik(&p, down, nullptr, nullptr, nullptr)) /
                             (2 * h);
            EXPECT_NEAR(grad[k], d, 1e-5 * (std::fabs(d) + 1e-3)) << "init " << init << " k " << k;
            double sum = 0.0;
            for (std::size_t t = 0; t < s.y.size(); ++t)
                sum += pg[t * FIT_PARAMS + k];
            EXPECT_NEAR(sum, grad[k], 1e-9 * (std::fabs(grad[k]) + 1.0));
        }
    }
}

TEST(Fit, AProblemItCannotTakeIsRefusedAndTheOthersGoOn)
{
    const auto s = make_series(150);
    FitProblem good = problem_for(s.y, nullptr, FIT_INIT_STATIONARY);
    FitProblem empty = good;
    // Only the length is spoiled, and the problem sits between two good ones so that both
    // neighbours are checked.
    empty.T = 0;
    FitProblem problems[3] = {good, empty, good};
    FitResult results[3];
    KalmanFil_GarchSt_FitMany(3, problems, results, 2);
    EXPECT_EQ(results[0].status, FIT_OK);
    EXPECT_EQ(results[1].status, FIT_BAD_PROBLEM);
    EXPECT_EQ(results[2].status, FIT_OK);
    EXPECT_EQ(results[0].llf, results[2].llf);
    // The same problem has just been fitted, so the refusal can only come from the parameter index
    // 7.
    int32_t which[1] = {7};
    double hess[1];
    EXPECT_EQ(KalmanFil_GarchSt_FitHessian(&good, results[0].params, 1, which, hess),
              FIT_BAD_PROBLEM);
}

} // namespace

namespace {

TEST(FitSearch, TheBestMaximumOnAnyNumberOfThreadsAndNoLowerThanTheDefaultStarts)
{
    for (int i = 0; i < 4; ++i) {
        const auto s = make_series(150 + 47 * i);
        FitProblem p = problem_for(s.y, i % 2 ? &s.x : nullptr, i % 3);
        // Runs while p.search is still zero, before the search settings below are made.
        const FitResult plain = [&] {
            FitResult r{};
            KalmanFil_GarchSt_Fit(&p, &r);
            return r;
        }();
        FitOptimum one_optima[FIT_SEARCH_REFINED], many_optima[FIT_SEARCH_REFINED];
        FitResult one{}, many{};
        p.search = 1;
        p.optima = one_optima;
        KalmanFil_GarchSt_Fit(&p, &one);
        p.search = 6;
        p.optima = many_optima;
        KalmanFil_GarchSt_Fit(&p, &many);
        ASSERT_EQ(one.status, FIT_OK);
        // Comparing bytes also covers NaN entries, which == would call unequal; both results start
        // zeroed so that untouched bytes match.
        EXPECT_EQ(std::memcmp(&one, &many, sizeof(FitResult)), 0) << "series " << i;
        EXPECT_GE(one.llf, plain.llf) << "series " << i;
        // The default start's refinement is the plain fit, bit for bit.
        EXPECT_EQ(std::memcmp(&one.default_llf, &plain.llf, sizeof(double)), 0);
        ASSERT_GE(one.n_optima, 1);
        EXPECT_EQ(one_optima[0].llf, one.llf);
        EXPECT_EQ(std::memcmp(one_optima[0].params, one.params, sizeof one.params), 0);
        // Best first, with a slack of about 1e-9 relative so that near ties may stand in either
        // order.
        for (int j = 1; j < one.n_optima; ++j)
            EXPECT_LE(one_optima[j].llf, one_optima[j - 1].llf + 1e-9 * (1.0 + std::fabs(one.llf)));
    }
}

} // namespace

namespace {

// A fit told of a known maximum ends at its first improving evaluation next
// to it, on the path the fit without it takes; a maximum it never comes
// near (in the log-likelihood, or in one free parameter) changes no bit.
struct ReachCase {
    const char *name;
    double llf_shift;  // added to the known maximum's log-likelihood
    int param;         // a parameter moved, -1 none
    double param_shift;
    bool fix_mu;       // mu held (a held parameter is not compared)
    bool reached;
};

const ReachCase kReach[] = {
    {"at_the_maximum", 0.0, -1, 0.0, false, true},
    {"log_likelihood_just_inside", 0.5 * FIT_REACH, -1, 0.0, false, true},
    {"log_likelihood_far", 1.0, -1, 0.0, false, false},
    {"phi_far", 0.0, FIT_PHI, 0.2, false, false},
    {"beta_far", 0.0, FIT_BETA, 0.2, false, false},
    {"held_mu_elsewhere", 0.0, FIT_MU, 5.0, true, true},
};

class Reach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(Reach, EndsNextToAKnownMaximumOnTheFitsOwnPath)
{
    const ReachCase &c = GetParam();
    const auto s = make_series(400);
    FitProblem p = problem_for(s.y, &s.x, FIT_INIT_STATIONARY);
    if (c.fix_mu)
        p.fixed[FIT_MU] = 0.0;
    std::vector<double> plain_trace(std::size_t(p.maxiter)), trace(std::size_t(p.maxiter));
    p.trace = plain_trace.data();
    FitResult plain{};
    KalmanFil_GarchSt_Fit(&p, &plain);
    ASSERT_EQ(plain.status, FIT_OK);
    ASSERT_TRUE(plain.converged);

    FitOptimum known{};
    known.llf = plain.llf + c.llf_shift;
    std::copy(plain.params, plain.params + FIT_MAX_PARAMS, known.params);
    if (c.param >= 0)
        known.params[c.param] += c.param_shift;
    FitProblem q = p;
    q.trace = trace.data();
    q.reach = &known;
    q.n_reach = 1;
    q.reach_unit = 1.0;
    FitResult r{};
    KalmanFil_GarchSt_Fit(&q, &r);
    ASSERT_EQ(r.status, FIT_OK);
    if (!c.reached) {
        EXPECT_EQ(std::memcmp(&r, &plain, sizeof r), 0);
        return;
    }
    EXPECT_EQ(r.stop, FIT_STOP_REACHED);
    EXPECT_LT(r.evaluations, plain.evaluations);
    EXPECT_LE(std::fabs(r.llf - known.llf), FIT_REACH);
    for (int k = 0; k < FIT_PARAMS; ++k)
        if (std::isnan(p.fixed[k]) && k != FIT_NU)
            EXPECT_LE(std::fabs(r.params[k] - known.params[k]), FIT_REACH) << k;
    EXPECT_EQ(r.cov_status, FIT_COV_NOT_COMPUTED);
    EXPECT_TRUE(std::isnan(r.cov[0]));
    // The path up to the end is the plain fit's, to the bit.
    ASSERT_GT(r.iterations, 0);
    ASSERT_LE(r.iterations, plain.iterations);
    EXPECT_EQ(std::memcmp(trace.data(), plain_trace.data(),
                          std::size_t(r.iterations) * sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(Each, Reach, ::testing::ValuesIn(kReach),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Unpolished: the optimiser's end, where it passes the first-order test, is
// the result: the plain fit's path up to there, without the Newton steps the
// plain fit takes after it. Where the end does not pass it, the steps follow
// as in the plain fit, to the bit (stationary_250 under clang's code).
struct UnpolishedCase {
    const char *name;
    int T;
    int32_t init;
    bool with_x;
    bool passes; // the optimiser's end passes the test (with either compiler)
};

const UnpolishedCase kUnpolished[] = {
    {"stationary_250", 250, FIT_INIT_STATIONARY, false, false},
    {"stationary_400_x", 400, FIT_INIT_STATIONARY, true, true},
    {"diffuse_300", 300, FIT_INIT_DIFFUSE, false, true},
    {"known_500_x", 500, FIT_INIT_KNOWN, true, true},
};

class Unpolished : public ::testing::TestWithParam<UnpolishedCase> {};

TEST_P(Unpolished, EndsWhereTheOptimiserPassesTheFirstOrderTest)
{
    const UnpolishedCase &c = GetParam();
    const auto s = make_series(c.T);
    FitProblem p = problem_for(s.y, c.with_x ? &s.x : nullptr, c.init);
    std::vector<double> plain_trace(std::size_t(p.maxiter)), trace(std::size_t(p.maxiter));
    p.trace = plain_trace.data();
    FitResult plain{}, r{};
    KalmanFil_GarchSt_Fit(&p, &plain);
    FitProblem q = p;
    q.trace = trace.data();
    q.unpolished = 1;
    KalmanFil_GarchSt_Fit(&q, &r);
    ASSERT_EQ(plain.status, FIT_OK);
    ASSERT_EQ(r.status, FIT_OK);
    ASSERT_TRUE(plain.converged);
    if (!c.passes && r.evaluations == plain.evaluations) {
        EXPECT_EQ(std::memcmp(&r, &plain, sizeof r), 0);
        return;
    }
    EXPECT_TRUE(r.converged);
    EXPECT_LE(r.gnorm, FIT_GTOL);
    // The polish only adds evaluations, each improving on the last.
    EXPECT_LT(r.evaluations, plain.evaluations);
    ASSERT_LE(r.iterations, plain.iterations);
    EXPECT_EQ(std::memcmp(trace.data(), plain_trace.data(),
                          std::size_t(r.iterations) * sizeof(double)), 0);
    EXPECT_LE(r.llf, plain.llf);
    EXPECT_NEAR(r.llf, plain.llf, 1e-6 * (1.0 + std::fabs(plain.llf)));
}

INSTANTIATE_TEST_SUITE_P(Each, Unpolished, ::testing::ValuesIn(kUnpolished),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

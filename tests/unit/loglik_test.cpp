// The log-likelihood and its gradient against the filter's rows and against
// central differences of the same recursion in long double.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "loglik.h"

namespace {

struct Series {
    std::vector<double> y, x;
};

// A deterministic series with varied multipliers, including x_t = 0.
Series make_series(int T)
{
    Series s;
    for (int t = 0; t < T; ++t) {
        s.y.push_back(0.9 * std::sin(0.7 * t) + 0.6 * std::cos(1.9 * t + 0.3) +
                      (t % 7 == 3 ? 2.5 : 0.0));
        s.x.push_back(t % 11 == 5 ? 0.0 : 1.0 + 0.8 * std::sin(0.3 * t) * std::sin(0.3 * t));
    }
    return s;
}

// The recursion and its log-likelihood in long double, for the differences.
long double loglik_ld(const Series &s, const long double p[LOGLIK_PARAMS])
{
    const long double phi = p[LOGLIK_PHI], beta = p[LOGLIK_BETA], alpha = p[LOGLIK_ALPHA];
    const long double Q = p[LOGLIK_SIGMA_ETA] * p[LOGLIK_SIGMA_ETA];
    const long double S = p[LOGLIK_SIGMA_EPS] * p[LOGLIK_SIGMA_EPS];
    const long double omega = (1.0L - beta) - alpha;
    long double a = p[LOGLIK_A0], P = p[LOGLIK_P0], h = 1.0L, sum = 0.0L;
    for (std::size_t t = 0; t < s.y.size(); ++t) {
        const long double v = s.y[t] - a;
        const long double F = (S * h) * s.x[t] + P;
        const long double K = (phi * P) / F;
        sum += -0.5L * (std::log(2.0L * 3.14159265358979323846264338327950288L) +
                        std::log(F) + v * v / F);
        a = phi * a + K * v;
        P = (phi * phi * P + Q) - (K * K) * F;
        h = (beta * h + omega) + ((alpha * v) * v) / S;
    }
    return sum;
}

// Central differences, step relative to the parameter (absolute near zero).
void central_differences(const Series &s, const FilterParams &fp, double out[LOGLIK_PARAMS])
{
    const double *base = &fp.phi;
    for (int k = 0; k < LOGLIK_PARAMS; ++k) {
        long double p[LOGLIK_PARAMS];
        for (int j = 0; j < LOGLIK_PARAMS; ++j)
            p[j] = base[j];
        const long double step = 1e-6L * std::fmax(1.0, std::fabs(base[k]));
        p[k] = base[k] + step;
        const long double up = loglik_ld(s, p);
        p[k] = base[k] - step;
        const long double down = loglik_ld(s, p);
        out[k] = static_cast<double>((up - down) / (2.0L * step));
    }
}

struct GradientCase {
    const char *name;
    FilterParams params;
    int T;
};

const GradientCase kGradientCases[] = {
    {"GARCH", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3}, 60},
    {"alpha = beta = 0", {0.8, 0.5, 1.3, 0.0, 0.0, 0.2, 1.5}, 60},
    {"negative phi, strong alpha", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0}, 40},
    {"long GARCH", {0.95, 0.3, 1.0, 0.8, 0.1, 0.0, 1.0}, 1000},
};

TEST(LogLikGradient, MatchesCentralDifferences)
{
    for (const GradientCase &c : kGradientCases) {
        SCOPED_TRACE(c.name);
        const Series s = make_series(c.T);
        double grad[LOGLIK_PARAMS], fd[LOGLIK_PARAMS];
        const double value = KalmanFil_GarchSt_LogLik(c.T, s.y.data(), s.x.data(), c.params,
                                                      grad, nullptr, nullptr);
        ASSERT_TRUE(std::isfinite(value));
        central_differences(s, c.params, fd);
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            EXPECT_NEAR(grad[k], fd[k], 1e-7 * std::fabs(fd[k]) + 1e-9) << "parameter " << k;
    }
}

// The value is the one the filter's rows give: -1/2 sum (log 2pi - log(1/F) + v^2 (1/F)).
TEST(LogLikValue, EqualsTheFilterRowsFormula)
{
    for (const GradientCase &c : kGradientCases) {
        SCOPED_TRACE(c.name);
        const Series s = make_series(c.T);
        std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(c.T));
        double *ptrs[FILTER_ROWS];
        for (int r = 0; r < FILTER_ROWS; ++r)
            ptrs[r] = rows[r].data();
        KalmanFil_GarchSt(c.T, s.y.data(), s.x.data(), c.params, ptrs);
        double want = 0.0;
        for (int t = 0; t < c.T; ++t) {
            const double v = rows[FILTER_ROW_V][t], invF = rows[FILTER_ROW_INVF][t];
            want += -0.5 * (std::log(2.0 * M_PI) - std::log(invF) + v * v * invF);
        }
        double grad[LOGLIK_PARAMS];
        const double with_grad = KalmanFil_GarchSt_LogLik(c.T, s.y.data(), s.x.data(),
                                                          c.params, grad, nullptr, nullptr);
        const double without = KalmanFil_GarchSt_LogLik(c.T, s.y.data(), s.x.data(),
                                                        c.params, nullptr, nullptr, nullptr);
        EXPECT_NEAR(with_grad, want, 1e-13 * std::fabs(want));
        EXPECT_NEAR(without, want, 1e-13 * std::fabs(want));
    }
}

// The per-period contributions add up to the totals.
TEST(LogLikPeriods, ContributionsSumToTheTotals)
{
    const GradientCase &c = kGradientCases[0];
    const Series s = make_series(c.T);
    std::vector<double> ll(c.T), scores(LOGLIK_PARAMS * c.T);
    double grad[LOGLIK_PARAMS];
    const double value = KalmanFil_GarchSt_LogLik(c.T, s.y.data(), s.x.data(), c.params, grad,
                                                  ll.data(), scores.data());
    double sum = 0.0, gsum[LOGLIK_PARAMS] = {0};
    for (int t = 0; t < c.T; ++t) {
        sum += ll[t];
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            gsum[k] += scores[LOGLIK_PARAMS * t + k];
    }
    EXPECT_NEAR(sum, value, 1e-13 * std::fabs(value));
    for (int k = 0; k < LOGLIK_PARAMS; ++k)
        EXPECT_NEAR(gsum[k], grad[k], 1e-12 * std::fabs(grad[k]) + 1e-13) << k;

    // The scores alone, without the total gradient, are the same.
    std::vector<double> scores_only(LOGLIK_PARAMS * c.T);
    KalmanFil_GarchSt_LogLik(c.T, s.y.data(), s.x.data(), c.params, nullptr, nullptr,
                             scores_only.data());
    for (int i = 0; i < LOGLIK_PARAMS * c.T; ++i)
        ASSERT_EQ(scores_only[i], scores[i]) << i;

    // Period 0's score from one period equals the first row of the T-period run.
    double g1[LOGLIK_PARAMS];
    const double v1 = KalmanFil_GarchSt_LogLik(1, s.y.data(), s.x.data(), c.params, g1,
                                               nullptr, nullptr);
    EXPECT_DOUBLE_EQ(v1, ll[0]);
    for (int k = 0; k < LOGLIK_PARAMS; ++k)
        EXPECT_DOUBLE_EQ(g1[k], scores[k]) << k;
}

TEST(LogLikEdges, NoPeriodsGivesZeroAndReadsNothing)
{
    const FilterParams p{0.5, 1, 1, 0.5, 0.25, 0, 1};
    for (std::int32_t T : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(T);
        double grad[LOGLIK_PARAMS];
        for (double &g : grad)
            g = std::nan("");
        EXPECT_EQ(KalmanFil_GarchSt_LogLik(T, nullptr, nullptr, p, grad, nullptr, nullptr), 0.0);
        for (double g : grad)
            EXPECT_EQ(g, 0.0);
        EXPECT_EQ(KalmanFil_GarchSt_LogLik(T, nullptr, nullptr, p, nullptr, nullptr, nullptr),
                  0.0);
    }
}

// Non-positive or non-finite F: the value the arithmetic gives, and the
// pass still runs to its end.
struct BadCase {
    const char *name;
    FilterParams params;
    std::vector<double> y, x;
    bool minus_inf; // the value is -inf; otherwise NaN
};

const BadCase kBadCases[] = {
    {"F is zero", {0.5, 1, 1, 0.5, 0.25, 0, 0}, {0, 1, 2}, {0, 1, 1}, false},
    {"F is negative", {0.5, 1, 1, 0.5, 0.25, 0, -2}, {0.3, 1, 2}, {0, 1, 1}, false},
    {"negative F twice", {0.5, 1, 1, 0.0, 0.0, 0, -2}, {0.3, 1}, {0, 0}, false},
    {"sigma_eps is zero", {0.5, 1, 0, 0.5, 0.25, 0, 1}, {0.3, 1, 2}, {1, 1, 1}, false},
    {"NaN observation", {0.5, 1, 1, 0.5, 0.25, 0, 1}, {0.3, std::nan(""), 2}, {1, 1, 1}, false},
    {"infinite start", {0.5, 1, 1, 0.5, 0.25, 0, HUGE_VAL}, {0.3, 1, 2}, {1, 1, 1}, false},
    // log F = inf and v^2/F = 0 in the one period.
    {"infinite start, one period", {0.5, 1, 1, 0.5, 0.25, 0, HUGE_VAL}, {0.3}, {1}, true},
};

TEST(LogLikEdges, NonPositiveOrNonFiniteFGivesInfOrNaN)
{
    for (const BadCase &c : kBadCases) {
        SCOPED_TRACE(c.name);
        const int T = static_cast<int>(c.y.size());
        std::vector<double> ll(T), scores(LOGLIK_PARAMS * T);
        double grad[LOGLIK_PARAMS];
        const double value = KalmanFil_GarchSt_LogLik(T, c.y.data(), c.x.data(), c.params,
                                                      grad, ll.data(), scores.data());
        if (c.minus_inf)
            EXPECT_EQ(value, -HUGE_VAL);
        else
            EXPECT_TRUE(std::isnan(value)) << value;
    }
}

} // namespace

// The log-likelihood and its gradient against the filter's rows and against
// central differences of the same recursion in long double.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "loglik.h"
#include "loglik_paths.h"
#include "compiled_paths.h"
#include "loglik_fixture.h"

namespace {

using loglik_fixture::kLog2Pi;
using loglik_fixture::make_series;
using loglik_fixture::Series;

// The public entry and each compiled path behind it that this machine runs.
typedef double (*LogLikFn)(std::int32_t, const double *, const double *, FilterParams, double *,
                           double *, double *);
using Path = loglik_fixture::Path<LogLikFn>;

std::vector<Path> paths()
{
    return loglik_fixture::compiled_paths<LogLikFn>(
        KalmanFil_GarchSt_LogLik, KalmanFil_GarchSt_LogLik_Plain, KalmanFil_GarchSt_LogLik_Avx2);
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
    const double base[LOGLIK_PARAMS] = {fp.phi,  fp.sigma_eta, fp.sigma_eps, fp.beta,
                                        fp.alpha, fp.a0,        fp.p0};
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
    {"GARCH", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3}, 61},
    {"alpha = beta = 0", {0.8, 0.5, 1.3, 0.0, 0.0, 0.2, 1.5}, 62},
    {"negative phi, strong alpha", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0}, 43},
    {"three periods", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3}, 3},
    {"long GARCH", {0.95, 0.3, 1.0, 0.8, 0.1, 0.0, 1.0}, 1000},
};

// The table the tests below run over: every case on every path.
struct CasePath {
    GradientCase c;
    Path path;
};

void PrintTo(const CasePath &cp, std::ostream *os)
{
    *os << cp.c.name << " (T = " << cp.c.T << "), " << cp.path.name;
}

// The cases of at most max_T periods (all when max_T is 0), each on every path.
std::vector<CasePath> case_paths(int max_T = 0)
{
    std::vector<CasePath> all;
    for (const GradientCase &c : kGradientCases)
        if (max_T == 0 || c.T <= max_T)
            for (const Path &path : paths())
                all.push_back({c, path});
    return all;
}

std::string case_path_name(const ::testing::TestParamInfo<CasePath> &info)
{
    std::string name = std::string(info.param.c.name) + "_" + info.param.path.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

class LogLikCase : public ::testing::TestWithParam<CasePath> {};
INSTANTIATE_TEST_SUITE_P(CasesOnPaths, LogLikCase, ::testing::ValuesIn(case_paths()),
                         case_path_name);

// The cases short enough for a pass per period prefix.
class LogLikShortCase : public ::testing::TestWithParam<CasePath> {};
INSTANTIATE_TEST_SUITE_P(CasesOnPaths, LogLikShortCase, ::testing::ValuesIn(case_paths(100)),
                         case_path_name);

TEST_P(LogLikCase, GradientMatchesCentralDifferences)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    double fd[LOGLIK_PARAMS];
    central_differences(s, c.params, fd);
    double grad[LOGLIK_PARAMS];
    const double value = path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, nullptr, nullptr);
    ASSERT_TRUE(std::isfinite(value));
    for (int k = 0; k < LOGLIK_PARAMS; ++k)
        EXPECT_NEAR(grad[k], fd[k], 1e-7 * std::fabs(fd[k]) + 1e-9) << "parameter " << k;
}

// The paths differ only in how the tangents are rounded: the value is the
// same to the bit, the gradients agree far below the differences' error.
TEST_P(LogLikCase, PathAgreesWithThePortableOne)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    double want[LOGLIK_PARAMS];
    const double value = KalmanFil_GarchSt_LogLik_Plain(c.T, s.y.data(), s.x.data(), c.params,
                                                        want, nullptr, nullptr);
    double grad[LOGLIK_PARAMS];
    EXPECT_EQ(path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, nullptr, nullptr), value);
    for (int k = 0; k < LOGLIK_PARAMS; ++k)
        EXPECT_NEAR(grad[k], want[k], 1e-11 * std::fabs(want[k]) + 1e-13) << "parameter " << k;
}

// The value is the one the filter's rows give: -1/2 sum (log 2pi - log(1/F) + v^2 (1/F)),
// whatever else is asked for.
TEST_P(LogLikCase, ValueEqualsTheFilterRowsFormula)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(c.T));
    double *ptrs[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        ptrs[r] = rows[r].data();
    KalmanFil_GarchSt(c.T, s.y.data(), s.x.data(), c.params, ptrs);
    double want = 0.0;
    for (int t = 0; t < c.T; ++t) {
        const double v = rows[FILTER_ROW_V][t], invF = rows[FILTER_ROW_INVF][t];
        want += -0.5 * (kLog2Pi - std::log(invF) + v * v * invF);
    }
    std::vector<double> ll(c.T), scores(LOGLIK_PARAMS * c.T);
    double grad[LOGLIK_PARAMS];
    const double value = path.fn(c.T, s.y.data(), s.x.data(), c.params, nullptr, nullptr, nullptr);
    EXPECT_NEAR(value, want, 1e-13 * std::fabs(want));
    EXPECT_EQ(path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, nullptr, nullptr), value);
    EXPECT_EQ(path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, ll.data(), scores.data()),
              value);
    // Each period's contribution is the rows' term of that period.
    for (int t = 0; t < c.T; ++t) {
        const double v = rows[FILTER_ROW_V][t], invF = rows[FILTER_ROW_INVF][t];
        const double term = -0.5 * (kLog2Pi - std::log(invF) + v * v * invF);
        ASSERT_NEAR(ll[t], term, 1e-14 * std::fabs(term) + 1e-15) << "period " << t;
    }
}

// The per-period scores add up to the gradient, and whichever outputs are
// asked for, those given are the same. Over every case: their T mod 4 runs
// through 0 to 3, so the periods after the last full block of four are
// among those checked.
TEST_P(LogLikCase, ScoresSumToTheGradient)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    std::vector<double> ll(c.T), scores(LOGLIK_PARAMS * c.T);
    double grad[LOGLIK_PARAMS], alone[LOGLIK_PARAMS];
    path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, ll.data(), scores.data());
    path.fn(c.T, s.y.data(), s.x.data(), c.params, alone, nullptr, nullptr);
    double gsum[LOGLIK_PARAMS] = {0};
    for (int t = 0; t < c.T; ++t)
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            gsum[k] += scores[LOGLIK_PARAMS * t + k];
    for (int k = 0; k < LOGLIK_PARAMS; ++k) {
        EXPECT_NEAR(gsum[k], grad[k], 1e-12 * std::fabs(grad[k]) + 1e-13) << k;
        EXPECT_EQ(alone[k], grad[k]) << k;
    }

    std::vector<double> scores_only(LOGLIK_PARAMS * c.T), ll_only(c.T);
    path.fn(c.T, s.y.data(), s.x.data(), c.params, nullptr, nullptr, scores_only.data());
    path.fn(c.T, s.y.data(), s.x.data(), c.params, nullptr, ll_only.data(), nullptr);
    EXPECT_EQ(scores_only, scores);
    EXPECT_EQ(ll_only, ll);

    // A one-period pass: its gradient is the first period's score.
    double g1[LOGLIK_PARAMS];
    const double v1 = path.fn(1, s.y.data(), s.x.data(), c.params, g1, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(v1, ll[0]);
    for (int k = 0; k < LOGLIK_PARAMS; ++k)
        EXPECT_DOUBLE_EQ(g1[k], scores[k]) << k;
}

// Each period's score is its own: the gradient of the first t + 1 periods
// less that of the first t. (Every T mod 4.)
TEST_P(LogLikShortCase, EachScoreIsItsPeriodsShareOfTheGradient)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    std::vector<double> scores(LOGLIK_PARAMS * c.T);
    double grad[LOGLIK_PARAMS], before[LOGLIK_PARAMS] = {0}, after[LOGLIK_PARAMS];
    path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, nullptr, scores.data());
    for (int t = 0; t < c.T; ++t) {
        path.fn(t + 1, s.y.data(), s.x.data(), c.params, after, nullptr, nullptr);
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            ASSERT_NEAR(scores[LOGLIK_PARAMS * t + k], after[k] - before[k],
                        1e-11 * (std::fabs(after[k]) + 1.0))
                << "period " << t << " parameter " << k;
        std::copy(after, after + LOGLIK_PARAMS, before);
    }
}

// Nothing is written past the T periods' outputs.
TEST_P(LogLikCase, WritesExactlyTheOutputsAskedFor)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    const Series s = make_series(c.T);
    const double guard = -12345.0;
    std::vector<double> ll(c.T + 1, guard), scores(LOGLIK_PARAMS * c.T + 1, guard);
    double grad[LOGLIK_PARAMS + 1];
    grad[LOGLIK_PARAMS] = guard;
    path.fn(c.T, s.y.data(), s.x.data(), c.params, grad, ll.data(), scores.data());
    EXPECT_EQ(ll[c.T], guard);
    EXPECT_EQ(scores[LOGLIK_PARAMS * c.T], guard);
    EXPECT_EQ(grad[LOGLIK_PARAMS], guard);
    for (int i = 0; i < LOGLIK_PARAMS * c.T; ++i)
        ASSERT_NE(scores[i], guard) << i;
}

TEST(LogLikEdges, NoPeriodsGivesZeroAndReadsNothing)
{
    const FilterParams p{0.5, 1, 1, 0.5, 0.25, 0, 1};
    for (const Path &path : paths())
        for (std::int32_t T : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
            SCOPED_TRACE(path.name);
            SCOPED_TRACE(T);
            double grad[LOGLIK_PARAMS];
            for (double &g : grad)
                g = std::nan("");
            // Null inputs and outputs: any access would fault.
            EXPECT_EQ(path.fn(T, nullptr, nullptr, p, grad, nullptr, nullptr), 0.0);
            for (double g : grad)
                EXPECT_EQ(g, 0.0);
            EXPECT_EQ(path.fn(T, nullptr, nullptr, p, nullptr, nullptr, nullptr), 0.0);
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
    // Two negative F: their product would be positive.
    {"negative F twice", {0.5, 1, 1, 0.0, 0.0, 0, -2}, {0.3, 1}, {0, 0}, false},
    {"sigma_eps is zero", {0.5, 1, 0, 0.5, 0.25, 0, 1}, {0.3, 1, 2}, {1, 1, 1}, false},
    {"NaN observation", {0.5, 1, 1, 0.5, 0.25, 0, 1}, {0.3, std::nan(""), 2}, {1, 1, 1}, false},
    {"infinite start", {0.5, 1, 1, 0.5, 0.25, 0, HUGE_VAL}, {0.3, 1, 2}, {1, 1, 1}, false},
    // log F = inf and v^2/F = 0 in the one period.
    {"infinite start, one period", {0.5, 1, 1, 0.5, 0.25, 0, HUGE_VAL}, {0.3}, {1}, true},
};

TEST(LogLikEdges, NonPositiveOrNonFiniteFGivesInfOrNaN)
{
    for (const Path &path : paths())
        for (const BadCase &c : kBadCases) {
            SCOPED_TRACE(path.name);
            SCOPED_TRACE(c.name);
            const int T = static_cast<int>(c.y.size());
            std::vector<double> ll(T), scores(LOGLIK_PARAMS * T);
            double grad[LOGLIK_PARAMS];
            for (double *g : {grad, static_cast<double *>(nullptr)}) {
                const double value =
                    path.fn(T, c.y.data(), c.x.data(), c.params, g, ll.data(), scores.data());
                if (c.minus_inf)
                    EXPECT_EQ(value, -HUGE_VAL);
                else
                    EXPECT_TRUE(std::isnan(value)) << value;
                const double again =
                    path.fn(T, c.y.data(), c.x.data(), c.params, g, nullptr, nullptr);
                EXPECT_TRUE(again == value || (std::isnan(again) && std::isnan(value)))
                    << "without per-period outputs: " << again;
            }
        }
}

// A NaN observation carries to the end: every later score and the
// gradient are NaN, none of them silently finite.
TEST(LogLikEdges, NaNReachesEveryLaterScore)
{
    const int T = 70;
    Series s = make_series(T);
    s.y[5] = std::nan("");
    const FilterParams p{0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3};
    for (const Path &path : paths()) {
        SCOPED_TRACE(path.name);
        std::vector<double> scores(LOGLIK_PARAMS * T);
        double grad[LOGLIK_PARAMS];
        path.fn(T, s.y.data(), s.x.data(), p, grad, nullptr, scores.data());
        for (int t = 6; t < T; ++t)
            for (int k = 0; k < LOGLIK_PARAMS; ++k)
                ASSERT_TRUE(std::isnan(scores[LOGLIK_PARAMS * t + k])) << t << " " << k;
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            EXPECT_TRUE(std::isnan(grad[k])) << k;
    }
}

// Values far from 1 that a running product of F must carry without
// overflow or underflow: F near the ends of the double range and below it.
TEST(LogLikEdges, ExtremeVariancesKeepTheirLog)
{
    // No innovations (y = a0 = 0) and alpha = beta = 0 keep h at 1, so
    // F = S + P_t, with P_t shrinking from p0.
    struct Extreme {
        const char *name;
        double sigma_eps, p0;
        bool subnormal; // every F below the smallest normal number
    } const cases[] = {{"F tiny", 1e-150, 1e-300, false},
                       {"F huge", 1e150, 1e300, false},
                       {"F above the product's range", 1e153, 1e308, false},
                       // F about 1e-308, below the smallest normal number (1/F finite).
                       {"F subnormal", 1e-154, 1e-309, true}};
    const int T = 50;
    const std::vector<double> y(T, 0.0), x(T, 1.0);
    for (const Path &path : paths())
        for (const Extreme &c : cases) {
            SCOPED_TRACE(path.name);
            SCOPED_TRACE(c.name);
            const FilterParams p{0.5, 0.0, c.sigma_eps, 0.0, 0.0, 0.0, c.p0};
            std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(T));
            double *ptrs[FILTER_ROWS];
            for (int r = 0; r < FILTER_ROWS; ++r)
                ptrs[r] = rows[r].data();
            KalmanFil_GarchSt(T, y.data(), x.data(), p, ptrs);
            const double S = c.sigma_eps * c.sigma_eps;
            double want = 0.0;
            for (int t = 0; t < T; ++t) {
                const double F = (S * rows[FILTER_ROW_H][t]) * x[t] + rows[FILTER_ROW_P][t];
                want += -0.5 * (kLog2Pi + std::log(F));
                if (c.subnormal) {
                    ASSERT_LT(F, std::numeric_limits<double>::min()) << t;
                }
            }
            ASSERT_TRUE(std::isfinite(want));
            const double value = path.fn(T, y.data(), x.data(), p, nullptr, nullptr, nullptr);
            EXPECT_NEAR(value, want, 1e-13 * std::fabs(want));
        }
}

// The value part is the filter's own evaluation on every path: each
// period's term is -1/2 ((log 2pi + log F) + (v v)(1/F)) of the filter's v and
// F = (S h) x + P of its rows, to the bit, also for the vague starts where a
// contracted P - K^2 F parts from the filter's (and can turn F negative).
TEST(LogLikValue, PeriodTermsAreTheFilterRowsBitForBit)
{
    for (const double p0 : {1.0, 1e7, 1e12, 1e16, 1e20})
        for (const int T : {200, 201, 202, 203}) {
            SCOPED_TRACE(p0);
            SCOPED_TRACE(T);
            const Series s = make_series(T);
            const FilterParams p{0.95, 0.3, 1.0, 0.6, 0.3, 0.0, p0};
            std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(T));
            double *ptrs[FILTER_ROWS];
            for (int r = 0; r < FILTER_ROWS; ++r)
                ptrs[r] = rows[r].data();
            KalmanFil_GarchSt(T, s.y.data(), s.x.data(), p, ptrs);
            const double S = p.sigma_eps * p.sigma_eps;
            std::vector<double> want(T);
            double sum = 0.0;
            for (int t = 0; t < T; ++t) {
                const double v = rows[FILTER_ROW_V][t];
                const double F = (S * rows[FILTER_ROW_H][t]) * s.x[t] + rows[FILTER_ROW_P][t];
                ASSERT_GT(F, 0.0) << t;
                ASSERT_EQ(1.0 / F, rows[FILTER_ROW_INVF][t]) << t;
                want[t] = -0.5 * ((kLog2Pi + std::log(F)) + (v * v) * (1.0 / F));
                sum += want[t];
            }
            for (const Path &path : paths()) {
                SCOPED_TRACE(path.name);
                std::vector<double> ll(T, std::nan("")), scores(LOGLIK_PARAMS * T);
                double grad[LOGLIK_PARAMS];
                const double value =
                    path.fn(T, s.y.data(), s.x.data(), p, grad, ll.data(), scores.data());
                for (int t = 0; t < T; ++t)
                    ASSERT_EQ(std::memcmp(&ll[t], &want[t], sizeof(double)), 0)
                        << "period " << t << ": " << ll[t] << " against " << want[t];
                EXPECT_NEAR(value, sum, 1e-12 * std::fabs(sum));
                EXPECT_EQ(path.fn(T, s.y.data(), s.x.data(), p, nullptr, nullptr, nullptr), value);
            }
        }
}

// The tangents of a0 and p0 shrink by about |phi - K| a period and, left
// alone, would sink into subnormal numbers and stay there (slow arithmetic
// for the rest of the pass). On a long pass each one is set to zero once
// below 2^-1000: no period's score of any parameter is subnormal, the late
// scores of a0 and p0 are exactly zero, and the gradient is still their sum.
TEST(LogLikGradient, DyingTangentsAreFlushedNotSubnormal)
{
    const int T = 4000;
    const Series s = make_series(T);
    for (const double phi : {0.3, 0.9})
        for (const Path &path : paths()) {
            SCOPED_TRACE(path.name);
            SCOPED_TRACE(phi);
            const FilterParams p{phi, 0.5, 1.0, 0.6, 0.2, 0.1, 2.0};
            std::vector<double> ll(T), scores(std::size_t(LOGLIK_PARAMS) * T);
            double grad[LOGLIK_PARAMS];
            ASSERT_TRUE(std::isfinite(path.fn(T, s.y.data(), s.x.data(), p, grad, ll.data(),
                                              scores.data())));
            for (int t = 0; t < T; ++t)
                for (int k = 0; k < LOGLIK_PARAMS; ++k)
                    ASSERT_NE(std::fpclassify(scores[std::size_t(t) * LOGLIK_PARAMS + k]),
                              FP_SUBNORMAL)
                        << "period " << t << ", parameter " << k;
            for (const int k : {int(LOGLIK_A0), int(LOGLIK_P0)}) {
                EXPECT_EQ(scores[std::size_t(T - 1) * LOGLIK_PARAMS + k], 0.0) << k;
                EXPECT_NE(scores[k], 0.0) << k; // alive at the start
            }
        }
}

// Scaling the data by c (y, sigma_eta, sigma_eps, a0 by c, p0 by c^2) scales
// every v by c and F by c^2 and leaves h and K alone: the value moves by
// -T log c, the gradient by c^-1 or c^-2 in the scale parameters. At c =
// 1e-20 and 1e-100 the tangents are that small, which a flush of small
// tangents must leave alone.
TEST_P(LogLikCase, ScaleEquivariance)
{
    const GradientCase &c = GetParam().c;
    const Path &path = GetParam().path;
    for (const double scale : {1e-20, 1e-100}) {
        SCOPED_TRACE(scale);
        const Series s = make_series(c.T);
        Series scaled = s;
        for (double &v : scaled.y)
            v *= scale;
        FilterParams p = c.params;
        p.sigma_eta *= scale;
        p.sigma_eps *= scale;
        p.a0 *= scale;
        p.p0 *= scale * scale;
        // How each derivative scales: phi, sigma_eta, sigma_eps, beta, alpha, a0, p0.
        const int power[LOGLIK_PARAMS] = {0, 1, 1, 0, 0, 1, 2};
        double want[LOGLIK_PARAMS], grad[LOGLIK_PARAMS];
        const double value =
            path.fn(c.T, s.y.data(), s.x.data(), c.params, want, nullptr, nullptr);
        const double got = path.fn(c.T, scaled.y.data(), scaled.x.data(), p, grad,
                                   nullptr, nullptr);
        EXPECT_NEAR(got + c.T * std::log(scale), value, 1e-11 * std::fabs(got));
        for (int k = 0; k < LOGLIK_PARAMS; ++k)
            EXPECT_NEAR(grad[k] * std::pow(scale, power[k]), want[k],
                        1e-9 * std::fabs(want[k]) + 1e-12)
                << "parameter " << k;
    }
}

} // namespace
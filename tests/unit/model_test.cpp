// The model's log-likelihood (mean, missing periods, exact diffuse start) and
// its filter rows: against the shipped entry and filter where they coincide,
// against the model's recursion in long double written from model.h, and
// against its own rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "loglik.h"
#include "compiled_paths.h"
#include "loglik_fixture.h"
#include "model_reference.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using loglik_fixture::kLog2Pi;
using loglik_fixture::kNaN;
using loglik_fixture::make_series;
using loglik_fixture::model_ld;
using loglik_fixture::same_bits;
using loglik_fixture::Rows;
using loglik_fixture::Series;

typedef double (*ModelFn)(std::int32_t, const double *, const double *, ModelParams, std::int32_t,
                          double *, double *, double *);
using Path = loglik_fixture::Path<ModelFn>;

std::vector<Path> paths()
{
    return loglik_fixture::compiled_paths<ModelFn>(KalmanFil_GarchSt_ModelLogLik,
                                                   KalmanFil_GarchSt_ModelLogLik_Plain,
                                                   KalmanFil_GarchSt_ModelLogLik_Avx2);
}

const double kInf = std::numeric_limits<double>::infinity();

// The fixture's series with the periods in `missing` set to NaN.
Series with_gaps(int T, std::vector<int> missing)
{
    Series s = make_series(T);
    for (int t : missing)
        if (t < T)
            s.y[t] = kNaN;
    return s;
}

struct Case {
    const char *name;
    ModelParams params;
    bool diffuse;
    std::vector<int> missing;
    int T;
};

// T mod 4 runs through 0 to 3; gaps at the start, inside a block, in runs,
// and in the periods after the last full block.
const Case kCases[] = {
    {"mean, known start", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {}, 61},
    {"mean and gaps", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {3, 8, 9, 10, 30, 61}, 62},
    {"diffuse", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true, {}, 43},
    {"diffuse, first periods missing", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 1, 2, 17, 41}, 44},
    {"diffuse random walk, alpha = beta = 0", {1.0, 0.4, 1.1, 0.0, 0.0, 0.0, 0.0, 0.3}, true,
     {5, 6, 22}, 70},
    {"negative phi, strong alpha, gaps", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0, 0.1}, false,
     {0, 1, 12}, 45},
};

const double *as_array(const ModelParams &p)
{
    return &p.phi;
}

TEST(ModelLogLik, MatchesCentralDifferencesOfTheRecursion)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Series s = with_gaps(c.T, c.missing);
        const double *base = as_array(c.params);
        long double p[MODEL_PARAMS];
        std::copy(base, base + MODEL_PARAMS, p);
        const long double want = model_ld(s, p, c.diffuse);
        double fd[MODEL_PARAMS];
        for (int k = 0; k < MODEL_PARAMS; ++k) {
            long double q[MODEL_PARAMS];
            std::copy(p, p + MODEL_PARAMS, q);
            const long double step = 1e-6L * std::fmax(1.0, std::fabs(base[k]));
            q[k] = base[k] + step;
            const long double up = model_ld(s, q, c.diffuse);
            q[k] = base[k] - step;
            fd[k] = static_cast<double>((up - model_ld(s, q, c.diffuse)) / (2.0L * step));
        }
        for (const Path &path : paths()) {
            SCOPED_TRACE(path.name);
            double grad[MODEL_PARAMS];
            const double value = path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, grad,
                                         nullptr, nullptr);
            EXPECT_NEAR(value, static_cast<double>(want), 1e-12 * std::fabs(value));
            EXPECT_EQ(path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, nullptr, nullptr,
                              nullptr),
                      value);
            for (int k = 0; k < MODEL_PARAMS; ++k)
                EXPECT_NEAR(grad[k], fd[k], 1e-7 * std::fabs(fd[k]) + 1e-9) << "parameter " << k;
            if (c.diffuse) {
                EXPECT_EQ(grad[MODEL_A0], 0.0);
                EXPECT_EQ(grad[MODEL_P0], 0.0);
            }
        }
    }
}

// With mu = 0, a known start and no gap the model is the shipped recursion:
// its value, gradient and per-period outputs are the 7-parameter entry's
// and its rows the filter's, to the bit.
TEST(ModelLogLik, WithoutMeanOrGapsIsTheShippedEntry)
{
    for (const int T : {60, 61, 62, 63})
        for (const double p0 : {0.3, 1e20}) {
            SCOPED_TRACE(T);
            SCOPED_TRACE(p0);
            const Series s = make_series(T);
            const FilterParams fp{0.9, 0.2, 1.5, 0.6, 0.3, -0.7, p0};
            const ModelParams mp{0.9, 0.2, 1.5, 0.6, 0.3, -0.7, p0, 0.0};
            Rows rows(T), model_rows(T);
            double end[3];
            KalmanFil_GarchSt(T, s.y.data(), s.x.data(), fp, rows.ptrs);
            KalmanFil_GarchSt_Model(T, s.y.data(), s.x.data(), mp, 0, model_rows.ptrs, end,
                                    nullptr);
            for (int r = 0; r < FILTER_ROWS; ++r)
                for (int t = 0; t < T; ++t)
                    ASSERT_TRUE(same_bits(model_rows[r][t], rows[r][t])) << r << " " << t;

            std::vector<double> ll7(T), pg7(LOGLIK_PARAMS * T), ll(T), pg(MODEL_PARAMS * T);
            double g7[LOGLIK_PARAMS], g[MODEL_PARAMS];
            const double v7 =
                KalmanFil_GarchSt_LogLik(T, s.y.data(), s.x.data(), fp, g7, ll7.data(), pg7.data());
            for (const Path &path : paths()) {
                SCOPED_TRACE(path.name);
                EXPECT_EQ(path.fn(T, s.y.data(), s.x.data(), mp, 0, g, ll.data(), pg.data()), v7);
                EXPECT_EQ(ll, ll7);
                for (int k = 0; k < LOGLIK_PARAMS; ++k) {
                    EXPECT_NEAR(g[k], g7[k], 1e-11 * std::fabs(g7[k])) << k;
                    for (int t = 0; t < T; ++t)
                        ASSERT_NEAR(pg[MODEL_PARAMS * t + k], pg7[LOGLIK_PARAMS * t + k],
                                    1e-11 * std::fabs(g7[k]) + 1e-13)
                            << t << " " << k;
                }
            }
        }
}

// The model's value part is its rows' to the bit on every path, with the
// mean, gaps and the diffuse start, from a tame start to a vague one: each
// observed period's term is -1/2 ((log 2pi + log F) + (v v)(1/F)) of the
// rows' v and F = (S h) x + P, every other period's 0.
TEST(ModelLogLik, PeriodTermsAreTheRowsBitForBit)
{
    for (const Case &base : kCases)
        for (int T = base.T; T < base.T + 4; ++T)
        for (const double p0 : {1.0, 1e7, 1e12, 1e20}) {
            Case c = base;
            c.T = T;
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(T);
            SCOPED_TRACE(p0);
            ModelParams mp = c.params;
            mp.p0 = p0;
            const Series s = with_gaps(c.T, c.missing);
            Rows rows(c.T);
            KalmanFil_GarchSt_Model(c.T, s.y.data(), s.x.data(), mp, c.diffuse, rows.ptrs,
                                    nullptr, nullptr);
            const double S = mp.sigma_eps * mp.sigma_eps;
            std::vector<double> want(c.T);
            double sum = 0.0;
            for (int t = 0; t < c.T; ++t) {
                if (rows[FILTER_ROW_INVF][t] == 0.0) {
                    want[t] = 0.0;
                    continue;
                }
                const double v = rows[FILTER_ROW_V][t];
                const double F = (S * rows[FILTER_ROW_H][t]) * s.x[t] + rows[FILTER_ROW_P][t];
                ASSERT_EQ(1.0 / F, rows[FILTER_ROW_INVF][t]) << t;
                want[t] = -0.5 * ((kLog2Pi + std::log(F)) + (v * v) * (1.0 / F));
                sum += want[t];
            }
            for (const Path &path : paths()) {
                SCOPED_TRACE(path.name);
                std::vector<double> ll(c.T, kNaN), pg(MODEL_PARAMS * c.T);
                double grad[MODEL_PARAMS];
                const double value = path.fn(c.T, s.y.data(), s.x.data(), mp, c.diffuse, grad,
                                             ll.data(), pg.data());
                for (int t = 0; t < c.T; ++t)
                    ASSERT_TRUE(same_bits(ll[t], want[t]))
                        << "period " << t << ": " << ll[t] << " against " << want[t];
                EXPECT_NEAR(value, sum, 1e-12 * std::fabs(sum));
            }
        }
}

// What the rows hold in each kind of period, and the variance factor's rule
// where there is no innovation of the noise: h' = (beta h + omega) + (alpha h) x.
TEST(ModelFilter, RowsOfMissingAndDiffusePeriods)
{
    const ModelParams p{0.8, 0.5, 1.3, 0.5, 0.2, 7.0, 9.0, -0.4};
    const int T = 12;
    Series s = with_gaps(T, {0, 1, 5, 11});
    for (const int diffuse : {0, 1}) {
        SCOPED_TRACE(diffuse);
        Rows rows(T);
        double end[3];
        KalmanFil_GarchSt_Model(T, s.y.data(), s.x.data(), p, diffuse, rows.ptrs, end, nullptr);
        const double S = p.sigma_eps * p.sigma_eps, omega = (1.0 - p.beta) - p.alpha;
        const int first = 2; // the first observed period
        for (int t = 0; t < T; ++t) {
            SCOPED_TRACE(t);
            const bool missing = std::isnan(s.y[t]);
            const bool unknown = diffuse && t <= first;
            const double a = rows[FILTER_ROW_A][t], P = rows[FILTER_ROW_P][t],
                         h = rows[FILTER_ROW_H][t];
            const double next_h = t + 1 < T ? rows[FILTER_ROW_H][t + 1] : end[2];
            const double next_a = t + 1 < T ? rows[FILTER_ROW_A][t + 1] : end[0];
            const double next_P = t + 1 < T ? rows[FILTER_ROW_P][t + 1] : end[1];
            if (missing || unknown) {
                EXPECT_EQ(rows[FILTER_ROW_INVF][t], 0.0);
                EXPECT_EQ(next_h, (p.beta * h + omega) + (p.alpha * h) * s.x[t]);
            }
            if (missing) {
                EXPECT_TRUE(std::isnan(rows[FILTER_ROW_V][t]));
                EXPECT_EQ(rows[FILTER_ROW_K][t], 0.0);
            }
            if (unknown) {
                EXPECT_EQ(a, 0.0);
                EXPECT_EQ(P, kInf);
            }
            if (missing && !unknown) {
                EXPECT_EQ(next_a, p.phi * a);
                EXPECT_EQ(next_P, p.phi * p.phi * P + p.sigma_eta * p.sigma_eta);
            }
            if (diffuse && t == first) {
                // The diffuse period: v = y - mu, the limit gain phi, and the
                // state it leaves: phi (y - mu) with variance Phi2 H + Q.
                EXPECT_EQ(rows[FILTER_ROW_V][t], s.y[t] - p.mu);
                EXPECT_EQ(rows[FILTER_ROW_K][t], p.phi);
                EXPECT_EQ(next_a, p.phi * (s.y[t] - p.mu));
                EXPECT_EQ(next_P, (p.phi * p.phi) * ((S * h) * s.x[t]) +
                                      p.sigma_eta * p.sigma_eta);
            }
            if (!missing && !unknown) {
                const double v = rows[FILTER_ROW_V][t];
                EXPECT_EQ(v, (s.y[t] - p.mu) - a);
                EXPECT_EQ(next_h, (p.beta * h + omega) + ((p.alpha * v) * v) / S);
            }
        }
        // A diffuse start does not read a0 or p0.
        if (diffuse) {
            ModelParams other = p;
            other.a0 = -123.0;
            other.p0 = 1e-3;
            Rows again(T);
            double end2[3];
            KalmanFil_GarchSt_Model(T, s.y.data(), s.x.data(), other, 1, again.ptrs, end2, nullptr);
            for (int r = 0; r < FILTER_ROWS; ++r)
                EXPECT_TRUE(std::equal(again[r].begin(), again[r].end(), rows[r].begin(),
                                       same_bits))
                    << r;
            EXPECT_TRUE(std::equal(end, end + 3, end2, same_bits));
            for (const Path &path : paths())
                EXPECT_EQ(path.fn(T, s.y.data(), s.x.data(), other, 1, nullptr, nullptr, nullptr),
                          path.fn(T, s.y.data(), s.x.data(), p, 1, nullptr, nullptr, nullptr));
        }
    }
}

// The state after the sample is what the next period's rows would hold.
TEST(ModelFilter, EndIsTheNextPeriodsState)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Series s = with_gaps(c.T + 1, c.missing);
        Rows longer(c.T + 1), rows(c.T);
        double end[3] = {kNaN, kNaN, kNaN}, unused[3];
        KalmanFil_GarchSt_Model(c.T + 1, s.y.data(), s.x.data(), c.params, c.diffuse,
                                longer.ptrs, unused, nullptr);
        KalmanFil_GarchSt_Model(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, rows.ptrs, end,
                                nullptr);
        EXPECT_TRUE(same_bits(end[0], longer[FILTER_ROW_A][c.T]));
        EXPECT_TRUE(same_bits(end[1], longer[FILTER_ROW_P][c.T]));
        EXPECT_TRUE(same_bits(end[2], longer[FILTER_ROW_H][c.T]));
    }
}

// Each period's score is its own (the gradient of the first t + 1 periods
// less that of the first t; 0 in a period without a term), the scores sum to
// the gradient, and nothing is written past the T periods' outputs.
TEST(ModelLogLik, EachScoreIsItsPeriodsShare)
{
    const double guard = -12345.0;
    for (const Case &base : kCases)
        for (int T = base.T; T < base.T + 4; ++T)
        for (const Path &path : paths()) {
            // Four lengths: every T mod 4 after the diffuse stage too.
            Case c = base;
            c.T = T;
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(T);
            SCOPED_TRACE(path.name);
            const Series s = with_gaps(c.T, c.missing);
            std::vector<double> ll(c.T + 1, guard), pg(MODEL_PARAMS * c.T + 1, guard);
            double grad[MODEL_PARAMS + 1];
            grad[MODEL_PARAMS] = guard;
            const double value = path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, grad,
                                         ll.data(), pg.data());
            EXPECT_EQ(ll[c.T], guard);
            EXPECT_EQ(pg[MODEL_PARAMS * c.T], guard);
            EXPECT_EQ(grad[MODEL_PARAMS], guard);
            double before[MODEL_PARAMS] = {0}, after[MODEL_PARAMS], sum[MODEL_PARAMS] = {0};
            double ll_sum = 0.0;
            for (int t = 0; t < c.T; ++t) {
                path.fn(t + 1, s.y.data(), s.x.data(), c.params, c.diffuse, after, nullptr,
                        nullptr);
                for (int k = 0; k < MODEL_PARAMS; ++k) {
                    ASSERT_NEAR(pg[MODEL_PARAMS * t + k], after[k] - before[k],
                                1e-11 * (std::fabs(after[k]) + 1.0))
                        << "period " << t << " parameter " << k;
                    sum[k] += pg[MODEL_PARAMS * t + k];
                }
                std::copy(after, after + MODEL_PARAMS, before);
                ll_sum += ll[t];
            }
            EXPECT_NEAR(ll_sum, value, 1e-12 * std::fabs(value));
            for (int k = 0; k < MODEL_PARAMS; ++k)
                EXPECT_NEAR(sum[k], grad[k], 1e-11 * std::fabs(grad[k]) + 1e-12) << k;
            // The outputs given do not depend on which others are asked for.
            std::vector<double> ll_only(c.T), pg_only(MODEL_PARAMS * c.T);
            path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, nullptr, ll_only.data(),
                    nullptr);
            path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, nullptr, nullptr,
                    pg_only.data());
            EXPECT_TRUE(std::equal(ll_only.begin(), ll_only.end(), ll.begin()));
            EXPECT_TRUE(std::equal(pg_only.begin(), pg_only.end(), pg.begin()));
        }
}

// Scaling the data by c (y, sigma_eta, sigma_eps, a0, mu by c, p0 by c^2):
// the value moves by -n log c over the n terms, the gradient by c^-1 or
// c^-2 in the scale parameters, with gaps and the diffuse start, at c =
// 1e-20 and 1e-100 where the tangents are that small.
TEST(ModelLogLik, ScaleEquivariance)
{
    for (const Case &c : kCases)
        for (const double scale : {1e-20, 1e-100}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(scale);
            const Series s = with_gaps(c.T, c.missing);
            Series scaled = s;
            for (double &v : scaled.y)
                v *= scale;
            ModelParams p = c.params;
            p.sigma_eta *= scale;
            p.sigma_eps *= scale;
            p.a0 *= scale;
            p.mu *= scale;
            p.p0 *= scale * scale;
            const int power[MODEL_PARAMS] = {0, 1, 1, 0, 0, 1, 2, 1};
            Rows rows(c.T);
            KalmanFil_GarchSt_Model(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, rows.ptrs,
                                    nullptr, nullptr);
            const auto terms = std::count_if(rows[FILTER_ROW_INVF].begin(),
                                             rows[FILTER_ROW_INVF].end(),
                                             [](double f) { return f != 0.0; });
            for (const Path &path : paths()) {
                SCOPED_TRACE(path.name);
                double want[MODEL_PARAMS], grad[MODEL_PARAMS];
                const double value = path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse,
                                             want, nullptr, nullptr);
                const double got = path.fn(c.T, scaled.y.data(), scaled.x.data(), p, c.diffuse,
                                           grad, nullptr, nullptr);
                EXPECT_NEAR(got + double(terms) * std::log(scale), value, 1e-11 * std::fabs(got));
                for (int k = 0; k < MODEL_PARAMS; ++k)
                    EXPECT_NEAR(grad[k] * std::pow(scale, power[k]), want[k],
                                1e-9 * std::fabs(want[k]) + 1e-12)
                        << "parameter " << k;
            }
        }
}

// Each period's kind, written out by hand for a series with leading and
// inner gaps under both starts; the log-likelihood has a term exactly in the
// observed periods.
struct KindCase {
    const char *name;
    double phi;
    int diffuse;
    std::vector<int> missing;
    std::vector<int> kinds; // O observed, M missing, D diffuse, B before the diffuse period
};

enum { O = MODEL_PERIOD_OBSERVED, M = MODEL_PERIOD_MISSING, D = MODEL_PERIOD_DIFFUSE,
       B = MODEL_PERIOD_BEFORE_DIFFUSE };

const KindCase kKindCases[] = {
    {"known start, leading and inner gaps", 0.8, 0, {0, 1, 4, 7}, {M, M, O, O, M, O, O, M}},
    {"diffuse start, leading and inner gaps", 0.8, 1, {0, 1, 4, 7}, {B, B, D, O, M, O, O, M}},
    {"diffuse start, no gaps", 0.8, 1, {}, {D, O, O, O, O, O, O, O}},
    {"diffuse start, inner gaps only", -0.5, 1, {3, 4}, {D, O, O, M, M, O, O, O}},
    // With phi = 0 the first missing period ends the diffuse stage: no
    // diffuse period follows, the next observed one has a term.
    {"diffuse start, phi = 0, a leading gap", 0.0, 1, {0, 1, 4}, {B, M, O, O, M, O, O, O}},
    {"diffuse start, nothing observed", 0.8, 1, {0, 1, 2, 3, 4, 5, 6, 7},
     {B, B, B, B, B, B, B, B}},
};

TEST(ModelFilter, PeriodKinds)
{
    const int T = 8;
    for (const KindCase &c : kKindCases) {
        SCOPED_TRACE(c.name);
        const ModelParams p{c.phi, 0.5, 1.3, 0.5, 0.2, 0.4, 1.5, -0.4};
        const Series s = with_gaps(T, c.missing);
        Rows rows(T);
        double end[3];
        std::vector<int8_t> kinds(T, -1);
        KalmanFil_GarchSt_Model(T, s.y.data(), s.x.data(), p, c.diffuse, rows.ptrs, end,
                                kinds.data());
        std::vector<double> ll(T, kNaN);
        KalmanFil_GarchSt_ModelLogLik(T, s.y.data(), s.x.data(), p, c.diffuse, nullptr, ll.data(),
                                      nullptr);
        // The term count reads nothing but the gaps, phi and the start.
        std::vector<int8_t> term(T, -1);
        const int32_t terms =
            KalmanFil_GarchSt_ModelTerms(T, s.y.data(), c.phi, c.diffuse, term.data());
        EXPECT_EQ(terms, std::count(c.kinds.begin(), c.kinds.end(), int(O)));
        EXPECT_EQ(KalmanFil_GarchSt_ModelTerms(T, s.y.data(), c.phi, c.diffuse, nullptr), terms);
        for (int t = 0; t < T; ++t) {
            SCOPED_TRACE(t);
            EXPECT_EQ(kinds[t], c.kinds[t]);
            EXPECT_EQ(ll[t] != 0.0, kinds[t] == MODEL_PERIOD_OBSERVED);
            EXPECT_EQ(term[t], kinds[t] == MODEL_PERIOD_OBSERVED ? 1 : 0);
        }
        // The kinds do not change the rows.
        Rows without(T);
        double end2[3];
        KalmanFil_GarchSt_Model(T, s.y.data(), s.x.data(), p, c.diffuse, without.ptrs, end2,
                                nullptr);
        for (int r = 0; r < FILTER_ROWS; ++r)
            EXPECT_TRUE(std::equal(without[r].begin(), without[r].end(), rows[r].begin(),
                                   same_bits))
                << r;
    }
}

// The pass with all its outputs, into vectors.
struct Outputs {
    Rows rows;
    std::vector<int8_t> kinds, term;
    std::vector<double> state, var, F, H, level, fitted, ll;
    ModelOutputs o{};
    explicit Outputs(int T)
        : rows(T), kinds(T, -1), term(T, -1), state(T, kNaN), var(T, kNaN), F(T, kNaN),
          H(T, kNaN), level(T, kNaN), fitted(T, kNaN), ll(T, kNaN)
    {
        for (int r = 0; r < FILTER_ROWS; ++r)
            o.rows[r] = rows.ptrs[r];
        o.kinds = kinds.data();
        o.term = term.data();
        o.filtered_state = state.data();
        o.filtered_var = var.data();
        o.F = F.data();
        o.H = H.data();
        o.level = level.data();
        o.fitted = fitted.data();
        o.period_ll = ll.data();
    }
};

Outputs outputs(int T, const double *y, const double *x, const ModelParams &p, int diffuse,
                const double *start = nullptr, ModelEffects e = {0, nullptr, nullptr})
{
    Outputs out(T);
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(T, y, x, p, e, diffuse, start, &out.o), 0);
    return out;
}

bool same(const std::vector<double> &a, const double *b)
{
    return std::equal(a.begin(), a.end(), b, same_bits);
}

// The cases of the log-likelihood, and phi = 0 after leading gaps, where the
// first missing period ends the diffuse stage.
std::vector<Case> output_cases()
{
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    cases.push_back({"diffuse, phi = 0, leading gaps", {0.0, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4},
                     true, {0, 1, 9}, 30});
    return cases;
}

// The outputs' rows, kinds and end are the model's filter's, and their terms
// the log-likelihood's on every path, to the bit.
TEST(ModelOutputs, AreTheModelsRowsAndTermsBitForBit)
{
    for (const Case &c : output_cases()) {
        SCOPED_TRACE(c.name);
        const Series s = with_gaps(c.T, c.missing);
        Rows rows(c.T);
        double end[3];
        std::vector<int8_t> kinds(c.T);
        KalmanFil_GarchSt_Model(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, rows.ptrs, end,
                                kinds.data());
        const Outputs out = outputs(c.T, s.y.data(), s.x.data(), c.params, c.diffuse);
        for (int r = 0; r < FILTER_ROWS; ++r)
            EXPECT_TRUE(same(rows[r], out.rows.ptrs[r])) << r;
        EXPECT_EQ(out.kinds, kinds);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(same_bits(out.o.end[i], end[i])) << i;
        std::vector<int8_t> term(c.T);
        EXPECT_EQ(out.o.terms, KalmanFil_GarchSt_ModelTerms(c.T, s.y.data(), c.params.phi,
                                                            c.diffuse, term.data()));
        EXPECT_EQ(out.term, term);
        for (const Path &path : paths()) {
            SCOPED_TRACE(path.name);
            std::vector<double> ll(c.T, kNaN);
            const double value =
                path.fn(c.T, s.y.data(), s.x.data(), c.params, c.diffuse, nullptr, ll.data(),
                        nullptr);
            EXPECT_TRUE(same(ll, out.ll.data()));
            double sum = 0.0;
            for (double v : out.ll)
                sum += v;
            EXPECT_NEAR(sum, value, 1e-12 * std::fabs(value));
        }
    }
}

// The filtered state is what the next period's prediction carries forward:
// a_{t+1} = phi a_{t|t} and P_{t+1} = phi^2 P_{t|t} + sigma_eta^2 in every
// period whose state is known (the diffuse period's included), and F is
// the noise variance plus P.
TEST(ModelOutputs, FilteredStateIsWhatThePredictionCarriesForward)
{
    for (const Case &c : output_cases()) {
        SCOPED_TRACE(c.name);
        const Series s = with_gaps(c.T, c.missing);
        const Outputs out = outputs(c.T, s.y.data(), s.x.data(), c.params, c.diffuse);
        const double phi = c.params.phi, Q = c.params.sigma_eta * c.params.sigma_eta;
        const double S = c.params.sigma_eps * c.params.sigma_eps;
        int checked = 0;
        for (int t = 0; t < c.T; ++t) {
            SCOPED_TRACE(t);
            const double a = out.rows[FILTER_ROW_A][t], P = out.rows[FILTER_ROW_P][t];
            const double H = S * out.rows[FILTER_ROW_H][t] * s.x[t];
            EXPECT_NEAR(out.H[t], H, 1e-15 * H);
            const double next_a = t + 1 < c.T ? out.rows[FILTER_ROW_A][t + 1] : out.o.end[0];
            const double next_P = t + 1 < c.T ? out.rows[FILTER_ROW_P][t + 1] : out.o.end[1];
            if (out.kinds[t] == MODEL_PERIOD_BEFORE_DIFFUSE) {
                EXPECT_EQ(out.var[t], kInf);
                EXPECT_EQ(out.F[t], kInf);
                continue;
            }
            EXPECT_NEAR(phi * out.state[t], next_a, 1e-12 * (1.0 + std::fabs(next_a)));
            EXPECT_NEAR(phi * phi * out.var[t] + Q, next_P, 1e-12 * next_P);
            if (out.kinds[t] == MODEL_PERIOD_DIFFUSE) {
                EXPECT_EQ(out.F[t], kInf);
                EXPECT_NEAR(out.state[t], s.y[t] - c.params.mu, 1e-15);
            } else {
                EXPECT_NEAR(out.F[t], H + P, 1e-14 * (H + P));
            }
            EXPECT_NEAR(out.fitted[t], c.params.mu + a, 1e-14 * (1.0 + std::fabs(a)));
            EXPECT_NEAR(out.level[t], c.params.mu + out.state[t],
                        1e-14 * (1.0 + std::fabs(out.state[t])));
            ++checked;
        }
        EXPECT_GT(checked, c.T / 2);
    }
}

// From the state a pass ends in, the pass over the periods after it is the
// whole pass's over them to the bit: rows, terms, outputs and end.
TEST(ModelOutputs, StartingFromTheEndContinuesThePass)
{
    for (const Case &c : output_cases())
        for (const int split : {7, 12, 13, 25}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(split);
            const Series s = with_gaps(c.T, c.missing);
            const Outputs whole = outputs(c.T, s.y.data(), s.x.data(), c.params, c.diffuse);
            const Outputs head = outputs(split, s.y.data(), s.x.data(), c.params, c.diffuse);
            ASSERT_TRUE(std::isfinite(head.o.end[1])); // the state is known by then
            const int n = c.T - split;
            // diffuse is not read from a given start.
            const Outputs tail = outputs(n, s.y.data() + split, s.x.data() + split, c.params,
                                         1, head.o.end);
            for (int r = 0; r < FILTER_ROWS; ++r)
                EXPECT_TRUE(same(tail.rows[r], whole.rows.ptrs[r] + split)) << r;
            EXPECT_TRUE(same(tail.state, whole.state.data() + split));
            EXPECT_TRUE(same(tail.var, whole.var.data() + split));
            EXPECT_TRUE(same(tail.F, whole.F.data() + split));
            EXPECT_TRUE(same(tail.ll, whole.ll.data() + split));
            EXPECT_TRUE(std::equal(tail.kinds.begin(), tail.kinds.end(),
                                   whole.kinds.begin() + split));
            EXPECT_EQ(head.o.terms + tail.o.terms, whole.o.terms);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(same_bits(tail.o.end[i], whole.o.end[i])) << i;
        }
}

// With effects the rows are the model's on y - z'gamma, and the level and the
// fitted values carry z'gamma on top of the pass without them.
TEST(ModelOutputs, EffectsAreThePassOnTheAdjustedData)
{
    for (const Case &c : output_cases())
        for (const int k : {1, 3, 5}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(k);
            const Series s = with_gaps(c.T, c.missing);
            std::vector<double> z(std::size_t(k) * c.T), gamma(k);
            for (int j = 0; j < k; ++j)
                gamma[j] = 0.3 * (j + 1) * (j % 2 ? -1.0 : 1.0);
            for (int t = 0; t < c.T; ++t)
                for (int j = 0; j < k; ++j)
                    z[std::size_t(k) * t + j] = std::cos(0.37 * t * (j + 1) + j);
            const ModelEffects e{k, z.data(), gamma.data()};
            std::vector<double> adjusted(c.T);
            KalmanFil_GarchSt_ModelAdjust(c.T, s.y.data(), e, adjusted.data());
            const Outputs with = outputs(c.T, s.y.data(), s.x.data(), c.params, c.diffuse,
                                         nullptr, e);
            const Outputs plain = outputs(c.T, adjusted.data(), s.x.data(), c.params, c.diffuse);
            for (int r = 0; r < FILTER_ROWS; ++r)
                EXPECT_TRUE(same(with.rows[r], plain.rows.ptrs[r])) << r;
            EXPECT_TRUE(same(with.state, plain.state.data()));
            EXPECT_TRUE(same(with.ll, plain.ll.data()));
            EXPECT_EQ(with.o.terms, plain.o.terms);
            for (int t = 0; t < c.T; ++t) {
                double zg = 0.0;
                for (int j = 0; j < k; ++j)
                    zg += z[std::size_t(k) * t + j] * gamma[j];
                EXPECT_NEAR(with.fitted[t] - plain.fitted[t], zg, 1e-13) << t;
                if (with.kinds[t] != MODEL_PERIOD_BEFORE_DIFFUSE) {
                    EXPECT_NEAR(with.level[t] - plain.level[t], zg, 1e-13) << t;
                }
            }
        }
}

TEST(ModelOutputs, RefusesWhatItCannotWrite)
{
    const Series s = make_series(10);
    const ModelParams p{0.5, 1, 1, 0.5, 0.25, 2, 3, 1};
    std::vector<double> z(17 * 10, 1.0), gamma(17, 0.1);
    Outputs out(10);
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(10, s.y.data(), s.x.data(), p, {0, nullptr, nullptr},
                                             0, nullptr, nullptr),
              -1);
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(10, s.y.data(), s.x.data(), p,
                                             {17, z.data(), gamma.data()}, 0, nullptr, &out.o),
              -1);
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(10, s.y.data(), s.x.data(), p, {2, nullptr, gamma.data()},
                                             0, nullptr, &out.o),
              -1);
    out.o.rows[FILTER_ROW_P] = nullptr;
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(10, s.y.data(), s.x.data(), p, {0, nullptr, nullptr},
                                             0, nullptr, &out.o),
              -1);
    out.o.rows[FILTER_ROW_P] = out.rows.ptrs[FILTER_ROW_P];
    out.o.kinds = nullptr;
    EXPECT_EQ(KalmanFil_GarchSt_ModelOutputs(10, s.y.data(), s.x.data(), p, {0, nullptr, nullptr},
                                             0, nullptr, &out.o),
              -1);
    for (double v : out.ll)
        EXPECT_TRUE(std::isnan(v)); // nothing written
}

TEST(ModelEdges, NoPeriodsOrNoObservations)
{
    const ModelParams p{0.5, 1, 1, 0.5, 0.25, 2, 3, 1};
    for (const Path &path : paths())
        for (const int diffuse : {0, 1})
            for (std::int32_t T : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
                SCOPED_TRACE(path.name);
                SCOPED_TRACE(T);
                double grad[MODEL_PARAMS];
                std::fill(grad, grad + MODEL_PARAMS, kNaN);
                // Null inputs and outputs: any access would fault.
                EXPECT_EQ(path.fn(T, nullptr, nullptr, p, diffuse, grad, nullptr, nullptr), 0.0);
                for (double g : grad)
                    EXPECT_EQ(g, 0.0);
                double end[3];
                KalmanFil_GarchSt_Model(T, nullptr, nullptr, p, diffuse, nullptr, end, nullptr);
                EXPECT_EQ(end[0], diffuse ? 0.0 : 2.0);
                EXPECT_EQ(end[1], diffuse ? kInf : 3.0);
                EXPECT_EQ(end[2], 1.0);
            }
    // Nothing observed: no term, no derivative, the state still unknown.
    const std::vector<double> y(9, kNaN), x(9, 1.0);
    for (const Path &path : paths()) {
        SCOPED_TRACE(path.name);
        double grad[MODEL_PARAMS];
        std::vector<double> ll(9, kNaN);
        const double value = path.fn(9, y.data(), x.data(), p, 1, grad, ll.data(), nullptr);
        EXPECT_EQ(value, 0.0);
        EXPECT_FALSE(std::signbit(value));
        for (double g : grad)
            EXPECT_EQ(g, 0.0);
        for (double v : ll)
            EXPECT_EQ(v, 0.0);
    }
    double end[3];
    Rows rows(9);
    KalmanFil_GarchSt_Model(9, y.data(), x.data(), p, 1, rows.ptrs, end, nullptr);
    EXPECT_EQ(end[0], 0.0);
    EXPECT_EQ(end[1], kInf);
    EXPECT_EQ(end[2], 1.0); // beta + alpha x = 0.75 of the way from h = 1 stays at 1
}

} // namespace

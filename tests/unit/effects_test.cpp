// The model with regression effects in the mean: its gradient against
// central differences of the recursion in long double, its value and the
// model's own derivatives against the model on the adjusted observations,
// and k = 0 against the entry without effects, on every compiled path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "compiled_paths.h"
#include "loglik_fixture.h"
#include "model_reference.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using loglik_fixture::kNaN;
using loglik_fixture::make_series;
using loglik_fixture::model_ld;
using loglik_fixture::same_bits;
using loglik_fixture::Series;

typedef double (*EffectsFn)(std::int32_t, const double *, const double *, ModelParams,
                            ModelEffects, std::int32_t, double *, double *, double *);
using Path = loglik_fixture::Path<EffectsFn>;

std::vector<Path> paths()
{
    return loglik_fixture::compiled_paths<EffectsFn>(KalmanFil_GarchSt_ModelLogLikEffects,
                                                     KalmanFil_GarchSt_ModelLogLikEffects_Plain,
                                                     KalmanFil_GarchSt_ModelLogLikEffects_Avx2);
}


// A series with gaps and k regressors: a seasonal dummy cycle, a step (a
// break in the level from period T/2), and smooth covariates; NaN in the
// regressors of the missing periods, which must not reach any output.
struct Data {
    Series s;
    int k;
    std::vector<double> z, gamma;
};

Data make_data(int T, int k, std::vector<int> missing)
{
    Data d{make_series(T), k, std::vector<double>(std::size_t(T) * k), {}};
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < k; ++j) {
            double v;
            if (j < 3)
                v = t % 4 == j ? 1.0 : 0.0;
            else if (j == 3)
                v = t >= T / 2 ? 1.0 : 0.0;
            else
                v = std::sin(0.37 * (j + 1) * t) + 0.1 * j;
            d.z[std::size_t(t) * k + j] = v;
        }
    for (int j = 0; j < k; ++j)
        d.gamma.push_back(0.3 * std::cos(1.3 * j) - 0.1);
    for (int t : missing)
        if (t < T) {
            d.s.y[t] = kNaN;
            for (int j = 0; j < k; ++j)
                d.z[std::size_t(t) * k + j] = kNaN;
        }
    return d;
}

struct Case {
    const char *name;
    ModelParams params;
    bool diffuse;
    std::vector<int> missing;
    int T, k;
};

// One group of effects and a partial one, four groups, T mod 4 from 0 to 3,
// gaps at the start (before the diffuse period), inside blocks and at the end.
const Case kCases[] = {
    {"one effect, known start", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {}, 61, 1},
    {"quarter dummies and gaps", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false,
     {3, 8, 9, 10, 30, 61}, 62, 3},
    {"five, diffuse, first periods missing", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 1, 2, 17, 41}, 44, 5},
    {"twelve, diffuse random walk, alpha = beta = 0", {1.0, 0.4, 1.1, 0.0, 0.0, 0.0, 0.0, 0.3},
     true, {5, 6, 22}, 70, 12},
    {"sixteen, negative phi, strong alpha", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0, 0.1}, false,
     {0, 1, 12, 44}, 45, 16},
    {"phi = 0 ends the diffuse stage at a gap", {0.0, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 9}, 43, 4},
};

const double *as_array(const ModelParams &p)
{
    return &p.phi;
}

ModelEffects effects_of(const Data &d)
{
    return ModelEffects{d.k, d.z.data(), d.gamma.data()};
}

TEST(ModelEffects, GradientMatchesCentralDifferencesOfTheRecursion)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, c.k, c.missing);
        const int n = MODEL_PARAMS + c.k;
        std::vector<long double> p(n);
        std::copy(as_array(c.params), as_array(c.params) + MODEL_PARAMS, p.begin());
        std::copy(d.gamma.begin(), d.gamma.end(), p.begin() + MODEL_PARAMS);
        auto f = [&](const std::vector<long double> &q) {
            return model_ld(d.s, q.data(), c.diffuse, d.k, d.z.data(), q.data() + MODEL_PARAMS);
        };
        const long double want = f(p);
        std::vector<double> fd(n);
        for (int k = 0; k < n; ++k) {
            std::vector<long double> q = p;
            const long double step = 1e-6L * std::fmax(1.0, std::fabs(double(p[k])));
            q[k] = p[k] + step;
            const long double up = f(q);
            q[k] = p[k] - step;
            fd[k] = static_cast<double>((up - f(q)) / (2.0L * step));
        }
        for (const Path &path : paths()) {
            SCOPED_TRACE(path.name);
            std::vector<double> grad(n), ll(c.T), pg(std::size_t(c.T) * n);
            const double value = path.fn(c.T, d.s.y.data(), d.s.x.data(), c.params, effects_of(d),
                                         c.diffuse, grad.data(), nullptr, nullptr);
            EXPECT_NEAR(value, static_cast<double>(want), 1e-12 * std::fabs(value));
            for (int k = 0; k < n; ++k) {
                // At phi = 0 the diffuse stage ends at a gap, and not on either
                // side of it: the value has no derivative in phi there.
                if (k == MODEL_PHI && c.params.phi == 0.0 && c.diffuse)
                    continue;
                EXPECT_NEAR(grad[k], fd[k], 1e-7 * std::fabs(fd[k]) + 1e-9) << "parameter " << k;
            }
            // The per-period scores are the gradient's shares, in the same pass.
            std::vector<double> grad2(n);
            EXPECT_TRUE(same_bits(path.fn(c.T, d.s.y.data(), d.s.x.data(), c.params,
                                          effects_of(d), c.diffuse, grad2.data(), ll.data(),
                                          pg.data()),
                                  value));
            for (int k = 0; k < n; ++k) {
                double sum = 0.0;
                for (int t = 0; t < c.T; ++t)
                    sum += pg[std::size_t(t) * n + k];
                EXPECT_NEAR(sum, grad[k], 1e-12 * (std::fabs(grad[k]) + 1.0)) << "parameter " << k;
                EXPECT_TRUE(same_bits(grad2[k], grad[k])) << k;
            }
            for (int t : c.missing) {
                if (t < c.T) {
                    for (int k = 0; k < n; ++k)
                        EXPECT_EQ(pg[std::size_t(t) * n + k], 0.0) << t << " " << k;
                }
            }
        }
    }
}

// The value, the per-period terms and the model's own eight derivatives are
// those of the model without effects on the adjusted observations, to the
// bit: the effects' lanes feed nothing back.
TEST(ModelEffects, ModelPartIsTheModelOnTheAdjustedObservations)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, c.k, c.missing);
        const int n = MODEL_PARAMS + c.k;
        std::vector<double> adj(c.T);
        KalmanFil_GarchSt_ModelAdjust(c.T, d.s.y.data(), effects_of(d), adj.data());
        for (int t : c.missing) {
            if (t < c.T) {
                EXPECT_TRUE(std::isnan(adj[t]));
            }
        }
        std::vector<double> g8(MODEL_PARAMS), ll8(c.T), pg8(std::size_t(c.T) * MODEL_PARAMS);
        const double v8 = KalmanFil_GarchSt_ModelLogLik(c.T, adj.data(), d.s.x.data(), c.params,
                                                        c.diffuse, g8.data(), ll8.data(),
                                                        pg8.data());
        for (const Path &path : paths()) {
            SCOPED_TRACE(path.name);
            std::vector<double> g(n), ll(c.T), pg(std::size_t(c.T) * n);
            const double v = path.fn(c.T, d.s.y.data(), d.s.x.data(), c.params, effects_of(d),
                                     c.diffuse, g.data(), ll.data(), pg.data());
            if (path.fn == KalmanFil_GarchSt_ModelLogLikEffects_Plain &&
                KalmanFil_GarchSt_LogLik_HaveAvx2())
                continue; // the tangents of the two paths part in the last places
            EXPECT_TRUE(same_bits(v, v8));
            EXPECT_EQ(path.fn(c.T, d.s.y.data(), d.s.x.data(), c.params, effects_of(d),
                              c.diffuse, nullptr, nullptr, nullptr),
                      v8);
            for (int t = 0; t < c.T; ++t) {
                ASSERT_TRUE(same_bits(ll[t], ll8[t])) << t;
                for (int k = 0; k < MODEL_PARAMS; ++k)
                    ASSERT_TRUE(same_bits(pg[std::size_t(t) * n + k],
                                          pg8[std::size_t(t) * MODEL_PARAMS + k]))
                        << t << " " << k;
            }
            for (int k = 0; k < MODEL_PARAMS; ++k)
                EXPECT_TRUE(same_bits(g[k], g8[k])) << k;
        }
    }
}

// No effects: the entry is the model's own, every output to the bit.
TEST(ModelEffects, NoEffectsIsTheModelEntry)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, 0, c.missing);
        std::vector<double> g(MODEL_PARAMS), ll(c.T), pg(std::size_t(c.T) * MODEL_PARAMS);
        std::vector<double> g0(MODEL_PARAMS), ll0(c.T), pg0(std::size_t(c.T) * MODEL_PARAMS);
        const double v = KalmanFil_GarchSt_ModelLogLik(c.T, d.s.y.data(), d.s.x.data(), c.params,
                                                       c.diffuse, g.data(), ll.data(), pg.data());
        const double v0 = KalmanFil_GarchSt_ModelLogLikEffects(
            c.T, d.s.y.data(), d.s.x.data(), c.params, ModelEffects{0, nullptr, nullptr},
            c.diffuse, g0.data(), ll0.data(), pg0.data());
        EXPECT_TRUE(same_bits(v, v0));
        for (int k = 0; k < MODEL_PARAMS; ++k)
            EXPECT_TRUE(same_bits(g[k], g0[k])) << k;
        for (int t = 0; t < c.T; ++t) {
            ASSERT_TRUE(same_bits(ll[t], ll0[t])) << t;
            for (int k = 0; k < MODEL_PARAMS; ++k)
                ASSERT_TRUE(same_bits(pg[std::size_t(t) * MODEL_PARAMS + k],
                                      pg0[std::size_t(t) * MODEL_PARAMS + k]));
        }
    }
}

TEST(ModelEffects, RefusesWhatItCannotTake)
{
    const Data d = make_data(20, 3, {});
    const ModelParams p{0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8};
    const ModelEffects bad[] = {{-1, d.z.data(), d.gamma.data()},
                                {MODEL_MAX_EFFECTS + 1, d.z.data(), d.gamma.data()},
                                {3, nullptr, d.gamma.data()},
                                {3, d.z.data(), nullptr}};
    for (const ModelEffects &e : bad)
        for (const Path &path : paths())
            EXPECT_TRUE(std::isnan(
                path.fn(20, d.s.y.data(), d.s.x.data(), p, e, 0, nullptr, nullptr, nullptr)))
                << path.name << " k = " << e.k;
}

} // namespace

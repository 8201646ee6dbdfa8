// The model with Student-t noise and the factor's start from the sample
// (KalmanFil_GarchSt_ModelLogLikNoise) on every compiled path: one value to
// the bit whatever else is asked for, the paths' gradients together, the
// per-period scores summing to the gradient, nu = inf as the normal entry to
// the bit with the limit's derivative in 1/nu, and refusals.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "compiled_paths.h"
#include "loglik_fixture.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using loglik_fixture::kNaN;
using loglik_fixture::make_series;
using loglik_fixture::same_bits;
using loglik_fixture::Series;

// The three trailing pointers take the gradient, the per-period log-likelihoods and the per-period
// gradients, in that order. The calls below pass null for an output they do not want.
typedef double (*NoiseFn)(std::int32_t, const double *, const double *, ModelParams,
                          ModelEffects, ModelNoise, std::int32_t, double *, double *, double *);
using Path = loglik_fixture::Path<NoiseFn>;

std::vector<Path> paths()
{
    return loglik_fixture::compiled_paths<NoiseFn>(KalmanFil_GarchSt_ModelLogLikNoise,
                                                   KalmanFil_GarchSt_ModelLogLikNoise_Plain,
                                                   KalmanFil_GarchSt_ModelLogLikNoise_Avx2);
}

// One input set: missing lists zero-based periods whose observation becomes NaN, so each entry
// must be below T, and k is the number of effects, 0 for none.
struct Case {
    const char *name;
    ModelParams params;
    bool diffuse;
    std::vector<int> missing;
    int T, k;
};

// T mod 4 from 0 to 3, gaps before the diffuse period, inside blocks and at
// the end, no effects, one group and a partial second.
const Case kCases[] = {
    {"known start", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {}, 61, 0},
    {"gaps, two effects", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {3, 8, 9, 61}, 62,
     2},
    {"diffuse, first periods missing, five effects", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4},
     true, {0, 1, 2, 17, 41}, 44, 5},
    {"negative phi, strong alpha", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0, 0.1}, false,
     {0, 1, 12, 44}, 45, 0},
};

// Owns the arrays that a ModelEffects points into, so a Data has to outlive every ModelEffects
// built from it.
struct Data {
    Series s;
    std::vector<double> z, gamma;
};

Data make_data(const Case &c)
{
    // T is widened before the multiplication, so the size is computed in size_t. With k = 0 both z
    // and gamma stay empty.
    Data d{make_series(c.T), std::vector<double>(std::size_t(c.T) * c.k), {}};
    // z is stored period by period: effect j of period t sits at t * k + j, so with k = 2 period 3
    // takes slots 6 and 7.
    for (int t = 0; t < c.T; ++t)
        for (int j = 0; j < c.k; ++j)
            d.z[std::size_t(t) * c.k + j] = std::sin(0.37 * (j + 1) * t) + 0.1 * j;
    for (int j = 0; j < c.k; ++j)
        d.gamma.push_back(0.3 * std::cos(1.3 * j) - 0.1);
    // NaN marks a missing observation. Only y gets gaps; x stays complete.
    for (int t : c.missing)
        d.s.y[t] = kNaN;
    return d;
}

// From just above the bound of 2, which the last test expects to be refused, to nearly normal
// noise, where 1/nu is 1e-7.
const double kNus[] = {2.5, 5.0, 40.0, 1e7};

// A build without Boost.Math has normal noise only.
bool have_t()
{
    // Only the return code matters here: 0 means the constants for nu = 5 could be computed. The
    // constants themselves are dropped.
    double c[2];
    return KalmanFil_GarchSt_ModelTConstants(5.0, c) == 0;
}
const int32_t kStarts[] = {MODEL_H0_ONE, MODEL_H0_SAMPLE};

// Each path is called three times on the same input: for the value alone, with the gradient, and
// with both per-period outputs. Values must match to the bit between calls and between paths,
// while gradients are compared within a tolerance.
TEST(ModelNoise, OneValueOnEveryPathAndThePathsGradientsAgree)
{
    if (!have_t())
        GTEST_SKIP() << "no Student-t noise in this build";
    for (const Case &c : kCases)
        for (double nu : kNus)
            for (int32_t h0 : kStarts) {
                SCOPED_TRACE(testing::Message() << c.name << " nu " << nu << " h0 " << h0);
                const Data d = make_data(c);
                const ModelEffects fx{c.k, d.z.data(), d.gamma.data()};
                const ModelNoise noise{MODEL_DIST_T, nu, h0};
                // The model's parameters, then the k effects, then one last slot for the
                // derivative in 1/nu.
                const int n = MODEL_PARAMS + c.k + 1;
                const double *y = d.s.y.data(), *x = d.s.x.data();
                // Both hold the first path's results, which the later paths are compared with.
                // Empty and NaN mean not set yet.
                std::vector<double> first;
                double value0 = kNaN;
                for (const Path &path : paths()) {
                    SCOPED_TRACE(path.name);
                    std::vector<double> grad(n), ll(c.T), pg(std::size_t(c.T) * n);
                    const double alone =
                        path.fn(c.T, y, x, c.params, fx, noise, c.diffuse, nullptr, nullptr, nullptr);
                    const double with_grad =
                        path.fn(c.T, y, x, c.params, fx, noise, c.diffuse, grad.data(), nullptr,
                                nullptr);
                    const double with_periods = path.fn(c.T, y, x, c.params, fx, noise, c.diffuse,
                                                        nullptr, ll.data(), pg.data());
                    // This has to come before value0 is set: a NaN value would leave value0
                    // looking unset. A failure here ends the whole test, not just this
                    // combination.
                    ASSERT_TRUE(std::isfinite(alone));
                    EXPECT_TRUE(same_bits(alone, with_grad));
                    EXPECT_TRUE(same_bits(alone, with_periods));
                    if (std::isnan(value0))
                        value0 = alone;
                    EXPECT_TRUE(same_bits(alone, value0));
                    double sum_ll = 0.0;
                    for (int t = 0; t < c.T; ++t)
                        sum_ll += ll[t];
                    // A tolerance rather than equal bits, since adding the terms here in period
                    // order may round differently from the entry's own sum.
                    EXPECT_NEAR(sum_ll, alone, 1e-12 * std::fabs(alone));
                    // pg has one row of n derivatives per period, so column k summed over t must
                    // give grad[k].
                    for (int k = 0; k < n; ++k) {
                        double sum = 0.0;
                        for (int t = 0; t < c.T; ++t)
                            sum += pg[std::size_t(t) * n + k];
                        // The added 1.0 keeps the tolerance from shrinking to nothing near a zero
                        // derivative: a gradient of 0 allows 1e-10, one of 50 allows 5.1e-9.
                        EXPECT_NEAR(sum, grad[k], 1e-10 * (std::fabs(grad[k]) + 1.0)) << k;
                    }
                    if (first.empty())
                        first = grad;
                    for (int k = 0; k < n; ++k)
                        EXPECT_NEAR(grad[k], first[k], 1e-12 * (std::fabs(first[k]) + 1.0)) << k;
                }
            }
}

// Both sides call the plain path, so a difference in bits comes from the noise handling and not
// from the instruction set.
TEST(ModelNoise, NuAtInfinityIsTheNormalEntryWithTheLimitsSlopeInOneOverNu)
{
    if (!have_t())
        GTEST_SKIP() << "no Student-t noise in this build";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c);
        const ModelEffects fx{c.k, d.z.data(), d.gamma.data()};
        const double *y = d.s.y.data(), *x = d.s.x.data();
        // Here n leaves out the 1/nu slot, so grad[n] further down is that derivative.
        const int n = MODEL_PARAMS + c.k;
        std::vector<double> normal_grad(n), normal_pg(std::size_t(c.T) * n);
        const double normal = KalmanFil_GarchSt_ModelLogLikEffects_Plain(
            c.T, y, x, c.params, fx, c.diffuse, normal_grad.data(), nullptr, nullptr);
        KalmanFil_GarchSt_ModelLogLikEffects_Plain(c.T, y, x, c.params, fx, c.diffuse, nullptr,
                                                   nullptr, normal_pg.data());
        std::vector<double> grad(n + 1), pg(std::size_t(c.T) * (n + 1));
        // The factor has to start at one, because that is the start under which the noise entry is
        // held to the effects entry.
        const ModelNoise limit{MODEL_DIST_T, HUGE_VAL, MODEL_H0_ONE};
        const double t = KalmanFil_GarchSt_ModelLogLikNoise_Plain(c.T, y, x, c.params, fx, limit,
                                                                  c.diffuse, grad.data(), nullptr,
                                                                  nullptr);
        KalmanFil_GarchSt_ModelLogLikNoise_Plain(c.T, y, x, c.params, fx, limit, c.diffuse,
                                                 nullptr, nullptr, pg.data());
        EXPECT_TRUE(same_bits(t, normal));
        for (int k = 0; k < n; ++k)
            EXPECT_TRUE(same_bits(grad[k], normal_grad[k])) << k;
        // The rows differ in length, n + 1 with the 1/nu slot and n without it, so each side needs
        // its own stride.
        for (int s = 0; s < c.T; ++s)
            for (int k = 0; k < n; ++k)
                EXPECT_TRUE(same_bits(pg[std::size_t(s) * (n + 1) + k],
                                      normal_pg[std::size_t(s) * n + k]))
                    << s << " " << k;
        // sum_t (q^2 - 6 q + 3)/4 over the periods with a term, q = v^2/F
        // from the model's rows (with effects, on the adjusted observations).
        std::vector<double> adjusted(c.T);
        // KalmanFil_GarchSt_Model takes no effects, so they are taken out of y first.
        KalmanFil_GarchSt_ModelAdjust(c.T, y, fx, adjusted.data());
        std::vector<double> r[FILTER_ROWS];
        double *rows[FILTER_ROWS];
        for (int i = 0; i < FILTER_ROWS; ++i) {
            // The pointer is taken after assign, and r[i] is not resized later, so it stays valid
            // for the filter call.
            r[i].assign(c.T, 0.0);
            rows[i] = r[i].data();
        }
        std::vector<int8_t> kinds(c.T);
        KalmanFil_GarchSt_Model(c.T, adjusted.data(), x, c.params, c.diffuse, rows, nullptr,
                                kinds.data());
        double want = 0.0;
        // Periods of another kind, such as those with a missing observation, add no term to the
        // expected slope.
        for (int s = 0; s < c.T; ++s)
            if (kinds[s] == MODEL_PERIOD_OBSERVED) {
                const double v = rows[FILTER_ROW_V][s];
                // The row already holds 1/F, hence the product. With v = 2 and 1/F = 0.5, q is 2
                // and the term is (4 - 12 + 3) / 4 = -1.25.
                const double q = v * v * rows[FILTER_ROW_INVF][s];
                want += (q * q - 6.0 * q + 3.0) / 4.0;
            }
        EXPECT_NEAR(grad[n], want, 1e-12 * (std::fabs(want) + 1.0));
    }
}

// The NaN passed as nu shows that normal noise must ignore it. The gradient buffer has n slots, so
// the entry must not write a 1/nu slot in this case.
TEST(ModelNoise, NormalNoiseWithTheFirstFactorAtOneIsTheEffectsEntryToTheBit)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c);
        const ModelEffects fx{c.k, d.z.data(), d.gamma.data()};
        const int n = MODEL_PARAMS + c.k;
        std::vector<double> a(n), b(n);
        const double va = KalmanFil_GarchSt_ModelLogLikEffects(
            c.T, d.s.y.data(), d.s.x.data(), c.params, fx, c.diffuse, a.data(), nullptr, nullptr);
        const double vb = KalmanFil_GarchSt_ModelLogLikNoise(
            c.T, d.s.y.data(), d.s.x.data(), c.params, fx,
            ModelNoise{MODEL_DIST_NORMAL, kNaN, MODEL_H0_ONE}, c.diffuse, b.data(), nullptr,
            nullptr);
        EXPECT_TRUE(same_bits(va, vb));
        for (int k = 0; k < n; ++k)
            EXPECT_TRUE(same_bits(a[k], b[k])) << k;
    }
}

// Does not depend on have_t: all five must give NaN even in a build with normal noise only.
TEST(ModelNoise, RefusesNuNotAbove2AndUnknownChoices)
{
    const Series s = make_series(20);
    const ModelParams p{0.5, 0.3, 1.0, 0.5, 0.2, 0.0, 1.0, 0.0};
    const ModelEffects none{0, nullptr, nullptr};
    // The first three vary nu: the bound itself, NaN, and minus infinity, although plus infinity
    // is accepted as the normal limit. The last two put MODEL_DISTS and MODEL_H0S where a
    // distribution and a start are expected.
    const ModelNoise bad[] = {{MODEL_DIST_T, 2.0, MODEL_H0_ONE},
                              {MODEL_DIST_T, kNaN, MODEL_H0_ONE},
                              {MODEL_DIST_T, -HUGE_VAL, MODEL_H0_ONE},
                              {MODEL_DISTS, 5.0, MODEL_H0_ONE},
                              {MODEL_DIST_NORMAL, 5.0, MODEL_H0S}};
    // No outputs are requested, so the NaN return value is the only sign of refusal checked.
    for (const ModelNoise &noise : bad)
        EXPECT_TRUE(std::isnan(KalmanFil_GarchSt_ModelLogLikNoise(
            20, s.y.data(), s.x.data(), p, none, noise, 0, nullptr, nullptr, nullptr)));
}

} // namespace

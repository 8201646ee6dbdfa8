// Four evaluations in one pass (lanes.h): each evaluation's value and
// gradient are the same bits in every lane position, alone or beside other
// series and parameters, on each compiled path, and the bits of the scalar
// portable pass; against the scalar AVX2 pass (fused tangents) within
// rounding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lanes.h"
#include "loglik_fixture.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using loglik_fixture::kNaN;
using loglik_fixture::make_series;
using loglik_fixture::same_bits;

typedef int32_t (*LanesFn)(int32_t, int32_t, const ModelLane *, uint32_t, double *, double *);

struct LanesPath {
    const char *name;
    LanesFn fn;
};

std::vector<LanesPath> lanes_paths()
{
    std::vector<LanesPath> all = {{"public entry", KalmanFil_GarchSt_ModelLogLikLanes},
                                  {"portable path", KalmanFil_GarchSt_ModelLogLikLanes_Plain}};
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        all.push_back({"AVX2 path", KalmanFil_GarchSt_ModelLogLikLanes_Avx2});
    return all;
}

// A series with its gaps, regressors (NaN where y is missing, which must not
// reach any output) and a scale the data and the standard deviations take.
struct Data {
    std::vector<double> y, x, z, gamma;
    int k = 0;
};

Data make_data(int T, int k, const std::vector<int> &missing, double scale, int shift)
{
    const loglik_fixture::Series s = make_series(T + shift);
    Data d;
    d.k = k;
    for (int t = 0; t < T; ++t) {
        d.y.push_back(s.y[t + shift] * scale);
        d.x.push_back(s.x[t + shift]);
        for (int j = 0; j < k; ++j)
            d.z.push_back(j < 3 ? (t % 4 == j ? 1.0 : 0.0)
                                : std::sin(0.37 * (j + 1) * t) + 0.1 * j);
    }
    for (int j = 0; j < k; ++j)
        d.gamma.push_back((0.3 * std::cos(1.3 * j) - 0.1) * scale);
    for (int t : missing)
        if (t < T) {
            d.y[t] = kNaN;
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
    double scale;
};

// Known and diffuse starts, gaps before the diffuse period, inside the
// series and at its end, phi = 0 ending the diffuse stage at a gap, T from 0
// to long enough that the tangents of the start die out below the flush
// threshold, data whose F underflows the running product's range (its logs
// taken one by one), and 1, 3, 5 and 16 effects.
const Case kCases[] = {
    {"known start", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {}, 61, 0, 1.0},
    {"gaps", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {3, 8, 9, 10, 30, 61}, 62, 0,
     1.0},
    {"diffuse, first periods missing", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 1, 2, 17, 41}, 44, 0, 1.0},
    {"diffuse random walk, alpha = beta = 0", {1.0, 0.4, 1.1, 0.0, 0.0, 0.0, 0.0, 0.3}, true,
     {5, 6, 22}, 70, 0, 1.0},
    {"phi = 0 ends the diffuse stage at a gap", {0.0, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 9}, 43, 0, 1.0},
    {"every period missing, diffuse", {0.7, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, 0.1}, true,
     {0, 1, 2, 3, 4}, 5, 0, 1.0},
    {"one period", {0.5, 0.5, 1.3, 0.5, 0.2, 0.2, 0.7, 0.1}, false, {}, 1, 0, 1.0},
    {"no periods", {0.5, 0.5, 1.3, 0.5, 0.2, 0.2, 0.7, 0.1}, false, {}, 0, 0, 1.0},
    {"long, the start's tangents die out", {0.05, 0.9, 0.4, 0.3, 0.1, 0.5, 2.0, 0.0}, false,
     {400}, 777, 0, 1.0},
    {"F below the normal range", {0.6, 0.4e-165, 1.2e-165, 0.5, 0.3, 0.0, 1e-320, 0.0}, false,
     {7}, 40, 0, 1e-165},
    {"one effect", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false, {}, 61, 1, 1.0},
    {"quarter dummies and gaps", {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3, 0.8}, false,
     {3, 8, 9, 10, 30, 61}, 62, 3, 1.0},
    {"five, diffuse, first periods missing", {0.8, 0.5, 1.3, 0.5, 0.2, 0.0, 0.0, -0.4}, true,
     {0, 1, 2, 17, 41}, 44, 5, 1.0},
    {"sixteen, negative phi, strong alpha", {-0.6, 0.7, 0.8, 0.2, 0.7, 1.0, 2.0, 0.1}, false,
     {0, 1, 12, 44}, 45, 16, 1.0},
};

ModelLane lane_of(const Data &d, const ModelParams &p, bool diffuse)
{
    return ModelLane{d.y.data(), d.x.data(), p,
                     ModelEffects{d.k, d.k ? d.z.data() : nullptr, d.k ? d.gamma.data() : nullptr},
                     diffuse ? 1 : 0};
}

// Neighbours for a case's lane: the other start, other parameters, and
// another series of the same length with other gaps (same k).
struct Neighbours {
    Data other;
    ModelParams p1, p2;
};

Neighbours neighbours(const Case &c)
{
    Neighbours n;
    n.other = make_data(c.T, c.k, {2, 5, 6}, c.scale, 3);
    n.p1 = c.params;
    n.p1.phi = -0.3;
    n.p1.alpha = 0.05;
    n.p2 = c.params;
    n.p2.sigma_eps *= 1.7;
    n.p2.mu = 2.0 * c.scale;
    return n;
}

struct Result {
    double value;
    std::vector<double> grad;
};

// The scalar pass of model.h on one lane's evaluation.
Result scalar(double (*fn)(int32_t, const double *, const double *, ModelParams, ModelEffects,
                           int32_t, double *, double *, double *),
              const Case &c, const Data &d)
{
    Result r{0.0, std::vector<double>(MODEL_PARAMS + c.k)};
    const ModelLane l = lane_of(d, c.params, c.diffuse);
    r.value = fn(c.T, l.y, l.x, l.params, l.effects, l.diffuse, r.grad.data(), nullptr, nullptr);
    return r;
}

// The same bits, or both NaN: which NaN an operation on NaNs gives (its sign,
// its payload) is the machine's choice, not the arithmetic's.
bool same(double a, double b)
{
    return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

void expect_same(const Result &want, double value, const double *grad, const std::string &where)
{
    EXPECT_TRUE(same(want.value, value)) << where << ": " << want.value << " vs " << value;
    for (std::size_t k = 0; k < want.grad.size(); ++k)
        EXPECT_TRUE(same(want.grad[k], grad[k]))
            << where << ", derivative " << k << ": " << want.grad[k] << " vs " << grad[k];
}

TEST(ModelLanes, AnEvaluationHasTheSameBitsInAnyLaneAloneOrBesideOthersOnEachPath)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, c.k, c.missing, c.scale, 0);
        const Neighbours nb = neighbours(c);
        // The portable scalar pass: the bits every lane must give.
        const Result want = scalar(KalmanFil_GarchSt_ModelLogLikEffects_Plain, c, d);
        const int np = MODEL_PARAMS + c.k;
        const ModelLane me = lane_of(d, c.params, c.diffuse);
        const ModelLane others[3] = {lane_of(d, nb.p1, !c.diffuse), lane_of(nb.other, nb.p2, false),
                                     lane_of(nb.other, c.params, true)};
        for (const LanesPath &path : lanes_paths()) {
            std::vector<double> value(MODEL_LANES), grad(std::size_t(MODEL_LANES) * np);
            ASSERT_EQ(path.fn(c.T, 1, &me, 0, value.data(), grad.data()), 0);
            expect_same(want, value[0], grad.data(), std::string(path.name) + ", alone");
            double alone_value = NAN;
            ASSERT_EQ(path.fn(c.T, 1, &me, 0, &alone_value, nullptr), 0);
            expect_same(Result{want.value, {}}, alone_value, nullptr,
                        std::string(path.name) + ", value only");
            for (int pos = 0; pos < MODEL_LANES; ++pos) {
                ModelLane lanes[MODEL_LANES];
                for (int l = 0, o = 0; l < MODEL_LANES; ++l)
                    lanes[l] = l == pos ? me : others[o++];
                ASSERT_EQ(path.fn(c.T, MODEL_LANES, lanes, 0, value.data(), grad.data()), 0);
                expect_same(want, value[pos], grad.data() + std::size_t(np) * pos,
                            std::string(path.name) + ", lane " + std::to_string(pos));
                // The neighbours are evaluated right too.
                for (int l = 0; l < MODEL_LANES; ++l) {
                    if (l == pos)
                        continue;
                    std::vector<double> g(np);
                    const double v = KalmanFil_GarchSt_ModelLogLikEffects_Plain(
                        c.T, lanes[l].y, lanes[l].x, lanes[l].params, lanes[l].effects,
                        lanes[l].diffuse, g.data(), nullptr, nullptr);
                    expect_same(Result{v, g}, value[l], grad.data() + std::size_t(np) * l,
                                std::string(path.name) + ", neighbour in lane " +
                                    std::to_string(l));
                }
            }
        }
    }
}

// The public scalar pass (AVX2's fused tangents where the machine has them):
// the same value, the gradient within rounding.
TEST(ModelLanes, AgreeWithTheScalarPassOnEveryPath)
{
    typedef double (*ScalarFn)(int32_t, const double *, const double *, ModelParams, ModelEffects,
                               int32_t, double *, double *, double *);
    const ScalarFn fns[] = {KalmanFil_GarchSt_ModelLogLikEffects,
                            KalmanFil_GarchSt_ModelLogLikEffects_Avx2};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, c.k, c.missing, c.scale, 0);
        const ModelLane me = lane_of(d, c.params, c.diffuse);
        const int np = MODEL_PARAMS + c.k;
        double value;
        std::vector<double> grad(np);
        ASSERT_EQ(KalmanFil_GarchSt_ModelLogLikLanes(c.T, 1, &me, 0, &value, grad.data()), 0);
        for (ScalarFn fn : fns) {
            const Result want = scalar(fn, c, d);
            EXPECT_TRUE(same(want.value, value)) << want.value << " vs " << value;
            double largest = 0.0;
            for (double g : want.grad)
                if (std::isfinite(g))
                    largest = std::max(largest, std::fabs(g));
            for (int k = 0; k < np; ++k) {
                if (std::isnan(grad[k]) && std::isnan(want.grad[k])) // F below 1e-308
                    continue;
                EXPECT_LE(std::fabs(grad[k] - want.grad[k]), 1e-14 * largest)
                    << "derivative " << k << ": " << grad[k] << " vs " << want.grad[k];
            }
        }
    }
}

// Held parameters: their entries NaN, every other the bits of the full pass,
// in a lane beside evaluations of other series.
TEST(ModelLanes, AHeldParameterLeavesTheOtherDerivativesAsTheyWere)
{
    const uint32_t helds[] = {1u << MODEL_A0, 1u << MODEL_A0 | 1u << MODEL_P0 | 1u << MODEL_MU,
                              1u << MODEL_PHI | 1u << MODEL_BETA | 1u << MODEL_ALPHA,
                              (1u << MODEL_PARAMS) - 1};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Data d = make_data(c.T, c.k, c.missing, c.scale, 0);
        const Neighbours nb = neighbours(c);
        const Result want = scalar(KalmanFil_GarchSt_ModelLogLikEffects_Plain, c, d);
        const int np = MODEL_PARAMS + c.k;
        const ModelLane lanes[3] = {lane_of(nb.other, nb.p2, false), lane_of(d, c.params, c.diffuse),
                                    lane_of(d, nb.p1, !c.diffuse)};
        for (const LanesPath &path : lanes_paths())
            for (uint32_t held : helds) {
                SCOPED_TRACE(path.name);
                SCOPED_TRACE(held);
                std::vector<double> value(3), grad(std::size_t(3) * np);
                ASSERT_EQ(path.fn(c.T, 3, lanes, held, value.data(), grad.data()), 0);
                Result expect = want;
                for (int k = 0; k < MODEL_PARAMS; ++k)
                    if (held & 1u << k)
                        expect.grad[k] = NAN;
                expect_same(expect, value[1], grad.data() + np, "held");
            }
    }
}

TEST(ModelLanes, RefuseWhatTheyCannotTakeAndWriteNothing)
{
    const Data d = make_data(20, 2, {}, 1.0, 0), d3 = make_data(20, 3, {}, 1.0, 0);
    const ModelParams p = {0.5, 0.5, 1.3, 0.5, 0.2, 0.2, 0.7, 0.1};
    const ModelLane good = lane_of(d, p, false);
    ModelLane no_y = good, no_x = good, no_z = good, too_many = good;
    no_y.y = nullptr;
    no_x.x = nullptr;
    no_z.effects.z = nullptr;
    too_many.effects.k = MODEL_MAX_EFFECTS + 1;
    struct Bad {
        const char *name;
        int32_t n;
        std::vector<ModelLane> lanes;
    };
    const Bad bad[] = {
        {"no lanes", 0, {good}},
        {"five lanes", 5, {good, good, good, good, good}},
        {"y NULL", 2, {good, no_y}},
        {"x NULL", 1, {no_x}},
        {"z NULL with effects", 3, {good, good, no_z}},
        {"more effects than the model takes", 1, {too_many}},
        {"k differs between lanes", 2, {good, lane_of(d3, p, false)}},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        std::vector<double> value(MODEL_LANES, 7.0), grad(MODEL_LANES * 64, 7.0);
        EXPECT_EQ(KalmanFil_GarchSt_ModelLogLikLanes(20, b.n, b.lanes.data(), 0, value.data(),
                                                     grad.data()),
                  -1);
        EXPECT_TRUE(std::all_of(value.begin(), value.end(), [](double v) { return v == 7.0; }));
        EXPECT_TRUE(std::all_of(grad.begin(), grad.end(), [](double v) { return v == 7.0; }));
    }
}

} // namespace

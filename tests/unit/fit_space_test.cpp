// The parameter space of the fit (space.h) through its C interface: each
// bound and whether its end is reached, the room beta and alpha share with
// one of them held, the held values it takes and refuses with the reason,
// the transforms against differences of themselves, the projected gradient
// on the bounds, the core's inverse, and a fit with sigma_eta held at 0.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "fit.h"
#include "loglik_fixture.h"
#include "space.h"

namespace {

// Room for the largest parameter vector, effects included. The transform test sizes its vectors by
// this and its Jacobians by its square, so no case can outgrow them.
constexpr int KM_TEST = FIT_MAX_PARAMS;

// One value per parameter in the form the C interface reads: NaN leaves a parameter free, any
// other value holds it. As a start, NaN means that no value is given. nu is held at infinity from
// the beginning, so a case about Student-t noise must set it back to NaN.
struct Held {
    double v[FIT_MAX_PARAMS];
    Held()
    {
        // The fill covers the slots of the effects too, so an effect is free unless a case says
        // otherwise.
        std::fill(v, v + FIT_MAX_PARAMS, NAN);
        v[FIT_NU] = INFINITY; // normal noise
    }
    // Returns the object itself so that holds can be chained, as in Held().at(FIT_BETA,
    // 0.5).at(FIT_ALPHA, 0.5). The reference may point to a temporary, so copy the result within
    // the same expression, as the case tables do.
    Held &at(int k, double x)
    {
        v[k] = x;
        return *this;
    }
};

// Builds the space for a start, a number of effects and the held values. The check is an EXPECT
// because an ASSERT needs a function that returns void; after a failure the test therefore carries
// on with whatever is in s.
Space space_of(int32_t init, const Held &held, int32_t k = 0)
{
    Space s;
    EXPECT_EQ(KalmanFil_GarchSt_SpaceInit(&s, init, k, held.v), 0);
    return s;
}

// -- the bounds of each parameter as a free one ------------------------------

struct BoundCase {
    const char *name;
    int32_t init;
    Held held;
    // Index of the parameter whose bound is read, one of FIT_PHI to FIT_NU.
    int k;
    double lo, hi;
    // 1 when the end itself is outside the space, 0 when the parameter may sit on it.
    int32_t lo_open, hi_open;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of the
// raw bytes of the struct. It has to stay in the namespace of the type.
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class SpaceBounds : public ::testing::TestWithParam<BoundCase> {};

// The ends are compared exactly, which also works for infinities. The held values 0.75 and 0.5 are
// exact in binary, so 1 - 0.75 is 0.25 to the bit; a value such as 0.7 could miss by a rounding.
TEST_P(SpaceBounds, AreTheModelsWithTheirEndsOpenOrClosed)
{
    const BoundCase &c = GetParam();
    const Space s = space_of(c.init, c.held);
    const SpaceBound b = KalmanFil_GarchSt_SpaceBound(&s, c.k);
    EXPECT_EQ(b.lo, c.lo);
    EXPECT_EQ(b.hi, c.hi);
    EXPECT_EQ(b.lo_open, c.lo_open);
    EXPECT_EQ(b.hi_open, c.hi_open);
}

const double INF = HUGE_VAL;

// phi is bounded by 1 only under the stationary start. beta and alpha share a room of 1, so beta
// held at 0.75 leaves alpha from 0 up to but not including 0.25. The lower end of sigma_eta is
// open here because it is free; held, it may be exactly 0.
INSTANTIATE_TEST_SUITE_P(
    Each, SpaceBounds,
    ::testing::Values(
        BoundCase{"phi_stationary", FIT_INIT_STATIONARY, Held(), FIT_PHI, -1.0, 1.0, 1, 1},
        BoundCase{"phi_known", FIT_INIT_KNOWN, Held(), FIT_PHI, -INF, INF, 1, 1},
        BoundCase{"phi_diffuse", FIT_INIT_DIFFUSE, Held(), FIT_PHI, -INF, INF, 1, 1},
        BoundCase{"sigma_eta", FIT_INIT_STATIONARY, Held(), FIT_SIGMA_ETA, 0.0, INF, 1, 1},
        BoundCase{"sigma_eps", FIT_INIT_KNOWN, Held(), FIT_SIGMA_EPS, 0.0, INF, 1, 1},
        BoundCase{"beta", FIT_INIT_STATIONARY, Held(), FIT_BETA, 0.0, 1.0, 0, 1},
        BoundCase{"alpha_beta_held", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 0.75), FIT_ALPHA,
                  0.0, 0.25, 0, 1},
        BoundCase{"beta_alpha_held", FIT_INIT_DIFFUSE, Held().at(FIT_ALPHA, 0.5), FIT_BETA, 0.0,
                  0.5, 0, 1},
        BoundCase{"mu", FIT_INIT_STATIONARY, Held(), FIT_MU, -INF, INF, 1, 1},
        // Student-t noise: inf, the normal model, is a closed end.
        BoundCase{"nu", FIT_INIT_STATIONARY, Held().at(FIT_NU, NAN), FIT_NU, 2.0, INF, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The order of the names is the order of the FIT_ indices, so a new parameter needs its name added
// here at the same position. An index just past either end gives a null pointer.
TEST(Space, NamesTheSevenInOrder)
{
    const char *names[] = {"phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu", "nu"};
    for (int k = 0; k < FIT_PARAMS; ++k)
        EXPECT_STREQ(KalmanFil_GarchSt_SpaceName(k), names[k]);
    EXPECT_EQ(KalmanFil_GarchSt_SpaceName(FIT_PARAMS), nullptr);
    EXPECT_EQ(KalmanFil_GarchSt_SpaceName(-1), nullptr);
    Space s;
    // FIT_INITS is refused as a start, and so is one effect more than the maximum. Both calls
    // return -1, where a space that is set up returns 0.
    EXPECT_EQ(KalmanFil_GarchSt_SpaceInit(&s, FIT_INITS, 0, Held().v), -1);
    EXPECT_EQ(KalmanFil_GarchSt_SpaceInit(&s, FIT_INIT_KNOWN, FIT_MAX_EFFECTS + 1, Held().v), -1);
}

// -- the checks: what the space takes and refuses, and why ---------------------

struct CheckCase {
    const char *name;
    int32_t init;
    Held fixed;
    // Start values, NaN where none is given; they are checked only once the fixed values have
    // passed.
    Held start;
    const char *why; // a part of the reason, or "" when inside
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class SpaceChecks : public ::testing::TestWithParam<CheckCase> {};

// Runs the two checks in the order they depend on each other: the held values first, then, only if
// they pass, the start values against the space those held values leave. With beta fixed at 0.6 a
// start alpha of 0.5 is refused because the sum is 1.1, while 0.39 gives 0.99 and is taken.
TEST_P(SpaceChecks, TakeOrRefuseWithTheReason)
{
    const CheckCase &c = GetParam();
    char why[512] = "";
    int32_t out = KalmanFil_GarchSt_SpaceCheckFixed(c.init, 0, c.fixed.v, why, sizeof why);
    if (!out) {
        const Space s = space_of(c.init, c.fixed);
        out = KalmanFil_GarchSt_SpaceCheckStart(&s, c.start.v, why, sizeof why);
    }
    if (*c.why) {
        EXPECT_EQ(out, 1);
        // A part of the message is enough, so a case can quote just the words that tell its reason
        // from the others.
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    } else {
        EXPECT_EQ(out, 0) << why;
    }
}

// sigma_eta shows why fixed and start differ: 0 may be held but not started from. Under the
// stationary start it may be held at 0 only when phi is held as well, while the known and diffuse
// starts take it with phi free. mu is likewise refused as free when the start is diffuse and phi
// is held at 1.
INSTANTIATE_TEST_SUITE_P(
    Each, SpaceChecks,
    ::testing::Values(
        CheckCase{"nothing_held", FIT_INIT_STATIONARY, Held(), Held(), ""},
        CheckCase{"phi_held_at_1_stationary", FIT_INIT_STATIONARY, Held().at(FIT_PHI, 1.0),
                  Held(), "phi must satisfy |phi| < 1 for the stationary start, got 1.0"},
        CheckCase{"phi_held_at_1_known", FIT_INIT_KNOWN, Held().at(FIT_PHI, 1.0), Held(), ""},
        CheckCase{"sigma_eps_held_at_0", FIT_INIT_KNOWN, Held().at(FIT_SIGMA_EPS, 0.0), Held(),
                  "sigma_eps must be > 0, got 0.0"},
        CheckCase{"sigma_eta_held_below_0", FIT_INIT_KNOWN, Held().at(FIT_SIGMA_ETA, -0.5),
                  Held(), "sigma_eta must be >= 0, got -0.5"},
        CheckCase{"sigma_eta_0_phi_free_stationary", FIT_INIT_STATIONARY,
                  Held().at(FIT_SIGMA_ETA, 0.0), Held(), "hold phi too"},
        CheckCase{"sigma_eta_0_phi_held", FIT_INIT_STATIONARY,
                  Held().at(FIT_SIGMA_ETA, 0.0).at(FIT_PHI, 0.5), Held(), ""},
        CheckCase{"sigma_eta_0_known", FIT_INIT_KNOWN, Held().at(FIT_SIGMA_ETA, 0.0), Held(), ""},
        CheckCase{"sigma_eta_0_diffuse", FIT_INIT_DIFFUSE, Held().at(FIT_SIGMA_ETA, 0.0), Held(),
                  ""},
        CheckCase{"sigma_eta_start_at_0", FIT_INIT_KNOWN, Held(), Held().at(FIT_SIGMA_ETA, 0.0),
                  "sigma_eta must be > 0, got 0.0"},
        CheckCase{"beta_held_at_0", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 0.0), Held(), ""},
        CheckCase{"alpha_held_below_0", FIT_INIT_STATIONARY, Held().at(FIT_ALPHA, -0.1), Held(),
                  "alpha must be >= 0, got -0.1"},
        CheckCase{"beta_held_at_1", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 1.0), Held(),
                  "beta must be < 1"},
        CheckCase{"both_held_sum_1", FIT_INIT_STATIONARY,
                  Held().at(FIT_BETA, 0.5).at(FIT_ALPHA, 0.5), Held(),
                  "beta = 0.5 + alpha = 0.5 is outside the parameter space"},
        CheckCase{"start_alpha_beyond_the_room", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 0.6),
                  Held().at(FIT_ALPHA, 0.5),
                  "alpha + beta must be < 1, got 1.1 (start alpha = 0.5, fixed beta = 0.6)"},
        CheckCase{"start_alpha_inside_the_room", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 0.6),
                  Held().at(FIT_ALPHA, 0.39), ""},
        CheckCase{"start_phi_outside", FIT_INIT_STATIONARY, Held(), Held().at(FIT_PHI, -1.0),
                  "|phi| < 1"},
        CheckCase{"mu_free_diffuse_phi_1", FIT_INIT_DIFFUSE, Held().at(FIT_PHI, 1.0), Held(),
                  "mu is not identified"},
        CheckCase{"mu_held_diffuse_phi_1", FIT_INIT_DIFFUSE,
                  Held().at(FIT_PHI, 1.0).at(FIT_MU, 0.0), Held(), ""},
        CheckCase{"mu_not_finite", FIT_INIT_KNOWN, Held().at(FIT_MU, INF), Held(),
                  "mu must be finite, got inf"}),
    [](const auto &info) { return std::string(info.param.name); });

// Here a complete point is checked at once, with no free or held distinction. sigma_eta = 0
// passes, though it is refused as a start value, and the sum decides between 0.6 + 0.39 = 0.99,
// which is inside, and 0.6 + 0.4 = 1, which is not.
TEST(Space, AGivenPointHoldsEveryValueAndTheSum)
{
    char why[256];
    const double inside[FIT_PARAMS] = {0.5, 0.0, 1.0, 0.6, 0.39, 0.0, INFINITY};
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckPoint(FIT_INIT_STATIONARY, 0, inside, why, 256), 0);
    const double sum[FIT_PARAMS] = {0.5, 0.1, 1.0, 0.6, 0.4, 0.0, INFINITY};
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckPoint(FIT_INIT_STATIONARY, 0, sum, why, 256), 1);
    EXPECT_STREQ(why, "alpha + beta must be < 1, got 1.0");
    // The reason is cut to the room given, and always ends.
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckPoint(FIT_INIT_STATIONARY, 0, sum, why, 6), 1);
    // Six bytes hold the five letters and the terminating zero.
    EXPECT_STREQ(why, "alpha");
    // An effect is any finite number.
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckValue(FIT_INIT_KNOWN, FIT_PARAMS, -1e300, 1, "gdp",
                                                why, 256),
              0);
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckValue(FIT_INIT_KNOWN, FIT_PARAMS, NAN, 1, "gdp", why,
                                                256),
              1);
    // The message opens with the name the caller passed, since an effect has no fixed name of its
    // own.
    EXPECT_STREQ(why, "gdp must be finite, got nan");
}

// -- the transforms -------------------------------------------------------------

struct TransformCase {
    const char *name;
    int32_t init;
    Held held;
    // An entry at a held position is not used; the held value replaces it.
    double th[FIT_PARAMS + 1]; // the six and one effect
};

void PrintTo(const TransformCase &c, std::ostream *os) { *os << c.name; }

class SpaceTransforms : public ::testing::TestWithParam<TransformCase> {};

// Takes a point to the free coordinates and back, then checks each column of the Jacobian against
// a central difference of the same transform. A change to the transform that is not carried into
// its Jacobian fails here.
TEST_P(SpaceTransforms, RoundTripAndTheJacobianIsTheirDerivative)
{
    const TransformCase &c = GetParam();
    const Space s = space_of(c.init, c.held, 1);
    double th[KM_TEST], u[KM_TEST], back[KM_TEST], J[KM_TEST * KM_TEST];
    // The held value wins over the table. In the case beta_held the table has 0.0 for beta, but
    // the point uses 0.7, which with alpha = 0.25 sums to 0.95 and stays inside.
    for (int k = 0; k < s.np; ++k)
        th[k] = std::isnan(c.held.v[k]) ? c.th[k] : c.held.v[k];
    KalmanFil_GarchSt_SpaceToFree(&s, th, u);
    // J is stored by rows, one for each of the np parameters with n_free entries, so the entry for
    // parameter k and free coordinate j is at k * n_free + j. The row length shrinks with each
    // parameter held.
    KalmanFil_GarchSt_SpaceFromFree(&s, u, back, J);
    for (int k = 0; k < s.np; ++k)
        if (!std::isinf(th[k])) // nu held at inf: normal noise
            EXPECT_NEAR(back[k], th[k], 1e-14 * (1.0 + std::fabs(th[k]))) << k;
    // Every point of u maps inside the space.
    char why[256];
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCheckPoint(c.init, 1, back, why, 256), 0) << why;
    for (int j = 0; j < s.n_free; ++j) {
        // With this step the truncation error is of order h squared, 1e-12, and the rounding error
        // about 1e-16 / 1e-6 = 1e-10. Both are well below the 1e-8 allowed; a much smaller step
        // would let rounding take over.
        const double h = 1e-6;
        // Jx only receives the Jacobians at the shifted points, so that J keeps the one at u.
        double up[KM_TEST], down[KM_TEST], tu[KM_TEST], td[KM_TEST], Jx[KM_TEST * KM_TEST];
        std::copy(u, u + s.n_free, up);
        std::copy(u, u + s.n_free, down);
        up[j] += h;
        down[j] -= h;
        KalmanFil_GarchSt_SpaceFromFree(&s, up, tu, Jx);
        KalmanFil_GarchSt_SpaceFromFree(&s, down, td, Jx);
        // The rows of held parameters are compared too: a held value does not move with u, so its
        // row must be zero.
        for (int k = 0; k < s.np; ++k)
            if (!std::isinf(th[k])) // nu held at inf: normal noise
                EXPECT_NEAR(J[k * s.n_free + j], (tu[k] - td[k]) / (2 * h), 1e-8) << k << " " << j;
    }
}

// The cases cover the branches of the space: phi beyond 1 where the start allows it, each way of
// sharing the room between beta and alpha, sigma_eta held at 0, and nu free at a finite value.
INSTANTIATE_TEST_SUITE_P(
    Each, SpaceTransforms,
    ::testing::Values(
        TransformCase{"all_free_stationary", FIT_INIT_STATIONARY, Held(),
                      {0.7, 0.4, 1.3, 0.6, 0.2, -2.0, INFINITY, 0.5}},
        TransformCase{"phi_beyond_1_known", FIT_INIT_KNOWN, Held(),
                      {1.4, 0.4, 1.3, 0.1, 0.8, 3.0, INFINITY, -0.5}},
        TransformCase{"beta_held", FIT_INIT_STATIONARY, Held().at(FIT_BETA, 0.7),
                      {-0.3, 0.4, 1.3, 0.0, 0.25, 0.0, INFINITY, 1.0}},
        TransformCase{"alpha_held_and_sigma_eta_at_0", FIT_INIT_DIFFUSE,
                      Held().at(FIT_ALPHA, 0.3).at(FIT_SIGMA_ETA, 0.0),
                      {0.9, 0.0, 2.0, 0.5, 0.0, 1.0, INFINITY, 0.0}},
        TransformCase{"nu_free", FIT_INIT_KNOWN, Held().at(FIT_NU, NAN),
                      {0.4, 0.3, 1.1, 0.5, 0.2, 0.0, 5.5, 0.3}}),
    [](const auto &info) { return std::string(info.param.name); });

// -- the projected gradient on the bounds -----------------------------------------

struct GradientCase {
    const char *name;
    int32_t init;
    Held held;
    // Where a row lists six values, the language sets the seventh, nu, to 0. That is harmless
    // because nu is held in those rows; a row with nu free must give all seven, here and in g.
    double th[FIT_PARAMS];
    double g[FIT_PARAMS]; // of the mean negative log-likelihood
    // The expected largest move of any coordinate, or HUGE_VAL when the gradient is not finite.
    double measure;
};

void PrintTo(const GradientCase &c, std::ostream *os) { *os << c.name; }

class SpaceProjectedGradient : public ::testing::TestWithParam<GradientCase> {};

// The measure is the length of a step against the gradient after it is brought back into the
// space. With beta held at 0.6 alpha has room up to 0.4; from 0.3 a slope of -0.3 asks for 0.6, is
// stopped at 0.4 and so counts as 0.1. The slope of 5.0 on the held beta does not count.
TEST_P(SpaceProjectedGradient, CountsOnlyWhatPointsIntoTheSpace)
{
    const GradientCase &c = GetParam();
    const Space s = space_of(c.init, c.held);
    const double measure = KalmanFil_GarchSt_SpaceProjectedGradient(&s, c.th, c.g);
    // Infinity needs an exact comparison, as the difference of two infinities is NaN.
    if (std::isinf(c.measure))
        EXPECT_EQ(measure, c.measure);
    else
        EXPECT_NEAR(measure, c.measure, 1e-15);
}

// For sum_at_1_along_it the step leads from (0.7, 0.3) to (0.9, 0.3); projected back to a sum of 1
// it is (0.8, 0.2), a move of 0.1. For nu_near_inf_pushed_out lambda is 1e-6 and its slope 1e12 *
// 1e-12 = 1, so the step is stopped at lambda = 0 after 1e-6.
INSTANTIATE_TEST_SUITE_P(
    Each, SpaceProjectedGradient,
    ::testing::Values(
        // Inside: |g|, a standard deviation's entry through its square.
        GradientCase{"inside", FIT_INIT_STATIONARY, Held(), {0.5, 0.5, 1.0, 0.3, 0.2, 0.0},
                     {1e-3, 2e-3, 0.0, 0.0, -4e-3, 0.0}, 4e-3},
        // sigma_eta at 0, f rising into the space: nothing left to gain.
        GradientCase{"sigma_eta_at_0_pushed_out", FIT_INIT_STATIONARY, Held(),
                     {0.5, 0.0, 1.0, 0.3, 0.2, 0.0}, {0.0, 0.25, 0.0, 0.0, 0.0, 0.0}, 0.0},
        GradientCase{"sigma_eta_at_0_pulled_in", FIT_INIT_STATIONARY, Held(),
                     {0.5, 0.0, 1.0, 0.3, 0.2, 0.0}, {0.0, -0.25, 0.0, 0.0, 0.0, 0.0}, 0.25},
        // phi on |phi| = 1 under the stationary start, not under the known.
        GradientCase{"phi_at_1_stationary", FIT_INIT_STATIONARY, Held(),
                     {1.0, 0.5, 1.0, 0.3, 0.2, 0.0}, {-0.5, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0},
        GradientCase{"phi_at_1_known", FIT_INIT_KNOWN, Held(), {1.0, 0.5, 1.0, 0.3, 0.2, 0.0},
                     {-0.5, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.5},
        // beta + alpha on the room, pushed along its normal: nothing; along it: half.
        GradientCase{"sum_at_1_pushed_out", FIT_INIT_STATIONARY, Held(),
                     {0.5, 0.5, 1.0, 0.7, 0.3, 0.0}, {0.0, 0.0, 0.0, -0.1, -0.1, 0.0}, 0.0},
        GradientCase{"sum_at_1_along_it", FIT_INIT_STATIONARY, Held(),
                     {0.5, 0.5, 1.0, 0.7, 0.3, 0.0}, {0.0, 0.0, 0.0, -0.2, 0.0, 0.0}, 0.1},
        // alpha alone on the room that a held beta leaves.
        GradientCase{"alpha_at_the_room_beta_held", FIT_INIT_STATIONARY,
                     Held().at(FIT_BETA, 0.6), {0.5, 0.5, 1.0, 0.6, 0.4, 0.0},
                     {0.0, 0.0, 0.0, 5.0, -0.3, 0.0}, 0.0},
        GradientCase{"alpha_inside_the_room_beta_held", FIT_INIT_STATIONARY,
                     Held().at(FIT_BETA, 0.6), {0.5, 0.5, 1.0, 0.6, 0.3, 0.0},
                     {0.0, 0.0, 0.0, 5.0, -0.3, 0.0}, 0.1},
        GradientCase{"not_finite", FIT_INIT_STATIONARY, Held(), {0.5, 0.5, 1.0, 0.3, 0.2, 0.0},
                     {0.0, NAN, 0.0, 0.0, 0.0, 0.0}, HUGE_VAL},
        // nu through lambda = 1/nu: at nu = inf g holds d/dlambda, whose push
        // below lambda = 0 does not count; inside, g_lambda = -nu^2 g_nu.
        GradientCase{"nu_at_inf_pushed_out", FIT_INIT_STATIONARY, Held().at(FIT_NU, NAN),
                     {0.5, 0.5, 1.0, 0.3, 0.2, 0.0, INF}, {0, 0, 0, 0, 0, 0, 0.3}, 0.0},
        GradientCase{"nu_at_inf_pulled_in", FIT_INIT_STATIONARY, Held().at(FIT_NU, NAN),
                     {0.5, 0.5, 1.0, 0.3, 0.2, 0.0, INF}, {0, 0, 0, 0, 0, 0, -0.3}, 0.3},
        GradientCase{"nu_inside", FIT_INIT_STATIONARY, Held().at(FIT_NU, NAN),
                     {0.5, 0.5, 1.0, 0.3, 0.2, 0.0, 10.0}, {0, 0, 0, 0, 0, 0, 1e-4}, 0.01},
        GradientCase{"nu_near_inf_pushed_out", FIT_INIT_STATIONARY, Held().at(FIT_NU, NAN),
                     {0.5, 0.5, 1.0, 0.3, 0.2, 0.0, 1e6}, {0, 0, 0, 0, 0, 0, -1e-12}, 1e-6}),
    [](const auto &info) { return std::string(info.param.name); });

// -- the corner of the stationary start ---------------------------------------------

struct CornerCase {
    const char *name;
    Held held;
    double th[FIT_PARAMS]; // phi = +-1, sigma_eta = 0
    double g[FIT_PARAMS];  // phi's entry at a fixed sigma_a^2; sigma_eta's not read
    // Slope in the state variance itself. It is given separately because at this corner
    // sigma_eta^2 / (1 - phi^2) is 0 / 0, so phi and sigma_eta no longer determine the variance.
    double g_state_var;
    double measure;
    // 1 when phi and sigma_eta are both free, which is what it takes to reach the corner.
    int32_t open;
};

void PrintTo(const CornerCase &c, std::ostream *os) { *os << c.name; }

class SpaceCorner : public ::testing::TestWithParam<CornerCase> {};

// Checks both whether the corner can be reached and the measure there. phi is judged as on a
// closed bound: at -1 a slope of -0.4 moves it in to -0.6 and counts 0.4, while a slope of +0.4 is
// stopped and counts nothing.
TEST_P(SpaceCorner, TestsPhiOnItsClosedBoundAndTheStateVarianceInside)
{
    const CornerCase &c = GetParam();
    const Space s = space_of(FIT_INIT_STATIONARY, c.held);
    EXPECT_EQ(KalmanFil_GarchSt_SpaceCornerOpen(&s), c.open);
    const double measure = KalmanFil_GarchSt_SpaceCornerMeasure(&s, c.th, c.g, c.g_state_var);
    if (std::isinf(c.measure))
        EXPECT_EQ(measure, c.measure);
    else
        EXPECT_NEAR(measure, c.measure, 1e-15);
}

// The first row carries a slope of 9.0 for sigma_eta and still expects 0, which pins down that
// this entry is ignored.
INSTANTIATE_TEST_SUITE_P(
    Each, SpaceCorner,
    ::testing::Values(
        // f falls towards phi = -1 (g > 0): the bound holds it, nothing left.
        CornerCase{"minus_1_pushed_out", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 9.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.0, 1},
        // f falls into the space: the corner is no maximum.
        CornerCase{"minus_1_pulled_in", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {-0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.4, 1},
        CornerCase{"plus_1_pushed_out", Held(), {1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {-0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.0, 1},
        CornerCase{"plus_1_pulled_in", Held(), {1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.4, 1},
        // sigma_a^2 is inside: either sign of its slope counts.
        CornerCase{"state_var_rising", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.25, 0.25, 1},
        CornerCase{"state_var_falling", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, -0.25, 0.25, 1},
        // The other coordinates as in the projected gradient.
        CornerCase{"mu_slope", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 0.0, 0.0, 0.0, 0.0, 3e-3}, 0.0, 3e-3, 1},
        CornerCase{"state_var_not_finite", Held(), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, NAN, HUGE_VAL, 1},
        // Closed only with phi and sigma_eta both free.
        CornerCase{"phi_held", Held().at(FIT_PHI, -0.5), {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0},
                   {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.0, 0},
        CornerCase{"sigma_eta_held", Held().at(FIT_SIGMA_ETA, 0.5),
                   {-1.0, 0.0, 1.0, 0.3, 0.2, 0.0}, {0.4, 0.0, 0.0, 0.0, 0.0, 0.0}, 0.0, 0.0,
                   0}),
    [](const auto &info) { return std::string(info.param.name); });

// The tolerance itself still counts as converged and the next double above it does not. A zero
// gradient is not enough when the log-likelihood is infinite or NaN.
TEST(Space, ConvergedIsAFiniteValueWithinTheTolerance)
{
    EXPECT_TRUE(KalmanFil_GarchSt_SpaceConverged(-10.0, FIT_GTOL));
    EXPECT_FALSE(KalmanFil_GarchSt_SpaceConverged(-10.0, std::nextafter(FIT_GTOL, 1.0)));
    EXPECT_FALSE(KalmanFil_GarchSt_SpaceConverged(-HUGE_VAL, 0.0));
    EXPECT_FALSE(KalmanFil_GarchSt_SpaceConverged(NAN, 0.0));
}

// The inequalities are strict because the search's points are starts: one with |phi| = 1, or with
// beta and alpha using up the whole budget, would lie on an open bound. alpha is held so that the
// pairs are tested against a room already partly taken.
TEST(Space, TheSearchBoxSharesTheRoomAndKeepsPhiInside)
{
    const Space s = space_of(FIT_INIT_STATIONARY, Held().at(FIT_ALPHA, 0.2));
    SpaceSearchBox box;
    KalmanFil_GarchSt_SpaceSearchBox(&s, &box);
    for (double phi : box.phi)
        EXPECT_LT(std::fabs(phi), 1.0);
    for (double share : box.share) {
        EXPECT_GT(share, 0.0);
        EXPECT_LT(share, 1.0);
    }
    for (const auto &ba : box.garch) {
        EXPECT_GT(ba[0], 0.0);
        EXPECT_GT(ba[1], 0.0);
        EXPECT_LT(ba[0] + ba[1], s.budget);
    }
}

// The variance is sigma_eta^2 / (1 - phi^2), here 0.25 / (1 - 0.36) = 0.390625. The derivatives
// come in the order phi, sigma_eta: d[0] is about 0.732 and d[1] is 1.5625.
TEST(Space, TheStationaryP0AndItsDerivatives)
{
    const double phi = 0.6, seta = 0.5, h = 1e-6;
    EXPECT_DOUBLE_EQ(KalmanFil_GarchSt_StationaryP0(phi, seta), 0.25 / 0.64);
    double d[2];
    KalmanFil_GarchSt_StationaryP0Derivatives(phi, seta, d);
    EXPECT_NEAR(d[0], (KalmanFil_GarchSt_StationaryP0(phi + h, seta) -
                       KalmanFil_GarchSt_StationaryP0(phi - h, seta)) / (2 * h), 1e-8);
    EXPECT_NEAR(d[1], (KalmanFil_GarchSt_StationaryP0(phi, seta + h) -
                       KalmanFil_GarchSt_StationaryP0(phi, seta - h)) / (2 * h), 1e-8);
}

// -- the core's inverse ----------------------------------------------------------------

TEST(FitInvert, GivesTheInverseAndRefusesASingularMatrix)
{
    // A product with the original is the identity.
    const int n = 4;
    double a[n * n], inv[n * n];
    // Adding 1 to the diagonal keeps the matrix well conditioned, which is what makes the 1e-14
    // below attainable.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a[i * n + j] = 1.0 / (1.0 + i + j) + (i == j ? 1.0 : 0.0);
    // The inversion overwrites its input, so the original is kept for the product.
    std::copy(a, a + n * n, inv);
    ASSERT_EQ(KalmanFil_GarchSt_FitInvert(n, inv, 0.0), 1);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int q = 0; q < n; ++q)
                acc += a[i * n + q] * inv[q * n + j];
            EXPECT_NEAR(acc, i == j ? 1.0 : 0.0, 1e-14);
        }
    // A row that repeats another: its pivot is exactly 0; or 0 but for
    // rounding (0.3 is not 3 times 0.1), which only rel tells.
    double same[4] = {1.0, 2.0, 2.0, 4.0};
    EXPECT_EQ(KalmanFil_GarchSt_FitInvert(2, same, 0.0), 0);
    const double near[4] = {0.1, 0.7, 0.3, 2.1};
    double copy[4];
    std::copy(near, near + 4, copy);
    EXPECT_EQ(KalmanFil_GarchSt_FitInvert(2, copy, 0.0), 1);
    // The call before has overwritten copy, so it must be filled again before the second try.
    std::copy(near, near + 4, copy);
    EXPECT_EQ(KalmanFil_GarchSt_FitInvert(2, copy, 1e-13), 0);
    double nan[4] = {1.0, NAN, 0.0, 1.0};
    // A NaN must lead to a refusal even with rel at 0, although comparisons with NaN are false.
    EXPECT_EQ(KalmanFil_GarchSt_FitInvert(2, nan, 0.0), 0);
    // The size has to be refused before any element is read, because a holds only 16 values.
    EXPECT_EQ(KalmanFil_GarchSt_FitInvert(FIT_MAX_PARAMS + 1, a, 0.0), 0);
}

// -- a fit with sigma_eta held at 0 ----------------------------------------------------

struct HeldZeroCase {
    const char *name;
    int32_t init;
    // Needed under the stationary start, where sigma_eta = 0 with phi free is refused.
    bool phi_held;
};

void PrintTo(const HeldZeroCase &c, std::ostream *os) { *os << c.name; }

class FitSigmaEtaHeldAtZero : public ::testing::TestWithParam<HeldZeroCase> {};

// Fits a series with the state noise switched off and expects a regular, converged result: the
// held value untouched and a covariance for what was estimated.
TEST_P(FitSigmaEtaHeldAtZero, ConvergesWithTheStateOnItsPath)
{
    const HeldZeroCase &c = GetParam();
    // The problem only points at the series, so it must live until the fit has returned.
    const auto series = loglik_fixture::make_series(400);
    FitProblem p{};
    p.T = int32_t(series.y.size());
    p.y = series.y.data();
    p.init = c.init;
    p.a0 = 1.5;
    p.p0 = 0.5;
    for (int k = 0; k < FIT_PARAMS; ++k)
        p.fixed[k] = p.start[k] = NAN;
    p.fixed[FIT_SIGMA_ETA] = 0.0;
    if (c.phi_held)
        p.fixed[FIT_PHI] = 0.5;
    p.method = FIT_LBFGS;
    p.maxiter = 2000;
    p.cov_type = FIT_COV_ROBUST;
    char why[256];
    // Confirms first that the space takes these held values, so that a later failure is about the
    // fit and not about a refused problem.
    ASSERT_EQ(KalmanFil_GarchSt_SpaceCheckFixed(p.init, 0, p.fixed, why, 256), 0) << why;
    FitResult r{};
    KalmanFil_GarchSt_Fit(&p, &r);
    ASSERT_EQ(r.status, FIT_OK);
    EXPECT_TRUE(r.converged) << r.gnorm;
    EXPECT_EQ(r.params[FIT_SIGMA_ETA], 0.0);
    // A held parameter has no sampling variance, and its entry is NaN and not 0, so it cannot be
    // mistaken for a precise estimate. The positive entry for sigma_eps shows that the free part
    // of the matrix was computed.
    EXPECT_TRUE(std::isnan(r.cov[FIT_SIGMA_ETA * FIT_PARAMS + FIT_SIGMA_ETA]));
    EXPECT_GT(r.cov[FIT_SIGMA_EPS * FIT_PARAMS + FIT_SIGMA_EPS], 0.0);
}

// Under the known and diffuse starts phi can stay free, as the initial variance does not come from
// phi and sigma_eta there.
INSTANTIATE_TEST_SUITE_P(
    Each, FitSigmaEtaHeldAtZero,
    ::testing::Values(HeldZeroCase{"stationary_phi_held", FIT_INIT_STATIONARY, true},
                      HeldZeroCase{"known", FIT_INIT_KNOWN, false},
                      HeldZeroCase{"diffuse", FIT_INIT_DIFFUSE, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

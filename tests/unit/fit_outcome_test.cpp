// The fit's outcome on series it cannot fit: a constant series drives the
// optimiser to a corner where it fails although the gradient there is flat;
// such an end is not converged, with or without the start search.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fit.h"

namespace {

struct FlatCase {
    const char *name;
    double level;
    int32_t T;
    int32_t search;
};

FitProblem flat_problem(const FlatCase &c, std::vector<double> &y, std::vector<double> &x)
{
    y.assign(std::size_t(c.T), c.level);
    x.assign(std::size_t(c.T), 1.0);
    FitProblem p{};
    p.T = c.T;
    p.y = y.data();
    p.x = x.data();
    p.init = FIT_INIT_STATIONARY;
    for (int k = 0; k < FIT_MAX_PARAMS; ++k)
        p.fixed[k] = p.start[k] = NAN;
    p.method = FIT_LBFGS;
    p.maxiter = 2000;
    p.cov_type = FIT_COV_NONE;
    p.search = c.search;
    return p;
}

class FlatSeries : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatSeries, AFailedOptimiserIsNotConverged)
{
    std::vector<double> y, x;
    FitProblem p = flat_problem(GetParam(), y, x);
    FitResult r{};
    KalmanFil_GarchSt_Fit(&p, &r);
    ASSERT_EQ(r.status, FIT_OK);
    // the case is one where the optimiser fails at a flat point
    ASSERT_EQ(r.stop, FIT_STOP_FAILURE) << "gnorm " << r.gnorm;
    EXPECT_EQ(r.converged, 0) << "gnorm " << r.gnorm << ", llf " << r.llf;
}

const FlatCase kFlat[] = {
    {"five", 5.0, 300, 0},
    {"five_searched", 5.0, 300, 2},
    {"negative", -2.5, 120, 0},
};

INSTANTIATE_TEST_SUITE_P(Constant, FlatSeries, ::testing::ValuesIn(kFlat),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

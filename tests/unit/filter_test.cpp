// The filter core on plain arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "worked_example.h"

namespace {

// Runs the filter on short series and checks its six result rows against stored reference bits,
// rounded worked examples and identities that hold at edge inputs. Apart from the test without
// periods, the cases go through run, which hands the filter a Rows pre-filled with a marker
// pattern and returns it for comparison. Exact checks compare bit patterns, not doubles, so that a
// NaN can match itself and the two zeros stay distinct.
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Six output rows, pre-filled with a pattern the filter never produces.
constexpr std::uint64_t kUnwritten = 0x7FF4DEADDEADBEEFull;

// The pointers in ptrs lead into the buffers of data. A move keeps those buffers, so run can
// return a Rows by value; in a copy, ptrs would still lead into the source's rows.
struct Rows {
    explicit Rows(std::size_t T) : data(FILTER_ROWS, std::vector<double>(T))
    {
        // The pattern is copied as raw bytes because a floating-point conversion could alter it,
        // and all_written would then miss the cells.
        for (auto &r : data)
            for (double &v : r)
                std::memcpy(&v, &kUnwritten, sizeof v);
        for (int r = 0; r < FILTER_ROWS; ++r)
            ptrs[r] = data[r].data();
    }
    // Compares with the one marker pattern instead of testing for NaN, so a NaN that the filter
    // computed counts as written.
    bool all_written() const
    {
        for (const auto &r : data)
            for (double v : r)
                if (bits(v) == kUnwritten)
                    return false;
        return true;
    }
    std::vector<std::vector<double>> data;
    double *ptrs[FILTER_ROWS];
};

Rows run(const std::vector<double> &y, const std::vector<double> &x, const FilterParams &p)
{
    // T comes from y alone, so x must be at least as long.
    Rows out(y.size());
    KalmanFil_GarchSt(static_cast<std::int32_t>(y.size()), y.data(), x.data(), p, out.ptrs);
    return out;
}

// Cases from the independent reference, exact to the bit.
struct ReferenceCase {
    const char *name;
    FilterParams params;
    std::vector<double> y, x;
    std::vector<std::vector<double>> rows;
};

// The included text lands inside the braces, so each entry must list its values in the member
// order of ReferenceCase.
const ReferenceCase kReference[] = {
#include "reference_cases.inc"
};

TEST(FilterReference, MatchesIndependentEvaluationBitForBit)
{
    for (const ReferenceCase &c : kReference) {
        SCOPED_TRACE(c.name);
        const Rows out = run(c.y, c.x, c.params);
        ASSERT_TRUE(out.all_written());
        for (int r = 0; r < FILTER_ROWS; ++r)
            for (std::size_t t = 0; t < c.y.size(); ++t)
                ASSERT_EQ(bits(out.data[r][t]), bits(c.rows[r][t]))
                    << "row " << r << " column " << t << ": " << out.data[r][t]
                    << " != " << c.rows[r][t];
    }
}

// The worked examples to the digits published with them.
struct Published {
    const char *name;
    FilterParams params;
    std::vector<double> y, x;
    std::vector<std::vector<double>> rows; // rounded as shown
    double rel;                            // half a unit in the last digit shown, relative
};

// The rows run v, K, 1/F, h, a, P. Column 0 of example 2 can be checked by hand: v = 0.1 + 0.7 =
// 0.8, F = 1.5 * 1.5 * 1 + 0.3 = 2.55, 1/F = 0.3921569 and K = 0.9 * 0.3 / 2.55 = 0.1058824.
const Published kPublished[] = {
    {"worked example 1",
     {0.5, 1, 1, 0.5, 0.25, 0, 1},
     {1, 2, 0.5},
     {1, 1, 2},
     {{std::begin(worked::kRows[0]), std::end(worked::kRows[0])},
      {std::begin(worked::kRows[1]), std::end(worked::kRows[1])},
      {std::begin(worked::kRows[2]), std::end(worked::kRows[2])},
      {std::begin(worked::kRows[3]), std::end(worked::kRows[3])},
      {std::begin(worked::kRows[4]), std::end(worked::kRows[4])},
      {std::begin(worked::kRows[5]), std::end(worked::kRows[5])}},
     worked::kRel},
    {"worked example 2",
     {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3},
     {0.1, -0.4, 2.0, 1.1, -0.2},
     {1, 0.5, 2, 1, 3},
     {{0.8, 0.1452941, 2.461529, 1.356172, -0.04668659},
      {0.1058824, 0.2012200, 0.06467689, 0.05695530, 0.02187956},
      {0.3921569, 0.8788028, 0.3593159, 0.3324451, 0.1318132},
      {1, 0.7853333, 0.5740147, 1.252292, 1.096602},
      {-0.7, -0.5452941, -0.4615286, -0.2561718, -0.1533134},
      {0.3, 0.2544118, 0.2000001, 0.1903582, 0.1844324}},
     5e-7},
};

TEST(FilterPublished, WorkedExamplesToTheDigitsShown)
{
    for (const Published &c : kPublished) {
        SCOPED_TRACE(c.name);
        const Rows out = run(c.y, c.x, c.params);
        for (int r = 0; r < FILTER_ROWS; ++r)
            for (std::size_t t = 0; t < c.y.size(); ++t) {
                const double want = c.rows[r][t];
                // The tolerance scales with the published value, so a published zero must be met
                // exactly.
                EXPECT_NEAR(out.data[r][t], want, c.rel * std::fabs(want))
                    << "row " << r << " column " << t;
            }
    }
}

TEST(FilterEdges, NoPeriodsReadsAndWritesNothing)
{
    const FilterParams p{0.5, 1, 1, 0.5, 0.25, 0, 1};
    // The smallest int32_t is included because computing T - 1 or -T from it would overflow.
    for (std::int32_t T : {0, -1, -100000, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(T);
        // Null inputs and a null row table: any access would fault.
        KalmanFil_GarchSt(T, nullptr, nullptr, p, nullptr);
    }
}

// A series with the awkward values a likelihood optimiser tries.
const std::vector<double> kY = {0.3, -1.2, 2.5, 0.0, -0.7, 1.1, 4.0, -3.3};
// The zero at index 4 is the only one. ZeroMultiplierGivesFEqualToP checks just the periods where
// x is zero and would pass without checking anything if it went.
const std::vector<double> kX = {1.0, 0.5, 2.0, 1.0, 0.0, 3.0, 1.0, 0.25};

TEST(FilterEdges, NoGarchWeightsKeepTheFactorAtOne)
{
    const FilterParams p{0.8, 0.5, 1.3, 0.0, 0.0, 0.2, 1.5};
    const Rows out = run(kY, kX, p);
    const double S = p.sigma_eps * p.sigma_eps;
    for (std::size_t t = 0; t < kY.size(); ++t) {
        EXPECT_EQ(bits(out.data[FILTER_ROW_H][t]), bits(1.0)) << t;
        // Then F is the ordinary filter's S * x_t + P.
        const double F = S * kX[t] + out.data[FILTER_ROW_P][t];
        // Bit equality needs the filter's own rounding: one product, one sum, one division. Fusing
        // the product and sum on one side only could change the last bit.
        EXPECT_EQ(bits(out.data[FILTER_ROW_INVF][t]), bits(1.0 / F)) << t;
    }
}

TEST(FilterEdges, ZeroMultiplierGivesFEqualToP)
{
    const FilterParams p{0.9, 0.3, 2.0, 0.5, 0.4, 0.0, 0.7};
    const Rows out = run(kY, kX, p);
    for (std::size_t t = 0; t < kY.size(); ++t)
        if (kX[t] == 0.0) {
            const double P = out.data[FILTER_ROW_P][t];
            // An h other than 1 shows that the weights did move it, so F = P below comes from the
            // zero in x.
            EXPECT_NE(bits(out.data[FILTER_ROW_H][t]), bits(1.0)) << "h must play no part";
            EXPECT_EQ(bits(out.data[FILTER_ROW_INVF][t]), bits(1.0 / P)) << t;
            // Not simplified to phi, since multiplying and dividing by P each round and may miss
            // phi by a bit.
            EXPECT_EQ(bits(out.data[FILTER_ROW_K][t]), bits((p.phi * P) / P)) << t;
        }
}

// Non-finite values are not guarded against: they carry on to the last
// period, and every period is still written.
struct NonFinite {
    const char *name;
    FilterParams params;
    std::vector<double> y, x;
    std::size_t first_bad; // first column whose row 2 (1/F) is not finite
};

// In the NaN case the bad value sits at index 2, but 1/F there uses only x, h and P, which no
// later observation touches. The next update carries it into h and P, hence first_bad = 3.
const NonFinite kNonFinite[] = {
    // P_0 = 0 and x_0 = 0: F = 0 in period 0.
    {"F is zero", {0.5, 1, 1, 0.5, 0.25, 0, 0}, kY, {0, 1, 1, 1, 1, 1, 1, 1}, 0},
    // S = 0: h divides by zero in its first update.
    {"sigma_eps is zero", {0.5, 1, 0, 0.5, 0.25, 0, 1}, kY, kX, 1},
    {"NaN observation", {0.5, 1, 1, 0.5, 0.25, 0, 1},
     {0.3, -1.2, std::nan(""), 0.0, -0.7, 1.1, 4.0, -3.3}, kX, 3},
    // P_0 infinite: F is infinite, so 1/F = 0 is finite but K is NaN.
    {"infinite start", {0.5, 1, 1, 0.5, 0.25, 0, kInf}, kY, kX, 1},
};

TEST(FilterEdges, NonFiniteValuesCarryToTheEnd)
{
    for (const NonFinite &c : kNonFinite) {
        SCOPED_TRACE(c.name);
        const Rows out = run(c.y, c.x, c.params);
        EXPECT_TRUE(out.all_written());
        for (std::size_t t = 0; t < c.first_bad; ++t)
            EXPECT_TRUE(std::isfinite(out.data[FILTER_ROW_INVF][t])) << t;
        // Starts no earlier than column 1: when F is zero in period 0, that column's a, h and P
        // are still the finite starting values. From there on at least one of the three must be
        // non-finite.
        for (std::size_t t = std::max<std::size_t>(c.first_bad, 1); t < c.y.size(); ++t)
            EXPECT_FALSE(std::isfinite(out.data[FILTER_ROW_P][t]) &&
                         std::isfinite(out.data[FILTER_ROW_H][t]) &&
                         std::isfinite(out.data[FILTER_ROW_A][t]))
                << "column " << t << " lost the non-finite value";
        EXPECT_FALSE(std::isfinite(out.data[FILTER_ROW_INVF][c.first_bad]));
    }
}

TEST(FilterEdges, FZeroGivesInfiniteReciprocalAndNaNGain)
{
    // F = 1 * 0 * 1 + 0 is a positive zero, so the reciprocal is plus infinity; a negative zero
    // would give minus infinity.
    const FilterParams p{0.5, 1, 1, 0.5, 0.25, 0, 0};
    const Rows out = run({1, 2}, {0, 1}, p);
    EXPECT_EQ(out.data[FILTER_ROW_INVF][0], kInf);
    EXPECT_TRUE(std::isnan(out.data[FILTER_ROW_K][0])); // 0 / 0
}

TEST(FilterEdges, SignOfTheSigmasChangesNoBit)
{
    // The sigmas enter only as squares, so flipping a sign must leave the rows identical. The pass
    // with both signs positive repeats the base run and checks that it is reproducible.
    const FilterParams base{0.7, 0.4, 1.1, 0.6, 0.3, -0.2, 0.9};
    const Rows want = run(kY, kX, base);
    for (double se : {1.0, -1.0})
        for (double so : {1.0, -1.0}) {
            FilterParams p = base;
            p.sigma_eta *= se;
            p.sigma_eps *= so;
            const Rows got = run(kY, kX, p);
            for (int r = 0; r < FILTER_ROWS; ++r)
                EXPECT_EQ(0, std::memcmp(got.data[r].data(), want.data[r].data(),
                                         sizeof(double) * kY.size()))
                    << "row " << r << " with signs " << se << ", " << so;
        }
}

} // namespace

// The smoother against the conditional mean and variance of the joint
// Gaussian of states and observations, solved directly in long double; the
// forward simulation against the filter run over the paths it draws.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "filter_step.h"
#include "smoother.h"

namespace {

using LD = long double;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
    const char *name;
    FilterParams p;
    bool diffuse;             // first period diffuse (the rows' convention)
    std::vector<int> missing; // periods with no observation
};

// Owns the row vectors and a table of pointers into them, in the order the smoother reads. The
// table is valid only after point() and until a vector grows. Moving a Rows keeps the buffers and
// so the pointers, but a copy would still point into its source until point() is called on it.
struct Rows {
    std::vector<double> v, k, invf, h, a, P;
    std::vector<int8_t> kind; // MODEL_PERIOD_*
    const double *ptr[FILTER_ROWS];
    void point()
    {
        ptr[FILTER_ROW_V] = v.data();
        ptr[FILTER_ROW_K] = k.data();
        ptr[FILTER_ROW_INVF] = invf.data();
        ptr[FILTER_ROW_H] = h.data();
        ptr[FILTER_ROW_A] = a.data();
        ptr[FILTER_ROW_P] = P.data();
    }
};

// Fixed waves instead of random draws, so each run sees the same data. Period 4 gets a jump: the
// waves give about -1.06 there and the series holds about 1.94.
std::vector<double> series(int T)
{
    std::vector<double> y;
    for (int t = 0; t < T; ++t)
        y.push_back(1.3 * std::sin(0.9 * t) + 0.5 * std::cos(2.3 * t) + (t == 4 ? 3.0 : 0.0));
    return y;
}

// Cycles through 0.5, 0.75, 1.0 and 1.25, so the noise variance differs between neighbouring
// periods and stays positive, which exact needs for a positive definite system.
std::vector<double> multipliers(int T)
{
    std::vector<double> x;
    for (int t = 0; t < T; ++t)
        x.push_back(0.5 + 0.25 * (t % 4));
    return x;
}

// The case's list alone decides what is missing. The series keeps an ordinary number in those
// periods, so pass and exact must ask here before they use y[t].
bool is_missing(const Case &c, int t)
{
    for (int m : c.missing)
        if (m == t)
            return true;
    return false;
}

// The rows with missing periods and a diffuse first period as the model's
// pass lays them out; over observed periods the same update as the filter.
Rows pass(const Case &c, const std::vector<double> &y, const std::vector<double> &x)
{
    const int T = static_cast<int>(y.size());
    const FilterParams &p = c.p;
    const double Q = p.sigma_eta * p.sigma_eta, S = p.sigma_eps * p.sigma_eps;
    Rows r;
    double a = p.a0, P = p.p0, h = 1.0;
    bool seen = false; // the diffuse period has passed
    for (int t = 0; t < T; ++t) {
        const double H = (S * h) * x[t];
        // The rows hold the state as predicted before y[t] is seen, so they are stored ahead of
        // the updates below. The diffuse branches then replace the stored a and P, which mean
        // nothing while the state is unknown.
        r.h.push_back(h);
        r.a.push_back(a);
        r.P.push_back(P);
        double v, K, invf;
        // Gaps ahead of the first observation must be caught before the ordinary missing branch,
        // which would store the case's a0 and p0 as if they were known. The local a and P stay
        // untouched here, since the diffuse period sets both. This relies on phi not being 0, as
        // in each case below.
        if (c.diffuse && is_missing(c, t) && !seen) {
            // The diffuse stage: nothing is known of the state yet.
            r.a.back() = 0.0;
            r.P.back() = std::numeric_limits<double>::infinity();
            v = kNaN, K = 0.0, invf = 0.0;
            h = (p.beta * h + ((1.0 - p.beta) - p.alpha)) + p.alpha * h * x[t];
            r.kind.push_back(MODEL_PERIOD_BEFORE_DIFFUSE);
        } else if (is_missing(c, t)) {
            // A zero gain and a zero 1 / F say that the period brings no information. The state is
            // only carried forward, and h moves by the expected squared noise, h * x[t], in place
            // of v * v / S.
            v = kNaN, K = 0.0, invf = 0.0;
            a = p.phi * a;
            P = p.phi * p.phi * P + Q;
            h = (p.beta * h + ((1.0 - p.beta) - p.alpha)) + p.alpha * h * x[t];
            r.kind.push_back(MODEL_PERIOD_MISSING);
        } else if (c.diffuse && !seen) {
            seen = true;
            r.a.back() = 0.0;
            r.P.back() = std::numeric_limits<double>::infinity();
            // These are limits as P grows without bound: phi * P / (H + P) tends to phi and 1 / F
            // to 0. The row keeps v = y[t] because the unknown state is given mean 0.
            v = y[t], K = p.phi, invf = 0.0;
            a = p.phi * y[t];
            // One observation pins the state down to within its noise variance H. In the diffuse
            // random walk H = 1.44 * 0.5 = 0.72 in period 0, so the next P is 0.72 + 0.25 = 0.97.
            P = p.phi * p.phi * H + Q;
            h = (p.beta * h + ((1.0 - p.beta) - p.alpha)) + p.alpha * h * x[t];
            r.kind.push_back(MODEL_PERIOD_DIFFUSE);
        } else {
            v = y[t] - a;
            // F and K must be formed from the predicted P before it is overwritten. For the
            // constant variance case in period 0: H = 0.405, P = 2, F = 2.405, v = 0.5 - 0.7 =
            // -0.2, K = 1.9 / 2.405 = 0.79, next a = 0.665 - 0.158 = 0.507 and next P = 1.965 -
            // 1.501 = 0.464.
            const double F = H + P;
            K = p.phi * P / F, invf = 1.0 / F;
            a = p.phi * a + K * v;
            P = (p.phi * p.phi * P + Q) - K * K * F;
            // Only here does h react to the data. With beta = alpha = 0 the intercept is 1 and h
            // stays at 1, which makes the noise variance depend on x alone.
            h = (p.beta * h + ((1.0 - p.beta) - p.alpha)) + p.alpha * v * v / S;
            r.kind.push_back(MODEL_PERIOD_OBSERVED);
        }
        r.v.push_back(v);
        r.k.push_back(K);
        r.invf.push_back(invf);
    }
    // Has to follow the last push_back, as growth moves the buffers the table points to.
    r.point();
    return r;
}

// Solves A X = B in place (A n x n symmetric positive definite, B n x m).
void solve(std::vector<std::vector<LD>> A, std::vector<std::vector<LD>> &B)
{
    // A is a copy that the elimination destroys, while B belongs to the caller and ends up holding
    // X.
    const std::size_t n = A.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            // No row exchanges are needed: the pivots of a symmetric positive definite matrix stay
            // positive throughout the elimination.
            const LD f = A[j][i] / A[i][i];
            for (std::size_t k = i; k < n; ++k)
                A[j][k] -= f * A[i][k];
            for (std::size_t k = 0; k < B[i].size(); ++k)
                B[j][k] -= f * B[i][k];
        }
    }
    // The test decrements after comparing, so the unsigned index visits n - 1 down to 0 and stops
    // without wrapping round. Rows below i are already solved when row i uses them.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t k = 0; k < B[i].size(); ++k) {
            LD s = B[i][k];
            for (std::size_t j = i + 1; j < n; ++j)
                s -= A[i][j] * B[j][k];
            B[i][k] = s / A[i][i];
        }
    }
}

// One entry per period in each vector, missing periods included.
struct Exact {
    std::vector<LD> state, state_var, noise, noise_var;
};

// E and Var of each state and each noise given the observed y, the noise
// variances H_t taken from the pass's h row (known given the past). A
// diffuse start is the limit of a vague one, p0 = 1e9.
Exact exact(const Case &c, const std::vector<double> &y, const std::vector<double> &x,
            const Rows &rows)
{
    const int T = static_cast<int>(y.size());
    // Casting the first factor makes the whole product long double; squaring in double first would
    // carry its rounding into the reference.
    const LD phi = c.p.phi, Q = (LD)c.p.sigma_eta * c.p.sigma_eta,
             S = (LD)c.p.sigma_eps * c.p.sigma_eps;
    // State variances near 1e9 cancel down to ordinary size when vs is formed below, which costs
    // about nine digits. Double would keep only about seven of its sixteen.
    const LD p0 = c.diffuse ? 1e9L : (LD)c.p.p0, a0 = c.diffuse ? 0.0L : (LD)c.p.a0;
    std::vector<LD> H(T), mean(T);
    std::vector<std::vector<LD>> C(T, std::vector<LD>(T)); // Cov(alpha_s, alpha_t)
    std::vector<LD> var(T);
    LD m = a0, v = p0;
    for (int t = 0; t < T; ++t) {
        // The h row is the same one the smoother is given, so the comparison tests the smoothing
        // and not the variance recursion. mean and var are the moments before any data, hence
        // stored before m and v move on.
        H[t] = S * rows.h[t] * x[t];
        mean[t] = m;
        var[t] = v;
        m = phi * m;
        v = phi * phi * v + Q;
    }
    for (int s = 0; s < T; ++s)
        for (int t = s; t < T; ++t) {
            // For t >= s the later shocks are independent of alpha_s, so the covariance is phi^(t
            // - s) times var[s]. With phi = 0.9, s = 2 and t = 4 that is 0.81 * var[2]; for s = t
            // the empty product leaves var[s].
            LD f = 1.0L;
            for (int k = s; k < t; ++k)
                f *= phi;
            C[s][t] = C[t][s] = f * var[s];
        }
    // A missing period is left out of the system altogether. The indices i and j below count
    // observations, and obs turns them back into periods.
    std::vector<int> obs;
    for (int t = 0; t < T; ++t)
        if (!is_missing(c, t))
            obs.push_back(t);
    const std::size_t n = obs.size();
    std::vector<std::vector<LD>> Syy(n, std::vector<LD>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            Syy[i][j] = C[obs[i]][obs[j]] + (i == j ? H[obs[i]] : 0.0L);
    // Columns: the centred observations, then Cov(y_obs, alpha_t) and Cov(y_obs, e_t).
    std::vector<std::vector<LD>> B(n, std::vector<LD>(1 + 2 * T));
    for (std::size_t i = 0; i < n; ++i) {
        B[i][0] = y[obs[i]] - mean[obs[i]];
        for (int t = 0; t < T; ++t) {
            B[i][1 + t] = C[obs[i]][t];
            // A noise covaries only with its own observation. With T = 12, column 0 is the centred
            // data, 1 to 12 the states and 13 to 24 the noises; a missing period's noise column is
            // all zero, so its mean stays 0 and its variance H[t].
            B[i][1 + T + t] = obs[i] == t ? H[t] : 0.0L;
        }
    }
    // The covariances are needed again after solve has overwritten B with the solution.
    const auto cov = B;
    solve(Syy, B);
    Exact e;
    for (int t = 0; t < T; ++t) {
        // Starts from the moments before the data and adds the Gaussian correction. With a single
        // observation, var 2, H 1 and y - mean = 3, the solved weight is 3 / 3 = 1: the state
        // rises by 2, the noise becomes 1, and the state variance falls to 2 - 4 / 3 = 2 / 3.
        LD ms = mean[t], vs = C[t][t], me = 0.0L, ve = H[t];
        for (std::size_t i = 0; i < n; ++i) {
            ms += cov[i][1 + t] * B[i][0];
            vs -= cov[i][1 + t] * B[i][1 + t];
            me += cov[i][1 + T + t] * B[i][0];
            ve -= cov[i][1 + T + t] * B[i][1 + T + t];
        }
        e.state.push_back(ms);
        e.state_var.push_back(vs);
        e.noise.push_back(me);
        e.noise_var.push_back(ve);
    }
    return e;
}

// Missing periods must lie in 0 to 11, as the test runs 12. The first case's p0 is the stationary
// variance, 0.36 / 0.36 = 1. The zeros for a0 and p0 in the diffuse cases reach neither result:
// pass overwrites them and exact puts in its vague start.
const Case kCases[] = {
    {"stationary start, GARCH factor", {0.8, 0.6, 1.1, 0.6, 0.25, 0.0, 0.6 * 0.6 / (1 - 0.64)},
     false, {}},
    {"known start, constant variance", {0.95, 0.4, 0.9, 0.0, 0.0, 0.7, 2.0}, false, {}},
    {"random walk, missing periods", {1.0, 0.5, 1.2, 0.5, 0.3, 0.2, 3.0}, false, {3, 7, 11}},
    {"last period missing", {0.7, 0.8, 0.6, 0.2, 0.5, 0.0, 1.0}, false, {11}},
    {"diffuse start, random walk", {1.0, 0.5, 1.2, 0.4, 0.2, 0.0, 0.0}, true, {}},
    {"diffuse start, missing periods", {0.9, 0.5, 1.2, 0.4, 0.2, 0.0, 0.0}, true, {2, 5}},
    {"diffuse start after missing ones", {0.9, 0.5, 1.2, 0.4, 0.2, 0.0, 0.0}, true, {0, 1, 6}},
};

TEST(Smoother, AgreesWithTheJointGaussian)
{
    const int T = 12;
    const auto y = series(T);
    const auto x = multipliers(T);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const Rows rows = pass(c, y, x);
        std::vector<double> s(T), sv(T), e(T), ev(T);
        KalmanFil_GarchSt_Smooth(T, rows.ptr, rows.kind.data(), x.data(), c.p.phi, c.p.sigma_eta, c.p.sigma_eps, s.data(),
                                 sv.data(), e.data(), ev.data());
        const Exact ex = exact(c, y, x, rows);
        // The vague start stands for the diffuse one to about 1e-8 relative.
        const double tol = c.diffuse ? 1e-6 : 1e-11;
        for (int t = 0; t < T; ++t) {
            SCOPED_TRACE(t);
            // Means can lie near zero, so their tolerance has an absolute part; the variances are
            // positive and are held to a purely relative one.
            EXPECT_NEAR(s[t], (double)ex.state[t], tol * (1 + std::fabs((double)ex.state[t])));
            EXPECT_NEAR(sv[t], (double)ex.state_var[t], tol * (double)ex.state_var[t]);
            EXPECT_NEAR(e[t], (double)ex.noise[t], tol * (1 + std::fabs((double)ex.noise[t])));
            EXPECT_NEAR(ev[t], (double)ex.noise_var[t], tol * (double)ex.noise_var[t]);
            if (is_missing(c, t)) {
                // Exact equality, since no observation bears on this noise and not even rounding
                // should enter.
                EXPECT_EQ(e[t], 0.0);
            } else {
                // The state and the noise add up to the observation.
                EXPECT_NEAR(s[t] + e[t], y[t], 1e-12 * (1 + std::fabs(y[t])));
            }
        }
    }
}

TEST(Smoother, OnTheFiltersOwnRowsAndOptionalOutputs)
{
    const int T = 40;
    const auto y = series(T);
    const FilterParams p{0.9, 0.5, 1.0, 0.7, 0.2, 0.0, 0.25 / (1 - 0.81)};
    // One block holds the rows end to end, row r starting at r * T. The literal 6 has to cover
    // FILTER_ROWS.
    std::vector<double> out(6 * T);
    double *rows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = out.data() + r * T;
    // The temporary vector of ones lives until the end of the full expression, so its pointer is
    // good for the whole call.
    KalmanFil_GarchSt(T, y.data(), std::vector<double>(T, 1.0).data(), p, rows);
    const double *crows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        crows[r] = rows[r];
    std::vector<double> s(T), sv(T), e(T), ev(T), s2(T);
    KalmanFil_GarchSt_Smooth(T, crows, nullptr, nullptr, p.phi, p.sigma_eta, p.sigma_eps, s.data(), sv.data(), e.data(),
                             ev.data());
    // Asks for the states alone; they must equal the earlier ones exactly, whatever other outputs
    // were requested.
    KalmanFil_GarchSt_Smooth(T, crows, nullptr, nullptr, p.phi, p.sigma_eta, p.sigma_eps, s2.data(), nullptr, nullptr,
                             nullptr);
    EXPECT_EQ(s, s2);
    // The last period's smoothed state is its filtered one: a + P v / F.
    const int L = T - 1;
    EXPECT_DOUBLE_EQ(s[L], rows[4][L] + rows[5][L] * (rows[0][L] * rows[2][L]));
    // The same quantity is P * H / F: with P = 2 and H = 0.5, F is 2.5 and 2 - 4 / 2.5 = 0.4.
    EXPECT_DOUBLE_EQ(sv[L], rows[5][L] - rows[5][L] * rows[5][L] * rows[2][L]);
    for (int t = 0; t < T; ++t) {
        EXPECT_GT(sv[t], 0.0);
        // Smoothing conditions on the present and later data as well as the past, so it cannot
        // leave more variance than the prediction had.
        EXPECT_LE(sv[t], rows[5][t]);
        EXPECT_GT(ev[t], 0.0);
    }
    // An empty sample with null outputs has nothing to compare; the call only has to return.
    KalmanFil_GarchSt_Smooth(0, crows, nullptr, nullptr, p.phi, p.sigma_eta, p.sigma_eps, nullptr, nullptr, nullptr,
                             nullptr);
}

TEST(Simulate, DrawsWhatTheFilterReadsBack)
{
    const int steps = 30;
    const int64_t paths = 3;
    const FilterParams p{0.85, 0.4, 0.9, 0.6, 0.3, 0.5, 0.7};
    const double S = p.sigma_eps * p.sigma_eps;
    // The draws are stored path by path, step j of path q at q * steps + j, while the multipliers
    // in x are shared by the paths.
    std::vector<double> x(steps), z(paths * steps);
    for (int j = 0; j < steps; ++j)
        x[j] = 0.5 + 0.1 * (j % 5);
    for (std::size_t i = 0; i < z.size(); ++i)
        z[i] = 1.5 * std::sin(1.7 * i + 0.2);
    std::vector<double> y(z.size()), h(z.size()), f(z.size()), a(z.size());
    // The filter starts with h = 1: from there the paths read back exactly.
    KalmanFil_GarchSt_Simulate(steps, paths, x.data(), p, 1.0, 0.0, z.data(), y.data(), h.data(),
                               f.data(), a.data());
    for (int64_t q = 0; q < paths; ++q) {
        SCOPED_TRACE(q);
        std::vector<double> out(6 * steps);
        double *rows[FILTER_ROWS];
        for (int r = 0; r < FILTER_ROWS; ++r)
            rows[r] = out.data() + r * steps;
        KalmanFil_GarchSt(steps, y.data() + q * steps, x.data(), p, rows);
        for (int j = 0; j < steps; ++j) {
            const std::size_t i = q * steps + j;
            // The simulation sets y to a + sqrt(F) z, so the filter's innovation must return the
            // scaled draw. It gets there by subtracting a from y again, hence a tolerance and not
            // equality.
            EXPECT_NEAR(rows[0][j], std::sqrt(f[i]) * z[i], 1e-12 * (1 + std::fabs(y[i])));
            EXPECT_NEAR(rows[2][j] * f[i], 1.0, 1e-12);
            EXPECT_NEAR(rows[3][j], h[i], 1e-12 * h[i]);
            EXPECT_NEAR(rows[4][j], a[i], 1e-12 * (1 + std::fabs(a[i])));
            // The simulation does not hand out P, so it is recovered as F less the noise variance.
            EXPECT_NEAR(rows[5][j], f[i] - (S * h[i]) * x[j], 1e-12 * f[i]);
        }
    }
    // Started from another factor: its first two steps by hand.
    const double h0 = 1.7;
    KalmanFil_GarchSt_Simulate(steps, 1, x.data(), p, h0, 0.0, z.data(), y.data(), h.data(),
                               f.data(), a.data());
    EXPECT_EQ(h[0], h0);
    // With S = 0.81, h0 = 1.7, x = 0.5 and p0 = 0.7 this is 0.6885 + 0.7 = 1.3885.
    EXPECT_EQ(f[0], (S * h0) * x[0] + p.p0);
    EXPECT_EQ(a[0], p.a0);
    const double v0 = std::sqrt(f[0]) * z[0];
    EXPECT_EQ(y[0], p.a0 + v0);
    // The equality is exact, so the grouping matters: floating-point sums and products change in
    // the last bits when regrouped.
    EXPECT_EQ(h[1], (p.beta * h0 + ((1.0 - p.beta) - p.alpha)) + ((p.alpha * v0) * v0) / S);
    EXPECT_EQ(a[1], p.phi * p.a0 + ((p.phi * p.p0) / f[0]) * v0);
}

TEST(Simulate, PathsAreIndependentAndTheMeanIsAdded)
{
    const int steps = 8;
    const FilterParams p{0.5, 1.0, 1.0, 0.3, 0.4, -1.0, 2.0};
    std::vector<double> z(4 * steps);
    for (std::size_t i = 0; i < z.size(); ++i)
        z[i] = std::cos(0.9 * i);
    std::vector<double> all(z.size()), one(steps), shifted(steps);
    KalmanFil_GarchSt_Simulate(steps, 4, nullptr, p, 1.0, 0.0, z.data(), all.data(), nullptr,
                               nullptr, nullptr);
    // Path 2 drawn alone from its own slice of z, to be matched against its place among the four.
    KalmanFil_GarchSt_Simulate(steps, 1, nullptr, p, 1.0, 0.0, z.data() + 2 * steps, one.data(),
                               nullptr, nullptr, nullptr);
    KalmanFil_GarchSt_Simulate(steps, 1, nullptr, p, 1.0, 10.0, z.data() + 2 * steps,
                               shifted.data(), nullptr, nullptr, nullptr);
    for (int j = 0; j < steps; ++j) {
        EXPECT_EQ(all[2 * steps + j], one[j]);
        // Adding the mean rounds the sum, so this comparison needs a tolerance where the one above
        // does not.
        EXPECT_NEAR(shifted[j], one[j] + 10.0, 1e-12);
    }
    // A negative variance gives NaN draws, not a crash.
    const FilterParams bad{0.5, 1.0, 1.0, 0.3, 0.4, 0.0, -5.0};
    // With a multiplier of 1 the first F is 1 - 5 = -4, whose square root is NaN. The NaN enters
    // the next a and h and so reaches the last step.
    KalmanFil_GarchSt_Simulate(steps, 1, nullptr, bad, 1.0, 0.0, z.data(), one.data(), nullptr,
                               nullptr, nullptr);
    EXPECT_TRUE(std::isnan(one[0]));
    EXPECT_TRUE(std::isnan(one[steps - 1]));
}

TEST(Simulate, APathInPiecesIsThePathAtOnce)
{
    const int64_t steps = 50;
    const FilterParams p{0.85, 0.4, 0.9, 0.6, 0.3, 0.5, 0.7};
    std::vector<double> x(steps), z(steps);
    for (int64_t j = 0; j < steps; ++j) {
        x[j] = 0.5 + 0.1 * (j % 5);
        z[j] = 1.5 * std::sin(1.3 * j + 0.4);
    }
    std::vector<double> whole(steps), h(steps), f(steps), a(steps);
    KalmanFil_GarchSt_Simulate(int32_t(steps), 1, x.data(), p, 1.2, 0.3, z.data(), whole.data(),
                               h.data(), f.data(), a.data());
    // Cutting at 0 makes the first piece empty, and cutting at steps the second.
    for (const int64_t cut : {int64_t(0), int64_t(1), int64_t(17), steps}) {
        SCOPED_TRACE(cut);
        // NaN compares unequal to everything, so an entry that neither piece writes fails the
        // final comparison.
        std::vector<double> y(steps, kNaN);
        double end[3];
        EXPECT_EQ(KalmanFil_GarchSt_SimulatePath(cut, x.data(), p, 1.2, 0.3, z.data(), y.data(),
                                                 end, nullptr),
                  -1);
        // At cut = steps the whole path has no further step to compare with, and a[cut] would be
        // past the end.
        if (cut < steps) {
            // The state it ends in is the one the next step was drawn from.
            EXPECT_EQ(end[0], a[cut]);
            EXPECT_EQ(end[2], h[cut]);
            // P is no output of the full simulation, so end[1] is checked through the F it
            // produces.
            EXPECT_EQ(f[cut], FILTER_F(p.sigma_eps * p.sigma_eps, end[2], x[cut], end[1]));
        }
        // The end state becomes the next start: a and P go in through the parameters, h as its own
        // argument. The mean 0.3 is passed again because a does not include it.
        FilterParams rest = p;
        rest.a0 = end[0];
        rest.p0 = end[1];
        KalmanFil_GarchSt_SimulatePath(steps - cut, x.data() + cut, rest, end[2], 0.3,
                                       z.data() + cut, y.data() + cut, end, nullptr);
        for (int64_t j = 0; j < steps; ++j)
            EXPECT_EQ(y[j], whole[j]) << j;
    }
    // The first step whose F is not positive, and its F.
    std::vector<double> zero_x(x);
    // With sigma_eta and p0 both 0, P stays 0 and F is the noise variance alone. It is positive
    // while x is, so the zero multiplier makes step 9 the first with F = 0.
    zero_x[9] = 0.0;
    const FilterParams exact{0.85, 0.0, 0.9, 0.6, 0.3, 0.5, 0.0};
    std::vector<double> y(steps);
    double bad_f = kNaN;
    EXPECT_EQ(KalmanFil_GarchSt_SimulatePath(steps, zero_x.data(), exact, 1.0, 0.0, z.data(),
                                             y.data(), nullptr, &bad_f),
              9);
    EXPECT_EQ(bad_f, 0.0);
}

// The forecasts' exact part, by the missing-period step, and the simulated
// moments about the exact mean, against paths drawn by the simulation.
TEST(Forecast, ExactStepsAndSimulatedMoments)
{
    const int steps = 6;
    const int64_t paths = 5;
    const double x[steps] = {1.0, 1.5, 0.5, 1.0, 2.0, 0.0};
    std::vector<double> z(paths * steps);
    for (std::size_t i = 0; i < z.size(); ++i)
        z[i] = std::cos(0.7 * i + 0.1);
    // Without alpha the factor h follows a fixed course and needs no draws; with it, h depends on
    // the innovations from step 1 on.
    for (const double alpha : {0.0, 0.3}) {
        SCOPED_TRACE(alpha);
        const FilterParams p{0.9, 0.4, 1.1, 0.5, alpha, 0.8, 0.6};
        const double h0 = 1.3, mu = 2.0, S = p.sigma_eps * p.sigma_eps;
        const double Q = p.sigma_eta * p.sigma_eta, omega = (1.0 - p.beta) - alpha;
        std::vector<double> mean(steps), var(steps), h(steps), f(steps), y(z.size(), kNaN);
        int8_t exact[steps];
        KalmanFil_GarchSt_Forecast(steps, x, p, h0, mu, paths, z.data(), mean.data(), var.data(),
                                   h.data(), f.data(), exact, y.data());
        // By hand: a <- phi a, P <- phi^2 P + Q, h <- (beta h + omega) + (alpha h) x.
        double a = p.a0, P = p.p0, hj = h0;
        for (int j = 0; j < steps; ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(mean[j], mu + a);
            // Step 0 is exact in both runs because h0 is given. For alpha = 0 the later factors
            // are known too: 1.3, then 0.5 * 1.3 + 0.5 = 1.15, then 1.075.
            EXPECT_EQ(bool(exact[j]), j == 0 || alpha == 0.0);
            if (exact[j]) {
                EXPECT_EQ(var[j], (S * hj) * x[j] + P);
                EXPECT_EQ(f[j], var[j]);
                EXPECT_EQ(h[j], hj);
            }
            // The state moves on only after step j is checked, and h uses the multiplier of the
            // step being left.
            a = p.phi * a;
            P = p.phi * p.phi * P + Q;
            hj = (p.beta * hj + omega) + (alpha * hj) * x[j];
        }
        if (alpha == 0.0) {
            // Nothing to simulate: y untouched.
            for (double v : y)
                EXPECT_TRUE(std::isnan(v));
            continue;
        }
        std::vector<double> ys(z.size()), hs(z.size()), fs(z.size());
        KalmanFil_GarchSt_Simulate(steps, paths, x, p, h0, mu, z.data(), ys.data(), hs.data(),
                                   fs.data(), nullptr);
        EXPECT_EQ(y, ys);
        for (int j = 1; j < steps; ++j) {
            SCOPED_TRACE(j);
            double sq = 0.0, sh = 0.0, sf = 0.0, sy = 0.0;
            for (int64_t q = 0; q < paths; ++q) {
                // Deviations are taken from the exact mean, which already includes mu as the
                // simulated y do.
                const double d = ys[q * steps + j] - mean[j];
                sq += d * d;
                sh += hs[q * steps + j];
                sf += fs[q * steps + j];
                sy += ys[q * steps + j];
            }
            EXPECT_EQ(var[j], sq / paths);
            EXPECT_EQ(h[j], sh / paths);
            EXPECT_EQ(f[j], sf / paths);
            // Few paths: their own mean is not the exact one, and the mean
            // square about the exact mean exceeds their spread about theirs.
            const double own = sy / paths;
            double spread = 0.0;
            for (int64_t q = 0; q < paths; ++q)
                spread += (ys[q * steps + j] - own) * (ys[q * steps + j] - own);
            // The gap equals the squared distance between the two means. Draws 1 and 3 about an
            // exact mean of 0 give a mean square of 5 and a spread of 1, and the gap of 4 is 2
            // squared. A variance taken about the paths' own mean would leave no gap.
            EXPECT_GT(var[j] - spread / paths, 1e-6 * var[j]);
        }
    }
}

} // namespace

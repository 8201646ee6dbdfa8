// Maximum likelihood for the model (fit.h): the units scaling, the start,
// the transforms, the optimiser's loop over NLopt, the convergence rule and
// the covariance. Every sum below runs over its index in order, in double.
#include "fit.h"
#include "pool.h"
#include "information.h"
#include "model.h"

#include <nlopt.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

namespace {

// The model's six; the effects of the regressors follow them, up to KM in all.
constexpr int K = FIT_PARAMS;
constexpr int KM = FIT_MAX_PARAMS;
// The most Newton steps that polish the optimiser's end.
constexpr int FIT_NEWTON_STEPS = 20;
constexpr double FIT_FLAT = 1e-9;
constexpr int FIT_HALVINGS = 8;

bool is_free(const FitProblem &p, int k) { return std::isnan(p.fixed[k]); }


// A power of two near the spread of the observed y (the population standard
// deviation; the largest magnitude when that is 0): dividing by it is exact.
double power_of_two_scale(const FitProblem &p)
{
    std::vector<double> obs;
    obs.reserve(std::size_t(p.T));
    for (int32_t t = 0; t < p.T; ++t)
        if (!std::isnan(p.y[t]))
            obs.push_back(p.y[t]);
    const std::size_t n = obs.size();
    double s = 0.0;
    if (n > 1) {
        double sum = 0.0;
        for (double v : obs)
            sum += v;
        const double mean = sum / double(n);
        double ss = 0.0;
        for (double v : obs)
            ss += (v - mean) * (v - mean);
        s = std::sqrt(ss / double(n));
    }
    if (!(s > 0 && std::isfinite(s))) {
        s = 0.0;
        for (double v : obs)
            s = std::max(s, std::fabs(v));
    }
    if (!(s > 0 && std::isfinite(s)))
        return 1.0;
    int e;
    std::frexp(s, &e);
    return std::ldexp(1.0, e - 1);
}

// One series, prepared for the optimiser: the data divided by the scale and
// the parameters in the same units (unit[k] multiplies a parameter in the
// data's units into them).
struct Series {
    int32_t T = 0;
    std::vector<double> y, x;
    int32_t diffuse = 0;
    int32_t init = FIT_INIT_STATIONARY;
    double a0 = 0.0, p0 = 0.0; // scaled
    double scale = 1.0;
    double unit[KM];
    int32_t terms = 0; // periods with a term in the log-likelihood
    int32_t k = 0;     // regressors in the mean
    const double *z = nullptr;
    int np = K; // parameters: the seven and the effects
    bool t = false; // Student-t noise (nu free or held finite)
    int32_t h0 = MODEL_H0_ONE;
    // +-1: the corner of the stationary start (space.h), phi there and
    // sigma_eta 0, the slot of sigma_eta holding sigma_a, the standard
    // deviation of the state's first distribution N(0, sigma_a^2).
    double corner = 0.0;
};

void prepare(const FitProblem &p, Series &s)
{
    s.T = p.T;
    s.y.assign(p.y, p.y + p.T);
    if (p.x)
        s.x.assign(p.x, p.x + p.T);
    else
        s.x.assign(std::size_t(p.T), 1.0);
    s.scale = power_of_two_scale(p);
    const double c = s.scale;
    for (double &v : s.y)
        v /= c;
    s.k = p.k;
    s.z = p.z;
    s.np = K + p.k;
    s.t = is_free(p, FIT_NU) || std::isfinite(p.fixed[FIT_NU]);
    s.h0 = p.h0;
    for (int k = 0; k < s.np; ++k)
        s.unit[k] = KalmanFil_GarchSt_SpaceInDataUnits(k) ? 1.0 / c : 1.0;
    s.init = p.init;
    s.diffuse = p.init == FIT_INIT_DIFFUSE;
    s.a0 = p.a0 / c;
    s.p0 = p.p0 / c / c;
    // The count the objective is scaled by: the model's at a fixed phi, else
    // at a phi other than 0 (where a free phi lies but for a set of measure 0).
    s.terms = KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(),
                                           is_free(p, FIT_PHI) ? NAN : p.fixed[FIT_PHI],
                                           s.diffuse, nullptr);
}

// The periods with a term at the scaled parameters th: the likelihood in the
// data's units is the scaled one less log(scale) for each of them.
int32_t terms(const Series &s, const double *th)
{
    return KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(), th[FIT_PHI], s.diffuse, nullptr);
}

// The core's eight values for the six parameters in scaled units.
ModelParams model_params(const Series &s, const double th[K])
{
    if (s.corner != 0.0)
        return ModelParams{s.corner, 0.0, th[FIT_SIGMA_EPS], th[FIT_BETA], th[FIT_ALPHA], 0.0,
                           th[FIT_SIGMA_ETA] * th[FIT_SIGMA_ETA], th[FIT_MU]};
    const double phi = th[FIT_PHI], seta = th[FIT_SIGMA_ETA];
    double a0 = 0.0, p0 = 0.0; // the diffuse start uses neither
    if (s.init == FIT_INIT_STATIONARY)
        p0 = KalmanFil_GarchSt_StationaryP0(phi, seta);
    else if (s.init == FIT_INIT_KNOWN)
        a0 = s.a0, p0 = s.p0;
    return ModelParams{phi, seta, th[FIT_SIGMA_EPS], th[FIT_BETA], th[FIT_ALPHA], a0, p0,
                       th[FIT_MU]};
}

// Derivatives in the six parameters (and the effects) from the core's eight
// (and the effects), through p0 = sigma_eta^2 / (1 - phi^2) under the
// stationary start.
void chain(const Series &s, const double *th, const double *model_grad, double *fit_grad)
{
    for (int j = 0; j < s.k; ++j)
        fit_grad[K + j] = model_grad[MODEL_PARAMS + j];
    fit_grad[FIT_PHI] = model_grad[MODEL_PHI];
    fit_grad[FIT_SIGMA_ETA] = model_grad[MODEL_SIGMA_ETA];
    fit_grad[FIT_SIGMA_EPS] = model_grad[MODEL_SIGMA_EPS];
    fit_grad[FIT_BETA] = model_grad[MODEL_BETA];
    fit_grad[FIT_ALPHA] = model_grad[MODEL_ALPHA];
    fit_grad[FIT_MU] = model_grad[MODEL_MU];
    // The core's derivative in lambda = 1/nu, as one in nu; at nu = inf it
    // stays in lambda (the natural coordinate of that closed end).
    fit_grad[FIT_NU] = 0.0;
    if (s.t) {
        const double nu = th[FIT_NU], dl = model_grad[MODEL_PARAMS + s.k];
        fit_grad[FIT_NU] = std::isinf(nu) ? dl : -dl / (nu * nu);
    }
    if (s.corner != 0.0)
        fit_grad[FIT_SIGMA_ETA] = model_grad[MODEL_P0] * 2.0 * th[FIT_SIGMA_ETA];
    else if (s.init == FIT_INIT_STATIONARY) {
        double d[2];
        KalmanFil_GarchSt_StationaryP0Derivatives(th[FIT_PHI], th[FIT_SIGMA_ETA], d);
        fit_grad[FIT_PHI] += model_grad[MODEL_P0] * d[0];
        fit_grad[FIT_SIGMA_ETA] += model_grad[MODEL_P0] * d[1];
    }
}

ModelEffects effects(const Series &s, const double *th)
{
    return ModelEffects{s.k, s.z, th + K};
}

// The core's log-likelihood at mp with the series' noise: grad and the rows of
// period_grad hold score_width(s) values.
double model_loglik(const Series &s, const double *th, const ModelParams &mp, double *grad,
                    double *period_ll, double *period_grad)
{
    if (!s.t && s.h0 == MODEL_H0_ONE)
        return KalmanFil_GarchSt_ModelLogLikEffects(s.T, s.y.data(), s.x.data(), mp,
                                                    effects(s, th), s.diffuse, grad, period_ll,
                                                    period_grad);
    const ModelNoise noise{s.t ? MODEL_DIST_T : MODEL_DIST_NORMAL, th[FIT_NU], s.h0};
    return KalmanFil_GarchSt_ModelLogLikNoise(s.T, s.y.data(), s.x.data(), mp, effects(s, th),
                                              noise, s.diffuse, grad, period_ll, period_grad);
}

int score_width(const Series &s) { return MODEL_PARAMS + s.k + (s.t ? 1 : 0); }

double loglik(const Series &s, const double *th, double *fit_grad)
{
    double model_grad[MODEL_PARAMS + FIT_MAX_EFFECTS + 1];
    const double v = model_loglik(s, th, model_params(s, th), fit_grad ? model_grad : nullptr,
                                  nullptr, nullptr);
    if (fit_grad)
        chain(s, th, model_grad, fit_grad);
    return v;
}

// The space of the free parameters in the scaled units (space.h): the held
// values scaled, the free ones moved by the optimiser in the space's
// unconstrained coordinates.
Space space_of(const FitProblem &p, const Series &s)
{
    double fixed[KM];
    for (int k = 0; k < s.np; ++k)
        fixed[k] = is_free(p, k) ? NAN : p.fixed[k] * s.unit[k];
    Space sp;
    KalmanFil_GarchSt_SpaceInit(&sp, s.init, s.k, fixed);
    if (p.bounded) {
        double lower[KM], upper[KM];
        for (int k = 0; k < s.np; ++k) {
            lower[k] = p.lower[k] * s.unit[k];
            upper[k] = p.upper[k] * s.unit[k];
        }
        KalmanFil_GarchSt_SpaceSetBox(&sp, lower, upper);
    }
    return sp;
}

// The one Cholesky factorisation: l (n x n, row-major, lower) with
// l l' = a, a symmetric (its lower triangle read). Returns -1, or the first
// column j whose pivot fails: not positive with rel = 0; with rel > 0, not
// above rel times a_jj (a column that the ones before it span, to rel of its
// own square) or a_jj not positive.
int cholesky(int n, const double *a, double rel, double *l)
{
    for (int j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (int q = 0; q < j; ++q)
            d -= l[j * n + q] * l[j * n + q];
        const bool ok = rel > 0.0 ? d > rel * a[j * n + j] && a[j * n + j] > 0.0 : d > 0.0;
        if (!ok)
            return j;
        l[j * n + j] = std::sqrt(d);
        for (int i = j + 1; i < n; ++i) {
            double v = a[i * n + j];
            for (int q = 0; q < j; ++q)
                v -= l[i * n + q] * l[j * n + q];
            l[i * n + j] = v / l[j * n + j];
        }
    }
    return -1;
}

// Whether the symmetric n x n matrix a is positive definite.
bool positive_definite(int n, const double *a)
{
    double l[KM * KM] = {};
    return cholesky(n, a, 0.0, l) < 0;
}

// Least squares of y on the constant (when mu is free) and the free
// regressors over the observed periods, y less the fixed mean and fixed
// effects, in scaled units: the normal equations summed over the periods in
// order, solved by Cholesky. A pivot at most kCollinear of its column's sum
// of squares is a column that the ones before it span.
constexpr double kCollinear = 1e-8;

struct Regression {
    int cols[KM]; // K - 1 (FIT_MU): the constant; K + j: effect j
    int n = 0;
    double coef[KM] = {};
    int collinear = -1; // the first column (index into cols) that the others span
};

void regressors(const FitProblem &p, const Series &s, Regression &g)
{
    g.n = 0;
    if (is_free(p, FIT_MU))
        g.cols[g.n++] = FIT_MU;
    for (int j = 0; j < s.k; ++j)
        if (is_free(p, K + j))
            g.cols[g.n++] = K + j;
}

// The column c's value in period t, and y's less the fixed part of the mean.
double column(const Series &s, int c, int32_t t)
{
    return c == FIT_MU ? 1.0 : s.z[std::size_t(s.k) * t + (c - K)];
}

double target(const FitProblem &p, const Series &s, int32_t t)
{
    double r = s.y[t];
    if (!is_free(p, FIT_MU))
        r -= p.fixed[FIT_MU] * s.unit[FIT_MU];
    for (int j = 0; j < s.k; ++j)
        if (!is_free(p, K + j))
            r -= s.z[std::size_t(s.k) * t + j] * (p.fixed[K + j] * s.unit[K + j]);
    return r;
}

// Whether phi is held at 1: the state is then a random walk that carries
// the series' level for good, and the start works on the differences.
bool random_walk(const FitProblem &p) { return !is_free(p, FIT_PHI) && p.fixed[FIT_PHI] == 1.0; }

// The periods the least squares runs over, in order: each observed period,
// or with differenced, each observed period whose predecessor is observed
// (its row the difference of the two).
void least_squares(const FitProblem &p, const Series &s, Regression &g, bool differenced)
{
    regressors(p, s, g);
    if (differenced && g.n > 0 && g.cols[0] == FIT_MU) // the constant differences to 0
        std::copy(g.cols + 1, g.cols + g.n--, g.cols);
    const int n = g.n;
    double G[KM * KM] = {}, b[KM] = {}, row[KM];
    for (int32_t t = 0; t < s.T; ++t) {
        if (std::isnan(s.y[t]) || (differenced && (t == 0 || std::isnan(s.y[t - 1]))))
            continue;
        double r = target(p, s, t);
        for (int i = 0; i < n; ++i)
            row[i] = column(s, g.cols[i], t);
        if (differenced) {
            r -= target(p, s, t - 1);
            for (int i = 0; i < n; ++i)
                row[i] -= column(s, g.cols[i], t - 1);
        }
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j)
                G[i * n + j] += row[i] * row[j];
            b[i] += row[i] * r;
        }
    }
    double L[KM * KM] = {};
    g.collinear = cholesky(n, G, kCollinear, L);
    if (g.collinear >= 0)
        return;
    double w[KM];
    for (int i = 0; i < n; ++i) {
        double v = b[i];
        for (int q = 0; q < i; ++q)
            v -= L[i * n + q] * w[q];
        w[i] = v / L[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double v = w[i];
        for (int q = i + 1; q < n; ++q)
            v -= L[q * n + i] * g.coef[q];
        g.coef[i] = v / L[i * n + i];
    }
}

void least_squares(const FitProblem &p, const Series &s, Regression &g)
{
    least_squares(p, s, g, false);
}

// Moment-based starting values, scaled units, for the parameters given none.
// With regressors the moments are those of the least-squares residuals, and
// mu and the effects start at the least-squares coefficients. With phi held
// at 1 the state is a random walk carrying the level, which the effects must
// not take up (under mean='zero' a regression of the levels without the
// constant gives each effect the series' level): the effects then come from
// the differences, and the two standard deviations from the differenced
// residuals' moments, gamma0 = sigma_eta^2 + 2 sigma_eps^2 and
// gamma1 = -sigma_eps^2 (the model without regressors keeps its start).
void default_start(const FitProblem &p, const Series &s, const Space &sp, double *th)
{
    std::vector<double> obs;
    Regression reg;
    const bool walk = s.k > 0 && random_walk(p);
    double walk_q = NAN, walk_r = NAN;
    if (s.k > 0) {
        least_squares(p, s, reg, walk);
        double previous = NAN, d0 = 0.0, d1 = 0.0, last_d = NAN;
        int32_t nd = 0;
        for (int32_t t = 0; t < s.T; ++t) {
            if (std::isnan(s.y[t])) {
                previous = last_d = NAN;
                continue;
            }
            double r = target(p, s, t);
            if (reg.collinear < 0)
                for (int i = 0; i < reg.n; ++i)
                    r -= column(s, reg.cols[i], t) * reg.coef[i];
            obs.push_back(r);
            if (walk && !std::isnan(previous)) {
                const double d = r - previous;
                d0 += d * d;
                if (!std::isnan(last_d))
                    d1 += d * last_d;
                last_d = d;
                ++nd;
            }
            previous = r;
        }
        if (walk && nd > 1) {
            d0 /= double(nd), d1 /= double(nd);
            walk_r = std::max(-d1, 0.05 * d0);
            walk_q = std::max(d0 - 2.0 * walk_r, 0.05 * d0);
        }
    } else {
        for (double v : s.y)
            if (!std::isnan(v))
                obs.push_back(v);
    }
    const std::size_t n = obs.size();
    double sum = 0.0;
    for (double v : obs)
        sum += v;
    const double mean = n ? sum / double(n) : 0.0;
    for (double &v : obs)
        v -= mean;
    auto lagged = [&](std::size_t lag) {
        double acc = 0.0;
        for (std::size_t t = lag; t < n; ++t)
            acc += obs[t] * obs[t - lag];
        return acc / double(n);
    };
    double g0 = n ? lagged(0) : 0.0;
    g0 = g0 > 0 ? g0 : 1.0;
    const double g1 = n > 1 ? lagged(1) : 0.0;
    const double g2 = n > 2 ? lagged(2) : 0.0;
    double phi = g1 > 0.05 * g0 ? g2 / g1 : 0.5;
    phi = std::min(std::max(phi, 0.1), 0.95);
    double q = g1 > 0 ? g1 * (1 - phi * phi) / phi : 0.1 * g0;
    double r = g0 - (g1 > 0 ? g1 / phi : 0.0);
    q = std::max(q, 0.05 * g0);
    r = std::max(r, 0.05 * g0);
    if (walk_q > 0 && walk_r > 0)
        q = walk_q, r = walk_r;
    double guess[KM] = {phi,  std::sqrt(q), std::sqrt(r), 0.5 * sp.budget, 0.1 * sp.budget,
                        mean, 8.0};
    if (s.k > 0 && reg.collinear < 0)
        for (int i = 0; i < reg.n; ++i)
            guess[reg.cols[i]] = reg.coef[i];
    for (int k = 0; k < s.np; ++k) {
        if (!is_free(p, k))
            th[k] = sp.fixed[k];
        else if (!std::isnan(p.start[k]))
            th[k] = p.start[k] * s.unit[k];
        else
            th[k] = guess[k];
    }
    KalmanFil_GarchSt_SpaceClamp(&sp, th); // inside the user's box, if any
}

// The optimiser's objective: the mean negative log-likelihood over u.
struct Objective {
    const FitProblem *problem;
    const Series *s;
    const Space *sp;
    double n; // periods with a term (at least 1)
    double log_scale_terms;
    int32_t evaluations = 0;
    int32_t iterations = 0;
    double best = HUGE_VAL;
    std::vector<double> best_u;
    bool score_stop = false;
    bool reached = false; // next to one of the problem's known maxima (reach)
    nlopt_opt opt = nullptr;

    // f(u) and, when grad is not NULL, its gradient; inf (gradient 0) where
    // the log-likelihood is not finite.
    double value(const double *u, double *grad) const
    {
        double th[KM], J[KM * KM], fit_grad[KM];
        KalmanFil_GarchSt_SpaceFromFree(sp, u, th, J);
        const int m = sp->n_free;
        const double v = loglik(*s, th, grad ? fit_grad : nullptr);
        bool finite = std::isfinite(v);
        if (grad) {
            for (int j = 0; j < m; ++j) {
                double acc = 0.0;
                for (int k = 0; k < sp->np; ++k)
                    acc += J[k * m + j] * fit_grad[k];
                grad[j] = -acc / n;
                finite = finite && std::isfinite(grad[j]);
            }
        }
        if (!finite) {
            if (grad)
                std::fill(grad, grad + m, 0.0);
            return HUGE_VAL;
        }
        return -v / n;
    }

    // Whether u, where the objective is f, lies next to one of the problem's
    // known maxima: within FIT_REACH of its log-likelihood and of each free
    // parameter (data units, those in the series' units in reach_unit).
    bool near_known(const double *u, double f) const
    {
        const FitProblem &p = *problem;
        const double llf = -f * n - log_scale_terms;
        double th[KM], J[KM * KM];
        bool mapped = false;
        for (int32_t i = 0; i < p.n_reach; ++i) {
            const FitOptimum &o = p.reach[i];
            if (!(std::fabs(llf - o.llf) <= FIT_REACH))
                continue;
            if (!mapped)
                KalmanFil_GarchSt_SpaceFromFree(sp, u, th, J), mapped = true;
            bool near = true;
            for (int k = 0; k < s->np && near; ++k) {
                if (!is_free(p, k))
                    continue;
                const double unit = KalmanFil_GarchSt_SpaceInDataUnits(k) ? p.reach_unit : 1.0;
                const double a = th[k] / s->unit[k], b = o.params[k];
                // nu through 1/nu: far out in the tails, values are alike
                const double d = k == FIT_NU ? 1.0 / a - 1.0 / b : a - b;
                near = std::fabs(d) <= FIT_REACH * unit;
            }
            if (near)
                return true;
        }
        return false;
    }

    // Forward differences of the value, the step scaled with the coordinate.
    double numerical(const double *u, double *grad) const
    {
        const double f = value(u, nullptr);
        if (!grad)
            return f;
        const int m = sp->n_free;
        double w[KM];
        std::copy(u, u + m, w);
        for (int j = 0; j < m; ++j) {
            const double h = 1.4901161193847656e-08 * std::max(1.0, std::fabs(u[j]));
            w[j] = u[j] + h;
            const double fh = value(w, nullptr);
            w[j] = u[j];
            grad[j] = (fh - f) / h;
            if (!std::isfinite(grad[j]))
                grad[j] = 0.0;
        }
        return f;
    }

    static double call(unsigned m, const double *u, double *grad, void *data)
    {
        Objective &o = *static_cast<Objective *>(data);
        if (o.problem->cancel && *o.problem->cancel) {
            nlopt_force_stop(o.opt);
            return HUGE_VAL;
        }
        const double f = o.problem->numerical_gradient ? o.numerical(u, grad) : o.value(u, grad);
        ++o.evaluations;
        if (f < o.best) {
            o.best = f;
            o.best_u.assign(u, u + m);
            if (o.problem->trace)
                o.problem->trace[o.iterations] = -f * o.n - o.log_scale_terms;
            ++o.iterations;
            if (o.problem->reach && f < HUGE_VAL && o.near_known(u, f)) {
                o.reached = true;
                nlopt_force_stop(o.opt);
                return f;
            }
            // The score has vanished to rounding: nothing left to gain.
            if (grad && f < HUGE_VAL) {
                double g = 0.0;
                for (unsigned j = 0; j < m; ++j)
                    g = std::max(g, std::fabs(grad[j]));
                if (g <= 1e-10) {
                    o.score_stop = true;
                    nlopt_force_stop(o.opt);
                }
            }
        }
        return f;
    }
};

nlopt_algorithm algorithm(int32_t method)
{
    switch (method) {
    case FIT_BFGS:
        return NLOPT_LD_SLSQP;
    case FIT_NEWTON:
        return NLOPT_LD_TNEWTON_PRECOND_RESTART;
    case FIT_NELDER_MEAD:
        return NLOPT_LN_NELDERMEAD;
    case FIT_POWELL:
        return NLOPT_LN_BOBYQA;
    default:
        return NLOPT_LD_LBFGS;
    }
}

// The one Hessian of the fit, by central differences of an exact gradient:
// column j is (g(x + h e_k) - g(x - h e_k)) / (2 h) at the entries
// idx[0..n) of the gradient, k = idx[j], not symmetrised. The step rule:
// h = 1e-5 max(|x_k|, floor), relative to the coordinate and never below
// 1e-5 floor, the size under which a coordinate counts as that small (1 in
// the optimiser's unconstrained coordinates, 1e-2 in the natural parameters
// of the scaled data, where a spread is near 1), and at most a quarter of
// room[j], how far x_k may move with the value still defined
// (KalmanFil_GarchSt_SpaceRoom). x holds len coordinates.
template <class Gradient>
void central_hessian(int len, const double *x, int n, const int *idx, double floor,
                     const double *room, Gradient gradient, double *H)
{
    for (int j = 0; j < n; ++j) {
        const int k = idx[j];
        const double step = std::min(1e-5 * std::max(std::fabs(x[k]), floor), 0.25 * room[j]);
        double up[KM], down[KM], gu[KM], gd[KM];
        std::copy(x, x + len, up);
        std::copy(x, x + len, down);
        up[k] += step;
        down[k] -= step;
        gradient(up, gu);
        gradient(down, gd);
        for (int i = 0; i < n; ++i)
            H[i * n + j] = (gu[idx[i]] - gd[idx[i]]) / (2.0 * step);
    }
}

// Newton steps on f(u) from the optimiser's end, with the Hessian from
// central differences of the exact gradient. A quasi-Newton method stops
// with the score near 1e-7, where the estimates still carry about that much
// relative error and their standard errors ten times as much, and it can
// stall along a ridge of small curvature (a mean that phi near 1 leaves
// almost unidentified); Newton steps take the score to rounding. Steps are
// taken in the coordinates with curvature: one that has none (a standard
// deviation driven towards 0, whose logarithm the value no longer feels)
// stays where it is. A step is kept only when it lowers f; the Hessian of
// the coordinates moved must be positive definite.
void polish(Objective &o, double *u, int32_t budget)
{
    const int m = o.sp->n_free;
    int ident[KM];
    double flat[KM];
    for (int j = 0; j < m; ++j)
        ident[j] = j, flat[j] = HUGE_VAL; // u is unconstrained
    double g[KM];
    double f = o.value(u, g);
    for (int step = 0; step < FIT_NEWTON_STEPS && std::isfinite(f); ++step) {
        if (o.evaluations + 2 * m + 1 > budget)
            return;
        double gnorm = 0.0;
        for (int j = 0; j < m; ++j)
            gnorm = std::max(gnorm, std::fabs(g[j]));
        if (gnorm <= 1e-12)
            return;
        double H[KM * KM];
        central_hessian(m, u, m, ident, 1.0, flat, [&](const double *at, double *ga) {
            if (o.problem->cancel && *o.problem->cancel) { // no evaluation more: H not finite
                std::fill(ga, ga + m, NAN);
                return;
            }
            o.value(at, ga);
            ++o.evaluations;
        }, H);
        // f is a mean over the periods and u of the order of 1: a curvature
        // below FIT_FLAT is a coordinate the value no longer feels.
        int moved[KM], n = 0;
        for (int j = 0; j < m; ++j)
            if (H[j * m + j] > FIT_FLAT)
                moved[n++] = j;
        double S[KM * KM];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                S[i * n + j] = 0.5 * (H[moved[i] * m + moved[j]] + H[moved[j] * m + moved[i]]);
        if (n == 0 || !positive_definite(n, S) || !KalmanFil_GarchSt_FitInvert(n, S, 0.0))
            return;
        double d[KM] = {};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                d[moved[i]] += S[i * n + j] * g[moved[j]];
        // Backtracking: along a curved ridge the full step can overshoot.
        double w[KM], gw[KM], t = 1.0;
        bool better = false;
        for (int half = 0; half < FIT_HALVINGS && !better; ++half, t *= 0.5) {
            for (int j = 0; j < m; ++j)
                w[j] = u[j] - t * d[j];
            const double fw = o.value(w, gw);
            ++o.evaluations;
            double gwnorm = 0.0;
            for (int j = 0; j < m; ++j)
                gwnorm = std::max(gwnorm, std::fabs(gw[j]));
            // Beyond rounding, only the score tells: near the maximum f
            // is flat to its rounding, a few units in its last place for
            // each square root of the periods summed (the rounding of a
            // sum of n terms grows as sqrt(n) in its mean).
            const double ulps = 4.0 * DBL_EPSILON * std::fabs(f) * std::sqrt(o.n);
            better = fw < f - ulps || (fw <= f + ulps && gwnorm < 0.5 * gnorm);
            if (better)
                f = fw;
        }
        if (!better)
            return;
        std::copy(w, w + m, u);
        std::copy(gw, gw + m, g);
    }
}

// The tangent pass differentiates in the variances Q = sigma_eta^2 and
// S = sigma_eps^2 and writes out d/dsigma = 2 sigma d/dQ: at a standard
// deviation of exactly 0 that is 0 whatever the slope in the variance, and
// the slope in the variance is what decides a maximum on the bound. The
// one-sided derivative d/dQ at 0+ is d/dsigma / (2 sigma) at a sigma whose
// square is below the rounding of every sum it enters: VARIANCE_PROBE, with
// Q = 1e-300 still a normal double.
constexpr double VARIANCE_PROBE = 1e-150;

// The gradient of the mean negative log-likelihood over the periods with a
// term at th (scaled units) as the space's first-order test takes it
// (KalmanFil_GarchSt_SpaceProjectedGradient): in th, except at a standard
// deviation of 0, whose entry is the one-sided derivative in its variance.
// Returns the log-likelihood at th.
double first_order_gradient(const Series &s, const double *th, double n, double *g)
{
    double gall[KM];
    const double v = loglik(s, th, gall);
    for (int k = 0; k < s.np; ++k)
        g[k] = -gall[k] / n;
    for (int k : {FIT_SIGMA_ETA, FIT_SIGMA_EPS}) {
        if (th[k] != 0.0 || !std::isfinite(v))
            continue;
        double at[KM], gp[KM];
        std::copy(th, th + s.np, at);
        at[k] = VARIANCE_PROBE;
        loglik(s, at, gp);
        g[k] = -gp[k] / (2.0 * VARIANCE_PROBE) / n;
    }
    return v;
}

// The convergence measure at th (scaled units): the space's projected
// gradient of the mean negative log-likelihood over the periods with a term.
double projected_gradient(const Series &s, const Space &sp, const double *th, double n)
{
    double g[KM];
    const double v = first_order_gradient(s, th, n, g);
    if (!std::isfinite(v))
        return HUGE_VAL;
    return KalmanFil_GarchSt_SpaceProjectedGradient(&sp, th, g);
}

// One run of the optimiser from u on what is left of the evaluation budget,
// polished by Newton steps, its end written back to u. Returns false when
// the budget is spent before it starts.
bool cancelled(const FitProblem &p) { return p.cancel && *p.cancel; }

// Whether the fit's first-order test passes at u already.
bool converged_at(const Objective &o, const double *u)
{
    double th[KM], J[KM * KM], g[KM];
    KalmanFil_GarchSt_SpaceFromFree(o.sp, u, th, J);
    const double v = first_order_gradient(*o.s, th, o.n, g);
    if (!std::isfinite(v))
        return false;
    return KalmanFil_GarchSt_SpaceConverged(v, KalmanFil_GarchSt_SpaceProjectedGradient(o.sp, th, g));
}

bool optimise(Objective &o, double *u, int32_t &stop)
{
    const FitProblem &p = *o.problem;
    const int m = o.sp->n_free;
    const int32_t left = p.maxiter - o.evaluations;
    if (left <= 0)
        return false;
    nlopt_opt opt = nlopt_create(algorithm(p.method), unsigned(m));
    o.opt = opt;
    o.score_stop = false;
    nlopt_set_min_objective(opt, &Objective::call, &o);
    nlopt_set_maxeval(opt, left);
    if (p.method == FIT_LBFGS)
        nlopt_set_vector_storage(opt, 20);
    else // these run on to the budget without a tolerance on the value
        nlopt_set_ftol_rel(opt, 1e-15);
    if (p.method == FIT_NELDER_MEAD || p.method == FIT_POWELL) {
        double step[KM];
        for (int j = 0; j < m; ++j)
            step[j] = 0.1 * std::max(1.0, std::fabs(u[j]));
        nlopt_set_initial_step(opt, step);
    }
    std::vector<double> w(u, u + m);
    double f;
    const nlopt_result res = nlopt_optimize(opt, w.data(), &f);
    nlopt_destroy(opt);
    o.opt = nullptr;
    if (o.reached)
        stop = FIT_STOP_REACHED;
    else if (o.score_stop)
        stop = FIT_STOP_SCORE;
    else if (res == NLOPT_MAXEVAL_REACHED)
        stop = FIT_STOP_MAXITER;
    else if (res == NLOPT_ROUNDOFF_LIMITED)
        stop = FIT_STOP_ROUNDOFF;
    else if (res > 0)
        stop = FIT_STOP_TOLERANCE;
    else
        stop = FIT_STOP_FAILURE;
    std::copy(o.best_u.begin(), o.best_u.end(), u);
    if (stop != FIT_STOP_MAXITER && stop != FIT_STOP_REACHED && !p.numerical_gradient &&
        !cancelled(p) && !(p.unpolished && converged_at(o, u)))
        polish(o, u, p.maxiter);
    if (cancelled(p)) {
        stop = FIT_STOP_CANCELLED;
        return false;
    }
    return true;
}

// A standard deviation the optimiser drove towards 0 while the likelihood
// still rises in its variance there: sigma = exp(u) leaves a slope in u of
// 2 sigma^2 d/dQ, which vanishes before the slope in the variance does, so
// the optimiser stalls on the bound of a false maximum. Such an end is moved
// off the bound: each such standard deviation to the best of a ladder of
// values (scaled units, where the spread is near 1), the others kept; the
// optimiser then runs again. Returns whether the end was moved (to a lower
// value of the objective).
constexpr int FIT_EDGE_MOVES = 3;
constexpr double FIT_NEAR_ZERO = 1e-4;

bool off_the_bound(Objective &o, double *u)
{
    const Series &s = *o.s;
    const Space &sp = *o.sp;
    const int m = sp.n_free;
    double th[KM], J[KM * KM], g[KM];
    KalmanFil_GarchSt_SpaceFromFree(&sp, u, th, J);
    const double v = first_order_gradient(s, th, o.n, g);
    if (!std::isfinite(v) || KalmanFil_GarchSt_SpaceConverged(
                                 v, KalmanFil_GarchSt_SpaceProjectedGradient(&sp, th, g)))
        return false;
    double w[KM];
    std::copy(u, u + m, w);
    double f = o.value(u, nullptr);
    bool moved = false;
    for (int j = 0; j < m; ++j) {
        const int k = sp.free[j];
        // (a user's box moves the parameter in its own coordinates, not log sigma)
        if ((k != FIT_SIGMA_ETA && k != FIT_SIGMA_EPS) || sp.boxed[k])
            continue;
        const double slope = th[k] > 0.0 ? g[k] / (2.0 * th[k]) : g[k];
        if (!(th[k] < FIT_NEAR_ZERO && slope < -FIT_GTOL))
            continue;
        double best_u = w[j];
        for (double sigma = 1.0; sigma >= FIT_NEAR_ZERO; sigma *= 0.1) {
            w[j] = std::log(sigma);
            const double fw = o.value(w, nullptr);
            ++o.evaluations;
            if (fw < f)
                f = fw, best_u = w[j], moved = true;
        }
        w[j] = best_u;
    }
    if (moved)
        std::copy(w, w + m, u);
    return moved;
}

void product(int n, const double *a, const double *b, double *out)
{
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int k = 0; k < n; ++k)
                acc += a[i * n + k] * b[k * n + j];
            out[i * n + j] = acc;
        }
}

// The Hessian of the log-likelihood over the n parameters free[0..n) at th
// (scaled units): H[i n + j] the derivative of the score's entry free[i]
// along free[j], not symmetrised.
void hessian(const Series &s, const int *free, int n, const double *th, double *H)
{
    double room[KM];
    for (int j = 0; j < n; ++j)
        room[j] = KalmanFil_GarchSt_SpaceRoom(s.init, free[j], th[free[j]]);
    central_hessian(s.np, th, n, free, 1e-2, room,
                    [&](const double *at, double *g) { loglik(s, at, g); }, H);
}

// The outer product of the per-period scores over the free parameters at th
// (scaled units), summed over the periods in order, into meat (m x m).
void score_outer_product(const Series &s, const Space &sp, const double *th, double *meat)
{
    const int m = sp.n_free;
    std::fill(meat, meat + m * m, 0.0);
    const std::size_t row = std::size_t(score_width(s));
    std::vector<double> pg(std::size_t(s.T) * row);
    double model_grad[MODEL_PARAMS + FIT_MAX_EFFECTS + 1];
    model_loglik(s, th, model_params(s, th), model_grad, nullptr, pg.data());
    for (int32_t t = 0; t < s.T; ++t) {
        double fit_grad[KM], sc[KM];
        chain(s, th, &pg[std::size_t(t) * row], fit_grad);
        for (int i = 0; i < m; ++i)
            sc[i] = fit_grad[sp.free[i]];
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j)
                meat[i * m + j] += sc[i] * sc[j];
    }
}

// The sandwich b m b (m x m each) into c.
void sandwich(int m, const double *b, const double *meat, double *c)
{
    double tmp[KM * KM];
    product(m, b, meat, tmp);
    product(m, tmp, b, c);
}

// The free parameters' covariance c (m x m, scaled units) into cov (np x np,
// data units; the entries of fixed parameters left as they are).
void to_data_units(const Series &s, const Space &sp, const double *c, double *cov)
{
    const int np = s.np, m = sp.n_free;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            const int a = sp.free[i], b = sp.free[j];
            cov[a * np + b] = c[i * m + j] / s.unit[a] / s.unit[b];
        }
}

// The covariance from the observed information (FIT_COV_OIM, and with the
// outer product of the scores FIT_COV_ROBUST_OIM) over the free parameters at
// th (scaled units), into cov as covariance() writes it. Returns FIT_COV_*.
int32_t information_covariance(const FitProblem &p, const Series &s, const Space &sp,
                               const double *th, double *cov)
{
    const int np = s.np, m = sp.n_free;
    double info[KM * KM];
    int32_t terms;
    if (s.corner != 0.0) {
        // The corner: a known start N(0, sigma_a^2), sigma_a in the slot of
        // sigma_eta, which is 0 (model_params).
        double at[KM], dp0[KM] = {};
        std::copy(th, th + np, at);
        at[FIT_PHI] = s.corner;
        at[FIT_SIGMA_ETA] = 0.0;
        dp0[FIT_SIGMA_ETA] = 2.0 * th[FIT_SIGMA_ETA];
        terms = KalmanFil_GarchSt_ModelInformationFrom(
            s.T, s.y.data(), s.x.data(), s.k, s.z, 0.0, th[FIT_SIGMA_ETA] * th[FIT_SIGMA_ETA],
            dp0, at, info, nullptr, nullptr);
    } else {
        terms = KalmanFil_GarchSt_ModelInformation(s.T, s.y.data(), s.x.data(), s.k, s.z,
                                                   s.init, s.a0, s.p0, th, info, nullptr,
                                                   nullptr);
    }
    if (terms < 0)
        return FIT_COV_NOT_FINITE;
    double inv[KM * KM];
    bool finite = true;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            inv[i * m + j] = info[sp.free[i] * np + sp.free[j]];
            finite = finite && std::isfinite(inv[i * m + j]);
        }
    if (!finite)
        return FIT_COV_NOT_FINITE;
    if (!positive_definite(m, inv) || !KalmanFil_GarchSt_FitInvert(m, inv, 0.0))
        return FIT_COV_SINGULAR;
    double c[KM * KM];
    std::copy(inv, inv + m * m, c);
    if (p.cov_type == FIT_COV_ROBUST_OIM) {
        double meat[KM * KM];
        score_outer_product(s, sp, th, meat);
        sandwich(m, inv, meat, c);
    }
    to_data_units(s, sp, c, cov);
    return FIT_COV_OK;
}

// The covariance over the free parameters at th (scaled units), written into
// cov (data units, np x np, NaN elsewhere). Returns FIT_COV_*.
int32_t covariance(const FitProblem &p, const Series &s, const Space &sp, const double *th,
                   double llf_scaled, double *cov)
{
    std::fill(cov, cov + KM * KM, NAN);
    const int m = sp.n_free;
    if (m == 0 || p.cov_type == FIT_COV_NONE)
        return FIT_COV_NOT_COMPUTED;
    if (!std::isfinite(llf_scaled))
        return FIT_COV_NOT_FINITE;
    // The observed information is the Gaussian one: none for Student-t noise.
    if ((p.cov_type == FIT_COV_OIM || p.cov_type == FIT_COV_ROBUST_OIM) && s.t)
        return FIT_COV_NOT_COMPUTED;
    if (p.cov_type == FIT_COV_OIM || p.cov_type == FIT_COV_ROBUST_OIM)
        return information_covariance(p, s, sp, th, cov);
    double H[KM * KM];
    hessian(s, sp.free, m, th, H);
    double negH[KM * KM];
    bool finite = true;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            const double h = 0.5 * (H[i * m + j] + H[j * m + i]);
            negH[i * m + j] = -h;
            finite = finite && std::isfinite(h);
        }
    if (!finite)
        return FIT_COV_SINGULAR;
    const bool definite = positive_definite(m, negH);
    // The outer product of the per-period scores, summed over the periods.
    double meat[KM * KM] = {};
    if (p.cov_type != FIT_COV_CLASSIC)
        score_outer_product(s, sp, th, meat);
    double c[KM * KM];
    if (p.cov_type == FIT_COV_OPG) {
        std::copy(meat, meat + m * m, c);
        if (!KalmanFil_GarchSt_FitInvert(m, c, 0.0))
            return FIT_COV_SINGULAR;
    } else {
        double hinv[KM * KM];
        std::copy(negH, negH + m * m, hinv);
        if (!KalmanFil_GarchSt_FitInvert(m, hinv, 0.0))
            return FIT_COV_SINGULAR;
        if (p.cov_type == FIT_COV_CLASSIC) {
            std::copy(hinv, hinv + m * m, c);
        } else {
            sandwich(m, hinv, meat, c);
        }
    }
    to_data_units(s, sp, c, cov);
    return definite ? FIT_COV_OK : FIT_COV_INDEFINITE;
}

// The parameters in scaled units from the data's (fixed ones as held).
void scaled(const FitProblem &p, const Series &s, const double *params, double *th)
{
    for (int k = 0; k < s.np; ++k)
        th[k] = (is_free(p, k) ? params[k] : p.fixed[k]) * s.unit[k];
}

// The corner's first-order measure at th (the corner series' scaled units,
// sigma_a in the slot of sigma_eta; sp the fit's stationary space). In the
// coordinates (phi, sigma_a^2) the slope in phi carries sigma_eta^2 =
// sigma_a^2 (1 - phi^2) along: d/dphi = L_phi + L_Q dQ/dphi with dQ/dphi =
// -2 phi sigma_a^2 and L_Q the one-sided derivative in sigma_eta^2 at 0+
// (VARIANCE_PROBE); the slope in sigma_a^2 is L_p0.
double corner_measure(const Series &c, const Space &sp, const double *th, double n)
{
    double gall[KM];
    const double v = loglik(c, th, gall);
    if (!std::isfinite(v))
        return HUGE_VAL;
    ModelParams probe = model_params(c, th);
    probe.sigma_eta = VARIANCE_PROBE;
    double mg[MODEL_PARAMS + FIT_MAX_EFFECTS + 1];
    model_loglik(c, th, probe, mg, nullptr, nullptr);
    const double lq = mg[MODEL_SIGMA_ETA] / (2.0 * VARIANCE_PROBE);
    const double sa = th[FIT_SIGMA_ETA];
    double at[KM], g[KM];
    for (int k = 0; k < c.np; ++k)
        at[k] = th[k], g[k] = -gall[k] / n;
    at[FIT_PHI] = c.corner;
    at[FIT_SIGMA_ETA] = 0.0;
    g[FIT_PHI] = -(gall[FIT_PHI] - 2.0 * c.corner * sa * sa * lq) / n;
    return KalmanFil_GarchSt_SpaceCornerMeasure(&sp, at, g, -gall[FIT_SIGMA_ETA] / (2.0 * sa) / n);
}

// The fit at the corner phi = +-1 (the sign of the end's phi), sigma_eta =
// 0, from the end th (scaled) of the fit o: the other free parameters and
// sigma_a, in the slot of sigma_eta, starting from the end's stationary
// variance. c and spc receive the corner's series and space, tc its end.
// The optimiser continues o's count of evaluations and its trace. Returns
// why it stopped (FIT_STOP_*).
int32_t fit_corner(Objective &o, const double *th, Series &c, Space &spc, double *tc)
{
    const Series &s = *o.s;
    c = s;
    c.corner = th[FIT_PHI] > 0 ? 1.0 : -1.0;
    double fixed[KM];
    std::copy(o.sp->fixed, o.sp->fixed + s.np, fixed);
    fixed[FIT_PHI] = c.corner;
    KalmanFil_GarchSt_SpaceInit(&spc, FIT_INIT_KNOWN, s.k, fixed);
    std::copy(th, th + s.np, tc);
    const double p0 = KalmanFil_GarchSt_StationaryP0(th[FIT_PHI], th[FIT_SIGMA_ETA]);
    tc[FIT_PHI] = c.corner;
    tc[FIT_SIGMA_ETA] = std::sqrt(std::min(std::max(std::isfinite(p0) ? p0 : 1.0, 1e-4), 1e4));
    Objective oc = o;
    oc.s = &c;
    oc.sp = &spc;
    const int m = spc.n_free;
    double u[KM], J[KM * KM];
    KalmanFil_GarchSt_SpaceToFree(&spc, tc, u);
    oc.best_u.assign(u, u + m);
    int32_t stop = FIT_STOP_NO_ITERATION;
    if (optimise(oc, u, stop))
        for (int moves = 0;
             moves < FIT_EDGE_MOVES && stop != FIT_STOP_MAXITER && !cancelled(*o.problem);
             ++moves)
            if (!off_the_bound(oc, u) || !optimise(oc, u, stop))
                break;
    o.evaluations = oc.evaluations;
    o.iterations = oc.iterations;
    KalmanFil_GarchSt_SpaceFromFree(&spc, u, tc, J);
    return stop;
}

void fit(const FitProblem &p, FitResult &r)
{
    Series s;
    prepare(p, s);
    const Space sp = space_of(p, s);
    const int m = sp.n_free;
    double th0[KM];
    default_start(p, s, sp, th0);

    Objective o;
    o.problem = &p;
    o.s = &s;
    o.sp = &sp;
    o.n = double(std::max(s.terms, int32_t(1)));
    o.log_scale_terms = double(s.terms) * std::log(s.scale);
    double u[KM];
    KalmanFil_GarchSt_SpaceToFree(&sp, th0, u);
    o.best_u.assign(u, u + m);
    r.stop = m == 0 ? FIT_STOP_ALL_FIXED : FIT_STOP_NO_ITERATION;
    if (m > 0 && p.maxiter > 0) {
        optimise(o, u, r.stop);
        for (int moves = 0;
             moves < FIT_EDGE_MOVES && r.stop != FIT_STOP_MAXITER &&
             r.stop != FIT_STOP_REACHED && !cancelled(p);
             ++moves)
            if (!off_the_bound(o, u) || !optimise(o, u, r.stop))
                break;
    }
    r.evaluations = o.evaluations;
    r.iterations = o.iterations;

    double th[KM], J[KM * KM];
    KalmanFil_GarchSt_SpaceFromFree(&sp, u, th, J);
    for (int k = 0; k < s.np; ++k)
        r.params[k] = is_free(p, k) ? th[k] / s.unit[k] : p.fixed[k];
    r.scale = s.scale;
    if (r.stop == FIT_STOP_CANCELLED) { // no evaluation more
        r.llf = r.gnorm = NAN;
        std::fill(r.cov, r.cov + KM * KM, NAN);
        r.cov_status = FIT_COV_NOT_COMPUTED;
        return;
    }
    double th_s[KM];
    scaled(p, s, r.params, th_s);
    const double v = loglik(s, th_s, nullptr);

    // The convergence measure at the end, from the exact gradient.
    r.gnorm = m == 0 ? 0.0 : projected_gradient(s, sp, th_s, o.n);
    // An end where the optimiser failed is no maximum, however flat it is there.
    r.converged = KalmanFil_GarchSt_SpaceConverged(v, r.gnorm) && r.stop != FIT_STOP_FAILURE;
    r.llf = v - double(terms(s, th_s)) * std::log(s.scale);
    r.scale = s.scale;
    if (cancelled(p)) { // came during the last evaluations
        r.stop = FIT_STOP_CANCELLED;
        std::fill(r.cov, r.cov + KM * KM, NAN);
        r.cov_status = FIT_COV_NOT_COMPUTED;
        return;
    }
    r.corner = 0;
    r.state_var = NAN;

    // An end that has not converged near |phi| = 1: the corner is a point
    // of the closed space, and the estimate is the higher of the two.
    if (m > 0 && p.maxiter > 0 && !r.converged && r.stop != FIT_STOP_REACHED &&
        KalmanFil_GarchSt_SpaceCornerOpen(&sp) &&
        std::fabs(th_s[FIT_PHI]) > SPACE_CORNER_REACH) {
        Series c;
        Space spc;
        double tc[KM];
        const int32_t iterations = o.iterations;
        const int32_t stop = fit_corner(o, th_s, c, spc, tc);
        const double vc = loglik(c, tc, nullptr);
        if (std::isfinite(vc) && (!std::isfinite(v) || vc > v)) {
            for (int k = 0; k < s.np; ++k)
                r.params[k] = is_free(p, k) ? tc[k] / s.unit[k] : p.fixed[k];
            r.params[FIT_PHI] = c.corner;
            r.params[FIT_SIGMA_ETA] = 0.0;
            r.corner = int32_t(c.corner);
            r.state_var = tc[FIT_SIGMA_ETA] * tc[FIT_SIGMA_ETA] / (s.unit[FIT_SIGMA_ETA] *
                                                                  s.unit[FIT_SIGMA_ETA]);
            r.stop = stop;
            r.gnorm = corner_measure(c, sp, tc, o.n);
            r.converged = KalmanFil_GarchSt_SpaceConverged(vc, r.gnorm) && stop != FIT_STOP_FAILURE;
            r.llf = vc - double(terms(s, tc)) * std::log(s.scale);
            r.evaluations = o.evaluations;
            r.iterations = o.iterations;
            // sigma_a takes the place of sigma_eta: no entry of the six.
            r.cov_status = covariance(p, c, spc, tc, vc, r.cov);
            for (int k = 0; k < s.np; ++k)
                r.cov[FIT_SIGMA_ETA * s.np + k] = r.cov[k * s.np + FIT_SIGMA_ETA] = NAN;
            return;
        }
        o.iterations = iterations; // the trace ends at the end kept
    }
    r.evaluations = o.evaluations;
    r.iterations = o.iterations;
    if (r.stop == FIT_STOP_REACHED) { // a known maximum's: no covariance of its own
        std::fill(r.cov, r.cov + KM * KM, NAN);
        r.cov_status = FIT_COV_NOT_COMPUTED;
        return;
    }
    r.cov_status = covariance(p, s, sp, th_s, v, r.cov);
}

// A problem the entries can take at all.
bool takes(const FitProblem *p)
{
    return p && p->T > 0 && p->y && p->k >= 0 && p->k <= FIT_MAX_EFFECTS && (p->k == 0 || p->z);
}

} // namespace

extern "C" int32_t KalmanFil_GarchSt_FitInvert(int32_t n, double *a, double rel)
{
    double inv[KM * KM];
    if (n < 0 || n > KM)
        return 0;
    double tiny = 0.0;
    if (rel > 0.0)
        for (int i = 0; i < n * n; ++i)
            tiny = std::max(tiny, rel * std::fabs(a[i]));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            inv[i * n + j] = i == j ? 1.0 : 0.0;
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c]))
                piv = r;
        const double d = a[piv * n + c];
        if (!(std::fabs(d) > tiny) || !std::isfinite(d))
            return 0;
        if (piv != c)
            for (int j = 0; j < n; ++j) {
                std::swap(a[c * n + j], a[piv * n + j]);
                std::swap(inv[c * n + j], inv[piv * n + j]);
            }
        for (int j = 0; j < n; ++j) {
            a[c * n + j] /= d;
            inv[c * n + j] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c)
                continue;
            const double f = a[r * n + c];
            if (f == 0.0)
                continue;
            for (int j = 0; j < n; ++j) {
                a[r * n + j] -= f * a[c * n + j];
                inv[r * n + j] -= f * inv[c * n + j];
            }
        }
    }
    for (int i = 0; i < n * n; ++i) {
        if (!std::isfinite(inv[i]))
            return 0;
        a[i] = inv[i];
    }
    return 1;
}

extern "C" void KalmanFil_GarchSt_Fit(const FitProblem *problem, FitResult *result)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    result->status = FIT_BAD_PROBLEM;
    if (!takes(problem))
        return;
    if (problem->search > 0) {
        KalmanFil_GarchSt_FitSearch(problem, result);
        return;
    }
    try {
        fit(*problem, *result);
        result->n_optima = 0;
        result->best_start = 0;
        result->default_llf = result->llf;
        result->status = FIT_OK;
    } catch (const std::bad_alloc &) {
        result->status = FIT_NO_MEMORY;
    }
}

extern "C" void KalmanFil_GarchSt_FitCovariance(const FitProblem *problem, const double *params,
                                                FitResult *result)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    result->status = FIT_BAD_PROBLEM;
    if (!takes(problem))
        return;
    try {
        Series s;
        prepare(*problem, s);
        const Space sp = space_of(*problem, s);
        double th[KM];
        scaled(*problem, s, params, th);
        const double v = loglik(s, th, nullptr);
        result->llf = v - double(terms(s, th)) * std::log(s.scale);
        result->scale = s.scale;
        result->cov_status = covariance(*problem, s, sp, th, v, result->cov);
        result->status = FIT_OK;
    } catch (const std::bad_alloc &) {
        result->status = FIT_NO_MEMORY;
    }
}

// A series prepared once for any number of log-likelihoods: the scaled copy
// of y, the multipliers, a copy of the regressors, and the count of periods
// with a term, which depends on phi only through phi == 0 (the diffuse
// stage ends at a missing period when phi is 0).
struct FitPrepared {
    Series s;
    std::vector<double> z;
    int32_t terms_phi_zero = 0, terms_phi_other = 0;
};

namespace {

double prepared_loglik(const FitPrepared &prep, const double *params, double *grad,
                       double *period_ll, double *period_grad)
{
    const Series &s = prep.s;
    const int np = s.np;
    double th[KM];
    for (int k = 0; k < np; ++k)
        th[k] = params[k] * s.unit[k];
    const double log_c = std::log(s.scale);
    double fit_grad[KM];
    // The periods with a term (the model's rule), which of them when asked.
    std::vector<int8_t> term(period_ll ? std::size_t(s.T) : 0);
    const int32_t n = period_ll
        ? KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(), th[FIT_PHI], s.diffuse, term.data())
        : th[FIT_PHI] == 0.0 ? prep.terms_phi_zero : prep.terms_phi_other;
    const double value = loglik(s, th, grad ? fit_grad : nullptr) - double(n) * log_c;
    if (grad)
        for (int k = 0; k < np; ++k)
            grad[k] = fit_grad[k] * s.unit[k];
    if (period_ll || period_grad) {
        const std::size_t T = std::size_t(s.T), stride = std::size_t(score_width(s));
        std::vector<double> ll(T), pg(T * stride);
        double model_grad[MODEL_PARAMS + FIT_MAX_EFFECTS + 1];
        model_loglik(s, th, model_params(s, th), model_grad, ll.data(), pg.data());
        for (std::size_t t = 0; t < T; ++t) {
            if (period_ll)
                period_ll[t] = term[t] ? ll[t] - log_c : 0.0;
            if (period_grad) {
                double row[KM];
                chain(s, th, &pg[t * stride], row);
                for (int k = 0; k < np; ++k)
                    period_grad[t * np + k] = row[k] * s.unit[k];
            }
        }
    }
    return value;
}

void prepare_for_loglik(const FitProblem &p, FitPrepared &prep)
{
    prepare(p, prep.s);
    Series &s = prep.s;
    if (p.k > 0) {
        prep.z.assign(p.z, p.z + std::size_t(p.T) * std::size_t(p.k));
        s.z = prep.z.data();
    }
    prep.terms_phi_zero = KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(), 0.0, s.diffuse, nullptr);
    prep.terms_phi_other = KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(), NAN, s.diffuse, nullptr);
}

} // namespace

extern "C" const FitProblem *KalmanFil_GarchSt_FitAsRead(const FitProblem *problem,
                                                          FitProblem *out)
{
    if (!problem)
        return nullptr;
    *out = *problem;
    if (out->dist != MODEL_DIST_T)
        out->fixed[FIT_NU] = HUGE_VAL;
    return out;
}

extern "C" double KalmanFil_GarchSt_FitScale(const FitProblem *problem)
{
    return problem && problem->T > 0 && problem->y ? power_of_two_scale(*problem) : 1.0;
}

extern "C" FitPrepared *KalmanFil_GarchSt_FitPrepare(const FitProblem *problem)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem))
        return nullptr;
    try {
        FitPrepared *prep = new FitPrepared;
        try {
            prepare_for_loglik(*problem, *prep);
        } catch (...) {
            delete prep;
            throw;
        }
        return prep;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" void KalmanFil_GarchSt_FitPreparedFree(FitPrepared *prepared) { delete prepared; }

extern "C" int32_t KalmanFil_GarchSt_FitPreparedParams(const FitPrepared *prepared)
{
    return prepared ? prepared->s.np : 0;
}

extern "C" double KalmanFil_GarchSt_FitPreparedLogLik(const FitPrepared *prepared,
                                                      const double *params, double *grad,
                                                      double *period_ll, double *period_grad)
{
    if (!prepared)
        return NAN;
    try {
        return prepared_loglik(*prepared, params, grad, period_ll, period_grad);
    } catch (const std::bad_alloc &) {
        return NAN;
    }
}

extern "C" double KalmanFil_GarchSt_FitLogLik(const FitProblem *problem, const double *params,
                                              double *grad, double *period_ll,
                                              double *period_grad)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem))
        return NAN;
    try {
        FitPrepared prep;
        prepare_for_loglik(*problem, prep);
        return prepared_loglik(prep, params, grad, period_ll, period_grad);
    } catch (const std::bad_alloc &) {
        return NAN;
    }
}

extern "C" double KalmanFil_GarchSt_FitFirstOrder(const FitProblem *problem,
                                                  const double *params, double *natural)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem))
        return NAN;
    try {
        Series s;
        prepare(*problem, s);
        const Space sp = space_of(*problem, s);
        double th[KM], g[KM];
        scaled(*problem, s, params, th);
        const double n = double(std::max(s.terms, int32_t(1)));
        const double v = first_order_gradient(s, th, n, g);
        if (natural)
            for (int k = 0; k < s.np; ++k) {
                // g is the mean negative, scaled; a standard deviation's entry
                // in sigma, except at 0, where it is already in the variance.
                const bool sd = k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS;
                double in_x = sd && th[k] != 0.0 ? g[k] / (2.0 * th[k]) : g[k];
                if (k == FIT_NU) // in lambda = 1/nu
                    in_x = std::isinf(th[k]) ? g[k] : -(th[k] * th[k]) * g[k];
                const double unit = sd ? s.unit[k] * s.unit[k] : s.unit[k];
                natural[k] = -in_x * n * unit;
            }
        if (!std::isfinite(v))
            return HUGE_VAL;
        return sp.n_free > 0 ? KalmanFil_GarchSt_SpaceProjectedGradient(&sp, th, g) : 0.0;
    } catch (const std::bad_alloc &) {
        return NAN;
    }
}

extern "C" int32_t KalmanFil_GarchSt_FitHessian(const FitProblem *problem, const double *params,
                                                int32_t n, const int32_t *which, double *hess)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem) || n < 0 || n > K + problem->k)
        return FIT_BAD_PROBLEM;
    try {
        Series s;
        prepare(*problem, s);
        double th[KM];
        for (int k = 0; k < s.np; ++k)
            th[k] = params[k] * s.unit[k];
        int free[KM] = {};
        for (int i = 0; i < n; ++i) {
            if (which[i] < 0 || which[i] >= s.np)
                return FIT_BAD_PROBLEM;
            free[i] = which[i];
        }
        double H[KM * KM];
        hessian(s, free, n, th, H);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                hess[i * n + j] = 0.5 * (H[i * n + j] + H[j * n + i]) * s.unit[free[i]] *
                                  s.unit[free[j]];
        return FIT_OK;
    } catch (const std::bad_alloc &) {
        return FIT_NO_MEMORY;
    }
}

extern "C" int32_t KalmanFil_GarchSt_FitStart(const FitProblem *problem,
                                              double th[FIT_MAX_PARAMS])
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem))
        return FIT_BAD_PROBLEM;
    try {
        Series s;
        prepare(*problem, s);
        const Space sp = space_of(*problem, s);
        double scaled_start[KM];
        default_start(*problem, s, sp, scaled_start);
        for (int k = 0; k < s.np; ++k)
            th[k] = scaled_start[k] / s.unit[k];
        return FIT_OK;
    } catch (const std::bad_alloc &) {
        return FIT_NO_MEMORY;
    }
}

extern "C" int32_t KalmanFil_GarchSt_FitCollinear(const FitProblem *problem)
{
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    if (!takes(problem))
        return -2;
    try {
        Series s;
        prepare(*problem, s);
        Regression reg;
        least_squares(*problem, s, reg);
        if (reg.collinear < 0)
            return -1;
        const int c = reg.cols[reg.collinear];
        return c == FIT_MU ? -2 : c - K; // the constant fails only without observations
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

extern "C" void KalmanFil_GarchSt_FitMany(int32_t n, const FitProblem *problems,
                                          FitResult *results, int32_t threads)
{
    // Each fit writes its own result alone: the bits do not depend on
    // which of the pool's threads runs it.
    zantrel::pool_run(n, threads, [&](int32_t i) { KalmanFil_GarchSt_Fit(&problems[i], &results[i]); });
}

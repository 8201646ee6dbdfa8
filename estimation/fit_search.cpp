// The start search of fit.h: the log-likelihood over a design of starting
// points, the best of them refined by the one-start fit on threads, the
// highest maximum kept, every distinct one reported. Each refinement is an
// independent KalmanFil_GarchSt_Fit, and the choice among them depends on
// their results and order alone, so the outcome has the same bits on any
// number of threads.
#include "fit.h"
#include "space.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr int K = FIT_PARAMS;
constexpr int KM = FIT_MAX_PARAMS;

struct Start {
    double th[KM]; // the six, then the regressors' effects (held at the default start's)
    double llf;
    int index;
};

// The design over the free parameters, data units: the space's search box
// (space.h), the state taking its share of the observed variance as its
// stationary variance and the noise the rest.
std::vector<Start> design(const FitProblem &p, double mean, double var, const double *effects)
{
    const int np = K + p.k;
    Space space;
    KalmanFil_GarchSt_SpaceInit(&space, p.init, p.k, p.fixed);
    if (p.bounded)
        KalmanFil_GarchSt_SpaceSetBox(&space, p.lower, p.upper);
    SpaceSearchBox box;
    KalmanFil_GarchSt_SpaceSearchBox(&space, &box);
    std::vector<Start> out;
    for (double phi : box.phi)
        for (double share : box.share)
            for (const auto &ba : box.garch) {
                Start s{};
                // A free nu at the middle of its values (the refined points
                // try the others: search_nu); a held one as held, below.
                s.th[FIT_NU] = box.nu[SPACE_SEARCH_NUS / 2];
                s.th[FIT_PHI] = phi;
                s.th[FIT_SIGMA_ETA] = std::sqrt(share * var * (1.0 - phi * phi));
                s.th[FIT_SIGMA_EPS] = std::sqrt((1.0 - share) * var);
                s.th[FIT_BETA] = ba[0];
                s.th[FIT_ALPHA] = ba[1];
                s.th[FIT_MU] = mean;
                for (int k = K; k < np; ++k)
                    s.th[k] = effects[k];
                for (int k = 0; k < np; ++k)
                    if (!std::isnan(p.fixed[k]))
                        s.th[k] = p.fixed[k];
                KalmanFil_GarchSt_SpaceClamp(&space, s.th); // inside the user's box
                // With some parameters fixed, points differ in fewer
                // coordinates: keep each once.
                bool seen = false;
                for (const Start &o : out)
                    seen = seen || std::equal(o.th, o.th + np, s.th);
                if (!seen)
                    out.push_back(s);
            }
    return out;
}

// Each refined point's nu: the best of the search box's values (the design
// took the middle one). Returns the evaluations made.
int32_t search_nu(const FitProblem &p, const FitProblem &base, std::vector<Start> &points)
{
    Space space;
    KalmanFil_GarchSt_SpaceInit(&space, p.init, p.k, p.fixed);
    if (p.bounded)
        KalmanFil_GarchSt_SpaceSetBox(&space, p.lower, p.upper);
    SpaceSearchBox box;
    KalmanFil_GarchSt_SpaceSearchBox(&space, &box);
    int32_t n = 0;
    for (Start &s : points)
        for (int i = 0; i < SPACE_SEARCH_NUS; ++i) {
            if (i == SPACE_SEARCH_NUS / 2 || (p.cancel && *p.cancel))
                continue;
            Start t = s;
            t.th[FIT_NU] = box.nu[i];
            if (p.bounded)
                KalmanFil_GarchSt_SpaceClamp(&space, t.th);
            t.llf = KalmanFil_GarchSt_FitLogLik(&base, t.th, nullptr, nullptr, nullptr);
            ++n;
            if (std::isfinite(t.llf) && t.llf > s.llf)
                s.th[FIT_NU] = t.th[FIT_NU], s.llf = t.llf;
        }
    return n;
}

// Whether two fits ended at the same maximum: the same log-likelihood to
// rounding of the optimiser's end and the parameters within 1e-3 of the
// series' spread (standard deviations, mu) or of 1.
bool same_maximum(const FitResult &a, const FitResult &b, int np, double spread)
{
    if (!(std::fabs(a.llf - b.llf) <= 1e-6 * (1.0 + std::fabs(a.llf))))
        return false;
    for (int k = 0; k < np; ++k) {
        const double unit = KalmanFil_GarchSt_SpaceInDataUnits(k) ? spread : 1.0;
        // nu through 1/nu: two ends far out in the tails' near-normal range are one
        const double pa = k == FIT_NU ? 1.0 / a.params[k] : a.params[k];
        const double pb = k == FIT_NU ? 1.0 / b.params[k] : b.params[k];
        if (!(std::fabs(pa - pb) <= 1e-3 * unit))
            return false;
    }
    return true;
}

void search(const FitProblem &p, FitResult &r)
{
    const int np = K + p.k;
    FitProblem base = p;
    base.search = 0;
    base.optima = nullptr;
    base.trace = nullptr;
    for (int k = 0; k < K; ++k)
        base.start[k] = NAN;
    // The default start: its regressors' effects (least squares) hold
    // through the design, whose spread is that of y less them.
    double first[KM];
    if (KalmanFil_GarchSt_FitStart(&base, first) != FIT_OK) {
        r.status = FIT_BAD_PROBLEM;
        return;
    }
    auto rest = [&](int32_t t) {
        double v = p.y[t];
        for (int j = 0; j < p.k; ++j)
            v -= p.z[std::size_t(t) * std::size_t(p.k) + std::size_t(j)] * first[K + j];
        return v;
    };
    double sum = 0.0;
    int32_t n = 0;
    for (int32_t t = 0; t < p.T; ++t)
        if (!std::isnan(p.y[t]))
            sum += rest(t), ++n;
    const double mean = n ? sum / double(n) : 0.0;
    double ss = 0.0;
    for (int32_t t = 0; t < p.T; ++t)
        if (!std::isnan(p.y[t]))
            ss += (rest(t) - mean) * (rest(t) - mean);
    const double var = n ? ss / double(n) : 0.0;

    // The design's log-likelihoods; only points inside the space with a
    // finite value take part.
    std::vector<Start> points;
    if (var > 0 && std::isfinite(var))
        points = design(p, mean, var, first);
    std::vector<Start> ranked;
    for (std::size_t i = 0; i < points.size() && !(p.cancel && *p.cancel); ++i) {
        Start &s = points[i];
        s.index = int(i) + 1;
        s.llf = KalmanFil_GarchSt_FitLogLik(&base, s.th, nullptr, nullptr, nullptr);
        if (std::isfinite(s.llf))
            ranked.push_back(s);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Start &a, const Start &b) { return a.llf > b.llf; });
    // The best point of each phi first, then the best of the rest: the
    // highest design values can all sit on one hill of the likelihood (a
    // maximum at phi near -1 rises from the design's -0.9 alone).
    std::vector<Start> leaders, others;
    for (const Start &s : ranked) {
        bool led = false;
        for (const Start &o : leaders)
            led = led || o.th[FIT_PHI] == s.th[FIT_PHI];
        (led ? others : leaders).push_back(s);
    }
    ranked = leaders;
    ranked.insert(ranked.end(), others.begin(), others.end());
    if (ranked.size() > std::size_t(FIT_SEARCH_REFINED - 1))
        ranked.resize(FIT_SEARCH_REFINED - 1);
    int32_t nu_evaluations = 0;
    if (std::isnan(p.fixed[FIT_NU]))
        nu_evaluations = search_nu(p, base, ranked);

    // The default start first, then the design's best.
    const std::size_t m = 1 + ranked.size();
    std::vector<FitProblem> problems(m, base);
    std::vector<int> origin(m, 0);
    std::vector<std::vector<double>> traces(p.trace ? m : 0);
    for (std::size_t j = 1; j < m; ++j) {
        origin[j] = ranked[j - 1].index;
        for (int k = 0; k < K; ++k)
            problems[j].start[k] = std::isnan(p.fixed[k]) ? ranked[j - 1].th[k] : NAN;
    }
    for (std::size_t j = 0; j < traces.size(); ++j) {
        traces[j].assign(std::size_t(std::max(p.maxiter, int32_t(1))), NAN);
        problems[j].trace = traces[j].data();
    }
    std::vector<FitResult> results(m);
    KalmanFil_GarchSt_FitMany(int32_t(m), problems.data(), results.data(), p.search);

    std::size_t best = 0;
    int32_t evaluations = int32_t(points.size()) + nu_evaluations;
    for (std::size_t j = 0; j < m; ++j) {
        if (results[j].status != FIT_OK) {
            r.status = results[j].status;
            return;
        }
        evaluations += results[j].evaluations;
        // A converged end beats one that is not: a higher value where the
        // fit did not converge is no maximum (the optimiser stalled, often
        // in a degenerate corner such as phi -> -1 with sigma_eta -> 0).
        // Otherwise another start's maximum replaces the one kept only when
        // it is higher beyond the rounding of the optimiser's end: the
        // default start's is kept among equals.
        const double l = results[j].llf, lb = results[best].llf;
        const bool cj = results[j].converged != 0, cb = results[best].converged != 0;
        if (std::isfinite(l) &&
            ((cj && !cb) || (cj == cb && (!std::isfinite(lb) ||
                                          l > lb + 1e-9 * (1.0 + std::fabs(lb))))))
            best = j;
    }
    r = results[best];
    r.evaluations = evaluations;
    r.best_start = origin[best];
    r.default_llf = results[0].llf;
    if (p.trace)
        std::copy(traces[best].begin(), traces[best].begin() + r.iterations, p.trace);

    // Every distinct maximum: the one kept, then the others from the highest
    // (the earliest start among equals).
    std::vector<std::size_t> order(m);
    for (std::size_t j = 0; j < m; ++j)
        order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if ((a == best) != (b == best)) // the one kept leads
            return a == best;
        const double la = results[a].llf, lb = results[b].llf;
        return std::isfinite(la) && (!std::isfinite(lb) || la > lb);
    });
    std::vector<std::size_t> distinct;
    const double spread = std::sqrt(var > 0 ? var : 1.0);
    for (std::size_t j : order) {
        if (!std::isfinite(results[j].llf))
            continue;
        bool seen = false;
        for (std::size_t d : distinct)
            seen = seen || same_maximum(results[d], results[j], np, spread);
        if (!seen)
            distinct.push_back(j);
    }
    r.n_optima = int32_t(distinct.size());
    if (p.optima)
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            const FitResult &o = results[distinct[i]];
            FitOptimum &out = p.optima[i];
            out.llf = o.llf;
            std::copy(o.params, o.params + KM, out.params);
            out.converged = o.converged;
            out.start = origin[distinct[i]];
            out.corner = o.corner;
            out.state_var = o.state_var;
        }
}

} // namespace

extern "C" void KalmanFil_GarchSt_FitSearch(const FitProblem *problem, FitResult *result)
{
    // Under normal noise nu is held at +inf.
    FitProblem noisy;
    if (problem) {
        noisy = *problem;
        if (noisy.dist != MODEL_DIST_T)
            noisy.fixed[FIT_NU] = HUGE_VAL;
        problem = &noisy;
    }
    result->status = FIT_BAD_PROBLEM;
    if (!problem || problem->T <= 0 || !problem->y)
        return;
    try {
        search(*problem, *result);
    } catch (const std::bad_alloc &) {
        result->status = FIT_NO_MEMORY;
    }
}

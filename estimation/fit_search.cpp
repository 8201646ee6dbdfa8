// The start search of fit.h: the default start's fit (a job of the core's
// pool), the log-likelihood over a design of starting points meanwhile, four
// points to a pass in lanes (lanes.h, the values the scalar pass gives to
// the bit) on threads, the one-start fit from the design's best points on
// threads, each first within a budget of evaluations (SEARCH_BUDGET), then
// on from its end until it converges or comes next to a maximum already
// found (FitProblem.reach), without the Newton polish of an end that has
// converged (FitProblem.unpolished) but for the one kept, the highest
// maximum kept, every distinct one reported. Each refinement is an
// independent KalmanFil_GarchSt_Fit and every choice among them depends on
// their results and order alone, so the outcome has the same bits on any
// number of threads. docs/GUIDE.md, "The start search", states the rule.
#include "fit.h"
#include "lanes.h"
#include "pool.h"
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

// The problem's space in data units: its held values and the user's box.
Space data_space(const FitProblem &p)
{
    Space space;
    KalmanFil_GarchSt_SpaceInit(&space, p.init, p.k, p.fixed);
    if (p.bounded)
        KalmanFil_GarchSt_SpaceSetBox(&space, p.lower, p.upper);
    return space;
}

// The design over the free parameters, data units: the space's search box
// (space.h), the state taking its share of the observed variance as its
// stationary variance and the noise the rest.
std::vector<Start> design(const FitProblem &p, double mean, double var, const double *effects)
{
    const int np = K + p.k;
    const Space space = data_space(p);
    SpaceSearchBox box;
    KalmanFil_GarchSt_SpaceSearchBox(&space, &box);
    std::vector<Start> out;
    for (double phi : box.phi)
        for (double share : box.share)
            for (const auto &ba : box.garch) {
                Start s{};
                s.llf = NAN; // until evaluated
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
    const Space space = data_space(p);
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

// The problem in the units the fit evaluates it in (fit.cpp's preparation):
// y divided by the fit's power of two c, the parameters in the same units.
struct Scaled {
    int32_t T = 0;
    std::vector<double> y, x;
    int32_t k = 0;
    const double *z = nullptr;
    int32_t init = FIT_INIT_STATIONARY;
    int32_t diffuse = 0;
    double a0 = 0.0, p0 = 0.0, c = 1.0, log_c = 0.0;
    double unit[KM];
    int np = K;
};

void scale_problem(const FitProblem &p, double c, Scaled &s)
{
    s.T = p.T;
    s.y.assign(p.y, p.y + p.T);
    for (double &v : s.y)
        v /= c;
    if (p.x)
        s.x.assign(p.x, p.x + p.T);
    else
        s.x.assign(std::size_t(p.T), 1.0);
    s.k = p.k;
    s.z = p.z;
    s.np = K + p.k;
    s.init = p.init;
    s.diffuse = p.init == FIT_INIT_DIFFUSE;
    s.c = c;
    s.log_c = std::log(c);
    s.a0 = p.a0 / c;
    s.p0 = p.p0 / c / c;
    for (int k = 0; k < s.np; ++k)
        s.unit[k] = KalmanFil_GarchSt_SpaceInDataUnits(k) ? 1.0 / c : 1.0;
}

ModelParams model_params(const Scaled &s, const double *th)
{
    double a0 = 0.0, p0 = 0.0;
    if (s.init == FIT_INIT_STATIONARY)
        p0 = KalmanFil_GarchSt_StationaryP0(th[FIT_PHI], th[FIT_SIGMA_ETA]);
    else if (s.init == FIT_INIT_KNOWN)
        a0 = s.a0, p0 = s.p0;
    return ModelParams{th[FIT_PHI], th[FIT_SIGMA_ETA], th[FIT_SIGMA_EPS], th[FIT_BETA],
                       th[FIT_ALPHA], a0, p0, th[FIT_MU]};
}

// Up to four points th (scaled units) in one pass: the scaled log-likelihoods,
// the fit's to the bit.
void evaluate(const Scaled &s, int n, const double (*th)[KM], double *value)
{
    ModelLane lanes[MODEL_LANES] = {};
    for (int i = 0; i < n; ++i)
        lanes[i] = ModelLane{s.y.data(), s.x.data(), model_params(s, th[i]),
                             ModelEffects{s.k, s.z, th[i] + K}, s.diffuse};
    KalmanFil_GarchSt_ModelLogLikLanes(s.T, n, lanes, 0, value, nullptr);
}

// The log-likelihood in the data's units from the scaled one at th.
double data_llf(const Scaled &s, const double *th, double v)
{
    const int32_t terms =
        KalmanFil_GarchSt_ModelTerms(s.T, s.y.data(), th[FIT_PHI], s.diffuse, nullptr);
    return v - double(terms) * s.log_c;
}

// Whether a run the budget stopped ended next to the maximum c: within 0.01
// of its log-likelihood, and of its parameters (of the series' spread for
// the standard deviations, mu and the effects).
bool near_maximum(const FitResult &a, const FitResult &c, int np, double spread)
{
    if (!(std::fabs(a.llf - c.llf) <= 0.01))
        return false;
    for (int k = 0; k < np; ++k) {
        const double unit = KalmanFil_GarchSt_SpaceInDataUnits(k) ? spread : 1.0;
        // nu through 1/nu (+inf under normal noise)
        const double pa = k == FIT_NU ? 1.0 / a.params[k] : a.params[k];
        const double pc = k == FIT_NU ? 1.0 / c.params[k] : c.params[k];
        if (!(std::fabs(pa - pc) <= 0.01 * unit))
            return false;
    }
    return true;
}

// The first run of each design start: at most SEARCH_BUDGET evaluations;
// a run stopped by it goes on from its end when it ended within
// SEARCH_MARGIN of the highest converged maximum, until it converges or
// comes next to a converged maximum (FitProblem.reach).
constexpr int32_t SEARCH_BUDGET = 60;
constexpr double SEARCH_MARGIN = 4.0;
// The design's evaluations run on up to this many threads.
constexpr int32_t SEARCH_DESIGN_PARTS = 3;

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
    const double spread = std::sqrt(var > 0 ? var : 1.0);

    // The refinements run without the covariance; the kept one gets it at
    // the end.
    FitProblem refine = base;
    refine.cov_type = FIT_COV_NONE;
    std::vector<FitProblem> problems(1, refine);
    std::vector<int> origin(1, 0);
    std::vector<std::vector<double>> traces;
    auto add_trace = [&](FitProblem &q) {
        if (!p.trace)
            return;
        traces.emplace_back(std::size_t(std::max(p.maxiter, int32_t(1))), NAN);
        q.trace = traces.back().data();
    };
    traces.reserve(2 * FIT_SEARCH_REFINED);
    add_trace(problems[0]);
    int32_t evaluations = 0;

    // The default start's fit, with its covariance (it is the one kept, most
    // often), as one job of the core's pool and the design with the
    // refinements of its best as the other: with two threads or more the
    // default start's fit runs while the design is evaluated. The design
    // is job 0, the longer of the two, which the calling thread most often
    // takes at once, the default start's fit waiting for a pool thread to wake.
    problems[0].cov_type = p.cov_type;
    const FitProblem first_problem = problems[0]; // problems grows meanwhile
    FitResult first_fit{}; // zeroed: the result is compared whole, padding and all
    const bool budgeted = p.method == FIT_LBFGS && p.maxiter > SEARCH_BUDGET;
    std::vector<FitResult> results;
    int32_t status = FIT_OK;
    auto design_and_refine = [&] {
        // The design's log-likelihoods, four points a pass; only points
        // inside the space with a finite value take part.
        Scaled sc;
        scale_problem(p, KalmanFil_GarchSt_FitScale(&p), sc);
        std::vector<Start> points;
        if (var > 0 && std::isfinite(var))
            points = design(p, mean, var, first);
        // The lanes have the normal noise and the unit start of the factor;
        // other models' design points are evaluated one by one. The design
        // is cut into SEARCH_DESIGN_PARTS runs of whole passes on threads
        // beside the default start's fit; each point's value is its own.
        const bool in_lanes = p.dist != MODEL_DIST_T && p.h0 == MODEL_H0_ONE;
        const std::size_t width = in_lanes ? MODEL_LANES : 1;
        const std::size_t passes = (points.size() + width - 1) / width;
        const int32_t parts = int32_t(std::min<std::size_t>(
            passes, std::size_t(p.search >= 2 ? std::min(p.search - 1, SEARCH_DESIGN_PARTS) : 1)));
        zantrel::pool_run(parts, parts, [&](int32_t part) {
            const std::size_t n = std::size_t(parts), at = std::size_t(part);
            const std::size_t from = passes * at / n * width;
            const std::size_t to = std::min(points.size(), passes * (at + 1) / n * width);
            for (std::size_t i = from; i < to && !(p.cancel && *p.cancel); i += width) {
                Start &s = points[i];
                if (!in_lanes) {
                    s.llf = KalmanFil_GarchSt_FitLogLik(&base, s.th, nullptr, nullptr, nullptr);
                    continue;
                }
                const int w = int(std::min(width, to - i));
                double th[MODEL_LANES][KM], v[MODEL_LANES];
                for (int j = 0; j < w; ++j)
                    for (int k = 0; k < np; ++k)
                        th[j][k] = points[i + j].th[k] * sc.unit[k];
                evaluate(sc, w, th, v);
                for (int j = 0; j < w; ++j)
                    points[i + j].llf = data_llf(sc, th[j], v[j]);
            }
        });
        std::vector<Start> ranked;
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].index = int(i) + 1;
            if (std::isfinite(points[i].llf))
                ranked.push_back(points[i]);
        }
        evaluations += int32_t(points.size());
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
        if (std::isnan(p.fixed[FIT_NU]))
            evaluations += search_nu(p, base, ranked);

        // The design's best refined on threads beside the default start,
        // each (with the default optimiser) within SEARCH_BUDGET evaluations
        // first: a run from a poor start can take many times the default
        // start's.
        for (const Start &s : ranked) {
            FitProblem q = refine;
            for (int k = 0; k < K; ++k)
                q.start[k] = std::isnan(p.fixed[k]) ? s.th[k] : NAN;
            if (budgeted)
                q.maxiter = SEARCH_BUDGET;
            // An end that passes the first-order test is left unpolished: the
            // Newton steps go to the one kept alone, below.
            q.unpolished = 1;
            add_trace(q);
            problems.push_back(q);
            origin.push_back(s.index);
        }
        results.resize(problems.size());
        if (problems.size() > 1)
            KalmanFil_GarchSt_FitMany(int32_t(problems.size() - 1), problems.data() + 1,
                                      results.data() + 1,
                                      p.search >= 2 ? p.search - 1 : p.search);
    };
    zantrel::pool_run(2, p.search >= 2 ? 2 : 1, [&](int32_t i) {
        if (i == 1) {
            KalmanFil_GarchSt_Fit(&first_problem, &first_fit);
            return;
        }
        try {
            design_and_refine();
        } catch (const std::bad_alloc &) {
            status = FIT_NO_MEMORY;
        }
    });
    if (status != FIT_OK) {
        r.status = status;
        return;
    }
    results[0] = first_fit;
    for (const FitResult &o : results)
        if (o.status != FIT_OK) {
            r.status = o.status;
            return;
        }
    // A run the budget stopped goes on from where it stopped, with the rest
    // of maxiter, when its value is within SEARCH_MARGIN of the highest
    // converged maximum (or none converged), unless it ended next to a
    // converged maximum (near_maximum): it may yet climb above the best. It
    // goes on knowing the converged maxima (FitProblem.reach) and ends as soon
    // as it comes next to one: that maximum is where it leads. The others
    // ended next to a maximum already found, or below the best by more, on
    // their way to a lower maximum, and take no further part.
    std::vector<bool> stopped(results.size(), false);
    std::vector<FitOptimum> known; // the converged maxima a run going on may reach
    std::vector<int32_t> earlier(results.size(), 0); // a run gone on: its iterations before
    if (budgeted) {
        double top = -HUGE_VAL;
        for (const FitResult &o : results)
            if (o.converged) {
                top = std::max(top, o.llf);
                FitOptimum k{};
                k.llf = o.llf;
                std::copy(o.params, o.params + KM, k.params);
                known.push_back(k);
            }
        const Space space = data_space(p);
        std::vector<std::size_t> again;
        std::vector<FitProblem> more;
        for (std::size_t j = 1; j < results.size(); ++j) {
            const FitResult &o = results[j];
            if (o.converged || o.evaluations < SEARCH_BUDGET)
                continue;
            // Stopped next to a converged maximum: that maximum is reached.
            bool next_to = false;
            for (const FitResult &c : results)
                next_to = next_to || (c.converged && near_maximum(o, c, np, spread));
            if (next_to || !std::isfinite(o.llf) || o.llf < top - SEARCH_MARGIN) {
                stopped[j] = true;
                continue;
            }
            FitProblem q = problems[j];
            q.maxiter = p.maxiter - o.evaluations;
            q.reach = known.data();
            q.n_reach = int32_t(known.size());
            q.reach_unit = spread;
            // From where it stopped: a point of the space unless a parameter
            // ran out to an end in rounding (then from its start again, whole).
            double end[KM];
            for (int k = 0; k < np; ++k)
                end[k] = std::isnan(p.fixed[k]) ? o.params[k] : NAN;
            bool inside = KalmanFil_GarchSt_SpaceCheckStart(&space, end, nullptr, 0) == 0;
            for (int k = 0; k < np; ++k)
                inside = inside && (std::isnan(end[k]) || std::isfinite(end[k]));
            if (inside)
                std::copy(end, end + np, q.start);
            else
                q.maxiter = p.maxiter;
            q.trace = nullptr;
            if (p.trace) { // the rest of the run's trace, after the part before
                traces.emplace_back(std::size_t(std::max(p.maxiter, int32_t(1))), NAN);
                q.trace = traces.back().data();
            }
            if (!inside && p.trace)
                std::fill(traces[j].begin(), traces[j].end(), NAN);
            again.push_back(j);
            more.push_back(q);
            problems[j] = q; // the run kept is run again with the polish, below
        }
        std::vector<FitResult> ends(more.size());
        if (!more.empty())
            KalmanFil_GarchSt_FitMany(int32_t(more.size()), more.data(), ends.data(), p.search);
        for (std::size_t i = 0; i < again.size(); ++i) {
            FitResult &e = ends[i], &o = results[again[i]];
            if (e.status != FIT_OK) {
                r.status = e.status;
                return;
            }
            const bool from_end = more[i].maxiter != p.maxiter;
            const int32_t before = from_end ? o.iterations : 0;
            if (p.trace) {
                std::vector<double> &t = traces[again[i]];
                const double *rest = more[i].trace;
                std::copy(rest, rest + std::min<std::size_t>(std::size_t(e.iterations),
                                                             t.size() - std::size_t(before)),
                          t.begin() + before);
            }
            e.iterations += before;
            earlier[again[i]] = before;
            evaluations += o.evaluations; // the part before
            o = e;
            stopped[again[i]] = e.stop == FIT_STOP_REACHED;
        }
    }
    const std::size_t m = problems.size();

    std::size_t best = 0;
    for (std::size_t j = 0; j < m; ++j) {
        if (results[j].status != FIT_OK) {
            r.status = results[j].status;
            return;
        }
        evaluations += results[j].evaluations;
        if (stopped[j])
            continue;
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
    // A design start's maximum kept, unpolished: its run again with the
    // Newton steps (the same path to the same end, then the steps).
    if (best != 0 && results[best].converged && results[best].corner == 0 &&
        results[best].stop != FIT_STOP_CANCELLED) {
        FitProblem q = problems[best];
        q.unpolished = 0;
        q.reach = nullptr;
        q.n_reach = 0;
        std::vector<double> trace(p.trace ? std::size_t(std::max(q.maxiter, int32_t(1))) : 0, NAN);
        q.trace = p.trace ? trace.data() : nullptr;
        FitResult e{};
        KalmanFil_GarchSt_Fit(&q, &e);
        if (e.status != FIT_OK) {
            r.status = e.status;
            return;
        }
        evaluations += e.evaluations;
        // A run that went on from its end: its trace after the part before.
        const int32_t before = earlier[best];
        if (p.trace) {
            const std::size_t room = traces[best].size() - std::size_t(before);
            const std::size_t n = std::min<std::size_t>(std::size_t(e.iterations), room);
            std::copy(trace.begin(), trace.begin() + n, traces[best].begin() + before);
        }
        e.iterations += before;
        problems[best] = q;
        results[best] = e;
    }
    r = results[best];
    // The kept fit's covariance, as its own fit would have given it: at its
    // estimates, or from the fit again for the corner (its own series).
    if (best != 0 && p.cov_type != FIT_COV_NONE && r.stop != FIT_STOP_CANCELLED) {
        if (r.corner == 0) {
            FitResult c;
            KalmanFil_GarchSt_FitCovariance(&base, r.params, &c);
            if (c.status != FIT_OK) {
                r.status = c.status;
                return;
            }
            std::copy(c.cov, c.cov + KM * KM, r.cov);
            r.cov_status = c.cov_status;
        } else {
            FitProblem q = problems[best];
            q.cov_type = p.cov_type;
            q.trace = nullptr;
            FitResult again;
            KalmanFil_GarchSt_Fit(&q, &again);
            if (again.status != FIT_OK) {
                r.status = again.status;
                return;
            }
            std::copy(again.cov, again.cov + KM * KM, r.cov);
            r.cov_status = again.cov_status;
        }
    }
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
    for (std::size_t j : order) {
        if (!std::isfinite(results[j].llf) || stopped[j])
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
    FitProblem read;
    problem = KalmanFil_GarchSt_FitAsRead(problem, &read);
    result->status = FIT_BAD_PROBLEM;
    if (!problem || problem->T <= 0 || !problem->y)
        return;
    try {
        search(*problem, *result);
    } catch (const std::bad_alloc &) {
        result->status = FIT_NO_MEMORY;
    }
}

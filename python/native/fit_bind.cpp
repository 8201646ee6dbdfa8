// The core's maximum likelihood (fit.h) over numpy arrays: one series, or a
// list of independent series on the core's threads. The GIL is released for
// the whole fit; the problems hold pointers into arrays that this frame
// keeps alive.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fit.h"
#include "information.h"
#include "space.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char *const METHODS[FIT_METHODS] = {"lbfgs", "bfgs", "newton", "nm", "powell"};
const char *const COV_TYPES[] = {"robust", "classic", "opg", "none", "oim", "robust_oim"};
const char *const INITS[FIT_INITS] = {"stationary", "known", "diffuse"};
const char *const COV_STATUS[] = {"ok", "not computed", "not finite", "singular", "indefinite"};
const char *const STOPS[] = {"the score vanished", "the optimiser's tolerance reached",
                             "maxiter reached", "no progress within rounding",
                             "the optimiser failed", "every parameter fixed",
                             "maxiter = 0: no iteration", "interrupted",
                             "next to a maximum already found"};
static_assert(sizeof STOPS / sizeof STOPS[0] == FIT_STOP_REACHED + 1, "a name for each stop");

// Ctrl-C during a fit. Python's own handler only notes the signal for the
// interpreter, which does not run while the core fits without the GIL; so
// for the fit's time a handler of ours sets the flag the core looks at
// between evaluations, and the fit ends in KeyboardInterrupt as Python code
// would. Only in the main thread (where signals are handled) and only while
// SIGINT has Python's default handler (a user's own handler is left alone).
volatile int32_t interrupted = 0;

extern "C" void note_interrupt(int) { interrupted = 1; }

class Interruptible {
public:
    Interruptible()
    {
        const py::module_ threading = py::module_::import("threading");
        const py::module_ signal = py::module_::import("signal");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")()) ||
            !signal.attr("getsignal")(int(SIGINT)).is(signal.attr("default_int_handler")))
            return;
        interrupted = 0;
        struct sigaction on{};
        on.sa_handler = note_interrupt;
        sigemptyset(&on.sa_mask);
        installed_ = sigaction(SIGINT, &on, &old_) == 0;
    }
    ~Interruptible()
    {
        if (installed_)
            sigaction(SIGINT, &old_, nullptr);
    }
    Interruptible(const Interruptible &) = delete;
    Interruptible &operator=(const Interruptible &) = delete;

    // The flag for the problems, NULL when Ctrl-C is not ours to handle.
    const volatile int32_t *flag() const { return installed_ ? &interrupted : nullptr; }

    // After the fit, with the GIL: KeyboardInterrupt if Ctrl-C came.
    void raise_if_interrupted() const
    {
        if (installed_ && interrupted) {
            interrupted = 0;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    }

private:
    struct sigaction old_{};
    bool installed_ = false;
};

// N is deduced from the table, so the search and the message follow when a name is added. The
// match is exact, case included, and the result is the index: choice("known", INITS, "init") gives
// 1.
template <std::size_t N>
int32_t choice(const std::string &value, const char *const (&names)[N], const char *what)
{
    for (std::size_t i = 0; i < N; ++i)
        if (value == names[i])
            return int32_t(i);
    // Only reached when nothing matched. For init the list reads 'stationary', 'known', 'diffuse',
    // followed by the value that was given.
    std::string all;
    for (std::size_t i = 0; i < N; ++i)
        all += (i ? ", '" : "'") + std::string(names[i]) + "'";
    throw py::value_error(std::string(what) + " must be one of " + all + ", got '" + value + "'");
}

// What one problem's pointers point into, kept alive for the fit.
struct Held {
    // The arrays own, or share with the caller, the memory that FitProblem's y, x and z point
    // into. Assigning another array to one of them after problem() has run would leave the problem
    // with a dangling pointer.
    Array y, x, z;
    // The core writes into this buffer and the next through raw pointers, so neither may be
    // resized between problem() and outcome(). Empty means not asked for, and outcome() then
    // leaves the entry out.
    std::vector<double> trace;
    std::vector<FitOptimum> optima;
};

// Gives a one-dimensional, contiguous array of doubles whose data() can go to the core as it is.
// Other number types and strided views are converted into a new array; one that already fits is
// shared, so its owner must not write to it during the fit.
Array series(py::handle h, const char *name)
{
    // ensure() clears the Python error when the conversion fails and returns an empty handle,
    // hence the test and an exception that names the argument.
    Array a = Array::ensure(h);
    if (!a)
        throw py::type_error(std::string(name) + " must be an array of numbers");
    if (a.ndim() != 1)
        throw py::value_error(std::string(name) + " must be one-dimensional");
    // The core counts periods in int32_t, so a longer series would be cut by the cast in
    // problem().
    if (a.shape(0) > std::numeric_limits<int32_t>::max())
        throw py::value_error(std::string(name) + " is too long: at most 2147483647 periods");
    return a;
}

// The 7 + k values of a problem's parameters (the seven, then the effects).
void values(py::handle h, double out[FIT_MAX_PARAMS], int n, const char *name)
{
    if (h.is_none()) {
        for (int k = 0; k < n; ++k)
            out[k] = NAN;
        return;
    }
    Array a = Array::ensure(h);
    if (!a || a.ndim() != 1 || a.shape(0) != n)
        throw py::value_error(std::string(name) + " must hold " + std::to_string(n) +
                              " numbers (the seven and the effects; NaN for none)");
    for (int k = 0; k < n; ++k)
        out[k] = a.data()[k];
}

// A problem from its Python description (a dict with the keys of fit()).
FitProblem problem(const py::dict &d, Held &held)
{
    FitProblem p{};
    held.y = series(d["y"], "y");
    p.T = int32_t(held.y.shape(0));
    if (p.T <= 0)
        throw py::value_error("y is empty");
    p.y = held.y.data();
    const py::object x = d.contains("x") ? py::object(d["x"]) : py::none();
    if (!x.is_none()) {
        held.x = series(x, "x");
        if (held.x.shape(0) != held.y.shape(0))
            throw py::value_error("x must hold one multiplier per period of y");
        p.x = held.x.data();
    }
    const py::object z = d.contains("z") ? py::object(d["z"]) : py::none();
    if (!z.is_none()) {
        held.z = Array::ensure(z);
        if (!held.z || held.z.ndim() != 2 || held.z.shape(0) != held.y.shape(0))
            throw py::value_error("z must be a T x k array of regressors, one row per period");
        if (held.z.shape(1) > FIT_MAX_EFFECTS)
            throw py::value_error("z has " + std::to_string(held.z.shape(1)) +
                                  " regressors; the fit takes at most " +
                                  std::to_string(FIT_MAX_EFFECTS));
        p.k = int32_t(held.z.shape(1));
        p.z = p.k ? held.z.data() : nullptr;
    }
    p.init = choice(d.contains("init") ? d["init"].cast<std::string>() : "stationary", INITS,
                    "init");
    p.a0 = d.contains("a0") && !d["a0"].is_none() ? d["a0"].cast<double>() : 0.0;
    p.p0 = d.contains("p0") && !d["p0"].is_none() ? d["p0"].cast<double>() : 0.0;
    values(d.contains("fixed") ? py::object(d["fixed"]) : py::none(), p.fixed, FIT_PARAMS + p.k,
           "fixed");
    values(d.contains("start") ? py::object(d["start"]) : py::none(), p.start, FIT_PARAMS + p.k,
           "start");
    // The noise: "normal" (nu held at inf) or "t"; the factor's start: 1 or "sample".
    const std::string dist = d.contains("dist") ? d["dist"].cast<std::string>() : "normal";
    if (dist != "normal" && dist != "t")
        throw py::value_error("dist must be 'normal' or 't', got '" + dist + "'");
    p.dist = dist == "t" ? MODEL_DIST_T : MODEL_DIST_NORMAL;
    p.h0 = MODEL_H0_ONE;
    if (d.contains("h0") && !d["h0"].is_none()) {
        const py::object h0 = d["h0"];
        if (py::isinstance<py::str>(h0) && h0.cast<std::string>() == "sample")
            p.h0 = MODEL_H0_SAMPLE;
        else if (py::isinstance<py::str>(h0) || h0.cast<double>() != 1.0)
            throw py::value_error("h0 must be 1 or 'sample'");
    }
    p.method = choice(d.contains("method") ? d["method"].cast<std::string>() : "lbfgs", METHODS,
                      "method");
    p.maxiter = d.contains("maxiter") ? d["maxiter"].cast<int32_t>() : 2000;
    if (p.maxiter < 0)
        throw py::value_error("maxiter must be >= 0");
    p.cov_type = choice(d.contains("cov_type") ? d["cov_type"].cast<std::string>() : "robust",
                        COV_TYPES, "cov_type");
    p.numerical_gradient = d.contains("numerical") && d["numerical"].cast<bool>();
    if (d.contains("trace") && d["trace"].cast<bool>()) {
        held.trace.assign(std::size_t(p.maxiter), NAN);
        p.trace = held.trace.data();
    }
    p.search = d.contains("search") ? d["search"].cast<int32_t>() : 0;
    if (p.search < 0)
        throw py::value_error("search must be >= 0");
    if (p.search > 0) {
        held.optima.resize(FIT_SEARCH_REFINED);
        p.optima = held.optima.data();
    }
    // The user's box (7 + k each, NaN none), checked against the space.
    const bool has_lower = d.contains("lower") && !d["lower"].is_none();
    const bool has_upper = d.contains("upper") && !d["upper"].is_none();
    if (has_lower || has_upper) {
        const int np = FIT_PARAMS + p.k;
        std::fill(p.lower, p.lower + FIT_MAX_PARAMS, NAN);
        std::fill(p.upper, p.upper + FIT_MAX_PARAMS, NAN);
        if (has_lower)
            values(d["lower"], p.lower, np, "lower");
        if (has_upper)
            values(d["upper"], p.upper, np, "upper");
        char why[512];
        if (KalmanFil_GarchSt_SpaceCheckBox(p.init, p.k, p.fixed, p.lower, p.upper, why,
                                            sizeof why))
            throw py::value_error(why);
        p.bounded = 1;
    }
    return p;
}

py::dict outcome(const FitResult &r, const Held &held, int np)
{
    if (r.status == FIT_NO_MEMORY)
        throw std::bad_alloc();
    if (r.status != FIT_OK)
        throw py::value_error("the fit was given a problem it cannot take");
    py::dict d;
    py::array_t<double> params(np), cov({np, np});
    std::copy(r.params, r.params + np, params.mutable_data());
    std::copy(r.cov, r.cov + np * np, cov.mutable_data());
    d["params"] = params;
    d["cov"] = cov;
    d["llf"] = r.llf;
    d["gnorm"] = r.gnorm;
    d["converged"] = bool(r.converged);
    d["iterations"] = r.iterations;
    d["evaluations"] = r.evaluations;
    d["stop"] = STOPS[r.stop];
    d["cov_status"] = COV_STATUS[r.cov_status];
    d["scale"] = r.scale;
    d["corner"] = r.corner;
    d["state_var"] = r.state_var;
    if (!held.trace.empty())
        d["trace"] = py::array_t<double>(py::ssize_t(r.iterations), held.trace.data());
    if (!held.optima.empty()) {
        py::list optima;
        for (int32_t i = 0; i < r.n_optima; ++i) {
            const FitOptimum &o = held.optima[std::size_t(i)];
            py::dict e;
            e["llf"] = o.llf;
            e["params"] = py::array_t<double>(FIT_PARAMS, o.params);
            e["converged"] = bool(o.converged);
            e["start"] = o.start;
            e["corner"] = o.corner;
            e["state_var"] = o.state_var;
            optima.append(e);
        }
        d["optima"] = optima;
        d["best_start"] = r.best_start;
        d["default_llf"] = r.default_llf;
    }
    return d;
}

py::dict fit(const py::dict &d)
{
    Held held;
    FitProblem p = problem(d, held);
    FitResult r{};
    const Interruptible ctrl_c;
    p.cancel = ctrl_c.flag();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Fit(&p, &r);
    }
    ctrl_c.raise_if_interrupted();
    return outcome(r, held, FIT_PARAMS + p.k);
}

py::dict covariance(const py::dict &d, py::handle params)
{
    Held held;
    const FitProblem p = problem(d, held);
    const int np = FIT_PARAMS + p.k;
    double th[FIT_MAX_PARAMS];
    // Entries of th past np stay unset, so nothing may read beyond FIT_PARAMS + k.
    values(params, th, np, "params");
    FitResult r{};
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_FitCovariance(&p, th, &r);
    }
    if (r.status != FIT_OK)
        throw py::value_error("the covariance was given a problem it cannot take");
    py::array_t<double> cov({np, np});
    std::copy(r.cov, r.cov + np * np, cov.mutable_data());
    py::dict out;
    out["cov"] = cov;
    out["cov_status"] = COV_STATUS[r.cov_status];
    out["llf"] = r.llf;
    return out;
}

// A problem's series prepared once (fit.h's FitPrepared), for the many
// log-likelihoods of a model object and of the optimisers that call it.
class Prepared {
public:
    explicit Prepared(const py::dict &d)
    {
        Held held;
        prepare(problem(d, held));
    }
    explicit Prepared(const FitProblem &p) { prepare(p); }
    ~Prepared() { KalmanFil_GarchSt_FitPreparedFree(prepared_); }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;

    const FitPrepared *get() const { return prepared_; }
    int32_t T() const { return T_; }
    int np() const { return np_; }

private:
    void prepare(const FitProblem &p)
    {
        T_ = p.T;
        np_ = FIT_PARAMS + p.k;
        {
            py::gil_scoped_release nogil;
            prepared_ = KalmanFil_GarchSt_FitPrepare(&p);
        }
        if (!prepared_)
            throw std::bad_alloc();
    }

    FitPrepared *prepared_ = nullptr;
    int32_t T_ = 0;
    int np_ = 0;
};

// The series fit_loglike last prepared from dicts, each beside a copy of
// what it was prepared from: a call on a dict that describes the same
// problem (the same values in y, x and z, the same start, noise and held
// values) takes the prepared series instead of preparing it again. Nothing
// is taken on trust from the dict's identity: its arrays may have been
// changed in place, so every call compares the whole copy, a read of the
// data that costs a small part of one pass. The preparation releases the
// GIL, so the lock is never held across it: another thread may prepare the
// same problem meanwhile, and both are kept until they age out.
class Recent {
public:
    std::shared_ptr<const Prepared> find_or_prepare(const FitProblem &p)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (it->same(p)) {
                    std::rotate(kept_.begin(), it, it + 1);
                    return kept_.front().prepared;
                }
        }
        const std::size_t bytes = Entry::bytes_of(p);
        if (bytes > MAX_BYTES)
            return std::make_shared<const Prepared>(p);
        // The copy first, with the GIL held, and the series prepared from
        // it: what is kept is what was prepared, whatever another thread
        // does to the caller's arrays meanwhile.
        Entry made(p);
        made.prepared = std::make_shared<const Prepared>(made.p);
        std::shared_ptr<const Prepared> prepared = made.prepared;
        std::lock_guard<std::mutex> hold(lock_);
        while (!kept_.empty() && (kept_.size() >= MAX_ENTRIES || held_ + bytes > MAX_BYTES)) {
            held_ -= Entry::bytes_of(kept_.back().p);
            kept_.pop_back();
        }
        kept_.insert(kept_.begin(), std::move(made));
        held_ += bytes;
        return prepared;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 4;
    static constexpr std::size_t MAX_BYTES = std::size_t(64) << 20;

    struct Entry {
        FitProblem p; // its arrays point into the copies below
        std::vector<double> y, x, z;
        std::shared_ptr<const Prepared> prepared;

        explicit Entry(const FitProblem &q) : p(q), y(q.y, q.y + q.T)
        {
            p.y = y.data();
            if (q.x) {
                x.assign(q.x, q.x + q.T);
                p.x = x.data();
            }
            if (q.k > 0) {
                z.assign(q.z, q.z + std::size_t(q.T) * std::size_t(q.k));
                p.z = z.data();
            }
        }

        // Moved, the copies keep their storage and p its pointers into them.
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        Entry(Entry &&) = default;
        Entry &operator=(Entry &&) = default;

        static std::size_t bytes_of(const FitProblem &q)
        {
            return sizeof(double) * std::size_t(q.T) * (1 + (q.x ? 1 : 0) + std::size_t(q.k));
        }

        static bool same_bits(const double *a, const double *b, std::size_t n)
        {
            return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
        }

        // What the preparation and the pass read, compared bit for bit.
        bool same(const FitProblem &q) const
        {
            const std::size_t T = std::size_t(p.T), np = std::size_t(FIT_PARAMS + p.k);
            return q.T == p.T && q.k == p.k && q.init == p.init && q.dist == p.dist &&
                   q.h0 == p.h0 && same_bits(&q.a0, &p.a0, 1) && same_bits(&q.p0, &p.p0, 1) &&
                   same_bits(q.fixed, p.fixed, np) && (q.x == nullptr) == (p.x == nullptr) &&
                   same_bits(q.y, p.y, T) && (!q.x || same_bits(q.x, p.x, T)) &&
                   same_bits(q.z, p.z, T * std::size_t(p.k));
        }
    };

    std::mutex lock_;
    std::vector<Entry> kept_; // the most recently used first
    std::size_t held_ = 0;
};

Recent recent;

// The log-likelihood at given parameters as the fit evaluates it: value;
// (value, grad[6]) with gradient; (value, grad[6], period_ll[T],
// period_grad[T, 6]) with periods. problem: a Prepared series, or a dict
// prepared for this call alone.
py::object loglike(py::handle problem_or_prepared, py::handle params, bool gradient,
                   bool periods)
{
    std::shared_ptr<const Prepared> kept;
    const Prepared *prep;
    if (py::isinstance<Prepared>(problem_or_prepared)) {
        prep = &problem_or_prepared.cast<const Prepared &>();
    } else {
        if (!py::isinstance<py::dict>(problem_or_prepared))
            throw py::type_error("problem must be a dict or a FitPrepared");
        Held held;
        kept = recent.find_or_prepare(
            problem(py::reinterpret_borrow<py::dict>(problem_or_prepared), held));
        prep = kept.get();
    }
    const int np = prep->np();
    const py::ssize_t T = prep->T();
    double th[FIT_MAX_PARAMS];
    values(params, th, np, "params");
    py::array_t<double> grad(np);
    py::array_t<double> ll(periods ? T : 0);
    py::array_t<double> pg({periods ? T : 0, py::ssize_t(np)});
    double *g = gradient || periods ? grad.mutable_data() : nullptr;
    double *l = periods ? ll.mutable_data() : nullptr, *s = periods ? pg.mutable_data() : nullptr;
    double value;
    {
        py::gil_scoped_release nogil;
        value = KalmanFil_GarchSt_FitPreparedLogLik(prep->get(), th, g, l, s);
    }
    if (periods)
        return py::make_tuple(value, grad, ll, pg);
    if (gradient)
        return py::make_tuple(value, grad);
    return py::float_(value);
}

// The observed information at given parameters (data units) and each
// period's derivatives of v_t and F_t: (info[n, n], dv[T, n], dF[T, n]).
py::tuple information(const py::dict &d, py::handle params)
{
    Held held;
    const FitProblem p = problem(d, held);
    const int np = FIT_PARAMS + p.k;
    double th[FIT_MAX_PARAMS];
    values(params, th, np, "params");
    py::array_t<double> info({np, np}), dv({py::ssize_t(p.T), py::ssize_t(np)}),
        dF({py::ssize_t(p.T), py::ssize_t(np)});
    double *ip = info.mutable_data(), *vp = dv.mutable_data(), *fp = dF.mutable_data();
    int32_t terms;
    {
        py::gil_scoped_release nogil;
        terms = KalmanFil_GarchSt_ModelInformation(p.T, p.y, p.x, p.k, p.z, p.init, p.a0, p.p0,
                                                   th, ip, vp, fp);
    }
    if (terms < 0)
        throw py::value_error("the information was given a problem it cannot take");
    return py::make_tuple(info, dv, dF);
}

// The first-order test at a point: (the convergence measure, the derivatives in the
// natural parameters, the one-sided one in a variance at 0).
py::tuple first_order(const py::dict &d, py::handle params)
{
    Held held;
    const FitProblem p = problem(d, held);
    const int np = FIT_PARAMS + p.k;
    double th[FIT_MAX_PARAMS];
    values(params, th, np, "params");
    py::array_t<double> natural(np);
    double *out = natural.mutable_data();
    double measure;
    {
        py::gil_scoped_release nogil;
        measure = KalmanFil_GarchSt_FitFirstOrder(&p, th, out);
    }
    return py::make_tuple(measure, natural);
}

py::array_t<double> hessian(const py::dict &d, py::handle params, const std::vector<int32_t> &which)
{
    Held held;
    const FitProblem p = problem(d, held);
    const int np = FIT_PARAMS + p.k;
    double th[FIT_MAX_PARAMS];
    values(params, th, np, "params");
    // Limits the n by n allocation to np by np. The indices themselves are judged by the core,
    // whose status is turned into the message below.
    if (which.size() > std::size_t(np))
        throw py::value_error("which names more than the " + std::to_string(np) + " parameters");
    const py::ssize_t n = py::ssize_t(which.size());
    py::array_t<double> hess({n, n});
    int32_t status;
    {
        py::gil_scoped_release nogil;
        status = KalmanFil_GarchSt_FitHessian(&p, th, int32_t(n), which.data(),
                                              hess.mutable_data());
    }
    if (status == FIT_NO_MEMORY)
        throw std::bad_alloc();
    if (status != FIT_OK)
        throw py::value_error("which must hold indices 0.." + std::to_string(np - 1) +
                              " of the parameters");
    return hess;
}

// The first free regressor that the constant (with a free mean) and the
// free regressors before it span, or -1.
int32_t collinear(const py::dict &d)
{
    Held held;
    const FitProblem p = problem(d, held);
    int32_t j;
    {
        py::gil_scoped_release nogil;
        j = KalmanFil_GarchSt_FitCollinear(&p);
    }
    // -1 is a regular answer, that no regressor is spanned; only values below it report a refused
    // problem.
    if (j < -1)
        throw py::value_error("the regressors were given in a problem it cannot take");
    return j;
}

// Many series: a problem that cannot be read gives its row an "error" entry
// instead, and the others go on.
// A flag another Python thread sets to end the fits of a fit_many call
// running without the GIL at their next evaluation (Ctrl-C reaches only the
// main thread, which may be waiting on the thread that called fit_many).
struct CancelFlag {
    volatile int32_t set = 0;
};

py::list fit_many(const py::list &problems, int32_t threads, CancelFlag *cancel)
{
    const std::size_t n = problems.size();
    std::vector<Held> held(n);
    std::vector<FitProblem> ps(n);
    std::vector<std::string> errors(n);
    std::vector<std::size_t> ok;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            ps[i] = problem(problems[i].cast<py::dict>(), held[i]);
            ok.push_back(i);
        } catch (const std::exception &e) {
            errors[i] = e.what();
        }
    }
    std::vector<FitProblem> todo(ok.size());
    std::vector<FitResult> rs(ok.size());
    const Interruptible ctrl_c;
    for (std::size_t j = 0; j < ok.size(); ++j) {
        todo[j] = ps[ok[j]];
        todo[j].cancel = cancel ? &cancel->set : ctrl_c.flag();
    }
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_FitMany(int32_t(todo.size()), todo.data(), rs.data(), threads);
    }
    ctrl_c.raise_if_interrupted();
    if (cancel && cancel->set) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    py::list out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (j < ok.size() && ok[j] == i) {
            try {
                out.append(outcome(rs[j], held[i], FIT_PARAMS + todo[j].k));
            } catch (const std::exception &e) {
                py::dict d;
                d["error"] = std::string(e.what());
                out.append(d);
            }
            ++j;
        } else {
            py::dict d;
            d["error"] = errors[i];
            out.append(d);
        }
    }
    return out;
}

// Many fits of one problem's pattern, each on a row of a matrix of series:
// fit i takes row rows[i] of ys (n x T) as its y, row i of fixed and of start
// (m x (7 + k); NaN free, or no start) as its held and starting values, and
// search[i] (0: one optimisation from the start; n > 0: the start search on n
// threads). A fit whose start lies outside the space its held values leave is
// not run (fitted false, llf and params NaN). The rest of the problem (x, z,
// init, method, maxiter, cov_type, ...) is the pattern's. Returns (llf[m],
// params[m, 7 + k], converged[m], fitted[m]), each fit the bits of fit()
// on its own problem.
py::tuple fit_rows(const py::dict &d, py::handle ys_in, py::handle rows_in, py::handle fixed_in,
                   py::handle start_in, py::handle search_in, int32_t threads)
{
    using Ints = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
    Held held;
    const FitProblem pattern = problem(d, held);
    const int np = FIT_PARAMS + pattern.k;
    const Array ys = Array::ensure(ys_in), fixed = Array::ensure(fixed_in),
                start = Array::ensure(start_in);
    const Ints rows = Ints::ensure(rows_in), search = Ints::ensure(search_in);
    if (!ys || ys.ndim() != 2 || ys.shape(1) != pattern.T)
        throw py::value_error("ys must be an n x T array: one series of the problem's length "
                              "per row");
    if (!rows || rows.ndim() != 1)
        throw py::value_error("rows must be a one-dimensional array of row indices of ys");
    const py::ssize_t m = rows.shape(0);
    if (!fixed || fixed.ndim() != 2 || fixed.shape(0) != m || fixed.shape(1) != np ||
        !start || start.ndim() != 2 || start.shape(0) != m || start.shape(1) != np)
        throw py::value_error("fixed and start must be m x " + std::to_string(np) +
                              " arrays, one row per fit (NaN for none)");
    if (!search || search.ndim() != 1 || search.shape(0) != m)
        throw py::value_error("search must hold one entry per fit");
    std::vector<FitProblem> todo;
    std::vector<py::ssize_t> which;
    todo.reserve(std::size_t(m));
    char why[512];
    for (py::ssize_t i = 0; i < m; ++i) {
        const int32_t r = rows.data()[i];
        if (r < 0 || r >= ys.shape(0))
            throw py::value_error("rows[" + std::to_string(i) + "] = " + std::to_string(r) +
                                  " is not a row of ys");
        if (search.data()[i] < 0)
            throw py::value_error("search must be >= 0");
        FitProblem p = pattern;
        p.y = ys.data() + std::size_t(r) * std::size_t(pattern.T);
        p.search = search.data()[i];
        p.optima = nullptr;
        p.trace = nullptr;
        for (int k = 0; k < np; ++k) {
            p.fixed[k] = fixed.data()[i * np + k];
            p.start[k] = start.data()[i * np + k];
        }
        if (KalmanFil_GarchSt_SpaceCheckFixed(p.init, p.k, p.fixed, why, sizeof why))
            throw py::value_error("fixed row " + std::to_string(i) + ": " + why);
        Space s;
        KalmanFil_GarchSt_SpaceInit(&s, p.init, p.k, p.fixed);
        if (KalmanFil_GarchSt_SpaceCheckStart(&s, p.start, why, sizeof why))
            continue;
        todo.push_back(p);
        which.push_back(i);
    }
    std::vector<FitResult> rs(todo.size());
    const Interruptible ctrl_c;
    for (FitProblem &p : todo)
        p.cancel = ctrl_c.flag();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_FitMany(int32_t(todo.size()), todo.data(), rs.data(), threads);
    }
    ctrl_c.raise_if_interrupted();
    py::array_t<double> llf(m), params({m, py::ssize_t(np)});
    py::array_t<bool> converged(m), fitted(m);
    double *l = llf.mutable_data(), *th = params.mutable_data();
    bool *c = converged.mutable_data(), *f = fitted.mutable_data();
    std::fill(l, l + m, NAN);
    std::fill(th, th + m * np, NAN);
    std::fill(c, c + m, false);
    std::fill(f, f + m, false);
    for (std::size_t j = 0; j < rs.size(); ++j) {
        const FitResult &r = rs[j];
        if (r.status == FIT_NO_MEMORY)
            throw std::bad_alloc();
        if (r.status != FIT_OK)
            continue;
        const py::ssize_t i = which[j];
        l[i] = r.llf;
        std::copy(r.params, r.params + np, th + i * np);
        c[i] = r.converged != 0;
        f[i] = true;
    }
    return py::make_tuple(llf, params, converged, fitted);
}

// The space's view for Python (space.h): a fit's init and its 7 + k held
// values (NaN free).
Space space_of(const std::string &init, py::handle fixed, int k)
{
    if (k < 0 || k > FIT_MAX_EFFECTS)
        throw py::value_error("at most " + std::to_string(FIT_MAX_EFFECTS) + " effects");
    double held[FIT_MAX_PARAMS];
    values(fixed, held, FIT_PARAMS + k, "fixed");
    Space s;
    KalmanFil_GarchSt_SpaceInit(&s, choice(init, INITS, "init"), k, held);
    return s;
}

int effects_of(py::handle h)
{
    if (h.is_none())
        return 0;
    Array a = Array::ensure(h);
    if (!a || a.ndim() != 1 || a.shape(0) < FIT_PARAMS)
        throw py::value_error("the parameters must be the seven and the effects");
    return int(a.shape(0)) - FIT_PARAMS;
}

py::object reason(int32_t outside, const char *why)
{
    return outside ? py::object(py::str(why)) : py::object(py::none());
}

// The budget and the 7 + k ranges (lo, hi, lo_open, hi_open) of a fit's
// parameters, each as if free, narrowed by the user's box when given.
py::dict space(const std::string &init, py::handle fixed, py::handle lower, py::handle upper)
{
    Space s = space_of(init, fixed, effects_of(fixed));
    if (!lower.is_none() || !upper.is_none()) {
        double lo[FIT_MAX_PARAMS], hi[FIT_MAX_PARAMS];
        std::fill(lo, lo + FIT_MAX_PARAMS, NAN);
        std::fill(hi, hi + FIT_MAX_PARAMS, NAN);
        if (!lower.is_none())
            values(lower, lo, s.np, "lower");
        if (!upper.is_none())
            values(upper, hi, s.np, "upper");
        KalmanFil_GarchSt_SpaceSetBox(&s, lo, hi);
    }
    py::list bounds;
    for (int k = 0; k < s.np; ++k) {
        const SpaceBound b = KalmanFil_GarchSt_SpaceBound(&s, k);
        bounds.append(py::make_tuple(b.lo, b.hi, bool(b.lo_open), bool(b.hi_open)));
    }
    py::dict out;
    out["budget"] = s.budget;
    out["bounds"] = py::tuple(bounds);
    py::list boxed;
    for (int k = 0; k < s.np; ++k)
        boxed.append(bool(s.boxed[k]));
    out["boxed"] = py::tuple(boxed);
    return out;
}

py::object check_box(const std::string &init, py::handle fixed, py::handle lower,
                     py::handle upper)
{
    const int k = effects_of(fixed);
    double held[FIT_MAX_PARAMS], lo[FIT_MAX_PARAMS], hi[FIT_MAX_PARAMS];
    values(fixed, held, FIT_PARAMS + k, "fixed");
    values(lower, lo, FIT_PARAMS + k, "lower");
    values(upper, hi, FIT_PARAMS + k, "upper");
    char why[512];
    return reason(KalmanFil_GarchSt_SpaceCheckBox(choice(init, INITS, "init"), k, held, lo, hi,
                                                  why, sizeof why),
                  why);
}

py::object check_value(const std::string &init, int32_t k, double value, bool held,
                       py::object name)
{
    char why[512];
    const std::string label = name.is_none() ? "" : name.cast<std::string>();
    return reason(KalmanFil_GarchSt_SpaceCheckValue(choice(init, INITS, "init"), k, value, held,
                                                    name.is_none() ? nullptr : label.c_str(),
                                                    why, sizeof why),
                  why);
}

// A check of the space over all 7 + k values of a vector (held values, NaN
// free; or a given point), with the reason when outside.
using CheckAll = int32_t (*)(int32_t, int32_t, const double *, char *, int32_t);

py::object check_all(CheckAll check, const std::string &init, py::handle vector,
                     const char *name)
{
    const int k = effects_of(vector);
    double th[FIT_MAX_PARAMS];
    values(vector, th, FIT_PARAMS + k, name);
    char why[512];
    return reason(check(choice(init, INITS, "init"), k, th, why, sizeof why), why);
}

py::object check_fixed(const std::string &init, py::handle fixed)
{
    return check_all(KalmanFil_GarchSt_SpaceCheckFixed, init, fixed, "fixed");
}

py::object check_point(const std::string &init, py::handle params)
{
    return check_all(KalmanFil_GarchSt_SpaceCheckPoint, init, params, "params");
}

py::object check_start(const std::string &init, py::handle fixed, py::handle start)
{
    const Space s = space_of(init, fixed, effects_of(fixed));
    double th[FIT_MAX_PARAMS];
    values(start, th, s.np, "start");
    char why[512];
    return reason(KalmanFil_GarchSt_SpaceCheckStart(&s, th, why, sizeof why), why);
}

// The core's inverse of a square matrix, as the covariance takes it.
py::array_t<double> invert(py::handle h, double rel)
{
    py::array_t<double, py::array::c_style | py::array::forcecast> a =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h);
    if (!a || a.ndim() != 2 || a.shape(0) != a.shape(1))
        throw py::value_error("invert takes a square matrix");
    if (a.shape(0) > FIT_MAX_PARAMS)
        throw py::value_error("invert takes at most " + std::to_string(FIT_MAX_PARAMS) +
                              " rows");
    const int32_t n = int32_t(a.shape(0));
    py::array_t<double> out({py::ssize_t(n), py::ssize_t(n)});
    std::copy(a.data(), a.data() + std::size_t(n) * std::size_t(n), out.mutable_data());
    if (!KalmanFil_GarchSt_FitInvert(n, out.mutable_data(), rel))
        throw py::value_error("the matrix is singular");
    return out;
}

} // namespace

void bind_fit(py::module_ &m)
{
    py::list names;
    for (int k = 0; k < FIT_PARAMS; ++k)
        names.append(KalmanFil_GarchSt_SpaceName(k));
    m.attr("FIT_PARAM_NAMES") = py::tuple(names);
    py::list in_data_units;
    for (int k = 0; k < FIT_PARAMS; ++k)
        if (KalmanFil_GarchSt_SpaceInDataUnits(k))
            in_data_units.append(KalmanFil_GarchSt_SpaceName(k));
    m.attr("SPACE_IN_DATA_UNITS") = py::tuple(in_data_units);
    py::list inits;
    for (const char *n : INITS)
        inits.append(n);
    m.attr("FIT_INITS") = py::tuple(inits);
    m.attr("SPACE_GARCH_ROOM") = SPACE_GARCH_ROOM;
    m.def("space", &space, py::arg("init"), py::arg("fixed"), py::arg("lower") = py::none(),
          py::arg("upper") = py::none(),
          R"doc(The parameter space of a fit with this init and the 7 + k held values
fixed (NaN free): a dict with budget (the room the held beta and alpha leave
the free ones), bounds, one (lo, hi, lo_open, hi_open) for each of the
7 + k as a free parameter, and boxed (which of them the user's box, lower
and upper with NaN for none, narrows).)doc");
    m.def("space_check_box", &check_box, py::arg("init"), py::arg("fixed"), py::arg("lower"),
          py::arg("upper"),
          "Why the user's box (lower, upper: 7 + k each, NaN none) cannot narrow the space "
          "the held values leave, or None.");
    m.def("space_check_value", &check_value, py::arg("init"), py::arg("k"), py::arg("value"),
          py::arg("held"), py::arg("name") = py::none(),
          "Why the value of parameter k (an effect: k >= 6) is outside the space, or None; "
          "held: a value held (sigma_eta may be 0), else a start. name: the one in the "
          "reason.");
    m.def("space_check_fixed", &check_fixed, py::arg("init"), py::arg("fixed"),
          "Why the 7 + k held values of a fit (NaN free) are outside the space together, or "
          "None.");
    m.def("space_check_start", &check_start, py::arg("init"), py::arg("fixed"), py::arg("start"),
          "Why the starts (7 + k, NaN none) of the free parameters are outside the space "
          "the held values leave, or None.");
    m.def("space_check_point", &check_point, py::arg("init"), py::arg("params"),
          "Why the 7 + k given values are outside the space, or None.");
    m.def("invert", &invert, py::arg("a"), py::arg("rel") = 0.0,
          "The inverse of a square matrix by the core's Gauss-Jordan elimination, as the "
          "covariance takes it; ValueError when a pivot is not above rel times the largest "
          "|entry| (exactly 0 with rel = 0).");
    m.def("fit_rows", &fit_rows, py::arg("problem"), py::arg("ys"), py::arg("rows"),
          py::arg("fixed"), py::arg("start"), py::arg("search"), py::arg("threads") = 0,
          R"doc(Many fits of one problem's pattern on the rows of ys (n x T), in one
batch on up to `threads` of the core's threads (0: one per processor): fit i
takes row rows[i] as its y, fixed[i] and start[i] (7 + k each, NaN for none)
as its held and starting values and search[i] (0: from the start; n > 0:
the start search on n threads); the rest of problem (a dict as for fit())
is every fit's. A fit whose start lies outside the space its held values
leave is not run. Returns (llf[m], params[m, 7 + k], converged[m],
fitted[m]); each fit is the bits of fit() on its own problem, NaN where not
fitted.)doc");
    py::list methods;
    for (const char *n : METHODS)
        methods.append(n);
    m.attr("FIT_METHODS") = py::tuple(methods);
    m.attr("FIT_GTOL") = FIT_GTOL;
    m.attr("FIT_SEARCH_REFINED") = FIT_SEARCH_REFINED;
    m.def("stationary_p0", &KalmanFil_GarchSt_StationaryP0, py::arg("phi"), py::arg("sigma_eta"),
          "The state's stationary variance sigma_eta^2 / (1 - phi^2), as the fit takes it.");
    m.def("fit", &fit, py::arg("problem"),
          R"doc(Maximum likelihood for one series. problem: a dict with
y (T floats, NaN missing), x (None or T multipliers), init ('stationary',
'known', 'diffuse'), a0, p0 (the known start, data units), fixed and start
(7 + k floats: FIT_PARAM_NAMES, then the effects; NaN for none), z (None,
or T x k regressors of the mean, y = mu + z'gamma + a + e, finite where y is
observed), method (one of FIT_METHODS),
maxiter (the most evaluations), cov_type ('robust', 'classic', 'opg',
'none', 'oim', 'robust_oim'), numerical (forward differences), trace (keep the log-likelihood at
each improving evaluation). Returns a dict: params (7 + k), cov (7 + k square, NaN where
fixed), llf, gnorm, converged, iterations, evaluations, stop, cov_status,
scale and, with trace, trace. search (n > 0): the core's start search, its
refinements on up to n threads; the dict then also holds optima (the
distinct local maxima, best first: llf, params, converged, start),
best_start (0: the default start's) and default_llf. The GIL is released
for the whole fit.)doc");
    m.def("fit_covariance", &covariance, py::arg("problem"), py::arg("params"),
          "The covariance of fit() at given parameters: a dict with cov, cov_status, llf.");
    py::class_<Prepared>(m, "FitPrepared", R"doc(A problem's series prepared once (scaled,
with its multipliers and regressors copied): fit_loglike on it runs the model's pass
alone, with the bits it gives on the problem's dict.)doc")
        .def(py::init<const py::dict &>(), py::arg("problem"))
        .def_property_readonly("T", &Prepared::T)
        .def_property_readonly("n_params", &Prepared::np);
    m.def("fit_loglike", &loglike, py::arg("problem"), py::arg("params"), py::kw_only(),
          py::arg("gradient") = false, py::arg("periods") = false,
          R"doc(The log-likelihood at params (6 + k numbers over FIT_PARAM_NAMES and the
effects, data units) on problem (a dict or a FitPrepared) as the fit evaluates
it. A dict's series is prepared once for the calls on it: the last few are kept
beside a copy of their data, which each call compares in full, so a dict changed
in place is prepared again. Values: value; (value, grad[6]) with gradient;
(value, grad[6], period_ll[T], period_grad[T, 6]) with periods (zeros where
a period has no term).)doc");
    m.def("fit_information", &information, py::arg("problem"), py::arg("params"),
          R"doc(The observed information at params (7 + k, data units) from the
derivatives of each period's innovation v_t and variance F_t (Harvey's
formula): (info[7 + k, 7 + k], dv[T, 7 + k], dF[T, 7 + k]), dv and dF NaN
where a period has no term.)doc");
    m.def("fit_hessian", &hessian, py::arg("problem"), py::arg("params"), py::arg("which"),
          "The Hessian over the parameters `which` (indices into FIT_PARAM_NAMES) at params, "
          "by central differences of the exact gradient, as the covariance takes it.");
    m.attr("FIT_MAX_EFFECTS") = int(FIT_MAX_EFFECTS);
    m.def("fit_first_order", &first_order, py::arg("problem"), py::arg("params"),
          "(measure, natural): the fit's convergence measure at params (the problem's fixed "
          "values held) and the log-likelihood's derivatives in phi, the two variances (one-"
          "sided at a standard deviation of 0), beta, alpha, mu and the effects.");
    m.def("fit_collinear", &collinear, py::arg("problem"),
          "The index of the first free regressor of z that the constant (when mu is free) and "
          "the free regressors before it span over the observed periods, to 1e-8 of its sum "
          "of squares; -1 when none is.");
    py::class_<CancelFlag>(m, "CancelFlag", R"doc(Set it (set()) from any thread to end the
fits of the fit_many calls given it at their next evaluation: they raise
KeyboardInterrupt.)doc")
        .def(py::init<>())
        .def("set", [](CancelFlag &c) { c.set = 1; })
        .def_property_readonly("is_set", [](const CancelFlag &c) { return c.set != 0; });
    m.def("fit_many", &fit_many, py::arg("problems"), py::arg("threads") = 0,
          py::arg("cancel") = nullptr,
          R"doc(fit() of each problem in the list, on up to `threads` of the core's
threads (0: one per processor); each result is the bits of its fit alone.
A problem that cannot be read gives {'error': why}. cancel: None (Ctrl-C ends
the fits when called from the main thread), or a CancelFlag whose set() ends
them from another thread.)doc");
}

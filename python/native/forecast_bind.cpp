// The smoother over a pass's rows and the forward simulation of the
// innovations form, over numpy arrays. Both run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "smoother.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Returns null for None, which the core takes as multipliers of 1, and otherwise a pointer into
// keep. The caller owns keep and must hold it until the core has returned, since x may have been
// converted into a new array that nothing else refers to.
const double *multipliers(const py::object &x, py::ssize_t n, Array &keep, const char *what)
{
    if (x.is_none())
        return nullptr;
    keep = Array::ensure(x);
    if (!keep)
        throw py::type_error("x must be an array of numbers");
    if (keep.ndim() != 1 || keep.shape(0) != n)
        throw py::value_error(std::string("x must hold ") + std::to_string(n) + " values (" +
                              what + ")");
    return keep.data();
}

using Kinds = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;

py::tuple smooth(const Array &rows, const py::object &x, double phi, double sigma_eta,
                 double sigma_eps, const py::object &kinds)
{
    // Rows of another shape would make the row pointers below run past the data.
    if (rows.ndim() != 2 || rows.shape(0) != FILTER_ROWS)
        throw py::value_error("rows must be the 6 x T array of a filter pass");
    const py::ssize_t T = rows.shape(1);
    if (T > std::numeric_limits<int32_t>::max())
        throw py::value_error("too many periods: at most 2147483647");
    Array xk;
    const double *xp = multipliers(x, T, xk, "one per period");
    Kinds kk;
    // Stays null when no kinds are given, which means that every period is observed.
    const int8_t *kp = nullptr;
    if (!kinds.is_none()) {
        kk = Kinds::ensure(kinds);
        if (!kk || kk.ndim() != 1 || kk.shape(0) != T)
            throw py::value_error("kinds must hold one period kind per period");
        kp = kk.data();
    }
    const double *r[FILTER_ROWS];
    // The array is contiguous and row-major, so row i starts at element i * T: with 100 periods,
    // row 3 starts at element 300.
    for (int i = 0; i < FILTER_ROWS; ++i)
        r[i] = rows.data() + std::size_t(i) * std::size_t(T);
    py::array_t<double> s(T), sv(T), e(T), ev(T);
    // Pointers are taken while the GIL is held; in the block below only plain memory is touched.
    double *sp = s.mutable_data(), *svp = sv.mutable_data(), *ep = e.mutable_data(),
           *evp = ev.mutable_data();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Smooth(static_cast<int32_t>(T), r, kp, xp, phi, sigma_eta, sigma_eps, sp, svp, ep, evp);
    }
    return py::make_tuple(s, sv, e, ev);
}

// Every path starts from the same (a, P, h) and uses its own row of z, so row i of each output
// belongs to row i of the draws.
py::object simulate_paths(const Array &z, const py::object &x, double phi, double sigma_eta,
                          double sigma_eps, double beta, double alpha, double a, double P,
                          double h, double mu, bool states)
{
    if (z.ndim() != 2)
        throw py::value_error("z must be a paths x steps array of standard normal draws");
    const py::ssize_t paths = z.shape(0), steps = z.shape(1);
    // The limit applies to the steps alone, which the core counts in int32_t; the paths go to it
    // as int64_t.
    if (steps > std::numeric_limits<int32_t>::max())
        throw py::value_error("too many steps: at most 2147483647");
    Array xk;
    const double *xp = multipliers(x, steps, xk, "one per step");
    py::array_t<double> y({paths, steps});
    py::array_t<double> hs, fs, as;
    double *hp = nullptr, *fp = nullptr, *ap = nullptr;
    // The three state arrays are as large as y, so they are allocated only on request. Otherwise
    // null pointers go to the core.
    if (states) {
        hs = py::array_t<double>({paths, steps});
        fs = py::array_t<double>({paths, steps});
        as = py::array_t<double>({paths, steps});
        hp = hs.mutable_data();
        fp = fs.mutable_data();
        ap = as.mutable_data();
    }
    double *yp = y.mutable_data();
    const double *zp = z.data();
    // Filled by position: the order must be that of FilterParams' fields, whose last two, a0 and
    // p0, take a and P. All are doubles, so a swapped pair would compile without a word.
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a, P};
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Simulate(static_cast<int32_t>(steps), static_cast<int64_t>(paths), xp, p,
                                   h, mu, zp, yp, hp, fp, ap);
    }
    // The return type is py::object, so the move hands over the array's reference instead of
    // adding another.
    if (!states)
        return std::move(y);
    return py::make_tuple(y, hs, fs, as);
}

using Out = py::array_t<double, py::array::c_style>;

// Writes into the caller's own array and returns the end state, so that a long path can be drawn
// in pieces. For 1000 steps as 600 and 400, the second call gets z[600:], x[600:], out[600:] and
// the (a, P, h) the first returned. The index of a bad step counts from the start of the piece, so
// 600 has to be added to the second call's.
py::tuple simulate_path(const Array &z, const py::object &x, double phi, double sigma_eta,
                        double sigma_eps, double beta, double alpha, double a, double P,
                        double h, double mu, Out out)
{
    if (z.ndim() != 1)
        throw py::value_error("z must be a vector of standard normal draws");
    const py::ssize_t steps = z.shape(0);
    // z may be converted on the way in, but out may not: the results would go into a temporary
    // copy and the caller's array would stay as it was.
    if (out.ndim() != 1 || out.shape(0) != steps || !out.writeable())
        throw py::value_error("out must be a writable float64 vector as long as z");
    Array xk;
    const double *xp = multipliers(x, steps, xk, "one per step");
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a, P};
    double end[3], bad_f = 0.0;
    int64_t bad;
    const double *zp = z.data();
    double *yp = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        bad = KalmanFil_GarchSt_SimulatePath(static_cast<int64_t>(steps), xp, p, h, mu, zp, yp,
                                             end, &bad_f);
    }
    return py::make_tuple(py::make_tuple(end[0], end[1], end[2]), bad, bad_f);
}

// One path drawn by the core on a thread of its own while the caller makes
// its normal draws: the caller fills z in order and says how far it is with
// ready(n); the thread runs the path over whatever is ready, each stretch
// from the state the one before ends in (the same path to the bit as one
// call), and never touches a Python object. finish() waits for the end.
class PathDraw {
public:
    // Takes references to z and out, which keep their memory alive as long as the object. Whatever
    // can throw comes before the thread is started, so a refused argument leaves no thread behind.
    PathDraw(Array z, const py::object &x, Out y, double phi, double sigma_eta,
             double sigma_eps, double beta, double alpha, double a, double P, double h,
             double mu)
        : z_(std::move(z)), y_(std::move(y)), params_{phi, sigma_eta, sigma_eps, beta, alpha, a, P},
          h_(h), mu_(mu)
    {
        if (z_.ndim() != 1)
            throw py::value_error("z must be a vector");
        steps_ = z_.shape(0);
        if (y_.ndim() != 1 || y_.shape(0) != steps_ || !y_.writeable())
            throw py::value_error("out must be a writable float64 vector as long as z");
        x_ = multipliers(x, steps_, xk_, "one per step");
        zp_ = z_.data();
        yp_ = y_.mutable_data();
        // Must stay last: run() reads steps_ and the three pointers without a lock, and relies on
        // their not changing once the thread exists.
        thread_ = std::thread([this] { run(); });
    }
    // The thread holds this object's address, so the object can be neither copied nor moved.
    PathDraw(const PathDraw &) = delete;
    PathDraw &operator=(const PathDraw &) = delete;
    ~PathDraw()
    {
        {
            // Set under the mutex, so the change cannot fall between the thread's test of its
            // condition and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_cv_.notify_one();
        if (thread_.joinable()) {
            // run() looks at stop_ only between stretches, so the join may last as long as the
            // stretch in progress; other Python threads can run meanwhile. The GIL is back before
            // the members are destroyed, as releasing the arrays needs it.
            py::gil_scoped_release nogil;
            thread_.join();
        }
    }

    // The draws z[0 .. n-1] are made.
    void ready(int64_t n)
    {
        // n is the total so far, not an increment: after 600 draws and then 400 more the calls are
        // ready(600) and ready(1000). Draws already announced must not be changed, since the
        // thread may be reading them.
        if (n < 0 || n > steps_)
            throw py::value_error("ready: at most as many steps as z holds");
        {
            // The mutex also orders the memory: draws written before this call are visible to the
            // thread once it has read ready_ under the same lock.
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = n;
        }
        ready_cv_.notify_one();
    }

    // Waits for the path to end (every draw must be ready); returns (the
    // first step whose F is not > 0 or -1, that F).
    py::tuple finish()
    {
        // Without this check the wait could last for ever, with the thread waiting for draws that
        // the blocked caller cannot make. Only ready() writes ready_, and it holds the GIL as this
        // line does, so no lock is needed to read it.
        if (ready_ < steps_)
            throw py::value_error("finish: every draw must be ready first");
        {
            // Released before the mutex is taken, and regained after the mutex is unlocked, as
            // destructors run in reverse order. Waiting for the GIL with the mutex held could
            // deadlock with another Python thread inside ready().
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(mutex_);
            // A path that met a bad step sets bad_ and never finished_, so either one ends the
            // wait. Both keep their values, so a second call returns the same result at once.
            done_cv_.wait(lock, [this] { return finished_ || (bad_ >= 0); });
        }
        return py::make_tuple(bad_, bad_f_);
    }

private:
    void run()
    {
        int64_t done = 0;
        // The state from which the next stretch starts, as a, P and h. The core overwrites it with
        // the state after the stretch's last step, which is what joins the stretches into one
        // path.
        double end[3] = {params_.a0, params_.p0, h_};
        while (done < steps_) {
            int64_t upto;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Asks for ready_ beyond done, not merely for a notification: this covers spurious
                // wake-ups, calls made before the thread got here, and a ready(n) that adds
                // nothing new.
                ready_cv_.wait(lock, [&] { return stop_ || ready_ > done; });
                if (stop_)
                    return;
                // Copied so that the stretch runs without the lock and ready() never has to wait
                // for the simulation. Several calls made meanwhile are taken together as one
                // longer stretch.
                upto = ready_;
            }
            // Only a and P differ from one stretch to the next; h is passed separately as end[2],
            // and the other parameters stay those of the constructor.
            FilterParams p = params_;
            p.a0 = end[0];
            p.p0 = end[1];
            double bad_f = 0.0;
            const int64_t bad = KalmanFil_GarchSt_SimulatePath(
                upto - done, x_ ? x_ + done : nullptr, p, end[2], mu_, zp_ + done, yp_ + done, end,
                &bad_f);
            // The core's index counts from the start of the stretch: step 5 of a stretch begun at
            // 600 is reported as 605. The thread ends here, and later calls of ready() have no
            // further effect.
            if (bad >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                bad_ = done + bad;
                bad_f_ = bad_f;
                done_cv_.notify_one();
                return;
            }
            done = upto;
        }
        // Reached only when every step was drawn without a bad one. With no steps at all the loop
        // is skipped, and finish() returns (-1, 0.0).
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        done_cv_.notify_one();
    }

    // The three arrays own the memory behind zp_, yp_ and x_. The thread uses the raw pointers
    // alone, as touching the array objects would need the GIL.
    Array z_;
    Out y_;
    Array xk_;
    FilterParams params_;
    double h_, mu_;
    py::ssize_t steps_ = 0;
    const double *x_ = nullptr, *zp_ = nullptr;
    double *yp_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_cv_, done_cv_;
    // Guarded by mutex_ while the thread runs, like the flags below. -1 stands for no bad step,
    // since 0 is a valid index.
    int64_t ready_ = 0, bad_ = -1;
    double bad_f_ = 0.0;
    bool stop_ = false, finished_ = false;
    // Must be joined before it is destroyed, or the program terminates; the destructor sees to
    // that.
    std::thread thread_;
};

py::tuple forecast_ahead(const py::object &x, py::ssize_t steps, double phi, double sigma_eta,
                         double sigma_eps, double beta, double alpha, double a, double P,
                         double h, double mu, const py::object &z)
{
    if (steps < 1 || steps > std::numeric_limits<int32_t>::max())
        throw py::value_error("steps must be a positive number of periods (at most 2147483647)");
    Array xk;
    const double *xp = multipliers(x, steps, xk, "one per step");
    Array zk;
    py::ssize_t paths = 0;
    if (!z.is_none()) {
        zk = Array::ensure(z);
        // The number of columns must equal steps, because the core walks z row by row with that
        // stride.
        if (!zk || zk.ndim() != 2 || zk.shape(1) != steps)
            throw py::value_error("z must be a paths x steps array of standard normal draws");
        paths = zk.shape(0);
    }
    py::array_t<double> mean(steps), var(steps), hs(steps), fs(steps);
    py::array_t<int8_t> exact(steps);
    py::object paths_out = py::none();
    double *yp = nullptr;
    // With alpha = 0 the variances are exact at every step, so nothing is simulated even when z is
    // given, and paths_out stays None. An empty z has the same effect.
    if (paths > 0 && alpha != 0.0) {
        py::array_t<double> y({paths, steps});
        yp = y.mutable_data();
        // The move passes on the reference, not the data, so yp still points into the array that
        // paths_out now keeps alive.
        paths_out = std::move(y);
    }
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a, P};
    double *mp = mean.mutable_data(), *vp = var.mutable_data(), *hp = hs.mutable_data(),
           *fp = fs.mutable_data();
    int8_t *ep = exact.mutable_data();
    const double *zp = paths > 0 ? zk.data() : nullptr;
    {
        py::gil_scoped_release nogil;
        // yp decides whether there is a simulation: when it is null the count of paths is 0,
        // whatever number of rows z has.
        KalmanFil_GarchSt_Forecast(static_cast<int32_t>(steps), xp, p, h, mu,
                                   yp ? static_cast<int64_t>(paths) : 0, zp, mp, vp, hp, fp, ep,
                                   yp);
    }
    // The core writes its flags as int8_t. They are turned into a bool array because numpy would
    // take integers used as an index for positions, not for a mask.
    return py::make_tuple(mean, var, hs, fs, exact.attr("astype")("bool"), paths_out);
}

} // namespace

void bind_forecast(py::module_ &m)
{
    m.def("smooth", &smooth, py::arg("rows"), py::arg("x"), py::arg("phi"), py::arg("sigma_eta"),
          py::arg("sigma_eps"), py::kw_only(), py::arg("kinds") = py::none(),
          R"doc(Fixed-interval smoother over a pass's 6 x T rows (v, K, 1/F, h, a, P).
Returns (state, state_var, noise, noise_var), each of T values: E and Var of the
state a_t and of the observation noise e_t given all observed periods.
kinds: each period's kind as model_filter(..., kinds=True) gives them (missing,
diffuse, before the diffuse period); None: every period observed.
x = None means multipliers of 1.)doc");
    m.def("simulate_path", &simulate_path, py::arg("z"), py::arg("x"), py::arg("phi"),
          py::arg("sigma_eta"), py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"),
          py::arg("a"), py::arg("P"), py::arg("h"), py::arg("mu") = 0.0, py::kw_only(),
          py::arg("out").noconvert(),
          R"doc(One path of simulate_paths (the same draws to the bit) from (a, P, h), written
into out (a writable float64 vector as long as z). Returns ((a, P, h) after the last
step, the first step whose F is not > 0 or -1, that F): a path drawn in pieces, each
from the state the one before ends in, is the path drawn at once.)doc");
    // noconvert on z and out matters more here than for a plain call: the caller fills z after the
    // constructor has returned, and a converted copy would never receive those draws.
    py::class_<PathDraw>(m, "PathDraw", R"doc(One path of simulate_paths drawn by the core on a
thread of its own while the caller makes the normal draws: PathDraw(z, x, y, phi, sigma_eta,
sigma_eps, beta, alpha, a, P, h, mu) starts it (z and y float64 vectors of one length, y
written); fill z in order and call ready(n)
once z[:n] holds draws; finish() (all of z ready) waits and returns (the first step
whose F is not > 0 or -1, that F). y then holds the path of simulate_path(z, ...), to
the bit.)doc")
        .def(py::init<Array, const py::object &, Out, double, double, double, double, double,
                      double, double, double, double>(),
             py::arg("z").noconvert(), py::arg("x"), py::arg("out").noconvert(),
             py::arg("phi"), py::arg("sigma_eta"), py::arg("sigma_eps"), py::arg("beta"),
             py::arg("alpha"), py::arg("a"), py::arg("P"), py::arg("h"), py::arg("mu") = 0.0)
        .def("ready", &PathDraw::ready, py::arg("n"))
        .def("finish", &PathDraw::finish);
    m.def("forecast_ahead", &forecast_ahead, py::arg("x"), py::arg("steps"), py::arg("phi"),
          py::arg("sigma_eta"), py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"),
          py::arg("a"), py::arg("P"), py::arg("h"), py::arg("mu") = 0.0, py::kw_only(),
          py::arg("z") = py::none(),
          R"doc(Forecasts of y for `steps` periods from the predicted state (a, P) and
variance factor h of the first of them; x: the future multipliers (None for ones).
Returns (mean, var, h, F, exact, paths): the exact mean at every horizon; Var[y],
E h and E F, exact where exact is True (the first step; every step when
alpha = 0), else, when z (paths x steps standard normal draws) is given, the
simulated paths' mean square about the exact mean and their mean h and F; paths
are the simulated y (paths x steps), None when nothing was simulated.)doc");
    m.def("simulate_paths", &simulate_paths, py::arg("z"), py::arg("x"), py::arg("phi"),
          py::arg("sigma_eta"), py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"),
          py::arg("a"), py::arg("P"), py::arg("h"), py::arg("mu") = 0.0,
          py::arg("states") = false,
          R"doc(The innovations form run forward from the predicted state (a, P) and
variance factor h, one path per row of z (paths x steps standard normal draws).
Returns y (paths x steps), or with states=True (y, h, F, a), the factor, innovation
variance and predicted state each draw was made with. x: one multiplier per step,
None for ones.)doc");
}

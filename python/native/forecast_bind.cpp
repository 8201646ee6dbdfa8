// The smoother over a pass's rows and the forward simulation of the
// innovations form, over numpy arrays. Both run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "smoother.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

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
    if (rows.ndim() != 2 || rows.shape(0) != FILTER_ROWS)
        throw py::value_error("rows must be the 6 x T array of a filter pass");
    const py::ssize_t T = rows.shape(1);
    if (T > std::numeric_limits<int32_t>::max())
        throw py::value_error("too many periods: at most 2147483647");
    Array xk;
    const double *xp = multipliers(x, T, xk, "one per period");
    Kinds kk;
    const int8_t *kp = nullptr;
    if (!kinds.is_none()) {
        kk = Kinds::ensure(kinds);
        if (!kk || kk.ndim() != 1 || kk.shape(0) != T)
            throw py::value_error("kinds must hold one period kind per period");
        kp = kk.data();
    }
    const double *r[FILTER_ROWS];
    for (int i = 0; i < FILTER_ROWS; ++i)
        r[i] = rows.data() + std::size_t(i) * std::size_t(T);
    py::array_t<double> s(T), sv(T), e(T), ev(T);
    double *sp = s.mutable_data(), *svp = sv.mutable_data(), *ep = e.mutable_data(),
           *evp = ev.mutable_data();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Smooth(static_cast<int32_t>(T), r, kp, xp, phi, sigma_eta, sigma_eps, sp, svp, ep, evp);
    }
    return py::make_tuple(s, sv, e, ev);
}

py::object simulate_paths(const Array &z, const py::object &x, double phi, double sigma_eta,
                          double sigma_eps, double beta, double alpha, double a, double P,
                          double h, double mu, bool states)
{
    if (z.ndim() != 2)
        throw py::value_error("z must be a paths x steps array of standard normal draws");
    const py::ssize_t paths = z.shape(0), steps = z.shape(1);
    if (steps > std::numeric_limits<int32_t>::max())
        throw py::value_error("too many steps: at most 2147483647");
    Array xk;
    const double *xp = multipliers(x, steps, xk, "one per step");
    py::array_t<double> y({paths, steps});
    py::array_t<double> hs, fs, as;
    double *hp = nullptr, *fp = nullptr, *ap = nullptr;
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
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a, P};
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Simulate(static_cast<int32_t>(steps), static_cast<int64_t>(paths), xp, p,
                                   h, mu, zp, yp, hp, fp, ap);
    }
    if (!states)
        return std::move(y);
    return py::make_tuple(y, hs, fs, as);
}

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
        if (!zk || zk.ndim() != 2 || zk.shape(1) != steps)
            throw py::value_error("z must be a paths x steps array of standard normal draws");
        paths = zk.shape(0);
    }
    py::array_t<double> mean(steps), var(steps), hs(steps), fs(steps);
    py::array_t<int8_t> exact(steps);
    py::object paths_out = py::none();
    double *yp = nullptr;
    if (paths > 0 && alpha != 0.0) {
        py::array_t<double> y({paths, steps});
        yp = y.mutable_data();
        paths_out = std::move(y);
    }
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a, P};
    double *mp = mean.mutable_data(), *vp = var.mutable_data(), *hp = hs.mutable_data(),
           *fp = fs.mutable_data();
    int8_t *ep = exact.mutable_data();
    const double *zp = paths > 0 ? zk.data() : nullptr;
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Forecast(static_cast<int32_t>(steps), xp, p, h, mu,
                                   yp ? static_cast<int64_t>(paths) : 0, zp, mp, vp, hp, fp, ep,
                                   yp);
    }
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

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

py::tuple smooth(const Array &rows, const py::object &x, double phi, double sigma_eta,
                 double sigma_eps)
{
    if (rows.ndim() != 2 || rows.shape(0) != FILTER_ROWS)
        throw py::value_error("rows must be the 6 x T array of a filter pass");
    const py::ssize_t T = rows.shape(1);
    if (T > std::numeric_limits<int32_t>::max())
        throw py::value_error("too many periods: at most 2147483647");
    Array xk;
    const double *xp = multipliers(x, T, xk, "one per period");
    const double *r[FILTER_ROWS];
    for (int i = 0; i < FILTER_ROWS; ++i)
        r[i] = rows.data() + std::size_t(i) * std::size_t(T);
    py::array_t<double> s(T), sv(T), e(T), ev(T);
    double *sp = s.mutable_data(), *svp = sv.mutable_data(), *ep = e.mutable_data(),
           *evp = ev.mutable_data();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_Smooth(static_cast<int32_t>(T), r, xp, phi, sigma_eta, sigma_eps, sp, svp, ep, evp);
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

} // namespace

void bind_forecast(py::module_ &m)
{
    m.def("smooth", &smooth, py::arg("rows"), py::arg("x"), py::arg("phi"), py::arg("sigma_eta"),
          py::arg("sigma_eps"),
          R"doc(Fixed-interval smoother over a pass's 6 x T rows (v, K, 1/F, h, a, P).
Returns (state, state_var, noise, noise_var), each of T values: E and Var of the
state a_t and of the observation noise e_t given all observed periods. A period
with 1/F = 0 is missing (v NaN) or the diffuse first period (v a number).
x = None means multipliers of 1.)doc");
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

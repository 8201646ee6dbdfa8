// The compiled part of the Python package: the filter and the log-likelihood
// over numpy arrays. Results are written straight into freshly allocated
// numpy arrays; inputs that are already contiguous float64 are not copied.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "loglik.h"

namespace py = pybind11;

namespace {

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The series y and x as plain pointers; x defaults to ones.
struct Series {
    int32_t T = 0;
    const double *y = nullptr;
    const double *x = nullptr;
    std::vector<double> ones;
};

// A float64 C-contiguous ndarray is taken as it is (the common case, and
// the cheap one); anything else goes through numpy's conversion.
Vector vector(py::handle h, const char *name)
{
    if (py::isinstance<py::array>(h)) {
        const auto a = py::reinterpret_borrow<py::array>(h);
        if (a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style))
            return py::reinterpret_borrow<Vector>(h);
    }
    Vector v = Vector::ensure(h);
    if (!v)
        throw py::type_error(std::string(name) + " must be an array of numbers");
    return v;
}

Series series(const Vector &y, const std::optional<Vector> &x)
{
    if (y.ndim() != 1)
        throw py::value_error("y must be one-dimensional, got " + std::to_string(y.ndim()) +
                              " dimensions");
    if (y.shape(0) > std::numeric_limits<int32_t>::max())
        throw py::value_error("y is too long: at most 2147483647 periods");
    Series s;
    s.T = static_cast<int32_t>(y.shape(0));
    s.y = y.data();
    if (x) {
        if (x->ndim() != 1)
            throw py::value_error("x must be one-dimensional, got " +
                                  std::to_string(x->ndim()) + " dimensions");
        if (x->shape(0) != y.shape(0))
            throw py::value_error("x has " + std::to_string(x->shape(0)) + " values but y has " +
                                  std::to_string(y.shape(0)) + "; they must be equally long");
        s.x = x->data();
    } else {
        s.ones.assign(static_cast<std::size_t>(s.T), 1.0);
        s.x = s.ones.data();
    }
    return s;
}

py::array_t<double> filter(py::handle y, py::handle x, double phi,
                           double sigma_eta, double sigma_eps, double beta, double alpha,
                           double a0, double p0)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    py::array_t<double> out({py::ssize_t(FILTER_ROWS), py::ssize_t(s.T)});
    double *base = out.mutable_data();
    double *rows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = base + std::size_t(r) * std::size_t(s.T);
    KalmanFil_GarchSt(s.T, s.y, s.x, FilterParams{phi, sigma_eta, sigma_eps, beta, alpha, a0, p0},
                      rows);
    return out;
}

py::object loglik(py::handle y, py::handle x, double phi, double sigma_eta,
                  double sigma_eps, double beta, double alpha, double a0, double p0,
                  bool gradient)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a0, p0};
    if (!gradient)
        return py::float_(KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, nullptr, nullptr, nullptr));
    py::array_t<double> grad{py::ssize_t(LOGLIK_PARAMS)};
    const double value = KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, grad.mutable_data(), nullptr,
                                                  nullptr);
    return py::make_tuple(value, grad);
}

// Value, gradient, and the per-period contributions of both (T and T x 7).
py::tuple loglik_periods(py::handle y, py::handle x, double phi,
                         double sigma_eta, double sigma_eps, double beta, double alpha, double a0,
                         double p0)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a0, p0};
    py::array_t<double> grad{py::ssize_t(LOGLIK_PARAMS)};
    py::array_t<double> period_ll{py::ssize_t(s.T)};
    py::array_t<double> period_grad({py::ssize_t(s.T), py::ssize_t(LOGLIK_PARAMS)});
    const double value =
        KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, grad.mutable_data(), period_ll.mutable_data(),
                                 period_grad.mutable_data());
    return py::make_tuple(value, grad, period_ll, period_grad);
}

} // namespace

void bind_forecast(py::module_ &m); // forecast_bind.cpp

PYBIND11_MODULE(_core, m)
{
    bind_forecast(m);
    m.doc() = "zantrel's native core: the filter pass and its exact-gradient log-likelihood";
    m.def("filter", &filter, py::arg("y"), py::arg("x"), py::arg("phi"), py::arg("sigma_eta"),
          py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"), py::arg("a0"), py::arg("p0"),
          R"doc(One filter pass; returns the 6 x T float64 array of rows
v, K, 1/F, h, a, P (rows h, a, P hold the values before each period's update).
x = None means a multiplier of 1 in every period. Non-finite inputs are not
rejected: they give the infinities and NaNs of IEEE arithmetic, as the
shipped libraries do.)doc");
    m.def("loglik", &loglik, py::arg("y"), py::arg("x"), py::arg("phi"), py::arg("sigma_eta"),
          py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"), py::arg("a0"), py::arg("p0"),
          py::arg("gradient") = false,
          R"doc(Gaussian log-likelihood of one pass, -1/2 sum_t (log 2pi + log F_t + v_t^2/F_t).
With gradient=True returns (value, derivatives), the derivatives with respect
to phi, sigma_eta, sigma_eps, beta, alpha, a0, p0 in that order.)doc");
    m.def("loglik_periods", &loglik_periods, py::arg("y"), py::arg("x"), py::arg("phi"),
          py::arg("sigma_eta"), py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"),
          py::arg("a0"), py::arg("p0"),
          "(value, gradient, per-period values (T), per-period gradients (T x 7)).");
}

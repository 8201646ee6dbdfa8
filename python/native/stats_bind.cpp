// Statistics of the package's diagnostics over long series, summed here in
// the order of the periods in plain double arithmetic: a linear-algebra
// library's dot product sums in its own order (blocked, unrolled, on
// threads), so its last bits depend on which library numpy loads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace py = pybind11;

namespace {

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// r_1 .. r_lags of z about its mean, the biased estimator
// sum_t d_t d_{t-k} / sum_t d_t^2; NaN throughout when z has no spread.
Vector autocorrelations(const Vector &z, py::ssize_t lags)
{
    if (z.ndim() != 1)
        throw py::value_error("z must be one-dimensional");
    if (lags < 0)
        throw py::value_error("lags must be >= 0");
    const py::ssize_t n = z.shape(0);
    Vector out(lags);
    double *r = out.mutable_data();
    const double *v = z.data();
    {
        py::gil_scoped_release release;
        double sum = 0.0;
        for (py::ssize_t t = 0; t < n; ++t)
            sum += v[t];
        const double mean = n ? sum / double(n) : 0.0;
        double c0 = 0.0;
        for (py::ssize_t t = 0; t < n; ++t)
            c0 += (v[t] - mean) * (v[t] - mean);
        for (py::ssize_t k = 1; k <= lags; ++k) {
            double acc = 0.0;
            for (py::ssize_t t = k; t < n; ++t)
                acc += (v[t] - mean) * (v[t - k] - mean);
            r[k - 1] = c0 > 0 ? acc / c0 : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return out;
}

} // namespace

void bind_stats(py::module_ &m)
{
    m.def("autocorrelations", &autocorrelations, py::arg("z"), py::arg("lags"),
          R"doc(r_1 .. r_lags of z about its mean (the biased estimator), every sum
over the periods in order; NaN throughout when z has no spread.)doc");
}

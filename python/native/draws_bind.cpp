// Draws of the state given the data (the simulation smoother) over numpy
// arrays, without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "simulation_smoother.h"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Kinds = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;

// Takes T from the columns of rows and checks the other arrays against it before any raw pointer
// is formed, so the core gets pointers and lengths that agree. x and kinds may be None and then
// reach the core as null pointers.
py::tuple simulation_smooth(const Array &rows, const py::object &x, double phi, double sigma_eta,
                            double sigma_eps, const py::object &kinds, const Array &z)
{
    if (rows.ndim() != 2 || rows.shape(0) != FILTER_ROWS)
        throw py::value_error("rows must be the 6 x T array of a filter pass");
    const py::ssize_t T = rows.shape(1);
    // Keeps 2T + 1 within int32_t: at the limit it is 2147483647. The narrowing cast of T in the
    // call below therefore loses nothing.
    if (T > std::numeric_limits<int32_t>::max() / 2)
        throw py::value_error("too many periods: at most 1073741823");
    const int64_t per_draw = SIMULATION_SMOOTH_NORMALS(T);
    if (z.ndim() != 2 || z.shape(1) != per_draw)
        throw py::value_error("z must be a draws x " + std::to_string(per_draw) +
                              " array of standard normal draws (2T + 1 per draw)");
    const py::ssize_t draws = z.shape(0);
    // Declared outside the block because xp points into it: a converted copy must live until the
    // core returns.
    Array xk;
    const double *xp = nullptr;
    if (!x.is_none()) {
        xk = Array::ensure(x);
        // ensure() gives an empty handle when the conversion fails, so that is tested before the
        // shape is read.
        if (!xk || xk.ndim() != 1 || xk.shape(0) != T)
            throw py::value_error("x must hold one multiplier per period");
        xp = xk.data();
    }
    Kinds kk;
    const int8_t *kp = nullptr;
    if (!kinds.is_none()) {
        kk = Kinds::ensure(kinds);
        if (!kk || kk.ndim() != 1 || kk.shape(0) != T)
            throw py::value_error("kinds must hold one period kind per period");
        kp = kk.data();
    }
    const double *r[FILTER_ROWS];
    // The c_style flag makes rows contiguous, so row i starts at element i * T: with T = 100, row
    // 2 starts at 200.
    for (int i = 0; i < FILTER_ROWS; ++i)
        r[i] = rows.data() + std::size_t(i) * std::size_t(T);
    py::array_t<double> out({draws, T});
    py::array_t<double> mean(T);
    py::array_t<double> work(2 * T);
    // Pointers are taken while the GIL is held; the block below touches no Python object.
    double *op = out.mutable_data(), *mp = mean.mutable_data(), *wp = work.mutable_data();
    const double *zp = z.data();
    {
        py::gil_scoped_release nogil;
        KalmanFil_GarchSt_SimulationSmooth(static_cast<int32_t>(T), r, kp, xp, phi, sigma_eta,
                                           sigma_eps, static_cast<int64_t>(draws), zp, mp, wp, op);
    }
    return py::make_tuple(out, mean);
}

} // namespace

void bind_draws(py::module_ &m)
{
    // After kw_only, z can stay required although kinds before it has a default.
    m.def("simulation_smooth", &simulation_smooth, py::arg("rows"), py::arg("x"), py::arg("phi"),
          py::arg("sigma_eta"), py::arg("sigma_eps"), py::kw_only(),
          py::arg("kinds") = py::none(), py::arg("z"),
          R"doc(Draws of the state given the data over a pass's 6 x T rows (v, K, 1/F, h, a, P),
the simulation smoother of Durbin and Koopman (2002). z: draws x (2T + 1) standard
normal draws, each row the T observation noises, the T state disturbances and the
start's deviation. kinds: each period's kind as model_filter(..., kinds=True) gives
them; None: every period observed. x = None means multipliers of 1.
Returns (draws, mean): draws x T draws of the state, and E[a_t | y], smooth()'s
state to the bit.)doc");
}

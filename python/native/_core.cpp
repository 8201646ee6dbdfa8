// The compiled part of the Python package: the filter and the log-likelihood
// over numpy arrays, and the model's (model.h). Results are written straight
// into freshly allocated numpy arrays; inputs that are already contiguous
// float64 are not copied. Every pass runs without the GIL: the inputs and
// outputs are held by this frame for the pass, and nothing in it touches a
// Python object.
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
#include "model.h"
#include "lanes.h"
#include "loglik_paths.h"

namespace py = pybind11;

// Declared at global scope, ahead of the unnamed namespace: inside it the name would have internal
// linkage and would not match the definition in the other file.
void bind_reader(py::module_ &m); // reader_bind.cpp
void bind_files(py::module_ &m);  // files_bind.cpp

namespace {

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The series y and x as plain pointers; x defaults to ones.
struct Series {
    // The int32_t period count that the C passes take; series() fills it after its range check.
    int32_t T = 0;
    // Borrowed from the numpy array behind the Vector given to series(), so that Vector has to
    // outlive the pass. The callers keep theirs as locals for this reason.
    const double *y = nullptr;
    // Points either into the caller's x array or into ones below.
    const double *x = nullptr;
    // Storage behind x when no x was given. Moving a Series hands the heap buffer over, so x stays
    // valid; a copy would get a buffer of its own while its x still pointed into the source's.
    std::vector<double> ones;
};

// A float64 C-contiguous ndarray is taken as it is (the common case, and
// the cheap one); anything else goes through numpy's conversion.
Vector vector(py::handle h, const char *name)
{
    // The dtype is compared by object identity with numpy's native float64, so a byte-swapped
    // float64 array does not match and takes the conversion below. The borrow adds a reference to
    // the same array and copies no data.
    if (py::isinstance<py::array>(h)) {
        const auto a = py::reinterpret_borrow<py::array>(h);
        if (a.dtype().is(py::dtype::of<double>()) && (a.flags() & py::array::c_style))
            return py::reinterpret_borrow<Vector>(h);
    }
    // Lists, integer arrays, float32 and strided views end here, and the Vector then owns the
    // converted copy. On failure ensure() clears the Python error and returns an empty handle,
    // which leaves room for a TypeError that names the argument.
    Vector v = Vector::ensure(h);
    if (!v)
        throw py::type_error(std::string(name) + " must be an array of numbers");
    return v;
}

// Gathers pointers, not references: the result does not keep y or x alive. The filter and
// log-likelihood functions here build yv and xv first, then call this, and hold all three until
// they return.
Series series(const Vector &y, const std::optional<Vector> &x)
{
    // Must come before shape(0) is read, since a zero-dimensional array (a bare number) has no
    // such axis.
    if (y.ndim() != 1)
        throw py::value_error("y must be one-dimensional, got " + std::to_string(y.ndim()) +
                              " dimensions");
    // Has to precede the cast to int32_t, where a larger length would not keep its value.
    if (y.shape(0) > std::numeric_limits<int32_t>::max())
        throw py::value_error("y is too long: at most 2147483647 periods");
    Series s;
    s.T = static_cast<int32_t>(y.shape(0));
    s.y = y.data();
    // A given x must match y's length exactly; numpy-style broadcasting of a single value is not
    // offered, because the pass reads T doubles from the pointer.
    if (x) {
        if (x->ndim() != 1)
            throw py::value_error("x must be one-dimensional, got " +
                                  std::to_string(x->ndim()) + " dimensions");
        if (x->shape(0) != y.shape(0))
            throw py::value_error("x has " + std::to_string(x->shape(0)) + " values but y has " +
                                  std::to_string(y.shape(0)) + "; they must be equally long");
        s.x = x->data();
    } else {
        // One multiplier of 1 per period makes the general formula S * h * x + P reduce to S * h +
        // P. The pointer is taken after assign(), which allocates the buffer.
        s.ones.assign(static_cast<std::size_t>(s.T), 1.0);
        s.x = s.ones.data();
    }
    return s;
}

// Whether the bytes [a, a + an) and [b, b + bn) overlap.
bool overlap(const void *a, std::size_t an, const void *b, std::size_t bn)
{
    // Two half-open ranges meet when each starts before the other ends. With a = [0, 48) and b =
    // [48, 56), q < p + an is 48 < 48, so neighbours do not count as overlapping. An empty range
    // overlaps nothing, hence the tests of an and bn.
    const auto *p = static_cast<const char *>(a), *q = static_cast<const char *>(b);
    return an && bn && p < q + bn && q < p + an;
}

// The caller's array for filter()'s rows: a writeable C-contiguous float64
// ndarray of shape (6, T) sharing no memory with the inputs the pass reads.
py::array_t<double> rows_into(py::handle out, const Series &s)
{
    // An unsuitable out is refused, never converted as y and x are: a conversion would make a
    // copy, and the results would not reach the caller's own array.
    if (!py::isinstance<py::array>(out))
        throw py::type_error("out must be a numpy array, got " +
                             std::string(py::str(py::type::handle_of(out).attr("__name__"))));
    const auto a = py::reinterpret_borrow<py::array>(out);
    if (!a.dtype().is(py::dtype::of<double>()))
        throw py::type_error("out must have dtype float64, got " +
                             std::string(py::str(a.dtype())));
    // The dimension count is tested first, so that shape(0) and shape(1) exist when they are read.
    // For T = 3 the one accepted shape is (6, 3).
    if (a.ndim() != 2 || a.shape(0) != FILTER_ROWS || a.shape(1) != s.T)
        throw py::value_error("out must have shape (6, " + std::to_string(s.T) + "), got " +
                              std::string(py::str(out.attr("shape"))));
    // filter() finds row r at base + r * T, which holds only when the rows lie back to back.
    if (!(a.flags() & py::array::c_style))
        throw py::value_error("out must be C-contiguous");
    if (!a.writeable())
        throw py::value_error("out is read-only");
    // For T = 100 the output spans 4800 bytes and each input 800. The products are formed in
    // size_t, as 6 * T * 8 can exceed 32 bits.
    const std::size_t bytes = std::size_t(FILTER_ROWS) * std::size_t(s.T) * sizeof(double),
                      series = std::size_t(s.T) * sizeof(double);
    // Contiguity was established above, so out is one solid byte range and a single range test per
    // input is enough. When x was omitted, s.x is the private buffer of ones.
    if (overlap(a.data(), bytes, s.y, series) || overlap(a.data(), bytes, s.x, series))
        throw py::value_error("out shares memory with y or x: the pass would overwrite its "
                              "own inputs");
    // The same Python object with one more reference, so filter() returns the very array that was
    // passed as out.
    return py::reinterpret_borrow<py::array_t<double>>(out);
}

// Converts the inputs, picks the output array, then runs the C pass straight into it. All argument
// errors are raised before the pass starts, so a refused call leaves the caller's out unchanged.
py::array_t<double> filter(py::handle y, py::handle x, double phi,
                           double sigma_eta, double sigma_eps, double beta, double alpha,
                           double a0, double p0, py::handle into)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    // A new array starts uninitialised; the pass fills it, writing six values for each of the T
    // periods. For T = 0 it has shape (6, 0) and nothing is written.
    py::array_t<double> out = into.is_none()
                                  ? py::array_t<double>({py::ssize_t(FILTER_ROWS), py::ssize_t(s.T)})
                                  : rows_into(into, s);
    // Taken while the GIL is held, because mutable_data() also tests the array's writeable flag
    // and may throw.
    double *base = out.mutable_data();
    double *rows[FILTER_ROWS];
    // Row r starts r * T doubles in: with T = 4, row 3 (h) starts at element 12. The size_t
    // factors keep 5 * T from overflowing int32_t for long series.
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = base + std::size_t(r) * std::size_t(s.T);
    {
        // The inner braces bound the release: the GIL is held again before out is returned, since
        // returning it handles Python reference counts.
        py::gil_scoped_release release;
        KalmanFil_GarchSt(s.T, s.y, s.x,
                          FilterParams{phi, sigma_eta, sigma_eps, beta, alpha, a0, p0}, rows);
    }
    return out;
}

// The return type follows the gradient flag: a bare float without it, a tuple (value, gradient)
// with it, which is why the function returns py::object.
py::object loglik(py::handle y, py::handle x, double phi, double sigma_eta,
                  double sigma_eps, double beta, double alpha, double a0, double p0,
                  bool gradient)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    const FilterParams p{phi, sigma_eta, sigma_eps, beta, alpha, a0, p0};
    // Null pointers stand for the outputs that are not wanted: here the gradient and both
    // per-period arrays, in the branch below just the per-period ones.
    if (!gradient) {
        double value;
        {
            py::gil_scoped_release release;
            value = KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, nullptr, nullptr, nullptr);
        }
        return py::float_(value);
    }
    py::array_t<double> grad{py::ssize_t(LOGLIK_PARAMS)};
    double *const g = grad.mutable_data();
    double value;
    {
        // value is declared outside this block so that it outlives the release and can be turned
        // into a Python object once the GIL is back.
        py::gil_scoped_release release;
        value = KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, g, nullptr, nullptr);
    }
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
    // C order, one row per period: with 7 parameters, derivative 3 of period 2 is element 2 * 7 +
    // 3 = 17 of the flat buffer behind pg.
    py::array_t<double> period_grad({py::ssize_t(s.T), py::ssize_t(LOGLIK_PARAMS)});
    double *const g = grad.mutable_data(), *const ll = period_ll.mutable_data(),
                 *const pg = period_grad.mutable_data();
    double value;
    {
        py::gil_scoped_release release;
        value = KalmanFil_GarchSt_LogLik(s.T, s.y, s.x, p, g, ll, pg);
    }
    return py::make_tuple(value, grad, period_ll, period_grad);
}

// The model's eight scalars, in the order of ModelParams.
ModelParams model_params(py::handle params)
{
    // Goes through vector(), so a plain list or tuple of eight numbers works as well as an array.
    const Vector v = vector(params, "params");
    if (v.ndim() != 1 || v.shape(0) != MODEL_PARAMS)
        throw py::value_error("params must hold 8 numbers (phi, sigma_eta, sigma_eps, beta, "
                              "alpha, a0, p0, mu)");
    const double *p = v.data();
    // The mapping is purely by position, so the field order of ModelParams is part of the Python
    // interface. The static_assert in the module definition pins the matching MODEL_ index
    // constants, and MODEL_PARAM_ORDER publishes the same order by name.
    return ModelParams{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
}

// The model's multipliers must be numbers >= 0 (a NaN is no multiplier).
void check_multipliers(const Series &s, bool given)
{
    // Without a given x the multipliers are the ones from series(), and the scan is skipped.
    if (!given)
        return;
    // -1 means none found. The loop stops at the first offender, so the message reports the lowest
    // bad index; it is built after the GIL is back because it creates Python objects.
    int32_t bad = -1;
    {
        py::gil_scoped_release release;
        for (int32_t t = 0; t < s.T && bad < 0; ++t)
            if (!(s.x[t] >= 0.0))
                bad = t;
    }
    if (bad >= 0)
        throw py::value_error("x must hold multipliers >= 0; x[" + std::to_string(bad) +
                              "] is " + py::str(py::float_(s.x[bad])).cast<std::string>());
}

// periods takes precedence over gradient: with periods=True the gradient is returned whatever
// gradient says. The three branches differ in which output pointers are null and in the shape of
// the result.
py::object model_loglik(py::handle y, py::handle x, py::handle params, bool diffuse,
                        bool gradient, bool periods)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    check_multipliers(s, xv.has_value());
    const ModelParams p = model_params(params);
    const int32_t d = diffuse ? 1 : 0;
    // The per-period arrays grow with T (T and T x 8 doubles), so they are allocated just on this
    // path.
    if (periods) {
        py::array_t<double> grad{py::ssize_t(MODEL_PARAMS)};
        py::array_t<double> period_ll{py::ssize_t(s.T)};
        py::array_t<double> period_grad({py::ssize_t(s.T), py::ssize_t(MODEL_PARAMS)});
        double *const g = grad.mutable_data(), *const ll = period_ll.mutable_data(),
                     *const pg = period_grad.mutable_data();
        double value;
        {
            py::gil_scoped_release release;
            value = KalmanFil_GarchSt_ModelLogLik(s.T, s.y, s.x, p, d, g, ll, pg);
        }
        return py::make_tuple(value, grad, period_ll, period_grad);
    }
    if (gradient) {
        py::array_t<double> grad{py::ssize_t(MODEL_PARAMS)};
        double *const g = grad.mutable_data();
        double value;
        {
            py::gil_scoped_release release;
            value = KalmanFil_GarchSt_ModelLogLik(s.T, s.y, s.x, p, d, g, nullptr, nullptr);
        }
        return py::make_tuple(value, grad);
    }
    double value;
    {
        py::gil_scoped_release release;
        value = KalmanFil_GarchSt_ModelLogLik(s.T, s.y, s.x, p, d, nullptr, nullptr, nullptr);
    }
    return py::float_(value);
}

// Lays out its rows as filter() does, and adds the state predicted for the period after the sample
// and, on request, the period kinds.
py::tuple model_filter(py::handle y, py::handle x, py::handle params, bool diffuse, bool kinds)
{
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    check_multipliers(s, xv.has_value());
    const ModelParams p = model_params(params);
    py::array_t<double> out({py::ssize_t(FILTER_ROWS), py::ssize_t(s.T)});
    // Holds a, P and h for period T, which have no column of their own in the 6 x T rows.
    py::array_t<double> end{py::ssize_t(3)};
    py::array_t<int8_t> kind;
    // Stays null unless kinds was asked for; kind is then an empty array that is never returned.
    int8_t *k = nullptr;
    if (kinds) {
        kind = py::array_t<int8_t>(py::ssize_t(s.T));
        k = kind.mutable_data();
    }
    double *base = out.mutable_data();
    double *const e = end.mutable_data();
    double *rows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = base + std::size_t(r) * std::size_t(s.T);
    {
        py::gil_scoped_release release;
        KalmanFil_GarchSt_Model(s.T, s.y, s.x, p, diffuse ? 1 : 0, rows, e, k);
    }
    if (kinds)
        return py::make_tuple(out, end, kind);
    return py::make_tuple(out, end);
}

// y less the regressors' share of the mean, z'gamma summed in the
// effects' order, as the model's pass forms it; with y = None, z'gamma itself.
// Up to four evaluations in one pass of the lanes (lanes.h): ys, xs (None:
// ones), diffuse and zs (None: no effects) one per evaluation, params n x 8,
// gammas n x k. path: "public", "portable" or "avx2". (values, gradients).
py::tuple model_loglik_lanes(py::list ys, py::list xs, py::handle params, py::list diffuse,
                             py::list zs, py::handle gammas, const std::string &path)
{
    // ys sets the number of evaluations; the other lists and both parameter arrays have to agree
    // with it.
    const py::ssize_t n = py::ssize_t(py::len(ys));
    // The upper bound protects the fixed array lanes[MODEL_LANES], which the loops below fill by
    // index up to n.
    if (n < 1 || n > MODEL_LANES || py::ssize_t(py::len(xs)) != n ||
        py::ssize_t(py::len(diffuse)) != n || py::ssize_t(py::len(zs)) != n)
        throw py::value_error("one to four evaluations, each with its y, x, diffuse and z");
    const Vector pv = vector(params, "params"), gv = vector(gammas, "gamma");
    if (pv.ndim() != 2 || pv.shape(0) != n || pv.shape(1) != MODEL_PARAMS)
        throw py::value_error("params must be n x 8");
    // gamma must be two-dimensional even without effects: its second axis is where k comes from,
    // so "no effects" is an n x 0 array.
    if (gv.ndim() != 2 || gv.shape(0) != n || gv.shape(1) > MODEL_MAX_EFFECTS)
        throw py::value_error("gamma must be n x k, k <= 16");
    const int32_t k = int32_t(gv.shape(1));
    // These vectors hold the references that keep the converted arrays alive during the pass; the
    // lanes store raw pointers into them.
    std::vector<Vector> yv, xv, zv;
    std::vector<Series> ss;
    ModelLane lanes[MODEL_LANES];
    // An omitted x or z gets an empty Vector as a placeholder, so that index i means the same
    // evaluation in all three vectors. The placeholder's contents are not read as data: the later
    // loops ask xs[i] and zs[i] again.
    for (py::ssize_t i = 0; i < n; ++i) {
        yv.push_back(vector(ys[i], "y"));
        xv.push_back(xs[i].is_none() ? Vector() : vector(xs[i], "x"));
        zv.push_back(zs[i].is_none() ? Vector() : vector(zs[i], "z"));
    }
    // The optional is a temporary, but it refers to the same numpy array as xv[i], so the pointer
    // in the Series stays valid after it is gone. If ss grows, its elements are moved and keep
    // their buffers of ones.
    for (py::ssize_t i = 0; i < n; ++i)
        ss.push_back(series(yv[i], xs[i].is_none() ? std::nullopt : std::optional(xv[i])));
    for (py::ssize_t i = 0; i < n; ++i) {
        // The lanes advance through the periods together with a single T, that of the first
        // evaluation.
        if (ss[i].T != ss[0].T)
            throw py::value_error("every y must have the same length");
        // With k = 0 a z that was passed is not looked at, and the lane gets null pointers for
        // both regressors and effects.
        if (k > 0 && (zs[i].is_none() || zv[i].ndim() != 2 || zv[i].shape(0) != ss[i].T ||
                      zv[i].shape(1) != k))
            throw py::value_error("z must be T x k for every evaluation");
        // Row i of the n x 8 array: evaluation 2 starts at element 16. Its effects start likewise
        // at k * i, so at element 6 when k = 3.
        const double *p = pv.data() + MODEL_PARAMS * i;
        lanes[i] = ModelLane{ss[i].y, ss[i].x,
                             ModelParams{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]},
                             ModelEffects{k, k ? zv[i].data() : nullptr, k ? gv.data() + k * i
                                                                           : nullptr},
                             diffuse[i].cast<bool>() ? 1 : 0};
    }
    // auto fixes the function pointer's type from the public entry, so the two alternatives must
    // keep exactly its signature. An unknown path is refused before the output arrays are made.
    auto fn = KalmanFil_GarchSt_ModelLogLikLanes;
    if (path == "portable")
        fn = KalmanFil_GarchSt_ModelLogLikLanes_Plain;
    else if (path == "avx2")
        fn = KalmanFil_GarchSt_ModelLogLikLanes_Avx2;
    else if (path != "public")
        throw py::value_error("path must be public, portable or avx2");
    py::array_t<double> values{n};
    // The derivatives of the eight parameters and of the k effects share a row: with k = 3 a row
    // has 11 columns.
    py::array_t<double> grad({n, py::ssize_t(MODEL_PARAMS + k)});
    double *const v = values.mutable_data(), *const g = grad.mutable_data();
    int32_t status;
    {
        py::gil_scoped_release release;
        status = fn(ss[0].T, int32_t(n), lanes, 0, v, g);
    }
    // A nonzero status discards both arrays; the caller gets an exception and no partly filled
    // result.
    if (status != 0)
        throw py::value_error("the lanes refused these evaluations");
    return py::make_tuple(values, grad);
}

// Subtracts the regression part from y. For y = None it runs the same routine on zeros and flips
// the sign, so both forms sum the products in the same order and agree to the bit.
py::array_t<double> model_adjust(py::handle y, py::handle z, py::handle gamma)
{
    const Vector zv = vector(z, "z"), gv = vector(gamma, "gamma");
    if (zv.ndim() != 2)
        throw py::value_error("z must be a T x k array of regressors");
    // The sizes come from z, since y may be None.
    const py::ssize_t T = zv.shape(0), k = zv.shape(1);
    if (T > std::numeric_limits<int32_t>::max())
        throw py::value_error("z is too long: at most 2147483647 periods");
    if (gv.ndim() != 1 || gv.shape(0) != k)
        throw py::value_error("gamma must hold one effect per column of z (" +
                              std::to_string(k) + ")");
    if (k > MODEL_MAX_EFFECTS)
        throw py::value_error("at most " + std::to_string(MODEL_MAX_EFFECTS) + " regressors");
    // zeros and yv are declared outside the branches because yp points into one of them and is
    // read by the pass further down.
    std::vector<double> zeros;
    const double *yp;
    Vector yv;
    if (y.is_none()) {
        zeros.assign(std::size_t(T), 0.0);
        yp = zeros.data();
    } else {
        yv = vector(y, "y");
        if (yv.ndim() != 1 || yv.shape(0) != T)
            throw py::value_error("y must hold one value per row of z");
        yp = yv.data();
    }
    py::array_t<double> out{T};
    double *const o = out.mutable_data();
    const ModelEffects e{int32_t(k), zv.data(), gv.data()};
    {
        py::gil_scoped_release release;
        KalmanFil_GarchSt_ModelAdjust(int32_t(T), yp, e, o);
        // is_none() compares a pointer and touches no reference count, so it can run without the
        // GIL. A regression part of 2.5 comes back from the routine as -2.5 and is flipped here.
        if (y.is_none())
            for (py::ssize_t t = 0; t < T; ++t)
                o[t] = -o[t]; // 0 - s is -s exactly
    }
    return out;
}

// Every per-period output of the model's pass (ModelOutputs), as a dict of
// arrays over the periods, with the state after the sample and the count of
// periods with a term.
py::dict model_outputs(py::handle y, py::handle x, py::handle params, py::handle z,
                       py::handle gamma, bool diffuse, py::handle start, double nu,
                       bool sample_h0)
{
    // The inputs are prepared as in model_filter(); effects, a known start and the noise
    // distribution are optional additions, each with a neutral default.
    const Vector yv = vector(y, "y");
    const std::optional<Vector> xv = x.is_none() ? std::nullopt : std::optional(vector(x, "x"));
    const Series s = series(yv, xv);
    check_multipliers(s, xv.has_value());
    const ModelParams p = model_params(params);
    // Zero effects and null pointers: what the pass receives when z and gamma are both None.
    ModelEffects e{0, nullptr, nullptr};
    // Declared here and not inside the block below, because e keeps raw pointers into both arrays
    // until the pass has run.
    Vector zv, gv;
    // The two flags differ exactly when one of the pair is missing.
    if (z.is_none() != gamma.is_none())
        throw py::value_error("give both z and gamma, or neither");
    if (!z.is_none()) {
        zv = vector(z, "z");
        gv = vector(gamma, "gamma");
        if (zv.ndim() != 2 || zv.shape(0) != s.T)
            throw py::value_error("z must be a T x k array of regressors, one row per period");
        if (gv.ndim() != 1 || gv.shape(0) != zv.shape(1))
            throw py::value_error("gamma must hold one effect per column of z");
        if (zv.shape(1) > MODEL_MAX_EFFECTS)
            throw py::value_error("at most " + std::to_string(MODEL_MAX_EFFECTS) + " regressors");
        e = ModelEffects{int32_t(zv.shape(1)), zv.data(), gv.data()};
    }
    double from[3];
    // Null tells the pass to take its start from params and diffuse.
    const double *sp = nullptr;
    if (!start.is_none()) {
        const Vector sv = vector(start, "start");
        if (sv.ndim() != 1 || sv.shape(0) != 3)
            throw py::value_error("start must hold 3 numbers: a, P and h predicted for period 0");
        // Copied because sv goes out of scope with this block and may own the sole converted
        // array; from lives until the function returns.
        for (int i = 0; i < 3; ++i)
            from[i] = sv.data()[i];
        sp = from;
    }
    const py::ssize_t T = s.T;
    py::array_t<double> rows({py::ssize_t(FILTER_ROWS), T});
    py::array_t<int8_t> kinds(T), term(T);
    py::array_t<double> fs(T), fv(T), F(T), H(T), level(T), fitted(T), ll(T);
    // Value-initialised, so that no pointer or scalar in it is indeterminate before the
    // assignments below.
    ModelOutputs o{};
    // Student-t noise with nu < inf; the factor's start from the sample.
    o.noise = ModelNoise{nu < HUGE_VAL ? MODEL_DIST_T : MODEL_DIST_NORMAL, nu,
                         sample_h0 ? MODEL_H0_SAMPLE : MODEL_H0_ONE};
    // The pointers in o go straight into the numpy arrays, which remain owned by the locals above.
    // With T = 4, row 5 (P) starts at element 20.
    for (int r = 0; r < FILTER_ROWS; ++r)
        o.rows[r] = rows.mutable_data() + std::size_t(r) * std::size_t(T);
    o.kinds = kinds.mutable_data();
    o.term = term.mutable_data();
    o.filtered_state = fs.mutable_data();
    o.filtered_var = fv.mutable_data();
    o.F = F.mutable_data();
    o.H = H.mutable_data();
    o.level = level.mutable_data();
    o.fitted = fitted.mutable_data();
    o.period_ll = ll.mutable_data();
    int32_t status;
    {
        py::gil_scoped_release release;
        status = KalmanFil_GarchSt_ModelOutputs(s.T, s.y, s.x, p, e, diffuse ? 1 : 0, sp, &o);
    }
    // Tested before the dict is built, so arrays from a refused pass never reach Python.
    if (status != 0)
        throw py::value_error("the model's effects or noise are not valid (nu must be > 2)");
    py::dict out;
    out["rows"] = rows;
    out["kinds"] = kinds;
    // The pass writes int8_t flags; astype makes a new boolean array from them, nonzero becoming
    // True, so that it can serve as a numpy mask.
    out["term"] = term.attr("astype")("bool");
    out["filtered_state"] = fs;
    out["filtered_state_var"] = fv;
    out["F"] = F;
    out["H"] = H;
    out["level"] = level;
    out["fitted"] = fitted;
    out["llf_obs"] = ll;
    // end and terms are scalars the pass stored in o itself, and are copied into Python objects
    // here.
    out["end"] = py::make_tuple(o.end[0], o.end[1], o.end[2]);
    out["terms"] = int(o.terms);
    return out;
}

// Counts terms without evaluating the likelihood. For y = [NaN, 1, 2, NaN, 3] and a nonzero phi
// the count is 3, or 2 with diffuse=True, where the first observed period ends the diffuse stage
// and adds no term.
int model_terms(py::handle y, double phi, bool diffuse)
{
    const Vector yv = vector(y, "y");
    const Series s = series(yv, std::nullopt);
    int32_t n;
    {
        py::gil_scoped_release release;
        n = KalmanFil_GarchSt_ModelTerms(s.T, s.y, phi, diffuse ? 1 : 0, nullptr);
    }
    return int(n);
}

} // namespace

// These too need external linkage, so they stand after the unnamed namespace has closed.
void bind_forecast(py::module_ &m); // forecast_bind.cpp
void bind_fit(py::module_ &m);      // fit_bind.cpp
void bind_stats(py::module_ &m);    // stats_bind.cpp
void bind_draws(py::module_ &m);    // draws_bind.cpp

// The name must equal that of the built extension module, since Python's import looks for an init
// function derived from it.
PYBIND11_MODULE(_core, m)
{
    bind_forecast(m);
    m.doc() = "zantrel's native core: the filter pass and its exact-gradient log-likelihood";
    // y and x are bound as plain handles, so pybind11 converts nothing itself and vector() can
    // name the bad argument. For example, phi = 0.5, sigma_eps = 1, a0 = 0, p0 = 1, y[0] = 2 and
    // x[0] = 1 give F = 1 + 1 = 2, and column 0 reads 2, 0.25, 0.5, 1, 0, 1.
    m.def("filter", &filter, py::arg("y"), py::arg("x"), py::arg("phi"), py::arg("sigma_eta"),
          py::arg("sigma_eps"), py::arg("beta"), py::arg("alpha"), py::arg("a0"), py::arg("p0"),
          py::arg("out") = py::none(),
          R"doc(One filter pass; returns the 6 x T float64 array of rows
v, K, 1/F, h, a, P (rows h, a, P hold the values before each period's update).
out: None, or a writeable C-contiguous float64 array of shape (6, T) sharing no
memory with y or x, written and returned instead of a new one.
x = None means a multiplier of 1 in every period. Non-finite inputs are not
rejected: they give the infinities and NaNs of IEEE arithmetic, as the
shipped libraries do.)doc");
    // A period with F = 4 and v = 2 contributes -(1.8379 + 1.3863 + 1) / 2, about -2.1121.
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
    // The flags after params are keyword-only, so that adjacent booleans cannot be swapped by
    // position. A missing period with beta = 0.9, alpha = 0.05, h = 2 and x = 1 moves the variance
    // factor to 1.8 + 0.05 + 0.1 = 1.95.
    m.def("model_loglik", &model_loglik, py::arg("y"), py::arg("x"), py::arg("params"),
          py::kw_only(), py::arg("diffuse") = false, py::arg("gradient") = false,
          py::arg("periods") = false,
          R"doc(The model's Gaussian log-likelihood, y_t = mu + a_t + e_t.
params: 8 numbers, phi, sigma_eta, sigma_eps, beta, alpha, a0, p0, mu.
A NaN in y is a missing period: no state update from it, no term, and the
variance factor advances with alpha * h_t * x_t (the expectation of
alpha * e_t^2 / sigma_eps^2) in place of alpha * v_t^2 / sigma_eps^2.
x: None (all ones) or T multipliers >= 0.
diffuse=True: exact diffuse start; a0 and p0 are not used (derivatives 0);
the diffuse period (the first observed one) adds no term and advances the
variance factor as a missing period does. statsmodels' exact diffuse llf is
this value - 1/2 log(2 pi) when there is a diffuse period.
Returns value; (value, grad[8]) with gradient=True; (value, grad[8],
period_ll[T], period_grad[T, 8]) with periods=True (zeros in periods
without a term). The derivatives are in the order of params.)doc");
    m.def("model_filter", &model_filter, py::arg("y"), py::arg("x"), py::arg("params"),
          py::kw_only(), py::arg("diffuse") = false, py::arg("kinds") = false,
          R"doc(The model's filter: returns (rows, end), or (rows, end, kinds) with kinds=True.
rows: float64[6, T], v, K, 1/F, h, a, P of each period as the filter's rows
(v = y - mu - a; h, a, P in force before the period's update; K = phi P/F).
end: float64[3], (a, P, h) predicted for period T, after the sample.
Missing period: v = NaN, K = 0, 1/F = 0; h, a, P in force.
Diffuse start: before the first observed period v = NaN, K = 0, 1/F = 0,
a = 0, P = inf; in the diffuse period (the first observed one) v = y - mu,
K = phi, 1/F = 0, a = 0, P = inf. The filtered state there is y - mu with
variance H = sigma_eps^2 h x: a smoother takes a_{t|T} = (y - mu) + H phi r_t,
Var = H - H^2 phi^2 N_t. With mu = 0, a known start and no NaN in y the rows
are filter()'s to the bit.
kinds: int8[T], each period's kind: PERIOD_OBSERVED, PERIOD_MISSING,
PERIOD_DIFFUSE (the diffuse period) or PERIOD_BEFORE_DIFFUSE (missing while
the state is still diffuse); read the kinds, not the rows, to tell them apart.)doc");
    m.def(
        "model_t_constants",
        [](double nu) {
            // Filled as (C, derivative) when the status is 0. At nu = 4, C is lgamma(2.5) -
            // lgamma(2) - log(2 pi)/2, about -0.6343; at nu = 2 the logarithm's argument would be
            // 0, hence the bound.
            double out[2];
            if (KalmanFil_GarchSt_ModelTConstants(nu, out) != 0)
                throw py::value_error("nu must be > 2");
            return py::make_tuple(out[0], out[1]);
        },
        py::arg("nu"),
        "(C, dC/d(1/nu)) of the Student-t term at nu, as the pass takes them: C = "
        "lgamma((nu+1)/2) - lgamma(nu/2) - log(pi (nu-2))/2.");
    // The default nu, HUGE_VAL, is infinity and selects normal noise; a finite value such as 8
    // selects the Student-t term.
    m.def("model_outputs", &model_outputs, py::arg("y"), py::arg("x"), py::arg("params"),
          py::kw_only(), py::arg("z") = py::none(), py::arg("gamma") = py::none(),
          py::arg("diffuse") = false, py::arg("start") = py::none(),
          py::arg("nu") = HUGE_VAL, py::arg("sample_h0") = false,
          R"doc(Every per-period output of the model's pass, in the data's units, as a dict:
rows (6 x T, model_filter's on y - z gamma to the bit), kinds (int8, PERIOD_*),
term (bool: the period has a term in the log-likelihood), filtered_state and
filtered_state_var (a_{t|t}, P_{t|t}), F (innovation variance; inf in the diffuse
stage), H (noise variance sigma_eps^2 h x), level ((mu + z'gamma) + a_{t|t}),
fitted ((mu + z'gamma) + a_t, the one-step prediction), llf_obs (each period's
term, 0 without one), end ((a, P, h) predicted for period T) and terms (the
number of periods with a term). params: the 8 of model_loglik. z, gamma: the
regressors (T x k) and their effects, or None. start: None for the start of
params and diffuse, else (a, P, h) predicted for period 0, a known state (diffuse
is then not read): the pass over periods that continue a sample from its end. nu:
Student-t noise of nu degrees of freedom in llf_obs (inf: normal); sample_h0: the
variance factor starts from the sample (h0="sample"; not with a start given).)doc");
    m.def("model_terms", &model_terms, py::arg("y"), py::arg("phi"), py::kw_only(),
          py::arg("diffuse") = false,
          R"doc(The number of periods with a term in the model's log-likelihood: the observed
periods outside the diffuse stage, which (diffuse=True) ends at the first observed
period, or at a missing one first when phi = 0.)doc");
    m.def("model_loglik_lanes", &model_loglik_lanes, py::arg("ys"), py::arg("xs"),
          py::arg("params"), py::arg("diffuse"), py::arg("zs"), py::arg("gamma"),
          py::arg("path") = "public",
          R"doc(Up to four evaluations of model_loglik (with regression effects) in one pass
of the lanes: ys, xs (None: ones), diffuse and zs (None without effects), one
per evaluation, of one length; params n x 8, gamma n x k. path: "public",
"portable" or "avx2" (the portable one where the machine has no AVX2).
(values (n), gradients (n x (8 + k))).)doc");
    m.def("model_adjust", &model_adjust, py::arg("y"), py::arg("z"), py::arg("gamma"),
          R"doc(y - z gamma per period (z: T x k regressors, gamma: k effects), the products
summed in the order of the effects, as the model's pass forms its adjusted
observation: model_filter and model_loglik on these give the rows and terms
of the model with the effects. y = None: z gamma itself.)doc");
    // The order of the model's eight values (params of model_loglik and
    // model_filter, and of their derivatives): ModelParams'.
    static_assert(MODEL_PHI == 0 && MODEL_SIGMA_ETA == 1 && MODEL_SIGMA_EPS == 2 &&
                      MODEL_BETA == 3 && MODEL_ALPHA == 4 && MODEL_A0 == 5 && MODEL_P0 == 6 &&
                      MODEL_MU == 7 && MODEL_PARAMS == 8,
                  "MODEL_PARAM_ORDER follows ModelParams");
    // Typed by hand in the order the assertion above fixes; a change to one has to be made in the
    // other.
    m.attr("MODEL_PARAM_ORDER") =
        py::make_tuple("phi", "sigma_eta", "sigma_eps", "beta", "alpha", "a0", "p0", "mu");
    // int() turns the C constants into plain Python integers, comparable directly with the int8
    // kinds arrays.
    m.attr("PERIOD_OBSERVED") = int(MODEL_PERIOD_OBSERVED);
    m.attr("PERIOD_MISSING") = int(MODEL_PERIOD_MISSING);
    m.attr("PERIOD_DIFFUSE") = int(MODEL_PERIOD_DIFFUSE);
    m.attr("PERIOD_BEFORE_DIFFUSE") = int(MODEL_PERIOD_BEFORE_DIFFUSE);
    bind_reader(m);
    bind_fit(m);
    bind_files(m);
    bind_stats(m);
    bind_draws(m);
}

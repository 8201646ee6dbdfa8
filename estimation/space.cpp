// The parameter space of the fit (space.h): the one place that states a
// bound, a transform, the room of beta and alpha or the first-order test.
#include "space.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// K counts the named parameters; the regressors' effects follow them from index K on. KM is the
// size of the arrays that hold both, whatever the number of effects in use.
constexpr int K = FIT_PARAMS;
constexpr int KM = FIT_MAX_PARAMS;

// Indexed by the FIT_* constants, so the order here has to stay the order of those indices.
const char *const NAMES[K] = {"phi", "sigma_eta", "sigma_eps", "beta", "alpha", "mu", "nu"};

// NaN in fixed marks a free parameter; a number, zero included, holds it there.
bool held(const double *fixed, int k) { return !std::isnan(fixed[k]); }

// A double as Python's repr writes it: the shortest digits that read back
// to it, in positional notation from 1e-4 up to 1e16 and with an exponent
// outside, so that a reason reads as the value the caller gave.
std::string repr(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to v. Scientific form
    // is asked for so that digits and exponent can be split below and laid out again.
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    std::string sci(buf, end); // [-]d[.ddd]e[+-]xx
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    const int exp = std::atoi(sci.c_str() + e + 1);
    std::string out = negative ? "-" : "";
    // 1.5e-7 has the digits 15 and exponent -7, and comes out as 1.5e-07; a single digit gets no
    // point, as in 1e-07.
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        return out + tail;
    }
    // 0.00025 has the digits 25 and exponent -4: three zeros go between the point and the digits.
    if (exp < 0)
        return out + "0." + std::string(std::size_t(-exp - 1), '0') + digits;
    const std::size_t whole = std::size_t(exp) + 1;
    // The digits end before the point, so zeros fill the rest: 1200 has the digits 12 and exponent
    // 3, whole is 4, and the result is 1200.0. Zero itself comes out as 0.0 here.
    if (digits.size() <= whole)
        return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string name_of(int k) { return k < K ? NAMES[k] : "effect " + std::to_string(k - K); }

// Copies the reason into the caller's buffer of n bytes, cut to n - 1 characters and always
// terminated when anything is written. A null buffer or n <= 0 drops the text, but the return
// value still says refused.
int32_t refuse(const std::string &reason, char *why, int32_t n)
{
    if (why && n > 0) {
        const std::size_t m = std::min(reason.size(), std::size_t(n - 1));
        std::memcpy(why, reason.data(), m);
        why[m] = '\0';
    }
    return 1;
}

// Why one value is outside its own range, or "" (the budget aside).
std::string value_reason(int32_t init, int k, double v, bool is_held, const std::string &name)
{
    const std::string got = ", got " + repr(v);
    // Tested before the finiteness check below, which would turn away the infinite nu that stands
    // for normal noise. NaN fails the comparison and is refused.
    if (k == FIT_NU) // inf: the normal model
        return v > 2.0 ? "" : name + " must be > 2 (inf for normal noise)" + got;
    if (!std::isfinite(v))
        return name + " must be finite" + got;
    // The ranges are written as !(inside) throughout, so a comparison that does not hold means
    // refusal. Under the other starts phi may be any finite number.
    if (k == FIT_PHI && init == FIT_INIT_STATIONARY && !(std::fabs(v) < 1.0))
        return "phi must satisfy |phi| < 1 for the stationary start" + got;
    if (k == FIT_SIGMA_ETA && is_held && !(v >= 0.0))
        return name + " must be >= 0" + got;
    // A free standard deviation is searched through its logarithm, which has no value at 0. Only a
    // held sigma_eta may be 0; sigma_eps may not in either case.
    if ((k == FIT_SIGMA_EPS || (k == FIT_SIGMA_ETA && !is_held)) && !(v > 0.0))
        return name + " must be > 0" + got;
    if ((k == FIT_BETA || k == FIT_ALPHA) && !(v >= 0.0))
        return name + " must be >= 0" + got;
    if ((k == FIT_BETA || k == FIT_ALPHA) && !(v < SPACE_GARCH_ROOM))
        return name + " must be < 1 (alpha + beta < 1)" + got;
    return "";
}

// The reasons that concern the held values together.
std::string fixed_reason(int32_t init, int np, const double *fixed)
{
    // Each held value is tested alone first, so the joint tests below work on values already
    // inside their own ranges.
    for (int k = 0; k < np; ++k)
        if (held(fixed, k)) {
            const std::string why = value_reason(init, k, fixed[k], true, name_of(k));
            if (!why.empty())
                return why;
        }
    // Beta 0.6 and alpha 0.5 each pass alone, yet together they use up more than the room. With
    // one or neither held, this adds nothing to the single tests.
    if (!(KalmanFil_GarchSt_SpaceBudget(fixed) > 0.0)) {
        std::string sum;
        for (int k : {FIT_BETA, FIT_ALPHA})
            if (held(fixed, k))
                sum += (sum.empty() ? "" : " + ") + name_of(k) + " = " + repr(fixed[k]);
        return sum + " is outside the parameter space (alpha + beta must be < 1)";
    }
    // With sigma_eta = 0 the stationary start variance sigma_eta^2 / (1 - phi^2) is 0 for every
    // |phi| < 1, so neither the start nor the disturbances move the state.
    if (held(fixed, FIT_SIGMA_ETA) && fixed[FIT_SIGMA_ETA] == 0.0 && !held(fixed, FIT_PHI) &&
        init == FIT_INIT_STATIONARY)
        return "sigma_eta held at 0 under the stationary start keeps the state at 0, where "
               "phi has no information: hold phi too, or use init='known' or 'diffuse'";
    if (init == FIT_INIT_DIFFUSE && held(fixed, FIT_PHI) && fixed[FIT_PHI] == 1.0 &&
        !held(fixed, FIT_MU))
        return "with init='diffuse' and phi fixed at 1, mu is not identified (the diffuse "
               "state takes up any constant): use mean='zero' or fix mu";
    return "";
}

// The point of the set {b >= 0, a >= 0, b + a <= budget} nearest (b, a).
void project_triangle(double budget, double &b, double &a)
{
    // Clipping the negative coordinates is already the nearest point when the clipped pair fits in
    // the budget.
    const double cb = std::max(b, 0.0), ca = std::max(a, 0.0);
    if (cb + ca <= budget) {
        b = cb, a = ca;
        return;
    }
    // Beyond the long side: the nearest point of the segment b + a = budget.
    const double t = 0.5 * (b + a - budget);
    // Both coordinates give up half the excess: (0.9, 0.3) with budget 1 has t = 0.1 and lands on
    // (0.8, 0.2).
    b -= t, a -= t;
    // The foot of the perpendicular can fall past an end of the segment, and then that end is
    // nearest: (-0.5, 2) with budget 1 gives t = 0.25 and b = -0.75, so the result is (0, 1).
    if (b < 0)
        b = 0, a = budget;
    else if (a < 0)
        a = 0, b = budget;
}


// The user's box in the free coordinates. Boxed on both sides: v = lo + (hi - lo) /
// (1 + e^-u); on one: v = lo + e^u or hi - e^u. The second free one of beta and alpha,
// when boxed, has hi no more than the budget less the first.
double logistic(double u) { return 1.0 / (1.0 + std::exp(-u)); }

// The upper end of k's box at the point th. For the second free weight it depends on the first
// one's value, so th must already hold that value when k is garch[1].
double box_hi(const Space *s, int k, const double *th)
{
    double hi = s->upper[k];
    // The second weight may take what the first leaves. The first must leave at least the second's
    // lower bound, or the second's interval would be empty: with budget 0.9 and a lower bound of
    // 0.1 on the second, the first ends at 0.8.
    if (s->n_garch == 2 && k == s->garch[1])
        hi = std::min(hi, s->budget - th[s->garch[0]]);
    else if (s->n_garch == 2 && k == s->garch[0])
        hi = std::min(hi, s->budget - s->lower[s->garch[1]]);
    return hi;
}

// The inverse of box_from_free. th supplies the first weight's value, on which the second one's
// upper end depends.
double box_to_free(const Space *s, int k, double v, const double *th)
{
    const double lo = s->lower[k], hi = box_hi(s, k, th);
    if (std::isfinite(lo) && std::isfinite(hi)) {
        // The share of the interval is kept 1e-9 away from 0 and 1, where the logit is infinite; a
        // value on or beyond an end of the box therefore starts just inside it.
        const double w = std::min(1.0 - 1e-9, std::max(1e-9, (v - lo) / (hi - lo)));
        return std::log(w / (1.0 - w));
    }
    // Boxed on one side: u is the log of the distance to the finite end, floored at 1e-12 so that
    // a value on the end still has a finite u.
    const double room = std::isfinite(lo) ? v - lo : hi - v;
    return std::log(std::max(room, 1e-12));
}

// Writes th[k] and k's row of J, whose column j is the free coordinate j. For the second weight it
// reads the first one's value and J entry, so the first must have been mapped before.
void box_from_free(const Space *s, int k, double u, double *th, double *J, const int *col)
{
    const int n_free = s->n_free, j = col[k];
    const double lo = s->lower[k], hi = box_hi(s, k, th);
    if (std::isfinite(lo) && std::isfinite(hi)) {
        const double w = logistic(u);
        th[k] = lo + (hi - lo) * w;
        // The logistic's slope times the width: on (0, 0.5) at u = 0, w is 0.5, the value 0.25 and
        // the slope 0.125.
        J[k * n_free + j] = (hi - lo) * w * (1.0 - w);
        // The second weight's upper end moves with the first.
        if (s->n_garch == 2 && k == s->garch[1] && s->budget - th[s->garch[0]] < s->upper[k]) {
            const int k0 = s->garch[0];
            // The upper end is budget - th[k0], so it falls one for one as the first weight rises
            // and the value follows by the share w. When the user's own upper bound is the tighter
            // one, the end is constant and this entry stays 0.
            J[k * n_free + col[k0]] = -w * J[k0 * n_free + col[k0]];
        }
        return;
    }
    // The exponent is capped at 700 because exp overflows a double a little above 709.
    const double e = std::exp(std::min(u, 700.0));
    th[k] = std::isfinite(lo) ? lo + e : hi - e;
    J[k * n_free + j] = std::isfinite(lo) ? e : -e;
}

} // namespace

extern "C" const char *KalmanFil_GarchSt_SpaceName(int32_t k)
{
    return k >= 0 && k < K ? NAMES[k] : nullptr;
}

// Nonzero for the parameters measured in the units of the data: both sigmas, the mean and the
// regressors' effects. The others are pure numbers.
extern "C" int32_t KalmanFil_GarchSt_SpaceInDataUnits(int32_t k)
{
    return k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS || k == FIT_MU || k >= K;
}

// What the held weights leave for the free ones. The result may be zero or negative; fixed_reason
// refuses such a set.
extern "C" double KalmanFil_GarchSt_SpaceBudget(const double *fixed)
{
    double budget = SPACE_GARCH_ROOM;
    for (int k : {FIT_BETA, FIT_ALPHA})
        if (held(fixed, k))
            budget -= fixed[k];
    return budget;
}

// Sets up a space without a box; SpaceSetBox adds one afterwards. fixed must hold an entry for
// each of the K + k parameters. An unknown init or a bad number of effects returns -1 and leaves s
// untouched.
extern "C" int32_t KalmanFil_GarchSt_SpaceInit(Space *s, int32_t init, int32_t k,
                                               const double *fixed)
{
    if (init < 0 || init >= FIT_INITS || k < 0 || k > FIT_MAX_EFFECTS)
        return -1;
    s->init = init;
    s->np = K + k;
    s->budget = KalmanFil_GarchSt_SpaceBudget(fixed);
    s->n_free = 0;
    s->n_garch = 0;
    for (int j = 0; j < KM; ++j) {
        s->boxed[j] = 0;
        s->lower[j] = -HUGE_VAL;
        s->upper[j] = HUGE_VAL;
    }
    for (int j = 0; j < s->np; ++j) {
        s->fixed[j] = fixed[j];
        // free and garch are filled in ascending index, so a loop over free meets garch[0] before
        // garch[1]. The boxed transforms and the clamp rely on that order.
        if (!held(fixed, j)) {
            s->free[s->n_free++] = j;
            if (j == FIT_BETA || j == FIT_ALPHA)
                s->garch[s->n_garch++] = j;
        }
    }
    return 0;
}

// The range of one parameter, with a flag for each end that is itself excluded. A parameter that
// matches no case, such as mu or an effect, is unbounded. Nu's upper end is closed because
// infinity is a value it may take.
extern "C" SpaceBound KalmanFil_GarchSt_SpaceBound(const Space *s, int32_t k)
{
    SpaceBound b{-HUGE_VAL, HUGE_VAL, 1, 1};
    if (k == FIT_PHI && s->init == FIT_INIT_STATIONARY)
        b.lo = -1.0, b.hi = 1.0;
    else if (k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS)
        b.lo = 0.0;
    else if (k == FIT_BETA || k == FIT_ALPHA)
        b.lo = 0.0, b.lo_open = 0, b.hi = s->budget;
    else if (k == FIT_NU)
        b.lo = 2.0, b.hi_open = 0;
    // A box can only narrow the range. A lower end equal to a closed bound, such as 0 for beta,
    // still turns open.
    if (k >= 0 && k < s->np && s->boxed[k]) {
        // The box's ends are not reached: its coordinates map onto the open box.
        if (s->lower[k] > b.lo || (s->lower[k] == b.lo && b.lo_open == 0))
            b.lo = s->lower[k], b.lo_open = 1;
        if (s->upper[k] < b.hi)
            b.hi = s->upper[k], b.hi_open = 1;
    }
    return b;
}

// Distance from v to the open edge at nu = 2, or at |phi| = 1 under the stationary start. It is
// infinite for the rest, and not positive when v lies on or past the edge.
extern "C" double KalmanFil_GarchSt_SpaceRoom(int32_t init, int32_t k, double v)
{
    if (k == FIT_NU)
        return v - 2.0;
    return k == FIT_PHI && init == FIT_INIT_STATIONARY ? 1.0 - std::fabs(v) : HUGE_VAL;
}

// Maps the parameters th to the free coordinates u, one per free parameter in the order of
// s->free; SpaceFromFree goes back. Held parameters have no coordinate.
extern "C" void KalmanFil_GarchSt_SpaceToFree(const Space *s, const double *th, double *u)
{
    const bool stationary = s->init == FIT_INIT_STATIONARY;
    // The part of the budget the free weights leave unused is the reference of their log-ratios.
    // With budget 1, beta 0.8 and alpha 0.15 the slack is 0.05 and the coordinates are log 16 and
    // log 3.
    double slack = s->budget;
    for (int i = 0; i < s->n_garch; ++i)
        slack -= th[s->garch[i]];
    // Starting on the boundary would mean an infinite u: start just inside.
    const double tiny = 1e-6 * s->budget;
    for (int j = 0; j < s->n_free; ++j) {
        const int k = s->free[j];
        const double v = th[k];
        if (s->boxed[k])
            u[j] = box_to_free(s, k, v, th);
        else if (k == FIT_PHI)
            u[j] = stationary ? std::atanh(v) : v;
        else if (k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS)
            u[j] = std::log(v);
        else if (k == FIT_MU || k >= K)
            u[j] = v;
        else if (k == FIT_NU) // nu = inf, u = 0, is where the slope in u vanishes
            u[j] = std::isinf(v) ? 1e-3 : 1.0 / std::sqrt(v - 2.0);
        else
            u[j] = std::log(std::max(v, tiny) / std::max(slack, tiny));
    }
}

// Writes all np parameters and the np by n_free matrix J of their derivatives in u, row by
// parameter. Unboxed parameters other than the weights come first, then the boxed ones in order,
// then unboxed beta and alpha together, since each of those depends on both coordinates.
extern "C" void KalmanFil_GarchSt_SpaceFromFree(const Space *s, const double *u, double *th,
                                                double *J)
{
    const bool stationary = s->init == FIT_INIT_STATIONARY;
    const int np = s->np, n_free = s->n_free;
    for (int k = 0; k < np; ++k)
        th[k] = held(s->fixed, k) ? s->fixed[k] : 0.0;
    // Rows of held parameters stay zero, as do the cross terms that no branch below writes.
    std::fill(J, J + np * n_free, 0.0);
    // Column of each free parameter in J; entries of held parameters are left unset and must not
    // be read.
    int col[KM];
    for (int j = 0; j < n_free; ++j)
        col[s->free[j]] = j;
    for (int j = 0; j < n_free; ++j) {
        const int k = s->free[j];
        if (s->boxed[k]) {
            continue; // below, in the order of the free parameters
        } else if (k == FIT_PHI && stationary) {
            th[k] = std::tanh(u[j]);
            // The derivative of tanh written through its own value.
            J[k * n_free + j] = 1.0 - th[k] * th[k];
        } else if (k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS) {
            th[k] = std::exp(std::min(u[j], 700.0));
            J[k * n_free + j] = th[k];
        } else if (k == FIT_PHI || k == FIT_MU || k >= K) {
            th[k] = u[j];
            J[k * n_free + j] = 1.0;
        } else if (k == FIT_NU) {
            // nu = 2 + 1/u^2; at u = 0 (nu = inf) the slope of anything
            // smooth in 1/nu = u^2/(1 + 2 u^2) vanishes: J is 0 there.
            const double w = u[j] * u[j];
            // u = 0.5 gives w = 0.25, nu = 6 and a slope of -16. At u = 0 the division gives
            // infinity, the normal model.
            th[k] = 2.0 + 1.0 / w;
            J[k * n_free + j] = w > 0.0 ? -2.0 / (w * u[j]) : 0.0;
        }
    }
    for (int j = 0; j < n_free; ++j) {
        const int k = s->free[j];
        if (s->boxed[k])
            box_from_free(s, k, u[j], th, J, col);
    }
    // Testing the first weight is enough, because SpaceSetBox boxes both when it boxes one.
    const int n_garch = s->n_garch && !s->boxed[s->garch[0]] ? s->n_garch : 0;
    if (n_garch) {
        const double budget = s->budget;
        double m = 0.0;
        // Largest exponent, with the slack's own exponent 0 included. Subtracting it keeps every
        // exponential at or below 1, so a large u cannot overflow.
        for (int i = 0; i < n_garch; ++i)
            m = std::max(m, u[col[s->garch[i]]]);
        double e[2], sum = std::exp(-m);
        for (int i = 0; i < n_garch; ++i) {
            e[i] = std::exp(u[col[s->garch[i]]] - m);
            sum += e[i];
        }
        double w[2];
        // Continues the example of budget 1 with log 16 and log 3: the scaled terms are 1 and
        // 0.1875, the slack's is 0.0625, their sum 1.25, and the weights come back as 0.8 and
        // 0.15.
        for (int i = 0; i < n_garch; ++i)
            w[i] = budget * e[i] / sum;
        for (int i = 0; i < n_garch; ++i) {
            th[s->garch[i]] = w[i];
            // The softmax derivative scaled by the budget: for weights 0.8 and 0.15 with budget 1,
            // the first has slope 0.16 in its own coordinate and -0.12 in the other's.
            for (int i2 = 0; i2 < n_garch; ++i2)
                J[s->garch[i] * n_free + col[s->garch[i2]]] =
                    w[i] * (double(i == i2) - w[i2] / budget);
        }
    }
}

// The first-order test: take a unit step against the gradient, bring it back into the space, and
// return the largest move among the free parameters. A gradient that pushes out of the space at a
// bound does not count: alpha = 0 with derivative 0.3 steps to -0.3, returns to 0 and measures 0.
// grad is indexed by parameter, not by free coordinate, and belongs to a function being minimised.
extern "C" double KalmanFil_GarchSt_SpaceProjectedGradient(const Space *s, const double *th,
                                                           const double *grad)
{
    // A derivative that is not finite would vanish in the clamps below.
    for (int j = 0; j < s->n_free; ++j)
        if (!std::isfinite(grad[s->free[j]]))
            return HUGE_VAL;
    // The mean and the regressors' effects are unbounded: P leaves them.
    double x[KM], g[KM];
    for (int k = 0; k < s->np; ++k) {
        x[k] = th[k];
        g[k] = grad[k];
    }
    for (int k : {FIT_SIGMA_ETA, FIT_SIGMA_EPS}) {
        // The sigmas are measured as variances, so the derivative is divided by
        // d(sigma^2)/d(sigma) = 2 sigma. At sigma = 0 that division is impossible and g is taken
        // as given.
        x[k] = th[k] * th[k];
        g[k] = th[k] > 0 ? g[k] / (2.0 * th[k]) : g[k];
    }
    // nu through lambda = 1/nu; at nu = inf g holds the derivative in lambda.
    x[FIT_NU] = 1.0 / th[FIT_NU];
    g[FIT_NU] = std::isinf(th[FIT_NU]) ? g[FIT_NU] : -(th[FIT_NU] * th[FIT_NU]) * g[FIT_NU];
    double to[KM];
    for (int k = 0; k < s->np; ++k)
        to[k] = x[k] - g[k];
    to[FIT_NU] = std::max(0.0, to[FIT_NU]);
    if (s->init == FIT_INIT_STATIONARY)
        to[FIT_PHI] = std::min(1.0, std::max(-1.0, to[FIT_PHI]));
    for (int k : {FIT_SIGMA_ETA, FIT_SIGMA_EPS})
        to[k] = std::max(0.0, to[k]);
    if (s->n_garch == 2) {
        // Free beta and alpha share one constraint, so they are projected as a pair; clamping each
        // alone could leave their sum above the budget.
        project_triangle(s->budget, to[FIT_BETA], to[FIT_ALPHA]);
    } else if (s->n_garch == 1) {
        const int k = s->garch[0];
        // One weight is held and already taken out of the budget, so an interval is left.
        to[k] = std::min(s->budget, std::max(0.0, to[k]));
    }
    // The user's box: the nearest point of the space cut to it (a standard
    // deviation's box as one of the variance).
    for (int j = 0; j < s->n_free; ++j) {
        const int k = s->free[j];
        if (!s->boxed[k])
            continue;
        const bool sd = k == FIT_SIGMA_ETA || k == FIT_SIGMA_EPS;
        // Squaring keeps the order of the ends because a sigma's box does not reach below 0.
        double lo = sd ? (s->lower[k] > 0 ? s->lower[k] * s->lower[k] : 0.0) : s->lower[k];
        double hi = sd ? s->upper[k] * s->upper[k] : s->upper[k];
        // 1/nu decreases in nu, so the ends swap; an infinite upper bound becomes 0.
        if (k == FIT_NU) // the box of nu as one of lambda
            lo = 1.0 / s->upper[k], hi = 1.0 / s->lower[k];
        to[k] = std::min(hi, std::max(lo, to[k]));
    }
    double worst = 0.0;
    for (int j = 0; j < s->n_free; ++j) {
        const int k = s->free[j];
        const double d = std::fabs(x[k] - to[k]);
        // Once worst is infinite it stays so, as the maximum with a later finite move is still
        // infinite.
        worst = std::isfinite(d) ? std::max(worst, d) : HUGE_VAL;
    }
    return worst;
}

// Whether the corner where sigma_eta goes to 0 and |phi| to 1 can be approached. The stationary
// start variance sigma_eta^2 / (1 - phi^2) can keep a finite value on the way, which needs both
// parameters free.
extern "C" int32_t KalmanFil_GarchSt_SpaceCornerOpen(const Space *s)
{
    // The corner lies outside a user's box: none is examined in a boxed space.
    bool boxed = false;
    for (int k = 0; k < s->np; ++k)
        boxed = boxed || s->boxed[k];
    return s->init == FIT_INIT_STATIONARY && !held(s->fixed, FIT_PHI) &&
           !held(s->fixed, FIT_SIGMA_ETA) && !boxed;
}

extern "C" double KalmanFil_GarchSt_SpaceCornerMeasure(const Space *s, const double *th,
                                                       const double *g, double g_state_var)
{
    // sigma_eta is no coordinate at the corner: its place in th and g is
    // taken by sigma_a^2, which is inside the space.
    double gc[KM];
    std::copy(g, g + s->np, gc);
    // With a zero derivative sigma_eta's step stays where it is and adds nothing to the measure of
    // the rest.
    gc[FIT_SIGMA_ETA] = 0.0;
    const double rest = KalmanFil_GarchSt_SpaceProjectedGradient(s, th, gc);
    const double d = std::fabs(g_state_var);
    // The state variance enters as the plain size of its derivative, with no projection. A
    // derivative that is not finite gives infinity, which SpaceConverged does not accept.
    return std::isfinite(d) ? std::max(rest, d) : HUGE_VAL;
}

// A NaN gnorm fails the comparison, so it counts as not converged.
extern "C" int32_t KalmanFil_GarchSt_SpaceConverged(double llf, double gnorm)
{
    return std::isfinite(llf) && gnorm <= FIT_GTOL;
}

// Variance of the stationary state, needing |phi| < 1: phi = 0.6 and sigma_eta = 0.8 give 0.64 /
// 0.64 = 1.
extern "C" double KalmanFil_GarchSt_StationaryP0(double phi, double sigma_eta)
{
    return sigma_eta * sigma_eta / (1.0 - phi * phi);
}

extern "C" void KalmanFil_GarchSt_StationaryP0Derivatives(double phi, double sigma_eta,
                                                          double d[2])
{
    const double r = 1.0 - phi * phi;
    d[0] = 2.0 * phi * sigma_eta * sigma_eta / (r * r);
    d[1] = 2.0 * sigma_eta / r;
}

// Fills the grid of starting values for a search. The phi values lie inside (-1, 1), so they suit
// the stationary start too.
extern "C" void KalmanFil_GarchSt_SpaceSearchBox(const Space *s, SpaceSearchBox *box)
{
    static const double phis[SPACE_SEARCH_PHIS] = {-0.9, -0.5, 0.2, 0.6, 0.9, 0.98};
    static const double shares[SPACE_SEARCH_SHARES] = {0.2, 0.5, 0.8};
    static const double garch[SPACE_SEARCH_GARCH][2] = {
        {0.05, 0.05}, {0.5, 0.1}, {0.8, 0.15}, {0.3, 0.5}};
    std::copy(phis, phis + SPACE_SEARCH_PHIS, box->phi);
    std::copy(shares, shares + SPACE_SEARCH_SHARES, box->share);
    static const double nus[SPACE_SEARCH_NUS] = {4.0, 8.0, 30.0};
    std::copy(nus, nus + SPACE_SEARCH_NUS, box->nu);
    // The pairs are shares of the budget, each summing to less than 1, so they stay inside the
    // space when a weight is held: with budget 0.9, the pair 0.8 and 0.15 becomes 0.72 and 0.135.
    for (int i = 0; i < SPACE_SEARCH_GARCH; ++i)
        for (int j = 0; j < 2; ++j)
            box->garch[i][j] = garch[i][j] * s->budget;
}

// Like the other checks, returns 0 when the value is accepted and 1 with the reason in why
// otherwise. It does not look at the sum of beta and alpha. A null name takes the parameter's own.
extern "C" int32_t KalmanFil_GarchSt_SpaceCheckValue(int32_t init, int32_t k, double value,
                                                     int32_t is_held, const char *name,
                                                     char *why, int32_t n)
{
    const std::string reason =
        value_reason(init, k, value, is_held != 0, name ? std::string(name) : name_of(k));
    return reason.empty() ? 0 : refuse(reason, why, n);
}

extern "C" int32_t KalmanFil_GarchSt_SpaceCheckFixed(int32_t init, int32_t k,
                                                     const double *fixed, char *why, int32_t n)
{
    const std::string reason = fixed_reason(init, K + k, fixed);
    return reason.empty() ? 0 : refuse(reason, why, n);
}

// Checks the starting values given for free parameters; NaN means none was given. Entries of held
// parameters are not read.
extern "C" int32_t KalmanFil_GarchSt_SpaceCheckStart(const Space *s, const double *start,
                                                     char *why, int32_t n)
{
    for (int j = 0; j < s->n_free; ++j) {
        const int k = s->free[j];
        if (std::isnan(start[k]))
            continue;
        const std::string reason = value_reason(s->init, k, start[k], false, name_of(k));
        if (!reason.empty())
            return refuse(reason, why, n);
    }
    bool started = false;
    double total = 0.0;
    std::string parts, held_parts;
    for (int i = 0; i < s->n_garch; ++i) {
        const int k = s->garch[i];
        if (!std::isnan(start[k])) {
            total += start[k];
            started = true;
            parts += (parts.empty() ? "" : ", ") + std::string("start ") + name_of(k) + " = " +
                     repr(start[k]);
        }
    }
    // Without a start for beta or alpha there is no sum to test; the held weights alone are
    // SpaceCheckFixed's matter.
    if (!started)
        return 0;
    // Adds back the held weights, which the budget has lost: alpha held at 0.2 and a start of 0.85
    // for beta total 1.05 and are refused.
    total += SPACE_GARCH_ROOM - s->budget;
    for (int k : {FIT_BETA, FIT_ALPHA})
        if (held(s->fixed, k))
            parts += ", fixed " + name_of(k) + " = " + repr(s->fixed[k]);
    if (total < SPACE_GARCH_ROOM)
        return 0;
    return refuse("alpha + beta must be < 1, got " + repr(total) + " (" + parts + ")", why, n);
}

// Checks a complete point, where every entry must have a value. Each is tested as if held, so
// sigma_eta = 0 is accepted here although a start for a free one is not.
extern "C" int32_t KalmanFil_GarchSt_SpaceCheckPoint(int32_t init, int32_t k, const double *th,
                                                     char *why, int32_t n)
{
    for (int j = 0; j < K + k; ++j) {
        const std::string reason = value_reason(init, j, th[j], true, name_of(j));
        if (!reason.empty())
            return refuse(reason, why, n);
    }
    const double sum = th[FIT_BETA] + th[FIT_ALPHA];
    if (!(sum < SPACE_GARCH_ROOM))
        return refuse("alpha + beta must be < 1, got " + repr(sum), why, n);
    return 0;
}

// Checks the user's bounds before SpaceSetBox takes them. An entry that is not finite means no
// bound on that side. A scratch space without a box is built so that SpaceBound gives each
// parameter's bare range.
extern "C" int32_t KalmanFil_GarchSt_SpaceCheckBox(int32_t init, int32_t k, const double *fixed,
                                                   const double *lower, const double *upper,
                                                   char *why, int32_t n)
{
    Space s;
    if (KalmanFil_GarchSt_SpaceInit(&s, init, k, fixed) != 0)
        return refuse("the space cannot take this init or number of effects", why, n);
    // Indexed by init, so the order must follow the FIT_INIT_* values. SpaceInit has already
    // refused an init outside the table.
    const char *starts[FIT_INITS] = {"stationary", "known", "diffuse"};
    for (int j = 0; j < s.np; ++j) {
        const bool has_lo = std::isfinite(lower[j]), has_hi = std::isfinite(upper[j]);
        if (!has_lo && !has_hi)
            continue;
        const std::string name = name_of(j);
        if (held(fixed, j))
            return refuse("bounds: " + name + " is held at " + repr(fixed[j]) +
                              ", so a bound on it means nothing",
                          why, n);
        const SpaceBound b = KalmanFil_GarchSt_SpaceBound(&s, j);
        const std::string range = std::string(b.lo_open ? "(" : "[") + repr(b.lo) + ", " +
                                  repr(b.hi) + (b.hi_open ? ")" : "]");
        const std::string where = " is outside the parameter space, whose range for " + name +
                                  " is " + range + " under the " + starts[init] + " start";
        // A bound may sit on the near end of the range but not on the far one, where the box would
        // be empty: a lower bound of 0 for sigma_eps passes, an upper bound of 0 does not.
        if (has_lo && !(lower[j] >= b.lo && lower[j] < b.hi))
            return refuse("bounds: the lower bound of " + name + ", " + repr(lower[j]) + "," +
                              where,
                          why, n);
        if (has_hi && !(upper[j] <= b.hi && upper[j] > b.lo))
            return refuse("bounds: the upper bound of " + name + ", " + repr(upper[j]) + "," +
                              where,
                          why, n);
        if (has_lo && has_hi && !(lower[j] < upper[j]))
            return refuse("bounds: the lower bound of " + name + ", " + repr(lower[j]) +
                              ", is not below its upper bound, " + repr(upper[j]),
                          why, n);
    }
    // Lower bounds that fit one by one can still exhaust the shared budget: 0.5 and 0.45 leave
    // nothing of a budget of 0.9.
    double room = s.budget;
    for (int j : {FIT_BETA, FIT_ALPHA})
        if (!held(fixed, j) && std::isfinite(lower[j]))
            room -= lower[j];
    if (!(room > 0.0))
        return refuse("bounds: the lower bounds of beta and alpha leave no room below "
                      "alpha + beta < " + repr(s.budget),
                      why, n);
    return 0;
}

// Turns the user's bounds into the box the transforms use. It expects bounds that SpaceCheckBox
// accepts and does not report bad ones.
extern "C" void KalmanFil_GarchSt_SpaceSetBox(Space *s, const double *lower,
                                              const double *upper)
{
    for (int j = 0; j < s->np; ++j) {
        if (held(s->fixed, j) || !(std::isfinite(lower[j]) || std::isfinite(upper[j])))
            continue;
        // A missing side takes the parameter's own bound, which may be infinite: nu with just a
        // lower bound is boxed on one side, while a phi under the stationary start gets two finite
        // ends.
        const SpaceBound b = KalmanFil_GarchSt_SpaceBound(s, j);
        s->lower[j] = std::isfinite(lower[j]) ? std::max(lower[j], b.lo) : b.lo;
        s->upper[j] = std::isfinite(upper[j]) ? std::min(upper[j], b.hi) : b.hi;
        s->boxed[j] = 1;
    }
    // Beta and alpha share the budget: a box on either boxes both.
    if (s->n_garch && (s->boxed[s->garch[0]] || (s->n_garch == 2 && s->boxed[s->garch[1]])))
        for (int i = 0; i < s->n_garch; ++i) {
            // The softmax map and the box map cannot each handle one weight of a pair, so the
            // weight without bounds gets the whole range from 0 to the budget.
            const int k = s->garch[i];
            if (!s->boxed[k]) {
                s->lower[k] = 0.0;
                s->upper[k] = s->budget;
                s->boxed[k] = 1;
            }
        }
}

// Moves boxed free parameters strictly inside their box, so that their coordinates are finite and
// not extreme. Parameters without a box are left alone.
extern "C" void KalmanFil_GarchSt_SpaceClamp(const Space *s, double *th)
{
    for (int j = 0; j < s->n_free; ++j) {
        const int k = s->free[j];
        if (!s->boxed[k])
            continue;
        // The second weight's upper end is taken from the first one's value after clamping, which
        // holds because free is in ascending order.
        const double lo = s->lower[k], hi = box_hi(s, k, th);
        if (std::isfinite(lo) && std::isfinite(hi)) {
            // The margin is a thousandth of the width: a box from 0 to 0.5 keeps values between
            // 0.0005 and 0.4995.
            const double gap = 1e-3 * (hi - lo);
            th[k] = std::min(hi - gap, std::max(lo + gap, th[k]));
        } else if (std::isfinite(lo)) {
            // No width exists to scale by, so the margin follows the bound's size, with 1 as the
            // least: a lower bound of 0 gives 0.001, one of 20 gives 20.02.
            th[k] = std::max(th[k], lo + 1e-3 * std::max(std::fabs(lo), 1.0));
        } else {
            th[k] = std::min(th[k], hi - 1e-3 * std::max(std::fabs(hi), 1.0));
        }
    }
}

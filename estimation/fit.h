/* Maximum likelihood for the model of model.h: the whole estimation of one
 * series in one call, and of many independent series on a pool of threads.
 *
 * The seven parameters, in this order everywhere below: phi, sigma_eta,
 * sigma_eps, beta, alpha, mu, nu (the degrees of freedom of Student-t noise;
 * held at +inf under normal noise, FitProblem.dist), and after them the k
 * effects of the regressors in the mean (y_t = mu + z_t'gamma + a_t + e_t;
 * model.h), 7 + k in all. Any of them may be held at a given value (mu at 0
 * for a model without a mean); the others are estimated.
 *
 * What one fit does:
 *   - evaluates on y / c, with c a power of two near the spread of the
 *     observed y (dividing by it is exact), so the optimiser sees numbers
 *     near 1 at any scale of the data; the results are in the data's units;
 *   - starts from the given values, and for the parameters without one from
 *     moments of the observed y: AR(1)-plus-noise autocovariances for phi,
 *     sigma_eta and sigma_eps, the mean for mu, and beta 0.5 and alpha 0.1
 *     of the room that fixed ones leave; with regressors, mu and the
 *     effects from least squares of y on the constant and z over the
 *     observed periods, and the moments from its residuals;
 *   - optimises over the unconstrained coordinates of the parameter space
 *     (space.h: its bounds, the room beta and alpha share, the transforms);
 *   - minimises the mean negative log-likelihood with NLopt, from the exact
 *     gradient (or forward differences of the value, for comparison);
 *   - calls it converged when the space's projected gradient of that mean
 *     (KalmanFil_GarchSt_SpaceProjectedGradient) is at most FIT_GTOL in
 *     every entry at the end and the optimiser did not end in failure; an
 *     end stalled on a standard deviation's bound 0 while the likelihood
 *     rises in its variance moves off it and goes on;
 *   - under the stationary start, an end near |phi| = 1 that has not
 *     converged also fits the corner phi = +-1, sigma_eta = 0 with the
 *     state's stationary variance free (space.h), and keeps the higher;
 *   - gives the covariance of the estimates from the Hessian (central
 *     differences of the exact gradient) and the per-period scores.
 *
 * Every sum runs over the periods in order, in plain double arithmetic: the
 * result does not depend on a linear-algebra library or on the number of
 * threads. A batch gives each series the bits of its fit alone.
 *
 * Plain C interface; no state between calls; safe to call concurrently. */
#ifndef ZANTREL_FIT_H
#define ZANTREL_FIT_H

#include <stdint.h>

#include "space.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parameters, their order, FIT_MAX_EFFECTS, the starts FIT_INIT_* and FIT_GTOL: space.h. */

/* The optimiser (NLopt's algorithm). */
enum {
    FIT_LBFGS,       /* limited-memory BFGS (NLOPT_LD_LBFGS) */
    FIT_BFGS,        /* dense quasi-Newton, BFGS updates (NLOPT_LD_SLSQP, no constraints) */
    FIT_NEWTON,      /* preconditioned truncated Newton (NLOPT_LD_TNEWTON_PRECOND_RESTART) */
    FIT_NELDER_MEAD, /* simplex, no gradient (NLOPT_LN_NELDERMEAD) */
    FIT_POWELL,      /* Powell's BOBYQA, no gradient (NLOPT_LN_BOBYQA) */
    FIT_METHODS
};

/* The covariance of the estimates. */
enum {
    FIT_COV_ROBUST,  /* H^-1 (sum_t s_t s_t') H^-1, H the Hessian, s_t the period's score */
    FIT_COV_CLASSIC, /* (-H)^-1 */
    FIT_COV_OPG,     /* (sum_t s_t s_t')^-1 */
    FIT_COV_NONE,
    FIT_COV_OIM,        /* I^-1, I the observed information from the derivatives of v_t
                           and F_t (KalmanFil_GarchSt_ModelInformation); normal noise only
                           (with Student-t noise: FIT_COV_NOT_COMPUTED) */
    FIT_COV_ROBUST_OIM  /* I^-1 (sum_t s_t s_t') I^-1 */
};

/* What became of the covariance. */
enum {
    FIT_COV_OK,
    FIT_COV_NOT_COMPUTED, /* FIT_COV_NONE, or nothing free */
    FIT_COV_NOT_FINITE,   /* the log-likelihood is not finite at the estimates */
    FIT_COV_SINGULAR,     /* the matrix to invert is singular or not finite */
    FIT_COV_INDEFINITE    /* computed, but the Hessian is not negative definite */
};

/* Why the optimiser stopped. */
enum {
    FIT_STOP_SCORE,       /* the gradient fell below the optimiser's own tolerance */
    FIT_STOP_TOLERANCE,   /* the optimiser's change in value or step fell below tolerance */
    FIT_STOP_MAXITER,     /* the evaluation budget (maxiter) ran out */
    FIT_STOP_ROUNDOFF,    /* no further progress within rounding */
    FIT_STOP_FAILURE,     /* the optimiser failed */
    FIT_STOP_ALL_FIXED,   /* nothing to estimate */
    FIT_STOP_NO_ITERATION, /* maxiter = 0 */
    FIT_STOP_CANCELLED,   /* the problem's cancel flag was set: no covariance */
    FIT_STOP_REACHED      /* an evaluation came next to one of the problem's known maxima
                             (reach): the run leads to that maximum; no covariance */
};

/* Status of a call. */
enum { FIT_OK, FIT_NO_MEMORY, FIT_BAD_PROBLEM };

/* One local maximum the start search reached. */
typedef struct FitOptimum {
    double llf;                /* data units */
    double params[FIT_MAX_PARAMS]; /* the first 7 + k; data units */
    int32_t converged;
    int32_t start;             /* the design's start it came from; 0 the default start */
    int32_t corner;            /* as in FitResult */
    double state_var;
} FitOptimum;

/* The start search: how many starts are refined by the optimiser: the
   default start, the design's best at each of its values of phi, then the
   best of the rest. */
#define FIT_SEARCH_REFINED 7

typedef struct FitProblem {
    int32_t T;
    const double *y;   /* T observations, NaN a missing period */
    const double *x;   /* T multipliers >= 0, or NULL for ones */
    int32_t k;         /* regressors in the mean, 0 .. FIT_MAX_EFFECTS */
    const double *z;   /* T x k, period-major (z[k*t + j]), finite where y is observed */
    int32_t init;      /* FIT_INIT_* */
    double a0, p0;     /* the known start (FIT_INIT_KNOWN), in the data's units */
    double fixed[FIT_MAX_PARAMS]; /* the first 7 + k: a value holds the parameter there;
                                     NaN leaves it free */
    double start[FIT_MAX_PARAMS]; /* a starting value for a free parameter; NaN: from the
                                     data */
    int32_t method;    /* FIT_LBFGS ... */
    int32_t maxiter;   /* the most evaluations of the log-likelihood the optimiser makes */
    int32_t cov_type;  /* FIT_COV_* */
    int32_t numerical_gradient; /* nonzero: forward differences of the value */
    double *trace;     /* NULL, or room for maxiter values: the log-likelihood (data units)
                          at each evaluation that improved on the best so far */
    int32_t search;    /* 0: one optimisation from the start; n > 0: the start search of
                          KalmanFil_GarchSt_FitSearch, its refinements on up to n threads */
    struct FitOptimum *optima; /* with search: NULL, or room for FIT_SEARCH_REFINED
                                  distinct local maxima, best first */
    const volatile int32_t *cancel; /* NULL, or a flag that a signal handler or another
                                       thread sets nonzero to end the fit at its next
                                       evaluation (stop FIT_STOP_CANCELLED) */
    int32_t bounded;   /* nonzero: lower and upper below are the user's box */
    double lower[FIT_MAX_PARAMS], upper[FIT_MAX_PARAMS]; /* the first 7 + k, data units:
                          the box the free parameters stay in, inside the space
                          (KalmanFil_GarchSt_SpaceCheckBox); NaN or an infinity: none */
    int32_t dist;      /* MODEL_DIST_NORMAL (nu held at +inf whatever fixed[FIT_NU] says) or
                          MODEL_DIST_T: Student-t noise, nu free or held as fixed says */
    int32_t h0;        /* MODEL_H0_ONE or MODEL_H0_SAMPLE: the variance factor's start
                          (model.h) */
    const struct FitOptimum *reach; /* NULL, or n_reach maxima already found (llf and params
                          in data units): the fit ends at the first evaluation that improves
                          on the best so far within FIT_REACH of one's log-likelihood and of
                          each free parameter (nu through 1/nu; those in data units in units
                          of reach_unit, the others of 1), stop FIT_STOP_REACHED, there:
                          no polish, no move off an edge, no corner, no covariance */
    int32_t n_reach;
    double reach_unit;
    int32_t unpolished; /* nonzero: an optimiser's end that passes the first-order test
                           already is kept as it is, without the Newton steps that
                           otherwise follow */
} FitProblem;

/* How near a known maximum a fit given reach ends (FitProblem.reach). */
#define FIT_REACH 0.01

typedef struct FitResult {
    int32_t status;      /* FIT_OK, or why nothing else below was written */
    double params[FIT_MAX_PARAMS]; /* the first 7 + k; data units; fixed ones as given */
    double llf;          /* the log-likelihood at params, data units */
    double gnorm;        /* the convergence measure at the end (the projected gradient) */
    int32_t converged;   /* llf finite, gnorm <= FIT_GTOL, the optimiser did not fail */
    int32_t iterations;  /* evaluations that improved on the best so far (trace entries) */
    int32_t evaluations; /* every evaluation the optimiser asked for */
    int32_t stop;        /* FIT_STOP_* */
    int32_t cov_status;  /* FIT_COV_OK ... */
    double scale;        /* the power of two c the evaluations divided the data by */
    double cov[FIT_MAX_PARAMS * FIT_MAX_PARAMS]; /* (7 + k) x (7 + k), row-major (entry
                                   i, j at cov[(7 + k) i + j]), data units; NaN rows and
                                   columns for fixed parameters or no covariance */
    int32_t n_optima;    /* with search: the distinct local maxima written to optima */
    int32_t best_start;  /* with search: the start the result came from (0 the default) */
    double default_llf;  /* with search: the log-likelihood the default start's fit reached */
    int32_t corner;      /* 0, or +-1: the estimate is the corner of the stationary start
                            (space.h), params phi = corner and sigma_eta = 0, the state
                            starting from N(0, state_var) and following a_t = phi a_{t-1} */
    double state_var;    /* the state's stationary variance sigma_a^2 at the corner (data
                            units); NaN elsewhere */
} FitResult;

/* The inverse of the n x n matrix a (row-major, n <= FIT_MAX_PARAMS) in place, by
   Gauss-Jordan elimination with partial pivoting, as the covariance takes it. Returns 1,
   or 0 (a left as it was, or partly eliminated) when a pivot is not above rel times the
   largest |entry| of a (0 when rel = 0: a pivot of exactly 0) or the result is not
   finite. */
int32_t KalmanFil_GarchSt_FitInvert(int32_t n, double *a, double rel);

/* One fit (with problem->search > 0, KalmanFil_GarchSt_FitSearch). Assumes a problem
   the caller has checked: 0 < T, x >= 0, fixed and start values inside the parameter
   space (KalmanFil_GarchSt_SpaceCheckFixed, KalmanFil_GarchSt_SpaceCheckStart), at
   least one observed period, regressors that are not collinear
   (KalmanFil_GarchSt_FitCollinear). k outside 0 .. FIT_MAX_EFFECTS, or z NULL with
   k > 0: status FIT_BAD_PROBLEM. */
void KalmanFil_GarchSt_Fit(const FitProblem *problem, FitResult *result);

/* The covariance alone, at given parameters (data units; fixed ones as in problem),
   written to result->cov with result->cov_status; result->llf and result->scale too. */
void KalmanFil_GarchSt_FitCovariance(const FitProblem *problem, const double *params,
                                     FitResult *result);

/* The log-likelihood at params (data units, all 7 + k as given; the problem's fixed
   values are not used), as the fit evaluates it, and when not NULL: its derivatives
   over the 7 + k (grad), the T per-period terms (period_ll; 0 where a period has none)
   and the T x (7 + k) per-period scores, period-major (period_grad). NaN for a problem
   it cannot take or without memory. */
double KalmanFil_GarchSt_FitLogLik(const FitProblem *problem, const double *params,
                                   double *grad, double *period_ll, double *period_grad);

/* The problem as every fit entry reads it: *problem copied to *out, with nu held at
   +inf unless dist is MODEL_DIST_T (normal noise is the t model's limit). Returns out,
   or NULL (out untouched) when problem is NULL. */
const FitProblem *KalmanFil_GarchSt_FitAsRead(const FitProblem *problem, FitProblem *out);

/* The power of two the fit divides the problem's y by, near the spread of its observed
   values (the population standard deviation; the largest magnitude when that is 0):
   dividing by it is exact. 1 when there is no spread or no series. */
double KalmanFil_GarchSt_FitScale(const FitProblem *problem);

/* A series prepared once for many log-likelihoods (the scaled copy of y, the multipliers,
   a copy of the regressors, the count of periods with a term): each
   KalmanFil_GarchSt_FitPreparedLogLik is then the model's pass alone, with the bits of
   KalmanFil_GarchSt_FitLogLik on the problem it was prepared from. The problem's arrays
   are not read after KalmanFil_GarchSt_FitPrepare returns. NULL for a problem it cannot
   take or without memory. Safe to use from many threads at once; free it once. */
typedef struct FitPrepared FitPrepared;
FitPrepared *KalmanFil_GarchSt_FitPrepare(const FitProblem *problem);
void KalmanFil_GarchSt_FitPreparedFree(FitPrepared *prepared);
/* The parameters it takes, 7 + k (0 for NULL). */
int32_t KalmanFil_GarchSt_FitPreparedParams(const FitPrepared *prepared);
/* KalmanFil_GarchSt_FitLogLik's value and outputs on the prepared series; NaN for NULL
   or without memory. */
double KalmanFil_GarchSt_FitPreparedLogLik(const FitPrepared *prepared, const double *params,
                                           double *grad, double *period_ll,
                                           double *period_grad);

/* The first-order test of a maximum at params (data units; the problem's fixed values as
   held, the others as given): returns the convergence measure a fit ending there takes
   (the space's projected gradient of the mean negative log-likelihood in the scaled
   data's units; infinite where the log-likelihood is not finite), and when natural is
   not NULL, the derivatives of the log-likelihood (data units) in the natural parameters:
   phi, sigma_eta^2, sigma_eps^2, beta, alpha, mu, the effects; at a standard deviation
   of 0 the one-sided derivative in its variance at 0+. NaN for a problem it cannot take
   or without memory. */
double KalmanFil_GarchSt_FitFirstOrder(const FitProblem *problem, const double *params,
                                       double *natural);

/* The Hessian over the n parameters which[0..n) (indices into the 7 + k) at params, by
   central differences of the exact gradient as the covariance takes it (the step
   1e-5 max(|x|, 1e-2) of each parameter x in the scaled data's units, at most a quarter
   of the way to where the value is undefined: KalmanFil_GarchSt_SpaceRoom), symmetrised,
   data units, into hess (n x n, row-major). Returns FIT_OK or why not. */
int32_t KalmanFil_GarchSt_FitHessian(const FitProblem *problem, const double *params,
                                     int32_t n, const int32_t *which, double *hess);

/* The start search (estimation/fit_search.cpp): the log-likelihood at the default
   start and at a design of starting points over the free parameters' space
   (phi across its range, the series' variance shared between the state and
   the noise in several proportions, beta and alpha from a flat factor to a
   persistent one; evaluated four to a pass, lanes.h), FIT_SEARCH_REFINED of
   them refined by KalmanFil_GarchSt_Fit on up to problem->search threads
   (with FIT_LBFGS the design's starts within a budget of evaluations first,
   then on from their ends until they converge or reach a maximum already
   found, unpolished but for the one kept, docs/GUIDE.md, "The start search"),
   the converged result with the highest log-likelihood kept (the highest of
   all when none converged; the earliest start among equals: the bits do not
   depend on the threads); the covariance formed for the default start's fit
   and for the kept one. The problem's own start values are not used. */
void KalmanFil_GarchSt_FitSearch(const FitProblem *problem, FitResult *result);

/* The fit's default start in the data's units (the first 7 + k of th): the given start
   values, the fixed ones, and for the rest the moments and least squares the fit takes.
   Returns FIT_OK or why not. */
int32_t KalmanFil_GarchSt_FitStart(const FitProblem *problem, double th[FIT_MAX_PARAMS]);

/* Whether the free regressors of the mean are collinear over the observed periods, with
   the constant when mu is free: the index j (0 .. k-1) of the first effect whose column
   is, to 1e-8 of its sum of squares, a combination of the constant and the free columns
   before it (an all-zero column included); -1 when none is; -2 for a problem it cannot
   take. The fixed effects are not examined. */
int32_t KalmanFil_GarchSt_FitCollinear(const FitProblem *problem);

/* n independent fits on up to `threads` threads of the core's pool (pool.h; <= 0: one
   per processor); result i is bit for bit what KalmanFil_GarchSt_Fit gives for problem i
   alone. */
void KalmanFil_GarchSt_FitMany(int32_t n, const FitProblem *problems, FitResult *results,
                               int32_t threads);

#ifdef __cplusplus
}
#endif

#endif

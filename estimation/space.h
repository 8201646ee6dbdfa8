/* The parameter space of the fit (fit.h) over the model of model.h: the
 * parameters' names and order, their bounds, the room beta and alpha share,
 * the unconstrained coordinates the optimiser moves in, the projected
 * gradient and the first-order test of a maximum, the start search's box,
 * and the checks of given values with the reason when one is outside.
 *
 * The seven parameters, in this order everywhere: phi, sigma_eta, sigma_eps,
 * beta, alpha, mu, nu; the k effects of the regressors in the mean follow them
 * (index FIT_PARAMS + j), 7 + k in all. nu is the degrees of freedom of
 * Student-t observation noise; held at +inf it is the normal model.
 *
 * The space:
 *   phi        |phi| < 1 under the stationary start (its p0 needs it); any
 *              real number under the known and the diffuse start;
 *   sigma_eta  > 0; a held sigma_eta may be 0 where the state still has a
 *              path that phi drives: phi held too, or a known or diffuse start
 *              (under the stationary start with phi free, sigma_eta = 0 pins
 *              the state at 0 and leaves phi without information);
 *   sigma_eps  > 0 (the factor's z_t divides by sigma_eps^2);
 *   beta, alpha >= 0 with beta + alpha < 1: the free ones share the room
 *              1 - (the held ones), each in [0, room), their sum below it;
 *   mu, effects any real number;
 *   nu         in (2, inf]: inf (the normal model) is a closed end, reached in
 *              the coordinate lambda = 1/nu in [0, 1/2), the natural one of the
 *              first-order test; free, nu = 2 + 1/u^2.
 * Under the diffuse start with phi held at 1 and mu free, the diffuse state
 * takes up any constant: mu is then not identified and the space refuses it.
 *
 * Plain C interface; no state; safe to call concurrently. */
#ifndef ZANTREL_SPACE_H
#define ZANTREL_SPACE_H

#include <stdint.h>

#include "model.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { FIT_PHI, FIT_SIGMA_ETA, FIT_SIGMA_EPS, FIT_BETA, FIT_ALPHA, FIT_MU, FIT_NU, FIT_PARAMS };

/* The most regressors in the mean (the model's), and the most parameters of a fit. */
#define FIT_MAX_EFFECTS MODEL_MAX_EFFECTS
#define FIT_MAX_PARAMS (FIT_PARAMS + FIT_MAX_EFFECTS)

/* The state's first distribution. */
enum { FIT_INIT_STATIONARY, FIT_INIT_KNOWN, FIT_INIT_DIFFUSE, FIT_INITS };

/* The largest entry of the projected gradient of the mean negative
   log-likelihood (natural parameters, scaled data) at which a fit counts as
   converged. */
#define FIT_GTOL 1e-6

/* What beta + alpha stays below. */
#define SPACE_GARCH_ROOM 1.0

/* The name of parameter k of the seven ("phi", ..., "mu", "nu"); NULL outside 0..6. */
const char *KalmanFil_GarchSt_SpaceName(int32_t k);

/* Whether parameter k (an effect: k >= 6) is in the data's units: the standard
   deviations, the mean and the effects (in the data's units per unit of their
   regressor); phi, beta and alpha have none. */
int32_t KalmanFil_GarchSt_SpaceInDataUnits(int32_t k);

/* One parameter's range: lo .. hi (infinite for none), each end open (not
   reached) or closed. */
typedef struct SpaceBound {
    double lo, hi;
    int32_t lo_open, hi_open;
} SpaceBound;

/* The space of one fit: its start, the held values (NaN for a free
   parameter), the room they leave for the free ones of beta and alpha, and
   the free parameters in order. */
typedef struct Space {
    int32_t init;                  /* FIT_INIT_* */
    int32_t np;                    /* 6 + k */
    double fixed[FIT_MAX_PARAMS];  /* the first np */
    double budget;                 /* SPACE_GARCH_ROOM less the held ones of beta, alpha */
    int32_t free[FIT_MAX_PARAMS];  /* indices of the free parameters, ascending */
    int32_t n_free;
    int32_t garch[2];              /* the free ones of beta and alpha */
    int32_t n_garch;
    /* The user's box (SpaceSetBox): where boxed[k], the free parameter k lies in
       (lower[k], upper[k]), the space's range narrowed, and moves in the box's own
       coordinates; with a box on either free one of beta and alpha, both are boxed
       (their ranges at least the space's, the second's upper end also below the
       budget less the first). SpaceInit sets no box. */
    int32_t boxed[FIT_MAX_PARAMS];
    double lower[FIT_MAX_PARAMS], upper[FIT_MAX_PARAMS];
} Space;

/* The room the held values of beta and alpha (NaN: free) leave, held[FIT_BETA] taken
   first: 1 - beta - alpha with both held. */
double KalmanFil_GarchSt_SpaceBudget(const double *held);

/* The space of a fit with k effects and the 6 + k held values (NaN free); a scaled
   problem passes them in its units (beta and alpha have none). Returns 0, or -1 for an
   init or k it cannot take. It does not check the values (SpaceCheckFixed). */
int32_t KalmanFil_GarchSt_SpaceInit(Space *space, int32_t init, int32_t k,
                                    const double *fixed);

/* Why a user's box (lower and upper over the 6 + k, NaN or an infinity for no bound)
   cannot narrow the space of a fit with this init and these held values (NaN free):
   returns 0, or 1 with the reason in why (naming the parameter, its bound and the
   space's range): a bound outside the space's range, lower not below upper, a bound
   on a held parameter, the lower bounds of beta and alpha leaving no room. */
int32_t KalmanFil_GarchSt_SpaceCheckBox(int32_t init, int32_t k, const double *fixed,
                                        const double *lower, const double *upper, char *why,
                                        int32_t n);

/* The user's box into the space (checked by SpaceCheckBox; NaN or an infinity: no
   bound): the space's range intersected with it, in the units of the space's held
   values (a scaled problem passes them scaled). */
void KalmanFil_GarchSt_SpaceSetBox(Space *space, const double *lower, const double *upper);

/* th (np) with each free boxed parameter moved inside its box, 1e-3 of the box's width
   (1e-3 of the distance from the one end, for a box open on one side) from its ends:
   a start inside the user's box. */
void KalmanFil_GarchSt_SpaceClamp(const Space *space, double *th);

/* The range of a free parameter k (0 .. np - 1); a free beta or alpha alone, as far as
   the budget reaches (the sum with the other free one below it too). A held value may
   stand at an open end where the space says so (sigma_eta = 0: SpaceCheckFixed). */
SpaceBound KalmanFil_GarchSt_SpaceBound(const Space *space, int32_t k);

/* How far from v a central difference in parameter k may step with the
   log-likelihood still defined: 1 - |phi| for phi under the stationary start
   (p0 grows without bound towards |phi| = 1), infinite otherwise (a standard
   deviation enters through its square, beta and alpha as weights of any sign). */
double KalmanFil_GarchSt_SpaceRoom(int32_t init, int32_t k, double v);

/* The unconstrained coordinates u (n_free) of the free parameters of th (np): phi =
   tanh(u) under the stationary start (else phi = u), a standard deviation = exp(u), mu
   and an effect = u, and the free ones of beta and alpha the shares of the budget
   budget * e^u_i / (1 + sum_i e^u_i) of a softmax with a slack term. A start on the
   boundary of beta and alpha moves just inside it (1e-6 of the budget). */
void KalmanFil_GarchSt_SpaceToFree(const Space *space, const double *th, double *u);

/* The parameters th (np; held ones as held) from u, and J = d th / d u (np x n_free,
   row-major). */
void KalmanFil_GarchSt_SpaceFromFree(const Space *space, const double *u, double *th,
                                     double *J);

/* The first-order measure at th: the largest entry, over the free parameters, of the
   projected gradient x - P(x - g) of the mean negative log-likelihood, g its gradient in
   th (np), x the natural parameters (a standard deviation through its square, the
   variance, whose bound 0 is where the value is still smooth: at a standard deviation of
   0 the entry of g is read as the one-sided derivative in the variance at 0+, which the
   caller gives) and P the nearest point of
   the closed space: |phi| <= 1 under the stationary start, variances >= 0, beta, alpha
   >= 0 with their sum at most the budget. Inside the space this is |g|; on a bound a
   derivative pointing out of the space counts only as far as the bound is away (the
   Karush-Kuhn-Tucker conditions of a bounded optimiser). Infinite when a free entry of g
   or the measure is not finite. */
double KalmanFil_GarchSt_SpaceProjectedGradient(const Space *space, const double *th,
                                                const double *g);

/* The corner of the stationary start. As |phi| -> 1 with sigma_eta -> 0 the state's
   stationary variance sigma_a^2 = sigma_eta^2 / (1 - phi^2) can stay positive: in the
   coordinates (phi, sigma_a^2) in place of (phi, sigma_eta), sigma_eta^2 = sigma_a^2
   (1 - phi^2), the space is closed at phi = +-1, where the state is deterministic after
   a random start, a_1 ~ N(0, sigma_a^2) and a_t = phi^(t-1) a_1 (alternating at -1,
   constant at 1). The corner is open when the start is stationary with phi and
   sigma_eta both free and no user's box narrows the space (SpaceSetBox); a fit whose end comes within SPACE_CORNER_REACH of |phi| = 1 there
   also examines the corner. */
#define SPACE_CORNER_REACH 0.99
int32_t KalmanFil_GarchSt_SpaceCornerOpen(const Space *space);

/* The first-order measure at a corner point th (phi = +-1, sigma_eta = 0): g the gradient
   of the mean negative log-likelihood with its phi entry taken at a fixed sigma_a^2 (its
   sigma_eta entry is not read), g_state_var its derivative in sigma_a^2 (> 0 inside the
   space: both signs count). The largest of the projected gradient of the other
   coordinates as KalmanFil_GarchSt_SpaceProjectedGradient takes it (phi on its closed
   bound: a slope pointing out of the space counts only as far as the bound is away) and
   |g_state_var|. */
double KalmanFil_GarchSt_SpaceCornerMeasure(const Space *space, const double *th,
                                            const double *g, double g_state_var);

/* Whether an end with this log-likelihood and projected gradient is a maximum:
   llf finite and gnorm <= FIT_GTOL. */
int32_t KalmanFil_GarchSt_SpaceConverged(double llf, double gnorm);

/* The state's stationary variance under the stationary start, sigma_eta^2 / (1 - phi^2)
   (|phi| < 1): the p0 of every evaluation the fit makes, and of the package's outputs.
   With d not NULL, d[0] and d[1] receive its derivatives in phi and sigma_eta. */
double KalmanFil_GarchSt_StationaryP0(double phi, double sigma_eta);
void KalmanFil_GarchSt_StationaryP0Derivatives(double phi, double sigma_eta, double d[2]);

/* The start search's box: phi across its range, the observed variance's share taken by
   the state, and (beta, alpha) from a nearly flat factor to a persistent one and to one
   driven by its shocks, as parts of the budget. */
#define SPACE_SEARCH_PHIS 6
#define SPACE_SEARCH_SHARES 3
#define SPACE_SEARCH_GARCH 4
#define SPACE_SEARCH_NUS 3
typedef struct SpaceSearchBox {
    double phi[SPACE_SEARCH_PHIS];
    double nu[SPACE_SEARCH_NUS]; /* Student-t noise: heavy, moderate and near-normal tails */
    double share[SPACE_SEARCH_SHARES];
    double garch[SPACE_SEARCH_GARCH][2]; /* beta, alpha: the budget's parts */
} SpaceSearchBox;
void KalmanFil_GarchSt_SpaceSearchBox(const Space *space, SpaceSearchBox *box);

/* The checks: each returns 0 when the values are inside the space, else 1 with the
   reason (a sentence naming the parameter and the value, NUL-terminated, cut to n bytes)
   in why (when not NULL).
     CheckValue: one value of parameter k (0 .. 5; an effect: k >= 6) alone, named
       name in the reason (NULL: the space's name; "effect j" for an effect); held, a
       value the fit holds (or a model evaluated at given values), which may stand on
       the closed end of sigma_eta; else a start of a free parameter.
     CheckFixed: the 6 + k held values of a fit (NaN free): each value, the budget of
       beta and alpha, sigma_eta held at 0, mu under the diffuse start with phi at 1.
     CheckStart: the 6 + k starts (NaN none) of the free parameters of space: each
       value, and the starts of beta and alpha with the held ones below 1.
     CheckPoint: every one of the 6 + k values given (a model evaluated at them). */
int32_t KalmanFil_GarchSt_SpaceCheckValue(int32_t init, int32_t k, double value,
                                          int32_t held, const char *name, char *why,
                                          int32_t n);
int32_t KalmanFil_GarchSt_SpaceCheckFixed(int32_t init, int32_t k, const double *fixed,
                                          char *why, int32_t n);
int32_t KalmanFil_GarchSt_SpaceCheckStart(const Space *space, const double *start, char *why,
                                          int32_t n);
int32_t KalmanFil_GarchSt_SpaceCheckPoint(int32_t init, int32_t k, const double *th,
                                          char *why, int32_t n);

#ifdef __cplusplus
}
#endif

#endif

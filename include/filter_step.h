/* The filter's step, written once, and the model's other step forms. The
 * filter (src/filter.cpp), the log-likelihood with its gradient
 * (estimation/loglik.cpp), the model (estimation/model.cpp) and the simulation and
 * forecasts (estimation/smoother.cpp) form each period's values with these
 * expressions, whose grouping is their order of
 * evaluation in IEEE double (no reassociation, no fused multiply-add: the
 * files that use them are compiled without contraction). Common subset of C
 * and C++: the proof in tests/proof reads them as C. */
#ifndef ZANTREL_FILTER_STEP_H
#define ZANTREL_FILTER_STEP_H

/* The constants of a pass: Q = sigma_eta^2, S = sigma_eps^2, phi^2 and the
 * variance factor's constant weight omega. */
#define FILTER_SQUARE(s) ((s) * (s))
#define FILTER_OMEGA(beta, alpha) ((1.0 - (beta)) - (alpha))

/* Those constants of a pass over the parameters params (a FilterParams),
 * declared as the locals the expressions below are given: phi, beta and
 * alpha as they are, then Q, S, Phi2 and omega. Used by the filter
 * (src/filter.cpp) and the simulation (estimation/smoother.cpp). */
#define FILTER_PASS_CONSTANTS(params)                    \
    const double phi = (params).phi;                     \
    const double beta = (params).beta;                   \
    const double alpha = (params).alpha;                 \
    const double Q = FILTER_SQUARE((params).sigma_eta);  \
    const double S = FILTER_SQUARE((params).sigma_eps);  \
    const double Phi2 = FILTER_SQUARE(phi);              \
    const double omega = FILTER_OMEGA(beta, alpha)

/* A period from the state (a, P, h): the innovation variance F (S h x_t
 * plus P), then the gain of the prediction form (it includes phi). */
#define FILTER_F(S, h, x, P) (((S) * (h)) * (x) + (P))
#define FILTER_K(phi, P, F) (((phi) * (P)) / (F))

/* The next period's state, its variance (K K F matches the gain's phi) and
 * variance factor (the squared innovation over S, the constant part of the
 * observation variance), each from this period's a, P, h, v, K and F. */
#define FILTER_NEXT_A(phi, a, K, v) ((phi) * (a) + (K) * (v))
#define FILTER_NEXT_P(Phi2, P, Q, K, F) (((Phi2) * (P) + (Q)) - ((K) * (K)) * (F))
#define FILTER_NEXT_H(beta, h, omega, alpha, v, S) \
    (((beta) * (h) + (omega)) + (((alpha) * (v)) * (v)) / (S))

/* A missing period (no observation): the state passes through the
 * transition alone, and the variance factor advances with the expectation
 * h x of the squared noise over S in place of the squared innovation. The
 * same three expressions carry the expected a, P and h ahead of the sample. */
#define FILTER_MISSING_NEXT_A(phi, a) ((phi) * (a))
#define FILTER_MISSING_NEXT_P(Phi2, P, Q) ((Phi2) * (P) + (Q))
#define FILTER_MISSING_NEXT_H(beta, h, omega, alpha, x) \
    (((beta) * (h) + (omega)) + ((alpha) * (h)) * (x))

/* The diffuse period (the first observed one after a start of unbounded
 * variance): the observation's noise variance H = S h x, then the state it
 * fixes from the innovation v = y - mu, and the state's variance; the
 * variance factor advances as in a missing period. */
#define FILTER_NOISE_VAR(S, h, x) (((S) * (h)) * (x))
#define FILTER_DIFFUSE_NEXT_A(phi, v) ((phi) * (v))
#define FILTER_DIFFUSE_NEXT_P(Phi2, H, Q) ((Phi2) * (H) + (Q))

#endif

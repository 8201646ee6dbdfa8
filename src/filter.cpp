/* One forward pass of the filter declared in filter.h. Built as C++, written
 * in the common subset of C and C++, so that the proof in tests/proof reads
 * these very lines as C. */
#include "filter.h"
#include "filter_step.h"

void KalmanFil_GarchSt(int32_t T, const double *y, const double *x, FilterParams params,
                       double *const rows[FILTER_ROWS])
{
    if (T <= 0)
        return;

    /* Constants of the pass: phi, beta, alpha, Q, S, Phi2, omega. */
    FILTER_PASS_CONSTANTS(params);

    double *const out_v = rows[FILTER_ROW_V];
    double *const out_k = rows[FILTER_ROW_K];
    double *const out_invf = rows[FILTER_ROW_INVF];
    double *const out_h = rows[FILTER_ROW_H];
    double *const out_a = rows[FILTER_ROW_A];
    double *const out_p = rows[FILTER_ROW_P];

    double a = params.a0;
    double P = params.p0;
    double h = 1.0;

    /* The step's expressions are filter_step.h's, in its order of
     * evaluation: results are the same bit for bit on every build only if
     * it stays as written. The annotation is for the proof (tests/proof):
     * each period writes column t of the six rows and nothing else. */
    /*@ loop invariant 0 <= t <= T;
        loop assigns t, a, P, h, out_v[0 .. T - 1], out_k[0 .. T - 1], out_invf[0 .. T - 1],
                     out_h[0 .. T - 1], out_a[0 .. T - 1], out_p[0 .. T - 1];
        loop variant T - t; */
    for (int32_t t = 0; t < T; ++t) {
        /* Innovation. */
        const double v = y[t] - a;
        /* Innovation variance, then the gain. */
        const double F = FILTER_F(S, h, x[t], P);
        const double K = FILTER_K(phi, P, F);

        /* Rows 3 to 5 record the values this period was computed from. */
        out_v[t] = v;
        out_k[t] = K;
        out_invf[t] = 1.0 / F;
        out_h[t] = h;
        out_a[t] = a;
        out_p[t] = P;

        /* Each update reads only this period's a, P, h, v, K and F. */
        a = FILTER_NEXT_A(phi, a, K, v);
        P = FILTER_NEXT_P(Phi2, P, Q, K, F);
        h = FILTER_NEXT_H(beta, h, omega, alpha, v, S);
    }
}

/* The core and the host interface from plain C: the headers compile as C
 * (with the record layout checks on targets that have a layout), and the
 * filter links with C linkage. Runs the first worked example. */
#include <math.h>
#include <stdio.h>

#include "filter.h"
#include "loglik.h"
#include "model.h"
#ifdef ZANTREL_WITH_HOST_API
#include "host_api.h"
#endif

int main(void)
{
    const double y[3] = {1, 2, 0.5};
    const double x[3] = {1, 1, 2};
    double out[FILTER_ROWS][3];
    double *const rows[FILTER_ROWS] = {out[0], out[1], out[2], out[3], out[4], out[5]};
    FilterParams p;
    p.phi = 0.5;
    p.sigma_eta = 1;
    p.sigma_eps = 1;
    p.beta = 0.5;
    p.alpha = 0.25;
    p.a0 = 0;
    p.p0 = 1;

    KalmanFil_GarchSt(3, y, x, p, rows);

    /* Column 2: v = -3/34, h = 1.515625, P = 77/68. */
    if (fabs(out[FILTER_ROW_V][2] + 3.0 / 34) > 1e-15 || out[FILTER_ROW_H][2] != 1.515625 ||
        fabs(out[FILTER_ROW_P][2] - 77.0 / 68) > 1e-15) {
        printf("FAIL: v=%.17g h=%.17g P=%.17g\n", out[FILTER_ROW_V][2], out[FILTER_ROW_H][2],
               out[FILTER_ROW_P][2]);
        return 1;
    }
    printf("ok\n");
    return 0;
}

/* A host for a bounded Eva analysis of the entry: one call, with every
 * argument count, every type code in every argument's place, and every row
 * and column count of the three matrices (int32_t extremes included), for
 * T up to 4, each class of inputs its own partition. It holds its values in
 * the record layout of the build it is read for (include/host_api.h).
 *
 * The host keeps to its contract (host_contract.c) and no more: a matrix
 * with rows r and columns c has only the row pointers and elements the
 * library may read (row 0 of arguments 0 and 6, elements (0,0) and (1,0)
 * of argument 7), each block exactly as long as the claimed shape allows,
 * so any read past what the checks let through is an alarm. A value whose
 * type check fails has no payload at all (uninitialised), and neither has
 * any argument until its check comes back, as far as the library can tell:
 * a read before the checks is an alarm too. The error service comes back or
 * ends the call; a type check that fails and a result the host cannot hold
 * end it. Asking for a result after an error, or with a negative size or a
 * byte count beyond a size_t, fails a precondition. */
#include "__fc_builtin.h"
#include <stdlib.h>

#include "filter.h"
#include "host_api.h"

enum { N_ARGS = 8, MAX_T = 4 };

/* The first T at which the 6 x T result no longer fits a 32-bit size_t. */
#define SIZE_LIMIT 89478486

static HostValue records[N_ARGS];
static int32_t type_codes[N_ARGS];
static HostValue result_record;
static int error_reported;

/* Storage of the matrices, one block per exact length. */
static double y_row1[1], y_row2[2], y_row3[3], y_row4[MAX_T];
static double x_row1[1], x_row2[2], x_row3[3], x_row4[MAX_T];
static double *y_ptrs[1], *x_ptrs[1];
static double start_col0[1], start_col1[1];
static double *start_ptrs1[1], *start_ptrs2[2];
static double result_rows1[FILTER_ROWS][1], result_rows2[FILTER_ROWS][2];
static double result_rows3[FILTER_ROWS][3], result_rows4[FILTER_ROWS][MAX_T];
static double *result_ptrs[FILTER_ROWS];

/*@ assigns \nothing; ensures \false; */
static void end_call(void) { abort(); }

void OxRunErrorMessage(const char *message)
{
    (void)message;
    error_reported = 1;
    if (Frama_C_nondet(0, 1))
        end_call();
}

/*@ requires args == records && 0 <= first <= last < N_ARGS; */
void OxLibCheckType(int32_t type, HostValue *args, int32_t first, int32_t last)
{
    (void)args;
    for (int32_t i = first; i <= last; ++i)
        if (type_codes[i] != type)
            end_call();
}

/*@ requires value == &result_record;
    requires error_reported == 0;
    requires rows >= 0 && cols >= 0;
    requires rows * cols <= INT32_MAX;
    requires rows * cols * 8 <= SIZE_MAX;
*/
void OxLibValMatMalloc(HostValue *value, int32_t rows, int32_t cols)
{
    /* This host holds no more than 6 x 4; beyond that it ends the call. */
    if (rows != FILTER_ROWS || cols > MAX_T)
        end_call();
    /*@ loop unroll FILTER_ROWS; */
    for (int r = 0; r < FILTER_ROWS; ++r) {
        switch (cols) {
        case 0: result_ptrs[r] = 0; break;
        case 1: result_ptrs[r] = result_rows1[r]; break;
        case 2: result_ptrs[r] = result_rows2[r]; break;
        case 3: result_ptrs[r] = result_rows3[r]; break;
        default: result_ptrs[r] = result_rows4[r]; break;
        }
    }
    value->payload.m.rows = rows;
    value->payload.m.cols = cols;
    value->payload.m.data = result_ptrs;
}

static int32_t any_int32(int32_t lo, int32_t hi) { return Frama_C_int_interval(lo, hi); }

/* A type code other than want: below it or above it. */
static int32_t other_type(int32_t want, int below)
{
    return below ? any_int32(INT32_MIN, want - 1) : any_int32(want + 1, INT32_MAX);
}

/* A matrix of any shape at all, whose row pointers and elements, if any,
 * the library can not reach: for an argument it must not look into. */
static HostMatrix any_matrix(void)
{
    HostMatrix m;
    m.rows = any_int32(INT32_MIN, INT32_MAX);
    m.cols = any_int32(INT32_MIN, INT32_MAX);
    m.data = 0;
    return m;
}

/* Column counts by class: 0 and below; 1 to 4; 5 and up to max. */
static int32_t cols_of(int k, int32_t max)
{
    switch (k) {
    case 0: return any_int32(INT32_MIN, 0);
    case 1: case 2: case 3: case 4: return k;
    default: return any_int32(MAX_T + 1, max);
    }
}

/* Rows by class: 0 and below; 1 and up. */
static int32_t rows_of(int k) { return k ? any_int32(1, INT32_MAX) : any_int32(INT32_MIN, 0); }

/* A matrix of that shape: one row pointer, to a block of min(cols, 4)
 * doubles, when rows and columns are positive; no storage otherwise. */
static HostMatrix matrix_of(int32_t rows, int32_t cols, double **ptrs, double *r1, double *r2,
                            double *r3, double *r4)
{
    HostMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.data = 0;
    if (rows > 0 && cols > 0) {
        ptrs[0] = cols == 1 ? r1 : cols == 2 ? r2 : cols == 3 ? r3 : r4;
        m.data = ptrs;
    }
    return m;
}

/* Argument 7 by class: rows 0 and below, 1, 2 and up; columns 0 and below,
 * 1 and up. Elements (0,0) and (1,0) only, as far as the shape has them. */
static HostMatrix start_of(int k)
{
    HostMatrix m;
    const int r = k % 3;
    m.rows = r == 0 ? any_int32(INT32_MIN, 0) : r == 1 ? 1 : any_int32(2, INT32_MAX);
    m.cols = k / 3 ? any_int32(1, INT32_MAX) : any_int32(INT32_MIN, 0);
    m.data = m.cols <= 0 || r == 0 ? 0 : r == 1 ? start_ptrs1 : start_ptrs2;
    return m;
}

static void set_scalars(void)
{
    for (int i = 1; i <= 5; ++i)
        Frama_C_make_unknown((char *)&records[i].payload.d, sizeof(double));
}

/* Scenarios with every type right, by the shapes that lead the library
 * down each of its paths:
 *   0, 1     no periods (argument 0 with 0 or fewer columns), rows of
 *            either class; nothing else may be looked at
 *   2 - 6    argument 0 without rows, by column class (1 to 4, 5 and up)
 *   7        argument 0 at the size limit and beyond
 *   8 on     argument 0 with 1 to 4 or 5 up to the limit columns (5), by
 *            argument 6: no rows, by column class (6, argument 7 not
 *            looked at); or rows, by column class, or the very record of
 *            argument 0 (7), by argument 7's class (6). */
enum { N_SHAPES = 8 + 5 * (6 + 7 * 6) };

static void set_shapes(int k)
{
    HostMatrix y, x, start;
    x = any_matrix();
    start = any_matrix();
    if (k < 2) {
        y = any_matrix();
        y.cols = any_int32(INT32_MIN, 0);
        y.rows = rows_of(k);
    } else if (k < 7) {
        y = matrix_of(any_int32(INT32_MIN, 0), cols_of(k - 1, SIZE_LIMIT - 1), y_ptrs, y_row1,
                      y_row2, y_row3, y_row4);
    } else if (k < 8) {
        y = matrix_of(any_int32(1, INT32_MAX), any_int32(SIZE_LIMIT, INT32_MAX), y_ptrs, y_row1,
                      y_row2, y_row3, y_row4);
    } else {
        const int j = k - 8;
        y = matrix_of(any_int32(1, INT32_MAX), cols_of(j % 5 + 1, SIZE_LIMIT - 1), y_ptrs, y_row1,
                      y_row2, y_row3, y_row4);
        const int rest = j / 5;
        if (rest < 6) {
            x = matrix_of(any_int32(INT32_MIN, 0), cols_of(rest, INT32_MAX), x_ptrs, x_row1,
                          x_row2, x_row3, x_row4);
        } else {
            const int xs = (rest - 6) % 7;
            x = xs == 6 ? y
                        : matrix_of(any_int32(1, INT32_MAX), cols_of(xs, INT32_MAX), x_ptrs,
                                    x_row1, x_row2, x_row3, x_row4);
            start = start_of((rest - 6) / 7);
        }
    }
    records[0].payload.m = y;
    records[6].payload.m = x;
    records[7].payload.m = start;
}

int main(void)
{
    Frama_C_make_unknown((char *)y_row1, sizeof y_row1);
    Frama_C_make_unknown((char *)y_row2, sizeof y_row2);
    Frama_C_make_unknown((char *)y_row3, sizeof y_row3);
    Frama_C_make_unknown((char *)y_row4, sizeof y_row4);
    Frama_C_make_unknown((char *)x_row1, sizeof x_row1);
    Frama_C_make_unknown((char *)x_row2, sizeof x_row2);
    Frama_C_make_unknown((char *)x_row3, sizeof x_row3);
    Frama_C_make_unknown((char *)x_row4, sizeof x_row4);
    Frama_C_make_unknown((char *)start_col0, sizeof start_col0);
    Frama_C_make_unknown((char *)start_col1, sizeof start_col1);
    start_ptrs1[0] = start_col0;
    start_ptrs2[0] = start_col0;
    start_ptrs2[1] = start_col1;

    /* Scenario: 0 and 1, a count other than 8 (below, above); 2 to 17, a
     * type check fails (on argument 0, each scalar 1 to 5, argument 6 or
     * 7, with a code below or above the right one); then every type right,
     * by shape (set_shapes). */
    int scenario = Frama_C_interval(0, 18 + N_SHAPES - 1);
    /*@ split scenario; */
    int32_t count = 8;
    for (int i = 0; i < N_ARGS; ++i)
        type_codes[i] = i >= 1 && i <= 5 ? ZANTREL_TYPE_DOUBLE : ZANTREL_TYPE_MATRIX;
    if (scenario < 2) {
        count = scenario == 0 ? any_int32(INT32_MIN, 7) : any_int32(9, INT32_MAX);
        for (int i = 0; i < N_ARGS; ++i)
            type_codes[i] = any_int32(INT32_MIN, INT32_MAX);
    } else if (scenario < 18) {
        const int at = (scenario - 2) / 2;
        type_codes[at] = other_type(type_codes[at], (scenario - 2) % 2);
        /* After the failing check: any code at all. */
        for (int i = at + 1; i < N_ARGS; ++i)
            if (!(at >= 1 && at <= 5 && i <= 5))
                type_codes[i] = any_int32(INT32_MIN, INT32_MAX);
    } else {
        set_scalars();
        set_shapes(scenario - 18);
    }

    FnKalmanFil_GarchSt(&result_record, records, count);
    return 0;
}

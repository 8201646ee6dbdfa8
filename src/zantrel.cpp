/* The host entry: argument count and types through the host, shapes, then
 * one filter pass written straight into the host's result matrix.
 *
 * The host ends a call by a non-local jump out of its services, so nothing
 * here may own a resource or need a destructor across a service call. The
 * file is built as C++ but written in the common subset of C and C++, so
 * that the proof in tests/proof reads these very lines as C.
 *
 * Every value the pass needs is read before the result is asked for: the
 * library then relies on nothing the host's allocator does to the argument
 * records or their row pointers. */
#include "filter.h"
#include "host_api.h"

/* An error message: the function's name, then what is wrong. Literal
 * concatenation, so that each message is one constant string. */
#define ZANTREL_ERROR(what) "FnKalmanFil_GarchSt(): " what

/* Argument positions. */
enum { ARG_Y = 0, ARG_PHI = 1, ARG_SIGMA_ETA = 2, ARG_SIGMA_EPS = 3, ARG_BETA = 4,
       ARG_ALPHA = 5, ARG_X = 6, ARG_START = 7, ARG_COUNT = 8 };

/* Bytes of one column of the 6 x T result. */
enum { RESULT_COLUMN_BYTES = FILTER_ROWS * sizeof(double) };

static const char kBadCount[] = ZANTREL_ERROR("Incorrect number of parameters");
static const char kNoObservationRow[] = ZANTREL_ERROR("argument 0 (observations) has no rows");
static const char kTooManyPeriods[] = ZANTREL_ERROR(
    "argument 0 (observations) has a column count too large for a 6 x T result on this platform");
static const char kNoMultiplierRow[] =
    ZANTREL_ERROR("argument 6 (variance multipliers) has no rows");
static const char kShortMultipliers[] =
    ZANTREL_ERROR("argument 6 (variance multipliers) has fewer columns than argument 0");
static const char kShortStart[] =
    ZANTREL_ERROR("argument 7 (starting values) needs at least 2 rows and 1 column");

ZANTREL_EXPORT void ZANTREL_CALL FnKalmanFil_GarchSt(HostValue *result, HostValue *args,
                                                     int32_t count)
{
    if (count != ARG_COUNT) { OxRunErrorMessage(kBadCount); return; }

    /* Each check comes back only if it passed. */
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_Y, ARG_Y);
    OxLibCheckType(ZANTREL_TYPE_DOUBLE, args, ARG_PHI, ARG_ALPHA);
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_X, ARG_X);
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_START, ARG_START);

    const HostMatrix y = args[ARG_Y].payload.m;
    const HostMatrix x = args[ARG_X].payload.m;
    const HostMatrix start = args[ARG_START].payload.m;

    /* No periods (a column count of 0 or below): a 6 x 0 result, and no
     * other argument is looked at. The host never sees a negative size. */
    if (y.cols <= 0) {
        OxLibValMatMalloc(result, FILTER_ROWS, 0);
        return;
    }
    const int32_t T = y.cols;

    /* Every row read below must exist and be long enough, and the result's
     * byte count must fit a size_t and its element count an int32_t. */
    if (y.rows < 1) { OxRunErrorMessage(kNoObservationRow); return; }
    if ((size_t)T > SIZE_MAX / RESULT_COLUMN_BYTES) { OxRunErrorMessage(kTooManyPeriods); return; }
    if (T > INT32_MAX / FILTER_ROWS) { OxRunErrorMessage(kTooManyPeriods); return; }
    if (x.rows < 1) { OxRunErrorMessage(kNoMultiplierRow); return; }
    if (x.cols < T) { OxRunErrorMessage(kShortMultipliers); return; }
    if (start.rows < 2) { OxRunErrorMessage(kShortStart); return; }
    if (start.cols < 1) { OxRunErrorMessage(kShortStart); return; }

    FilterParams params;
    params.phi = args[ARG_PHI].payload.d;
    params.sigma_eta = args[ARG_SIGMA_ETA].payload.d;
    params.sigma_eps = args[ARG_SIGMA_EPS].payload.d;
    params.beta = args[ARG_BETA].payload.d;
    params.alpha = args[ARG_ALPHA].payload.d;
    /* Argument 7 is (P_0; a_0): variance first, then state. */
    params.p0 = start.data[0][0];
    params.a0 = start.data[1][0];
    const double *const y_row = y.data[0];
    const double *const x_row = x.data[0];

    OxLibValMatMalloc(result, FILTER_ROWS, T);
    KalmanFil_GarchSt(T, y_row, x_row, params, result->payload.m.data);
}

// The host entry: argument count and types through the host, shapes, then
// one filter pass written straight into the host's result matrix.
//
// The host ends a call by a non-local jump out of its services, so nothing
// here may own a resource or need a destructor across a service call.
#include "filter.h"
#include "host_api.h"

namespace {

// Argument positions.
enum { ARG_Y = 0, ARG_PHI = 1, ARG_SIGMA_ETA = 2, ARG_SIGMA_EPS = 3, ARG_BETA = 4,
       ARG_ALPHA = 5, ARG_X = 6, ARG_START = 7, ARG_COUNT = 8 };

const char kBadCount[] = "FnKalmanFil_GarchSt(): Incorrect number of parameters";
const char kNoObservationRow[] = "FnKalmanFil_GarchSt(): argument 0 (observations) has no rows";
const char kNoMultiplierRow[] =
    "FnKalmanFil_GarchSt(): argument 6 (variance multipliers) has no rows";
const char kShortMultipliers[] =
    "FnKalmanFil_GarchSt(): argument 6 (variance multipliers) has fewer columns than argument 0";
const char kShortStart[] =
    "FnKalmanFil_GarchSt(): argument 7 (starting values) needs at least 2 rows and 1 column";

} // namespace

extern "C" ZANTREL_EXPORT void ZANTREL_CALL FnKalmanFil_GarchSt(HostValue *result,
                                                                HostValue *args,
                                                                int32_t count)
{
    if (count != ARG_COUNT) {
        OxRunErrorMessage(kBadCount);
        return;
    }

    // Each check comes back only if it passed.
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_Y, ARG_Y);
    OxLibCheckType(ZANTREL_TYPE_DOUBLE, args, ARG_PHI, ARG_ALPHA);
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_X, ARG_X);
    OxLibCheckType(ZANTREL_TYPE_MATRIX, args, ARG_START, ARG_START);

    const HostMatrix y = args[ARG_Y].payload.m;
    const HostMatrix x = args[ARG_X].payload.m;
    const HostMatrix start = args[ARG_START].payload.m;

    // A negative column count means no periods; the host never sees a
    // negative size.
    const int32_t T = y.cols > 0 ? y.cols : 0;

    // Every row read below must exist and be long enough.
    if (T > 0) {
        if (y.rows < 1) {
            OxRunErrorMessage(kNoObservationRow);
            return;
        }
        if (x.rows < 1) {
            OxRunErrorMessage(kNoMultiplierRow);
            return;
        }
        if (x.cols < T) {
            OxRunErrorMessage(kShortMultipliers);
            return;
        }
        if (start.rows < 2 || start.cols < 1) {
            OxRunErrorMessage(kShortStart);
            return;
        }
    }

    FilterParams params;
    params.phi = args[ARG_PHI].payload.d;
    params.sigma_eta = args[ARG_SIGMA_ETA].payload.d;
    params.sigma_eps = args[ARG_SIGMA_EPS].payload.d;
    params.beta = args[ARG_BETA].payload.d;
    params.alpha = args[ARG_ALPHA].payload.d;

    OxLibValMatMalloc(result, FILTER_ROWS, T);
    if (T == 0)
        return;

    // Argument 7 is (P_0; a_0): variance first, then state.
    params.p0 = start.data[0][0];
    params.a0 = start.data[1][0];

    KalmanFil_GarchSt(T, y.data[0], x.data[0], params, result->payload.m.data);
}

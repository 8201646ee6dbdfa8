// A deliverable that refuses every call through the host's error service,
// for seeing that the runner passes the library's own words on.
#include "host_api.h"

extern "C" ZANTREL_EXPORT void ZANTREL_CALL FnKalmanFil_GarchSt(HostValue *, HostValue *, int32_t)
{
    OxRunErrorMessage("FnKalmanFil_GarchSt(): refused by the test library");
    return;
}

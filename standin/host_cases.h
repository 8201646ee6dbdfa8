// The case table every platform's stand-in host runs unchanged.
#ifndef ZANTREL_TESTS_HOST_CASES_H
#define ZANTREL_TESTS_HOST_CASES_H

#include <cstdint>
#include <string>
#include <vector>

#include "filter.h"
#include "standin.h"

namespace cases {

// What the core must have been called with, when the call filters.
struct CoreInput {
    std::vector<double> y, x;
    FilterParams params;
};

struct HostCase {
    std::string name;              // a name of its own, for traces and outcome lines
    std::vector<standin::Arg> args;
    std::int32_t count;            // as passed to the export
    standin::ErrorMode mode;
    std::vector<standin::Event> events; // the service calls, exactly
    bool returns;                  // the export came back by itself
    std::vector<CoreInput> core;   // empty, or the one pass the result must equal
    standin::ResultStorage storage = standin::ResultStorage::kGiven;
    std::string host_failure{};    // what the host itself could not do, as it says; empty: nothing
};

const std::vector<HostCase> &all();

// The first worked example's arguments, as the host passes them.
std::vector<standin::Arg> example();

} // namespace cases

#endif

// The compiled forms of a log-likelihood entry that the tests run each case
// through.
#ifndef ZANTREL_COMPILED_PATHS_H
#define ZANTREL_COMPILED_PATHS_H

#include <vector>

#include "loglik_paths.h"

namespace loglik_fixture {

// One compiled form of an entry.
template <class Fn> struct Path {
    const char *name;
    Fn fn;
};

// The public entry and each compiled path behind it that this machine runs.
template <class Fn> std::vector<Path<Fn>> compiled_paths(Fn entry, Fn portable, Fn avx2)
{
    std::vector<Path<Fn>> all = {{"public entry", entry}, {"portable path", portable}};
    if (KalmanFil_GarchSt_LogLik_HaveAvx2())
        all.push_back({"AVX2 path", avx2});
    return all;
}

} // namespace loglik_fixture

#endif

// The batch against one fit at a time: each series's result, to the bit.
#ifndef ZANTREL_FIT_BATCH_H
#define ZANTREL_FIT_BATCH_H

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fit.h"

// Fits each problem by itself, then all of them in one batch call on the given number of threads,
// and requires success and identical result bytes.
inline void expect_batch_is_each_fit_alone(const std::vector<FitProblem> &problems,
                                           std::int32_t threads)
{
    // Value-initialised, so fields neither call writes still compare equal.
    std::vector<FitResult> alone(problems.size()), together(problems.size());
    for (std::size_t i = 0; i < problems.size(); ++i)
        KalmanFil_GarchSt_Fit(&problems[i], &alone[i]);
    KalmanFil_GarchSt_FitMany(std::int32_t(problems.size()), problems.data(), together.data(),
                              threads);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_EQ(alone[i].status, FIT_OK);
        // Comparing bytes lets NaN entries match.
        EXPECT_EQ(std::memcmp(&alone[i], &together[i], sizeof(FitResult)), 0) << "series " << i;
    }
}

#endif

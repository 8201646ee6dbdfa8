// What the log-likelihood tests share: the series they run on and the
// filter's rows as vectors.
#ifndef ZANTREL_LOGLIK_FIXTURE_H
#define ZANTREL_LOGLIK_FIXTURE_H

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "filter.h"

namespace loglik_fixture {

// log(2 pi) rounded to the nearest double (std::log of the double nearest 2 pi
// is one unit in the last place below it).
const double kLog2Pi = 1.8378770664093454836;

struct Series {
    std::vector<double> y, x;
};

// A deterministic series with varied multipliers, including x_t = 0.
inline Series make_series(int T)
{
    Series s;
    for (int t = 0; t < T; ++t) {
        s.y.push_back(0.9 * std::sin(0.7 * t) + 0.6 * std::cos(1.9 * t + 0.3) +
                      (t % 7 == 3 ? 2.5 : 0.0));
        s.x.push_back(t % 11 == 5 ? 0.0 : 1.0 + 0.8 * std::sin(0.3 * t) * std::sin(0.3 * t));
    }
    return s;
}

// Six rows of T doubles and the pointers a filter writes through.
struct Rows {
    std::vector<std::vector<double>> row;
    double *ptrs[FILTER_ROWS];
    explicit Rows(int T) : row(FILTER_ROWS, std::vector<double>(T))
    {
        for (int r = 0; r < FILTER_ROWS; ++r)
            ptrs[r] = row[r].data();
    }
    const std::vector<double> &operator[](int r) const { return row[r]; }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace loglik_fixture

#endif

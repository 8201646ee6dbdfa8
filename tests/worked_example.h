// The first worked example, rounded to the digits published with it:
// phi = 0.5, sigma_eta = 1, sigma_eps = 1, beta = 0.5, alpha = 0.25,
// a0 = 0, P0 = 1, y = (1, 2, 0.5), x = (1, 1, 2).
#ifndef ZANTREL_TESTS_WORKED_EXAMPLE_H
#define ZANTREL_TESTS_WORKED_EXAMPLE_H

namespace worked {

// Half a unit in the seventh significant digit, relative.
constexpr double kRel = 5e-7;

// Rows v, K, 1/F, h, a, P; one column per period.
constexpr double kRows[6][3] = {{1, 1.75, -3.0 / 34},      {0.25, 9.0 / 34, 0.1359823},
                                {0.5, 8.0 / 17, 0.2401766}, {1, 1, 1.515625},
                                {0, 0.25, 10.0 / 17},       {1, 1.125, 77.0 / 68}};

} // namespace worked

#endif

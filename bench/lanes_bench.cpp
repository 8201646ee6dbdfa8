// Four evaluations per pass (estimation/lanes.h) against one evaluation of
// the scalar pass: value and gradient, and value alone, per series, at
// T = 250 and 1000 and k = 0, 3, 16 regressors. Each figure is the median of
// interleaved repetitions of wall-clock time; a ratio is the lanes' time per
// series (a pass of four lanes over four) over one scalar evaluation of the
// same kind: the AVX2 lanes against the public scalar pass (its AVX2 path),
// the SSE2 lanes (the portable path) against that and against the scalar
// pass's portable path, the pair a machine without AVX2 runs.
//
//   lanes_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lanes.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

struct Data {
    std::vector<double> y, x, z, gamma;
    int k;
};

Data make_data(int T, int k)
{
    Data d;
    d.k = k;
    double level = 0.0;
    for (int t = 0; t < T; ++t) {
        level = 0.9 * level + 0.5 * std::sin(1.7 * t + 0.3);
        d.y.push_back(level + 1.2 * std::cos(2.3 * t) * (1.0 + 0.5 * std::sin(0.05 * t)));
        d.x.push_back(1.0 + 0.5 * std::sin(0.3 * t) * std::sin(0.3 * t));
        for (int j = 0; j < k; ++j)
            d.z.push_back(j < 3 ? double(t % 4 == j) : std::sin(0.1 * j * t));
    }
    for (int j = 0; j < k; ++j)
        d.gamma.push_back(0.01 * (j + 1));
    return d;
}

const ModelParams kParams[MODEL_LANES] = {{0.9, 0.5, 1.2, 0.6, 0.2, 0.0, 1.0, 0.3},
                                          {0.5, 0.7, 1.0, 0.5, 0.1, 0.0, 1.0, 0.2},
                                          {-0.3, 0.4, 1.3, 0.8, 0.1, 0.0, 1.0, 0.0},
                                          {0.97, 0.2, 1.1, 0.3, 0.3, 0.0, 1.0, -0.1}};

double seconds(const std::function<void()> &f, int inner)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < inner; ++i)
        f();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return d.count() / inner;
}

volatile double sink;

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? std::atoi(argv[1]) : 9;
    std::printf("Lanes: time per series of a pass of %d lanes over one scalar evaluation\n"
                "(median of %d interleaved repetitions; AVX2 path %s)\n\n",
                MODEL_LANES, reps, KalmanFil_GarchSt_LogLik_HaveAvx2() ? "present" : "absent");
    std::printf("%6s %3s %-16s %11s %11s %11s %11s %9s %9s %9s\n", "T", "k", "evaluation",
                "scalar AVX2", "scalar port", "lanes AVX2", "lanes SSE2", "AVX2/AVX2",
                "SSE2/AVX2", "SSE2/port");
    for (int T : {250, 1000})
        for (int k : {0, 3, 16}) {
            const Data d = make_data(T, k);
            ModelLane lanes[MODEL_LANES];
            for (int l = 0; l < MODEL_LANES; ++l)
                lanes[l] = ModelLane{d.y.data(), d.x.data(), kParams[l],
                                     ModelEffects{k, k ? d.z.data() : nullptr,
                                                  k ? d.gamma.data() : nullptr},
                                     0};
            for (bool grad : {true, false}) {
                std::vector<double> g(std::size_t(MODEL_PARAMS + k) * MODEL_LANES);
                double v[MODEL_LANES];
                double *gp = grad ? g.data() : nullptr;
                const int inner = std::max(1, 200000 / T);
                const int nf = 4;
                std::function<void()> fns[nf] = {
                    [&] {
                        sink = KalmanFil_GarchSt_ModelLogLikEffects(
                            T, d.y.data(), d.x.data(), kParams[0], lanes[0].effects, 0, gp,
                            nullptr, nullptr);
                    },
                    [&] {
                        sink = KalmanFil_GarchSt_ModelLogLikEffects_Plain(
                            T, d.y.data(), d.x.data(), kParams[0], lanes[0].effects, 0, gp,
                            nullptr, nullptr);
                    },
                    [&] {
                        KalmanFil_GarchSt_ModelLogLikLanes_Avx2(T, MODEL_LANES, lanes, 0, v, gp);
                        sink = v[0];
                    },
                    [&] {
                        KalmanFil_GarchSt_ModelLogLikLanes_Plain(T, MODEL_LANES, lanes, 0, v, gp);
                        sink = v[0];
                    }};
                std::vector<double> times[nf];
                for (int r = 0; r < reps; ++r)
                    for (int i = 0; i < nf; ++i) {
                        const int j = (i + r) % nf; // a different order each repetition
                        times[j].push_back(seconds(fns[j], inner));
                    }
                double med[nf];
                for (int i = 0; i < nf; ++i) {
                    std::sort(times[i].begin(), times[i].end());
                    med[i] = times[i][times[i].size() / 2] * 1e9;
                }
                const double avx = med[2] / MODEL_LANES, sse = med[3] / MODEL_LANES;
                std::printf("%6d %3d %-16s %11.0f %11.0f %11.0f %11.0f %9.2f %9.2f %9.2f\n", T,
                            k, grad ? "value, gradient" : "value", med[0], med[1], avx, sse,
                            avx / med[0], sse / med[0], sse / med[1]);
            }
        }
    return 0;
}

// Many calls at once, each with its own arguments and result, give the same
// outcome bit for bit as the same calls made one after another.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_cases.h"
#include "standin.h"

namespace {

struct Work {
    std::vector<standin::Arg> args;
    std::int32_t count;
    standin::ErrorMode mode;
    standin::ResultStorage storage = standin::ResultStorage::kGiven;
};

// Deterministic series and parameters, so every run makes the same calls.
struct Lcg {
    std::uint64_t s;
    double uniform()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) / 9007199254740992.0;
    }
};

std::vector<Work> workload()
{
    using standin::matrix;
    using standin::row;
    using standin::scalar;
    std::vector<Work> w;
    // Filter passes of various lengths and parameters.
    for (std::uint64_t k = 0; k < 24; ++k) {
        Lcg g{k + 1};
        const std::size_t T = 100 + 37 * k;
        std::vector<double> y(T), x(T);
        for (std::size_t t = 0; t < T; ++t) {
            y[t] = 4 * g.uniform() - 2;
            x[t] = 0.25 + 2.75 * g.uniform();
        }
        const double beta = 0.9 * g.uniform();
        w.push_back({{row(y), scalar(1.9 * g.uniform() - 0.95), scalar(0.1 + g.uniform()),
                      scalar(0.2 + g.uniform()), scalar(beta),
                      scalar((1 - beta) * g.uniform()), row(x),
                      matrix(2, 1, {2 * g.uniform(), g.uniform() - 0.5})},
                     8,
                     standin::ErrorMode::kEndsCall});
    }
    // Every case of the table: errors that end the call inside a service,
    // errors whose service comes back, empty results.
    for (const cases::HostCase &c : cases::all())
        w.push_back({c.args, c.count, c.mode, c.storage});
    return w;
}

// Empty when a and b are the same outcome, bit for bit; else what differs.
std::string difference(const standin::Outcome &a, const standin::Outcome &b)
{
    if (a.faulted || b.faulted)
        return "a call faulted";
    if (a.returned != b.returned || !(a.events == b.events))
        return "different service calls";
    if (a.allocated != b.allocated || a.rows != b.rows || a.cols != b.cols)
        return "different result shape";
    if (a.args_untouched != b.args_untouched || a.result_record_untouched != b.result_record_untouched)
        return "different record checks";
    for (std::size_t r = 0; r < a.result.size(); ++r)
        if (std::memcmp(a.result[r].data(), b.result[r].data(), sizeof(double) * a.result[r].size()))
            return "result row " + std::to_string(r) + " differs";
    return {};
}

TEST(HostConcurrency, SameBitsAsOneAfterAnother)
{
    static const standin::Host host(ZANTREL_LIBRARY);
    ASSERT_TRUE(host.ok()) << host.load_error();

    const std::vector<Work> work = workload();
    std::vector<standin::Outcome> alone;
    for (const Work &w : work)
        alone.push_back(host.call(w.args, w.count, w.mode, w.storage));

    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::atomic<int> waiting{kThreads};
    std::vector<std::string> first_difference(kThreads);
    std::vector<int> differing(kThreads, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            // Start together, so that the calls overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            const std::size_t n = work.size();
            for (std::size_t j = 0; j < kRounds * n; ++j) {
                // Each thread walks the work in its own order.
                const std::size_t i = (j * (2 * k + 1) + 5 * k) % n;
                const std::string d =
                    difference(host.call(work[i].args, work[i].count, work[i].mode, work[i].storage), alone[i]);
                if (!d.empty() && differing[k]++ == 0)
                    first_difference[k] = "call " + std::to_string(i) + ": " + d;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int k = 0; k < kThreads; ++k)
        EXPECT_EQ(differing[k], 0) << "thread " << k << ", first: " << first_difference[k];
}

} // namespace

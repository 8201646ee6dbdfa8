// The core's pool of threads: every item once, jobs inside jobs, no thread
// started after the first call, and a child of fork() that fits on threads.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pool.h"

namespace {

int tasks_of_this_process()
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Counts of each item's runs after one job.
std::vector<int> runs(int32_t n, int32_t threads)
{
    std::vector<std::atomic<int>> count(std::size_t(n > 0 ? n : 0));
    zantrel::pool_run(n, threads, [&](int32_t i) { count[std::size_t(i)].fetch_add(1); });
    std::vector<int> out;
    for (auto &c : count)
        out.push_back(c.load());
    return out;
}

} // namespace

TEST(Pool, RunsEveryItemOnceWhateverTheThreads)
{
    struct Case {
        int32_t n, threads;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {1, 0}, {2, 2}, {7, 3}, {100, 0}, {1000, 64},
                          {5, 1}, {3, -1}, {257, 16}};
    for (const Case &c : cases) {
        const std::vector<int> r = runs(c.n, c.threads);
        ASSERT_EQ(r.size(), std::size_t(c.n));
        for (std::size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(r[i], 1) << "n " << c.n << " threads " << c.threads << " item " << i;
    }
}

// How many threads run a job's items, each item waiting (up to 10 s in all,
// for a loaded machine) until a second thread has run one: a job that only
// its caller runs counts 1. Nothing here allocates, so that it also runs in
// a child of fork() whose allocator a parent's thread held.
int threads_of_a_job(int32_t n, int32_t threads)
{
    std::mutex m;
    std::thread::id ids[64];
    int distinct = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    zantrel::pool_run(n, threads, [&](int32_t) {
        const std::thread::id me = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> hold(m);
            if (std::find(ids, ids + distinct, me) == ids + distinct && distinct < 64)
                ids[distinct++] = me;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m);
                if (distinct > 1 || std::chrono::steady_clock::now() > deadline)
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return distinct;
}

TEST(Pool, SharesTheItemsBetweenThreads)
{
    if (zantrel::pool_processors() < 2)
        GTEST_SKIP() << "one processor";
    const int ids = threads_of_a_job(64, 4);
    EXPECT_GT(ids, 1);
    EXPECT_LE(ids, 4);
}

TEST(Pool, FinishesJobsRunInsideJobsWhenEveryThreadIsBusy)
{
    // Each outer item holds a thread while it runs a job of its own: the
    // inner jobs must not wait for threads that never come free.
    const int32_t outer = 4 * zantrel::pool_processors();
    std::vector<std::atomic<int>> inner(std::size_t(outer) * 9);
    zantrel::pool_run(outer, 0, [&](int32_t i) {
        zantrel::pool_run(9, 0, [&](int32_t j) {
            inner[std::size_t(i) * 9 + std::size_t(j)].fetch_add(1);
        });
    });
    for (std::size_t i = 0; i < inner.size(); ++i)
        EXPECT_EQ(inner[i].load(), 1) << i;
}

TEST(Pool, StartsNoThreadAfterTheFirstCall)
{
    runs(64, 0);
    const int before = tasks_of_this_process();
    ASSERT_GT(before, 0);
    // Every thread that runs an item, over many jobs: the pool's and the
    // caller's, the same ones each time (a thread started per job would
    // bring a new id each time, even if it ended before the next).
    std::mutex m;
    std::set<long> ids;
    for (int round = 0; round < 200; ++round)
        zantrel::pool_run(32, round % 8, [&](int32_t) {
            const long id = long(syscall(SYS_gettid));
            std::lock_guard<std::mutex> hold(m);
            ids.insert(id);
        });
    EXPECT_EQ(tasks_of_this_process(), before);
    EXPECT_LE(ids.size(), std::size_t(zantrel::pool_threads()) + 1);
    EXPECT_LT(zantrel::pool_threads(),
              std::max(zantrel::pool_processors(), int32_t(std::thread::hardware_concurrency())));
}

// In a child: a job's items on 4 threads; exit status 0 when every item ran
// once and more than one thread ran them (the child's own pool: the
// parent's threads are not in it).
[[noreturn]] void child_job()
{
    alarm(60); // a deadlock ends in SIGALRM, not a hung test
    std::atomic<long> sum{0};
    zantrel::pool_run(1000, 4, [&](int32_t i) { sum.fetch_add(i); });
    const bool shared = threads_of_a_job(40, 4) > 1;
    _exit(sum.load() != 999L * 1000 / 2 ? 3 : !shared ? 4 : 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define ZANTREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZANTREL_ASAN 1
#endif
#endif

TEST(Pool, AChildOfForkRunsJobsOnAPoolOfItsOwn)
{
    if (zantrel::pool_processors() < 2)
        GTEST_SKIP() << "one processor";
#ifdef ZANTREL_ASAN
    // AddressSanitizer's allocator is not released in a child: a lock a
    // parent's thread held at fork() stays held, and the child's new threads
    // wait on it in their first free().
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads running";
#endif
    runs(64, 0); // the parent's pool exists, its threads waiting
    // Another thread keeps the parent's pool busy, so that forks land while
    // its lock is held: a child must not wait on that lock.
    std::atomic<bool> stop{false};
    std::atomic<long> spun{0};
    std::thread busy([&] {
        while (!stop.load())
            zantrel::pool_run(200, 0, [&](int32_t i) { spun.fetch_add(i); });
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            child_job();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child died of signal "
                                       << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    stop.store(true);
    busy.join();
}

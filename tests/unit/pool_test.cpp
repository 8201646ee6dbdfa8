// The core's pool of threads: every item once, jobs inside jobs, no thread
// started after the first call, and a child of fork() that fits on threads.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Pool, SharesTheItemsBetweenThreads)
{
    if (zantrel::pool_processors() < 2)
        GTEST_SKIP() << "one processor";
    std::mutex m;
    std::set<std::thread::id> ids;
    zantrel::pool_run(64, 4, [&](int32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> hold(m);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_GT(ids.size(), 1u);
    EXPECT_LE(ids.size(), 4u);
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

// In a child: a job's items, 2 ms each, on 4 threads; exit status 0 when
// every item ran once and more than one thread ran them (the child's own
// pool: the parent's threads are not in it).
[[noreturn]] void child_job()
{
    alarm(30); // a deadlock ends in SIGALRM, not a hung test
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<long> sum{0};
    zantrel::pool_run(40, 4, [&](int32_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sum.fetch_add(i);
        std::lock_guard<std::mutex> hold(m);
        ids.insert(std::this_thread::get_id());
    });
    _exit(sum.load() != 39L * 40 / 2 ? 3 : ids.size() < 2 ? 4 : 0);
}

TEST(Pool, AChildOfForkRunsJobsOnAPoolOfItsOwn)
{
    if (zantrel::pool_processors() < 2)
        GTEST_SKIP() << "one processor";
    runs(64, 0); // the parent's pool exists, its threads waiting
    // Another thread keeps the parent's pool busy, so that forks land while
    // its lock is held: a child must not wait on that lock.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            runs(200, 0);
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

// The core's pool of threads (pool.h): a queue of jobs, each a count of
// items the caller and any idle threads take one at a time.
#include "pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zantrel {
namespace {

struct Job {
    const std::function<void(int32_t)> *item;
    int32_t n;
    std::atomic<int32_t> next{0};
    int32_t wanted; // helpers that may still join (under the pool's lock)
    int32_t active; // helpers inside the job (under the pool's lock)

    void work()
    {
        for (int32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            (*item)(i);
    }
};

struct Pool {
    std::mutex lock;
    std::condition_variable ready; // a job was queued
    std::condition_variable left;  // a helper left a job
    std::deque<Job *> queue;       // jobs that still want helpers
    int32_t size = 0;

    void serve()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            ready.wait(hold, [&] { return !queue.empty(); });
            Job *job = queue.front();
            if (--job->wanted == 0)
                queue.pop_front();
            ++job->active;
            hold.unlock();
            job->work();
            hold.lock();
            if (--job->active == 0)
                left.notify_all();
        }
    }

    void run(Job &job)
    {
        const bool one = job.wanted == 1;
        {
            std::lock_guard<std::mutex> hold(lock);
            queue.push_back(&job);
        }
        if (one)
            ready.notify_one();
        else
            ready.notify_all();
        job.work();
        std::unique_lock<std::mutex> hold(lock);
        if (job.wanted > 0) // no thread came for the rest: nobody more may
            queue.erase(std::find(queue.begin(), queue.end(), &job));
        left.wait(hold, [&] { return job.active == 0; });
    }
};

// The process's pool, started by the first call that needs it and never
// destroyed: its threads wait on it until the process ends. `starting`
// guards its creation and is held across fork(), so the child sees the
// pointer whole; the child has none of the threads, so it forgets the pool
// (leaving the parent's memory as it is) and starts its own.
std::mutex starting;
Pool *current = nullptr;
std::atomic<int32_t> started{0};

void before_fork() { starting.lock(); }
void after_fork_parent() { starting.unlock(); }
void after_fork_child()
{
    current = nullptr;
    started.store(0);
    starting.unlock(); // the child's one thread is the one that forked
}

Pool *the_pool()
{
    std::lock_guard<std::mutex> hold(starting);
    if (current)
        return current;
    static bool registered = false;
    if (!registered) {
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        registered = true;
    }
    Pool *p = new Pool;
    // Every processor of the machine, not only of this moment's affinity
    // (a caller pinned to one core for a while would size it for good).
    const int32_t helpers =
        std::max(pool_processors(), int32_t(std::thread::hardware_concurrency())) - 1;
    for (int32_t i = 0; i < helpers; ++i) {
        try {
            std::thread(&Pool::serve, p).detach();
        } catch (...) {
            break; // fewer threads: the caller and those running share the work
        }
        ++p->size;
    }
    started.store(p->size);
    current = p;
    return p;
}

} // namespace

int32_t pool_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return int32_t(CPU_COUNT(&set));
    return std::max(1, int32_t(std::thread::hardware_concurrency()));
}

int32_t pool_threads() { return started.load(); }

void pool_run(int32_t n, int32_t threads, const std::function<void(int32_t)> &item)
{
    if (n <= 0)
        return;
    if (threads <= 0)
        threads = pool_processors();
    const int32_t want = std::min(threads, n) - 1;
    if (want <= 0) {
        for (int32_t i = 0; i < n; ++i)
            item(i);
        return;
    }
    Pool *p = the_pool();
    Job job;
    job.item = &item;
    job.n = n;
    job.wanted = std::min(want, p->size);
    job.active = 0;
    if (job.wanted == 0) {
        job.work();
        return;
    }
    p->run(job);
}

} // namespace zantrel

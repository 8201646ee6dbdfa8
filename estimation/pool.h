/* The core's one pool of threads, shared by everything that fits on
 * threads: a batch of series (KalmanFil_GarchSt_FitMany), the start
 * search's refinements, and whatever calls them (the bootstrap, the
 * restricted fits). The threads are started once, at the first call that
 * asks for more than one, and wait for work between calls: a fit creates
 * no thread.
 *
 * The caller always works on its own job too, and waits only for items
 * other threads have taken and are running, so a job run from inside
 * another job's item (a batch of fits, each of which runs its search's
 * refinements) finishes even when every thread of the pool is busy.
 *
 * After fork() the child has none of the pool's threads: it forgets the
 * parent's pool and starts its own at its first call. */
#ifndef ZANTREL_POOL_H
#define ZANTREL_POOL_H

#include <stdint.h>

#include <functional>

namespace zantrel {

/* item(0) ... item(n - 1), each once, on up to `threads` threads counting
   the caller's (<= 0: one per processor; no more than the pool has plus
   the caller). Returns when all are done. item must not throw. Which
   thread runs an item, and in what order, is not fixed: an item must
   write only what is its own. */
void pool_run(int32_t n, int32_t threads, const std::function<void(int32_t)> &item);

/* The threads the pool has started in this process (0 before the first
   call that needed them). */
int32_t pool_threads();

/* The threads a call with threads <= 0 asks for: one per processor this
   process may run on. */
int32_t pool_processors();

} // namespace zantrel

#endif

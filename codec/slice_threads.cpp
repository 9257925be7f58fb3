// Slice threads: a fixed pool of workers that runs one call's jobs (slice rows) concurrently.
#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "codec/sonvid.h"
#include "util/mem.h"

namespace {

// Everything below `mutex` is guarded by it, except the result slots: each job writes only
// its own, and the caller reads them after the last worker has reported back under the mutex.
struct WorkerPool {
    pthread_t* workers;
    int count;            // workers running
    int next_worker;      // number given to the next worker that starts

    SonvidJob job;
    void** args;
    int* results;         // one slot per job, or null
    int job_count;
    int next_job;         // next job not yet taken
    uint64_t generation;  // bumped for every call, so a spurious wake-up runs nothing twice
    int idle;             // workers done with the current call
    bool stop;

    pthread_mutex_t mutex;
    pthread_cond_t work_cond;    // idle workers wait here for a call
    pthread_cond_t done_cond;    // the caller waits here for the last worker
};
static_assert(std::is_trivially_destructible_v<WorkerPool>);

WorkerPool* pool_of(const SonvidContext* ctx) {
    return static_cast<WorkerPool*>(ctx->thread_state);
}

void* worker_main(void* arg) {
    SonvidContext* ctx = static_cast<SonvidContext*>(arg);
    WorkerPool* p = pool_of(ctx);
    pthread_mutex_lock(&p->mutex);
    const int w = p->next_worker++;
    uint64_t seen = p->generation;
    for (;;) {
        if (++p->idle == p->count)
            pthread_cond_broadcast(&p->done_cond);
        while (!p->stop && p->generation == seen)
            pthread_cond_wait(&p->work_cond, &p->mutex);
        if (p->stop)
            break;
        seen = p->generation;
        // Job w is this worker's own first job; later jobs go to whichever worker is free.
        for (int j = w; j < p->job_count; j = p->next_job++) {
            SonvidJob job = p->job;
            void* job_arg = p->args ? p->args[j] : nullptr;
            int* slot = p->results ? &p->results[j] : nullptr;
            pthread_mutex_unlock(&p->mutex);
            const int r = job(ctx, job_arg);
            if (slot)
                *slot = r;
            pthread_mutex_lock(&p->mutex);
        }
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
}

// Stops and joins the first `started` workers and frees the pool.
void stop_pool(SonvidContext* ctx, WorkerPool* p) {
    pthread_mutex_lock(&p->mutex);
    p->stop = true;
    pthread_cond_broadcast(&p->work_cond);
    pthread_mutex_unlock(&p->mutex);
    for (int i = 0; i < p->count; i++)
        pthread_join(p->workers[i], nullptr);
    pthread_cond_destroy(&p->done_cond);
    pthread_cond_destroy(&p->work_cond);
    pthread_mutex_destroy(&p->mutex);
    av_free(p->workers);
    av_free(p);
    ctx->thread_state = nullptr;
}

}  // namespace

int sonvid_thread_init(SonvidContext* ctx, int count) {
    if (count < 1)
        return -1;
    sonvid_thread_free(ctx);

    auto* p = static_cast<WorkerPool*>(av_mallocz(sizeof(WorkerPool)));
    if (!p)
        return -1;
    p->workers = static_cast<pthread_t*>(tq_malloc_array(static_cast<size_t>(count),
                                                          sizeof(pthread_t)));
    if (!p->workers) {
        av_free(p);
        return -1;
    }
    if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
        av_free(p->workers);
        av_free(p);
        return -1;
    }
    if (pthread_cond_init(&p->work_cond, nullptr) != 0) {
        pthread_mutex_destroy(&p->mutex);
        av_free(p->workers);
        av_free(p);
        return -1;
    }
    if (pthread_cond_init(&p->done_cond, nullptr) != 0) {
        pthread_cond_destroy(&p->work_cond);
        pthread_mutex_destroy(&p->mutex);
        av_free(p->workers);
        av_free(p);
        return -1;
    }
    ctx->thread_state = p;
    ctx->threads = count;

    pthread_mutex_lock(&p->mutex);
    for (int i = 0; i < count; i++) {
        if (pthread_create(&p->workers[i], nullptr, worker_main, ctx) != 0) {
            // Only the workers that started are waited for and joined.
            p->count = i;
            pthread_mutex_unlock(&p->mutex);
            stop_pool(ctx, p);
            ctx->threads = 1;
            return -1;
        }
        p->count = i + 1;
    }
    while (p->idle < p->count)
        pthread_cond_wait(&p->done_cond, &p->mutex);
    pthread_mutex_unlock(&p->mutex);
    ctx->run_jobs = sonvid_thread_execute;
    return 0;
}

int sonvid_thread_start(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                        int count) noexcept {
    WorkerPool* p = pool_of(ctx);
    if (!p)
        return sonvid_default_execute(ctx, job, args, results, count);
    if (count <= 0)
        return 0;
    pthread_mutex_lock(&p->mutex);
    while (p->idle < p->count)  // an earlier call still running
        pthread_cond_wait(&p->done_cond, &p->mutex);
    p->job = job;
    p->args = args;
    p->results = results;
    p->job_count = count;
    p->next_job = p->count;
    p->idle = 0;
    p->generation++;
    pthread_cond_broadcast(&p->work_cond);
    pthread_mutex_unlock(&p->mutex);
    return 0;
}

void sonvid_thread_wait(SonvidContext* ctx) noexcept {
    WorkerPool* p = pool_of(ctx);
    if (!p)
        return;
    pthread_mutex_lock(&p->mutex);
    while (p->idle < p->count)
        pthread_cond_wait(&p->done_cond, &p->mutex);
    pthread_mutex_unlock(&p->mutex);
}

int sonvid_thread_execute(SonvidContext* ctx, SonvidJob job, void** args, int* results,
                          int count) noexcept {
    if (!pool_of(ctx))
        return sonvid_default_execute(ctx, job, args, results, count);
    if (count <= 0)
        return 0;
    sonvid_thread_start(ctx, job, args, results, count);
    sonvid_thread_wait(ctx);
    return 0;
}

void sonvid_thread_free(SonvidContext* ctx) {
    WorkerPool* p = pool_of(ctx);
    if (!p)
        return;
    stop_pool(ctx, p);
    if (ctx->run_jobs == sonvid_thread_execute)
        ctx->run_jobs = sonvid_default_execute;
}

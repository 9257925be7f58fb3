// Slice threads: every job runs exactly once, on the workers, with its result in its own slot.
#include "codec/sonvid.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

struct FreeContext {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, FreeContext>;

// One job's record: how often it ran and on which thread. Each job touches only its own.
struct JobRecord {
    int index;
    int runs;
    pthread_t thread;
    SonvidContext* seen_ctx;
};

int record_job(SonvidContext* ctx, void* arg) noexcept {
    auto* r = static_cast<JobRecord*>(arg);
    r->runs++;
    r->thread = pthread_self();
    r->seen_ctx = ctx;
    return r->index * 7 + 1;
}

struct JobSet {
    std::vector<JobRecord> records;
    std::vector<void*> args;
    std::vector<int> results;

    explicit JobSet(int count) : records(count), args(count), results(count, -1) {
        for (int i = 0; i < count; i++) {
            records[i] = JobRecord{i, 0, pthread_t{}, nullptr};
            args[i] = &records[i];
        }
    }
};

void expect_all_ran_once(const JobSet& run, SonvidContext* ctx, bool with_results,
                         const char* what) {
    for (size_t i = 0; i < run.records.size(); i++) {
        EXPECT_EQ(run.records[i].runs, 1) << what << " job " << i;
        EXPECT_EQ(run.records[i].seen_ctx, ctx) << what << " job " << i;
        EXPECT_EQ(run.results[i], with_results ? int(i) * 7 + 1 : -1) << what << " job " << i;
    }
}

TEST(SliceThreads, FiveJobsOnTwoWorkers) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_EQ(sonvid_thread_init(c.get(), 2), 0);
    EXPECT_EQ(c->threads, 2);
    EXPECT_NE(c->thread_state, nullptr);
    EXPECT_EQ(c->run_jobs, sonvid_thread_execute);

    JobSet run(5);
    EXPECT_EQ(c->run_jobs(c.get(), record_job, run.args.data(), run.results.data(), 5), 0);
    expect_all_ran_once(run, c.get(), true, "5 on 2");
    // The jobs ran on the workers, not on the caller, and on at most two threads.
    std::set<unsigned long> threads;
    for (const JobRecord& r : run.records) {
        EXPECT_FALSE(pthread_equal(r.thread, pthread_self()));
        threads.insert(static_cast<unsigned long>(r.thread));
    }
    EXPECT_LE(threads.size(), 2u);

    sonvid_thread_free(c.get());
    EXPECT_EQ(c->thread_state, nullptr);
    EXPECT_EQ(c->run_jobs, sonvid_default_execute);
    sonvid_thread_free(c.get());    // nothing left to stop
}

TEST(SliceThreads, ManyCombinationsOfWorkersAndJobs) {
    for (int workers : {1, 2, 3, 4, 7, 16}) {
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        ASSERT_EQ(sonvid_thread_init(c.get(), workers), 0);
        // The same pool serves call after call, with fewer, as many or more jobs than workers.
        for (int jobs : {1, 2, 3, 5, 8, 16, 33, 100}) {
            for (bool with_results : {true, false}) {
                JobSet run(jobs);
                EXPECT_EQ(sonvid_thread_execute(c.get(), record_job, run.args.data(),
                                                with_results ? run.results.data() : nullptr,
                                                jobs),
                          0);
                expect_all_ran_once(run, c.get(), with_results, "combination");
                if (::testing::Test::HasFailure()) {
                    ADD_FAILURE() << workers << " workers, " << jobs << " jobs";
                    return;
                }
            }
        }
        EXPECT_EQ(sonvid_thread_execute(c.get(), record_job, nullptr, nullptr, 0), 0);
        EXPECT_EQ(sonvid_thread_execute(c.get(), record_job, nullptr, nullptr, -3), 0);
    }
}

// All workers hold their first jobs at once: with n jobs on n workers every job waits until
// all n have started, which only finishes when each worker takes a job of its own.
struct Barrier {
    std::atomic<int> arrived{0};
    std::atomic<bool> gave_up{false};
    int expected = 0;
};
int barrier_job(SonvidContext*, void* arg) noexcept {
    auto* b = static_cast<Barrier*>(arg);
    b->arrived.fetch_add(1);
    // Bounded, so that jobs run one after another fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (b->arrived.load() < b->expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            b->gave_up = true;
            break;
        }
        std::this_thread::yield();
    }
    return 0;
}

TEST(SliceThreads, WorkersRunConcurrently) {
    for (int workers : {2, 4}) {
        ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
        ASSERT_EQ(sonvid_thread_init(c.get(), workers), 0);
        Barrier b;
        b.expected = workers;
        std::vector<void*> args(workers, &b);
        EXPECT_EQ(sonvid_thread_execute(c.get(), barrier_job, args.data(), nullptr, workers), 0);
        EXPECT_EQ(b.arrived.load(), workers);
        EXPECT_FALSE(b.gave_up.load()) << workers << " workers did not run at the same time";
    }
}

int null_arg_job(SonvidContext*, void* arg) noexcept { return arg ? 1 : 2; }

TEST(SliceThreads, WithoutPoolJobsRunInOrderOnTheCaller) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    EXPECT_EQ(c->run_jobs, sonvid_default_execute);
    JobSet run(4);
    EXPECT_EQ(sonvid_thread_execute(c.get(), record_job, run.args.data(), run.results.data(), 4),
              0);
    expect_all_ran_once(run, c.get(), true, "no pool");
    for (const JobRecord& r : run.records)
        EXPECT_TRUE(pthread_equal(r.thread, pthread_self()));

    // Without arguments every job gets a null argument, on the pool as well.
    int results[3] = {};
    EXPECT_EQ(c->run_jobs(c.get(), null_arg_job, nullptr, results, 3), 0);
    EXPECT_EQ(results[2], 2);
    ASSERT_EQ(sonvid_thread_init(c.get(), 2), 0);
    int pooled[3] = {};
    EXPECT_EQ(c->run_jobs(c.get(), null_arg_job, nullptr, pooled, 3), 0);
    EXPECT_EQ(pooled[0], 2);
    EXPECT_EQ(pooled[2], 2);
}

TEST(SliceThreads, InitRefusesNoWorkersAndRestartsAPool) {
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    EXPECT_EQ(sonvid_thread_init(c.get(), 0), -1);
    EXPECT_EQ(sonvid_thread_init(c.get(), -2), -1);
    EXPECT_EQ(c->thread_state, nullptr);
    ASSERT_EQ(sonvid_thread_init(c.get(), 3), 0);
    ASSERT_EQ(sonvid_thread_init(c.get(), 2), 0);    // the first pool is stopped, not leaked
    EXPECT_EQ(c->threads, 2);
    JobSet run(9);
    EXPECT_EQ(c->run_jobs(c.get(), record_job, run.args.data(), run.results.data(), 9), 0);
    expect_all_ran_once(run, c.get(), true, "restarted");
}

// Closing an open context stops its workers (and freeing a context stops them too; the
// leak and thread checkers see the rest).
int noop_init(SonvidContext*) noexcept { return 0; }
TEST(SliceThreads, CloseStopsThePool) {
    Sonvid codec{};
    codec.name = "test_threads";
    codec.init = noop_init;
    ContextPtr c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_EQ(sonvid_thread_init(c.get(), 4), 0);
    ASSERT_EQ(sonvid_open(c.get(), &codec), 0);
    JobSet run(6);
    EXPECT_EQ(c->run_jobs(c.get(), record_job, run.args.data(), run.results.data(), 6), 0);
    EXPECT_EQ(sonvid_close(c.get()), 0);
    EXPECT_EQ(c->thread_state, nullptr);
    EXPECT_EQ(c->run_jobs, sonvid_default_execute);

    ContextPtr d(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_EQ(sonvid_thread_init(d.get(), 3), 0);
}

}  // namespace

namespace {

// Jobs held at a gate show whether a call returned before them.
std::atomic<bool> g_gate_open{false};
std::atomic<int> g_gated_done{0};
int gated_job(SonvidContext*, void* arg) noexcept {
    while (!g_gate_open.load())
        std::this_thread::yield();
    static_cast<JobRecord*>(arg)->runs++;
    g_gated_done++;
    return 0;
}

TEST(SliceThreads, StartReturnsWhileJobsRunAndWaitReturnsAfterThem) {
    ContextPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ASSERT_EQ(sonvid_thread_init(ctx.get(), 3), 0);
    JobSet first(7), second(5);
    g_gate_open = false;
    g_gated_done = 0;
    ASSERT_EQ(sonvid_thread_start(ctx.get(), gated_job, first.args.data(), nullptr, 7), 0);
    EXPECT_EQ(g_gated_done.load(), 0);  // returned with every job still held
    // Opens the gate later: the next start must wait for all of the first call's jobs.
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_gate_open = true;
    });
    ASSERT_EQ(sonvid_thread_start(ctx.get(), gated_job, second.args.data(), nullptr, 5), 0);
    EXPECT_GE(g_gated_done.load(), 7);
    sonvid_thread_wait(ctx.get());
    opener.join();
    EXPECT_EQ(g_gated_done.load(), 12);
    for (const JobRecord& r : first.records)
        EXPECT_EQ(r.runs, 1);
    for (const JobRecord& r : second.records)
        EXPECT_EQ(r.runs, 1);
    sonvid_thread_wait(ctx.get());  // nothing running: returns at once
    // Without a pool the jobs run at once, on the caller.
    ContextPtr plain(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    JobSet third(3);
    ASSERT_EQ(sonvid_thread_start(plain.get(), record_job, third.args.data(), third.results.data(), 3), 0);
    expect_all_ran_once(third, plain.get(), true, "without a pool");
    sonvid_thread_wait(plain.get());
}

}  // namespace

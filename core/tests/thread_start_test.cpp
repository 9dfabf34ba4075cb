#include "thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "thread_names.h"

namespace tamsel {
namespace {

using testing::threads_become;
using testing::threads_named;

// A body that runs until it is let go, then takes a moment more to end: a
// thread that was not waited for would still be running after that.
struct HeldBody {
    std::atomic<bool> let_go{false};
    std::atomic<bool> ended{false};

    std::function<void()> body() {
        return [this] {
            while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = true;
        };
    }
};

TEST(JoinedThread, RunsUnderItsNameCutTo15BytesAndIsWaitedForWhenLetGo) {
    HeldBody held;
    {
        Result<JoinedThread> thread = JoinedThread::start("joined-thread-of-a-test", held.body());
        ASSERT_TRUE(thread) << thread.error();
        EXPECT_TRUE(threads_become("joined-thread-o", 1));
        held.let_go = true;
    }
    EXPECT_TRUE(held.ended) << "the thread was let go before its body ended";
    EXPECT_EQ(threads_named("joined-thread-o"), 0);
}

TEST(JoinedThread, TakingAnotherThreadWaitsForTheOneItHeld) {
    HeldBody first;
    HeldBody second;
    Result<JoinedThread> thread = JoinedThread::start("joined-first", first.body());
    ASSERT_TRUE(thread) << thread.error();
    first.let_go = true;
    Result<JoinedThread> next = JoinedThread::start("joined-second", second.body());
    ASSERT_TRUE(next) << next.error();
    *thread = std::move(*next);
    EXPECT_TRUE(first.ended);
    second.let_go = true;
    thread->join();
    EXPECT_TRUE(second.ended);
    thread->join();  // nothing left to wait for
}

TEST(JoinedThread, ARefusedStartIsAFailureAndDropsItsBodyUnrun) {
    const RefuseThreadStarts refuse("joined-refused");
    auto held = std::make_shared<int>(0);
    bool ran = false;
    Result<JoinedThread> thread = JoinedThread::start("joined-refused", [held, &ran] { ran = true; });
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error(), "Resource temporarily unavailable");
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1) << "what the body held is kept";
}

}  // namespace
}  // namespace tamsel

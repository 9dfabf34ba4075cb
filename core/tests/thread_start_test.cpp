#include "thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "channel.h"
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

// The calling thread's name as the system shows it to every process.
std::string shown_name() {
    std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadStart, TheNameIsCutToTheFifteenBytesTheSystemShows) {
    const struct {
        const char* asked;
        const char* shown;
    } cases[] = {
        {"probe", "probe"},
        {"update-cleanup", "update-cleanup"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"sixteen-bytes-xy", "sixteen-bytes-x"},
        {"a name far longer than the system keeps", "a name far long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto [sender, receiver] = make_channel<std::pair<std::string, std::string>>();
        const Result<void> started = start_named_thread(c.asked, [sender = std::move(sender)] {
            char own[16] = {};
            ::pthread_getname_np(::pthread_self(), own, sizeof own);
            sender.send({shown_name(), own});
        });
        ASSERT_TRUE(started) << started.failure().message;
        const auto names = receiver.recv();  // ends once the thread sent or went
        ASSERT_TRUE(names) << "the body ran";
        EXPECT_EQ(names->first, c.shown);
        EXPECT_EQ(names->second, c.shown);
    }
}

TEST(ThreadStart, ABodyRunsOnceAndWhatItHoldsGoesWithItsThread) {
    auto [sender, receiver] = make_channel<int>();
    std::atomic<int> runs{0};
    ASSERT_TRUE(start_named_thread("once", [&runs, sender = std::move(sender)] {
        ++runs;
        sender.send(1);
    }));
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.recv(), std::nullopt) << "the body and its sender are gone";
    EXPECT_EQ(runs, 1);
}

// Runs in a child process: with every thread's stack asked to be 1 GiB and
// the address space held to what the process has now and 64 MiB more, the
// system has no stack to give, as when memory runs out. Reports on standard
// error and ends with 0 when the start came back as a failure and the body
// never ran.
void start_without_room_for_a_stack() {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, std::size_t{1} << 30);
    if (::pthread_setattr_default_np(&attributes) != 0) std::_Exit(2);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const auto limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (64L << 20));
    const rlimit address_space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) std::_Exit(3);

    static std::atomic<bool> ran{false};
    const Result<void> started = start_named_thread("refused", [] { ran = true; });
    if (started) std::_Exit(4);
    std::fprintf(stderr, "refused: %s\n", started.failure().message.c_str());
    std::_Exit(ran ? 5 : 0);
}

TEST(ThreadStart, AStartTheSystemRefusesIsAFailureInItsOwnWords) {
    // The child starts afresh from this program, with no thread of any
    // other test around.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_room_for_a_stack(), ::testing::ExitedWithCode(0),
                "refused: Resource temporarily unavailable");
}

TEST(ThreadStart, RefusedNamesFailOnlyWhileTheRefusalLives) {
    std::atomic<int> runs{0};
    {
        const RefuseThreadStarts refuse("refused-here");
        const Result<void> refused = start_named_thread("refused-here", [&runs] { ++runs; });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.failure().message, "Resource temporarily unavailable");

        const unsigned before = counted_threads_running();
        EXPECT_FALSE(start_counted_thread("refused-here", [&runs] { ++runs; }));
        EXPECT_EQ(counted_threads_running(), before) << "a refused counted thread is not counted";

        auto [sender, receiver] = make_channel<int>();
        ASSERT_TRUE(start_named_thread("other-name", [sender = std::move(sender)] { sender.send(1); }));
        EXPECT_EQ(receiver.recv(), 1) << "other names start";
    }
    auto [sender, receiver] = make_channel<int>();
    ASSERT_TRUE(start_named_thread("refused-here", [&runs, sender = std::move(sender)] {
        ++runs;
        sender.send(1);
    }));
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(runs, 1) << "only the start after the refusal ran";
}

TEST(ThreadStart, CountedThreadsAreCountedUntilWhatTheirBodyHoldsIsGone) {
    auto [go_sender, go] = make_channel<int>();
    // Held by the body: the count drops only after it is destroyed.
    struct Held {
        explicit Held(std::atomic<bool>& flag) : destroyed(flag) {}
        ~Held() { destroyed = true; }
        std::atomic<bool>& destroyed;
    };
    std::atomic<bool> destroyed{false};
    auto held = std::make_shared<Held>(destroyed);
    const unsigned before = counted_threads_running();
    // A thread's body is copyable: the receiver goes in shared.
    auto until_told = std::make_shared<Receiver<int>>(std::move(go));
    ASSERT_TRUE(start_counted_thread("counted", [until_told, held = std::move(held)] { until_told->recv(); }));
    EXPECT_EQ(counted_threads_running(), before + 1);
    go_sender.close();
    ASSERT_TRUE(wait_for_counted_threads(testing::kHangGuard));
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace tamsel

#include "channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "waits.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::kHangGuard;
using testing::wait_until;

// Whether a thread of this process sleeps (waits on a lock or a condition),
// as the system reports it.
bool sleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in brackets and may hold anything.
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// What happened, in the order it happened.
class Events {
public:
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> taken() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// recv() on a thread of its own, so that a test can see it end (or not).
struct WaitingReceiver {
    std::future<std::optional<int>> received;
    std::shared_ptr<std::atomic<pid_t>> thread = std::make_shared<std::atomic<pid_t>>(0);

    bool ended() const { return received.wait_for(0s) == std::future_status::ready; }
    // Until it sleeps in recv() or has ended.
    bool wait_until_asleep() const {
        return wait_until([&] {
            const pid_t id = *thread;
            return ended() || (id != 0 && sleeping(id));
        });
    }
};

WaitingReceiver recv_on_a_thread(Receiver<int> receiver) {
    WaitingReceiver waiting;
    auto result = std::make_shared<std::promise<std::optional<int>>>();
    waiting.received = result->get_future();
    // Detached: should recv() never end, the test fails without waiting for it.
    std::thread([receiver = std::move(receiver), result, thread = waiting.thread]() mutable {
        *thread = ::gettid();
        result->set_value(receiver.recv());
    }).detach();
    return waiting;
}

TEST(Channel, ABoundedSendWaitsUntilThereIsRoom) {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));

    Events events;
    std::atomic<pid_t> sending_thread{0};
    std::thread second([&, &sender = sender] {
        sending_thread = ::gettid();
        const bool sent = sender.send(2);
        events.add(sent ? "sent 2" : "2 refused");
    });
    // The second send finds the channel full and goes to sleep in it; a send
    // that did not wait would have said so by now.
    EXPECT_TRUE(wait_until([&] {
        const pid_t thread = sending_thread;
        return !events.taken().empty() || (thread != 0 && sleeping(thread));
    }));
    events.add("taking 1");
    EXPECT_EQ(receiver.recv(), 1);
    second.join();
    EXPECT_EQ(events.taken(), (std::vector<std::string>{"taking 1", "sent 2"}));
    EXPECT_EQ(receiver.try_recv(), 2);
}

TEST(Channel, ValuesComeInTheOrderSentAndTryRecvNeverWaits) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    for (int value = 1; value <= 100; ++value) ASSERT_TRUE(sender.send(value)) << value;
    for (int value = 1; value <= 100; ++value) EXPECT_EQ(receiver.try_recv(), value);
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(Channel, ValuesSentBeforeTheLastSenderWentAreStillReceived) {
    auto [sender, receiver] = make_channel<int>();
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    sender.close();
    EXPECT_EQ(receiver.recv(), 1);
    EXPECT_EQ(receiver.recv(), 2);
    EXPECT_EQ(receiver.recv(), std::nullopt);  // closed and empty: no wait
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(Channel, TheLastSenderGoingWakesAWaitingReceiverWithNothing) {
    // The ways a sender goes: closed, destroyed, or assigned over.
    const struct {
        const char* name;
        void (*drop)(std::optional<Sender<int>>& sender);
    } cases[] = {
        {"close", [](std::optional<Sender<int>>& s) { s->close(); }},
        {"destroyed", [](std::optional<Sender<int>>& s) { s.reset(); }},
        {"assigned over", [](std::optional<Sender<int>>& s) { *s = make_channel<int>().first; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [first_sender, receiver] = make_channel<int>();
        std::optional<Sender<int>> sender(std::move(first_sender));  // a moved-from sender holds nothing
        std::optional<Sender<int>> copy(*sender);
        WaitingReceiver waiting = recv_on_a_thread(std::move(receiver));
        ASSERT_TRUE(waiting.wait_until_asleep());
        copy.reset();
        EXPECT_FALSE(waiting.ended()) << "a sender is left";
        ASSERT_TRUE(waiting.wait_until_asleep());
        c.drop(sender);
        ASSERT_EQ(waiting.received.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(waiting.received.get(), std::nullopt);
    }
}

TEST(Channel, ASendAfterTheReceiverIsGoneFails) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    ASSERT_TRUE(sender.send(value));
    {
        Receiver<std::shared_ptr<int>> gone = std::move(receiver);
    }
    EXPECT_EQ(value.use_count(), 1) << "what waited in the channel went with the receiver";
    EXPECT_FALSE(sender.send(value));
    EXPECT_EQ(value.use_count(), 1) << "a refused value is dropped";
}

TEST(Channel, ASenderWaitingForRoomFailsWhenTheReceiverGoes) {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    std::atomic<pid_t> sending_thread{0};
    std::promise<bool> sent;
    std::future<bool> second = sent.get_future();
    std::thread waiting([&, &sender = sender] {
        sending_thread = ::gettid();
        sent.set_value(sender.send(2));
    });
    EXPECT_TRUE(wait_until([&] {
        const pid_t thread = sending_thread;
        return second.wait_for(0s) == std::future_status::ready || (thread != 0 && sleeping(thread));
    }));
    receiver.close();
    EXPECT_FALSE(second.get());
    waiting.join();
}

}  // namespace
}  // namespace tamsel

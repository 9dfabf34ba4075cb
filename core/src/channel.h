#pragma once
// A channel between threads: any number of senders, one receiver, optionally
// bounded.
//
//  - send() waits while a bounded channel is full; it gives false (and drops
//    the value) once the receiver is gone.
//  - recv() waits for a value; it gives nothing once every sender is gone and
//    the channel is empty. try_recv() never waits; ended() tells its empty
//    answer from one that stays empty.
//  - Dropping the last Sender closes the channel; dropping the Receiver makes
//    every later send fail and wakes senders that wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tamsel {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable readable;  // a value arrived, or the last sender left
    std::condition_variable writable;  // room appeared, or the receiver left
    std::deque<T> values;
    std::optional<size_t> capacity;
    size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { close(); }

    bool send(T value) const {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver_alive || !state_->capacity || state_->values.size() < *state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->values.push_back(std::move(value));
        lock.unlock();
        state_->readable.notify_one();
        return true;
    }

    // Gives up this sender's hold on the channel now.
    void close() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->readable.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { close(); }

    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->values.empty() || state_->senders == 0; });
        return take(lock);
    }

    std::optional<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }

    // Nothing more will come: every sender is gone and no value waits.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->values.empty();
    }

    // Stops taking values: later sends fail and waiting senders wake.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->values.clear();
        }
        state_->writable.notify_all();
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->values.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->values.front()));
        state_->values.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return value;
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel; with a capacity, send() waits while that many values wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<size_t> capacity = std::nullopt) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

// Asks the window for a frame as soon as possible: what a thread that sent a
// message calls after it. Callable from any thread at any time; once the
// window is gone it does nothing.
using RepaintFn = std::function<void()>;

}  // namespace tamsel

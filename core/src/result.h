#pragma once
// Result<T>: the value of an operation, or a failure that a user may see.
//
// A failure's message is a finished English sentence (or, for the lower
// layers, the system's own error text that a caller puts into a sentence).
// A layer whose callers need more than a text (the media layer's error codes)
// names its own failure type as the second parameter.

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamsel {

struct Failure {
    std::string message;
    // The work stopped because it was asked to, not because it went wrong.
    // Callers tell a cancel by this, never by the words of the message.
    bool cancelled = false;
    // A video whose pictures end before the end it states: where they end,
    // in seconds of the source, so that what there is can still be kept.
    std::optional<double> video_stops_at{};
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

// The system's own words for an errno value ("No such file or directory"),
// for a caller to put into its sentence. Safe on any thread, unlike strerror.
inline std::string errno_text(int error) { return std::generic_category().message(error); }

template <class T, class E = Failure>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& failure() const { return std::get<1>(state_); }
    // The failure's text, for the common failure type.
    const std::string& error() const
        requires std::is_same_v<E, Failure>
    {
        return failure().message;
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }
    const E& failure() const { return *failure_; }
    const std::string& error() const
        requires std::is_same_v<E, Failure>
    {
        return failure_->message;
    }

private:
    std::optional<E> failure_;
};

}  // namespace tamsel

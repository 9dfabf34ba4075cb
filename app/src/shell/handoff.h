#pragma once
// The single-instance hand-over: a second start gives the paths of its
// command line to the running instance over a Unix-domain socket and exits.
//
// The socket is "Orvane.Tamsel.sock" in a private folder ($XDG_RUNTIME_DIR,
// else /tmp/orvane-tamsel-<uid>); a lock file beside it lets one server run
// per user. A start takes that lock at once, before anything slow, and keeps
// it for its life; a start that finds it taken waits for the holder's socket
// to answer and hands its paths over. That wait lasts as long as the holder
// lives (the lock is the kernel's, given up when the holder ends however it
// ends), not for a set time: a holder slow to bring its window up on a busy
// machine is waited for, one that dies while starting is taken over. A message is a 4-byte little-endian count N, then N bytes of
// UTF-8: the absolute paths joined by single line feeds (N = 0 for none). The
// server answers the one byte 0x01 when it took the paths and otherwise just
// closes the connection. Both ends check that the other runs as the same user.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "result.h"

namespace tamsel {

namespace fs = std::filesystem;

inline constexpr std::uint32_t max_hand_off_bytes = 4'194'304;  // the most text a server reads
inline constexpr unsigned char hand_off_taken = 0x01;           // the server's one reply
inline constexpr std::string_view hand_off_socket_name = "Orvane.Tamsel.sock";
inline constexpr std::string_view hand_off_lock_name = "Orvane.Tamsel.lock";

// What a hand-over asks of the running window: come to the front (always,
// also for no paths) and add the paths as if they had been dropped on it.
struct HandOff {
    bool raise = true;
    std::vector<fs::path> paths;
};

// [SECTION] The folder

// The socket's folder: $XDG_RUNTIME_DIR when it is set to an absolute path,
// else "orvane-tamsel-<uid>" in `fallback_base`, created when missing. None
// when the folder is not private to this user (then nothing is handed over).
std::optional<fs::path> hand_off_folder(const fs::path& fallback_base = "/tmp");

// `base`/"orvane-tamsel-<uid>", created with mode 0700 when missing, then
// checked with check_no_one_else_may_enter.
Result<fs::path> private_hand_off_folder(const fs::path& base, uid_t owner);

// Whether `folder` is a real folder (not a link) owned by `owner` that no one
// else may enter, read or write (no group or other permission bits).
Result<void> check_no_one_else_may_enter(const fs::path& folder, uid_t owner);

// [SECTION] The message

// The message text for these paths, or none when a path cannot travel: one
// with a carriage return, a line feed or bytes that are not UTF-8.
std::optional<std::string> hand_off_text(const std::vector<fs::path>& paths);

// The count and the text as they go over the socket.
std::string encode_hand_off(std::string_view text);

// The paths of a message text: lines split at line feeds, a carriage return
// right before a line feed removed, empty lines skipped, every other line
// (untrimmed) one path. None when the text is not UTF-8 or a line is not an
// absolute path: a relative one could only be read against the wrong folder.
std::optional<std::vector<fs::path>> decode_hand_off(std::string_view text);

// Each path made absolute against `current` (the current folder when empty);
// the empty path stays as it is.
std::vector<fs::path> absolute_hand_off_paths(const std::vector<fs::path>& paths, const fs::path& current = {});

// [SECTION] Server and client

struct HandOffOptions {
    fs::path folder;                                  // from hand_off_folder
    std::chrono::milliseconds connect_timeout{3000};  // client: to reach the server
    std::chrono::milliseconds reply_timeout{5000};    // client: to send and hear the reply
    std::chrono::milliseconds read_timeout{5000};     // server: for a whole message
    // A start that finds the claim taken waits for the holder's socket to
    // answer while the holder lives. This only bounds that wait for a holder
    // that hangs alive before its window: a healthy one answers well within
    // it however loaded the machine, and one that dies ends the wait at once.
    std::chrono::milliseconds claimed_wait{std::chrono::minutes(2)};
    // The clock of that wait and the pause between its tries; empty: the
    // steady clock and a short sleep.
    std::function<std::chrono::steady_clock::time_point()> now{};
    std::function<void()> pause{};
};

// [SECTION] The claim

// The right to be this user's one server: the lock on the lock file beside
// the socket, held until the claim is dropped. The lock goes with the open
// file, so a claim is not shared with programs this process starts.
class HandOffClaim {
public:
    HandOffClaim(HandOffClaim&& other) noexcept;
    HandOffClaim& operator=(HandOffClaim&& other) noexcept;
    HandOffClaim(const HandOffClaim&) = delete;
    HandOffClaim& operator=(const HandOffClaim&) = delete;
    ~HandOffClaim();

    const fs::path& folder() const { return folder_; }

private:
    friend Result<std::optional<HandOffClaim>> claim_hand_off(const fs::path& folder);
    HandOffClaim(int fd, fs::path folder) : fd_(fd), folder_(std::move(folder)) {}
    int fd_ = -1;
    fs::path folder_;
};

// Takes the claim in `folder` without waiting: none when another holds it, a
// failure when the lock file can't be opened or locked.
Result<std::optional<HandOffClaim>> claim_hand_off(const fs::path& folder);

// What a windowed start is to do.
enum class StartRole {
    first,        // it holds the claim: open the window and serve with it
    handed_over,  // the running instance took the paths: end
    alone,        // no hand-over and no claim: open a window of its own
};

struct StartDecision {
    StartRole role = StartRole::alone;
    std::optional<HandOffClaim> claim;  // with `first`
};

// Claims the place, or hands the paths to the one who holds it. While the
// holder's socket is not up yet (it makes it once its window exists), this
// tries again for as long as the holder lives, and takes the claim itself
// when the holder ends meanwhile (claimed_wait only guards against a holder
// that hangs). Paths that cannot travel still claim.
StartDecision claim_or_hand_off(const std::vector<fs::path>& paths, const HandOffOptions& options);

// Takes each hand-over on the thread "hand-off". That thread never touches
// the window: it gives every hand-over to `sink` and then calls `repaint` so
// that the window's loop wakes and drains it.
using HandOffSink = std::function<void(HandOff)>;

// A sink that sends every hand-over down the forwarded channel.
inline HandOffSink forward_hand_offs(Sender<HandOff> sender) {
    return [sender = std::move(sender)](HandOff hand_off) { sender.send(std::move(hand_off)); };
}

// The running server. Clients are served side by side, so one that stalls
// holds up no other; each has read_timeout for its whole message. Stopping
// (or dropping the server) ends and joins the thread and removes the socket.
class HandOffServer {
public:
    // Fails, leaving everything in place, when another server of this user
    // runs (its lock is held, or its socket answers); a socket file that no
    // one answers any more is replaced.
    static Result<HandOffServer> start(const HandOffOptions& options, HandOffSink sink,
                                       std::function<void()> repaint = {});
    // The same with a claim taken earlier in options.folder, kept for the
    // server's life.
    static Result<HandOffServer> start(const HandOffOptions& options, HandOffClaim claim, HandOffSink sink,
                                       std::function<void()> repaint = {});

    HandOffServer(HandOffServer&&) noexcept;
    HandOffServer& operator=(HandOffServer&&) noexcept;
    ~HandOffServer();

    void stop();
    fs::path socket_path() const;

private:
    struct State;
    explicit HandOffServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Gives the paths (made absolute) to the running instance; true only when it
// answered that it took them. Every failure is silent: the caller then opens
// its own window.
bool send_hand_off(const std::vector<fs::path>& paths, const HandOffOptions& options);

}  // namespace tamsel

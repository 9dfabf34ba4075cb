// The hand-over socket: the private folder, the message, the server thread and
// the client.

#include "shell/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "thread_start.h"
#include "utf8.h"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; more wait in the listen queue.
constexpr size_t max_connections = 16;

// Owns one descriptor and closes it on reset or destruction. A moved-from Fd holds -1, and release
// hands the descriptor over without closing it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A path as the sentences below name it.
std::string shown(const fs::path& path) { return name_in_sentence(path.native()); }

// Milliseconds left until `deadline` for poll, rounded up; 0 once passed.
int poll_wait(Clock::time_point deadline) {
    // 1.2 ms left gives 2 ms, so poll never wakes just before the deadline.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Capped at 60 000 ms so the int conversion can't overflow; callers loop and compute the wait
    // again.
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        // The wait is recomputed on every pass, so an EINTR retry never stretches past the
        // deadline. Any revents, including an error or a hang-up, counts as ready.
        const int ready = ::poll(&entry, 1, poll_wait(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the field is refused; the
    // memcpy copies size + 1 bytes to include it.
    if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// Non-blocking, so connect, accept, recv and send return EINPROGRESS or EAGAIN instead of
// blocking; CLOEXEC keeps the descriptor out of children such as zenity.
Fd unix_socket() { return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

bool peer_is(int fd, uid_t uid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the peer's uid. A failed call or a short answer counts as a different
    // user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == uid;
}

enum class Reach { connected, busy, absent };

// One connection attempt; `busy` when the server's queue is full.
Reach connect_once(const Fd& fd, const sockaddr_un& address, Clock::time_point deadline) {
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return Reach::connected;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Reach::busy;
        if (errno != EINPROGRESS) return Reach::absent;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return Reach::busy;
        int error = 0;
        socklen_t size = sizeof error;
        // After EINPROGRESS, SO_ERROR holds the outcome of the connect.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return Reach::absent;
        return Reach::connected;
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a reader that has gone away into an error instead of SIGPIPE. Partial
        // sends advance the view, EAGAIN waits until the deadline, and a return of 0 counts as
        // failure.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// [SECTION] The folder

Result<void> check_no_one_else_may_enter(const fs::path& folder, uid_t owner) {
    const std::string start = "The hand-over folder " + shown(folder) + " can’t be used: ";
    struct stat info {};
    // lstat judges a link itself, not its target. The checks return the first failure in order,
    // and any group or other bit fails, so 0700 passes and 0710 does not.
    if (::lstat(folder.c_str(), &info) != 0) return fail(start + errno_text(errno) + ".");
    if (S_ISLNK(info.st_mode)) return fail(start + "it is a link.");
    if (!S_ISDIR(info.st_mode)) return fail(start + "it is not a folder.");
    if (info.st_uid != owner) return fail(start + "it belongs to another user.");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return fail(start + "other users have access to it.");
    return {};
}

Result<fs::path> private_hand_off_folder(const fs::path& base, uid_t owner) {
    // The folder is named after the uid: uid 1000 gives base/orvane-tamsel-1000. EEXIST is
    // accepted because the check that follows refuses a folder someone else made or opened up.
    const fs::path folder = base / ("orvane-tamsel-" + fmt::format("{}", owner));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("The hand-over folder " + shown(folder) + " couldn’t be created: " + errno_text(errno) + ".");
    }
    if (auto checked = check_no_one_else_may_enter(folder, owner); !checked) return checked.failure();
    return folder;
}

std::optional<fs::path> hand_off_folder(const fs::path& fallback_base) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An absolute XDG_RUNTIME_DIR is used as it is. If it fails the check there is no fallback,
    // only nullopt; an unset or relative value falls back to the private folder.
    if (runtime != nullptr && fs::path(runtime).is_absolute()) {
        if (!check_no_one_else_may_enter(runtime, ::geteuid())) return std::nullopt;
        return fs::path(runtime);
    }
    auto folder = private_hand_off_folder(fallback_base, ::geteuid());
    if (!folder) return std::nullopt;
    return std::move(folder).value();
}

// [SECTION] The message

std::optional<std::string> hand_off_text(const std::vector<fs::path>& paths) {
    std::string text;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& bytes = paths[i].native();
        // The newline separates paths, so any path holding CR or LF can't travel and fails the
        // whole list, as does invalid UTF-8. An empty list gives an empty text.
        if (bytes.find_first_of("\r\n") != std::string::npos || !is_valid_utf8(bytes)) return std::nullopt;
        if (i > 0) text += '\n';
        text += bytes;
    }
    return text;
}

std::string encode_hand_off(std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::string message;
    message.reserve(4 + text.size());
    // A 4-byte little-endian length: 300 bytes gives 0x2C 0x01 0x00 0x00. Callers bound the text
    // by max_hand_off_bytes first.
    for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((size >> shift) & 0xFF);
    message += text;
    return message;
}

std::optional<std::vector<fs::path>> decode_hand_off(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::vector<fs::path> paths;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A CR is stripped only before a newline, so CRLF lines decode like LF lines. Empty lines
        // are skipped.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            // Clients send absolute paths; a relative one has lost its folder.
            if (!line.starts_with('/')) return std::nullopt;
            paths.emplace_back(std::string(line));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return paths;
}

std::vector<fs::path> absolute_hand_off_paths(const std::vector<fs::path>& paths, const fs::path& current) {
    fs::path base = current;
    if (base.empty()) {
        std::error_code error;
        // If the current folder can't be read, the error leaves `base` empty.
        base = fs::current_path(error);
    }
    std::vector<fs::path> absolute;
    absolute.reserve(paths.size());
    for (const fs::path& path : paths) {
        // Without a current folder a relative path goes as it is.
        absolute.push_back(path.empty() || path.is_absolute() || base.empty() ? path : base / path);
    }
    return absolute;
}

// [SECTION] The claim

HandOffClaim::HandOffClaim(HandOffClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

HandOffClaim& HandOffClaim::operator=(HandOffClaim&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up the lock this claim held before it takes the
        // other's.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

HandOffClaim::~HandOffClaim() {
    if (fd_ >= 0) ::close(fd_);  // gives up the lock
}

Result<std::optional<HandOffClaim>> claim_hand_off(const fs::path& folder) {
    // Three outcomes: a failure, an empty optional when another process holds the lock, or the
    // claim.
    if (auto checked = check_no_one_else_may_enter(folder, ::geteuid()); !checked) return checked.failure();
    const fs::path lock_path = folder / hand_off_lock_name;
    // O_NOFOLLOW refuses a link left at the lock's name.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return fail("The hand-over lock " + shown(lock_path) + " couldn’t be opened: " + errno_text(errno) + ".");
    }
    for (;;) {
        // LOCK_NB means the call never waits for a holder. The lock lasts as long as the
        // descriptor stays open, which the claim guarantees.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<HandOffClaim>();
        return fail("The hand-over lock " + shown(lock_path) + " couldn’t be taken: " + errno_text(errno) + ".");
    }
    // release hands the descriptor to the claim, so the Fd destructor doesn't close it and drop
    // the lock.
    return std::optional<HandOffClaim>(HandOffClaim(lock.release(), folder));
}

// [SECTION] Server

namespace {

// Read state of one accepted client. The deadline is set at accept, and the connection is dropped
// once it passes, complete or not.
struct Connection {
    Fd fd;
    Clock::time_point deadline;
    char header[4] = {};
    size_t header_got = 0;
    std::string text;  // zero-filled to the count once the header is in
    size_t text_got = 0;
};

enum class Progress { waiting, complete, dropped };

// Reads what has arrived, never past the message.
Progress read_some(Connection& connection) {
    for (;;) {
        char* target = nullptr;
        size_t want = 0;
        // The 4-byte header comes first, then exactly its count of text bytes. Never asking for
        // more than `want` leaves anything past the message unread.
        if (connection.header_got < 4) {
            target = connection.header + connection.header_got;
            want = 4 - connection.header_got;
        } else {
            if (connection.text_got == connection.text.size()) return Progress::complete;
            target = connection.text.data() + connection.text_got;
            want = connection.text.size() - connection.text_got;
        }
        const ssize_t got = ::recv(connection.fd.get(), target, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return Progress::waiting;
        // 0 means the client closed before the whole message arrived.
        if (got <= 0) return Progress::dropped;
        if (connection.header_got < 4) {
            connection.header_got += static_cast<size_t>(got);
            if (connection.header_got < 4) continue;
            std::uint32_t size = 0;
            // Decoded from byte 3 down, which matches the little-endian order of encode_hand_off.
            // The size is checked before anything is allocated. A count of 0 leaves an empty text,
            // which the next pass reports complete.
            for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(connection.header[i]);
            if (size > max_hand_off_bytes) return Progress::dropped;  // refused unread
            connection.text.assign(size, '\0');
        } else {
            connection.text_got += static_cast<size_t>(got);
        }
    }
}

}  // namespace

// Shared by the owning HandOffServer and the "hand-off" thread, which reaches it through a raw
// pointer. `thread` is declared last, so it is destroyed before the other members.
struct HandOffServer::State {
    HandOffOptions options;
    HandOffSink sink;
    std::function<void()> repaint;
    fs::path socket_path;
    std::optional<HandOffClaim> claim;
    Fd listener;
    Fd wake;
    ino_t socket_inode = 0;
    dev_t socket_device = 0;
    JoinedThread thread;

    void serve();
    void accept_all(std::vector<Connection>& connections);
    void finish(Connection& connection);
};

void HandOffServer::State::accept_all(std::vector<Connection>& connections) {
    // Accepts until the queue is empty (EAGAIN) or the limit is reached; anyone left waits in the
    // backlog.
    while (connections.size() < max_connections) {
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // The Fd destructor closes the unwanted client at once.
        if (!peer_is(client.get(), ::geteuid())) continue;  // another user: closed unheard
        Connection connection;
        connection.fd = std::move(client);
        connection.deadline = Clock::now() + options.read_timeout;
        connections.push_back(std::move(connection));
    }
}

void HandOffServer::State::finish(Connection& connection) {
    auto paths = decode_hand_off(connection.text);
    // A message that doesn't decode gets no reply; the client sees the connection close and counts
    // it as refused.
    if (!paths) return;
    const char reply = static_cast<char>(hand_off_taken);
    // The client may already be gone; it then opens its own window.
    [[maybe_unused]] const ssize_t sent = ::send(connection.fd.get(), &reply, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    connection.fd.reset();
    try {
        if (sink) sink(HandOff{true, std::move(*paths)});
        if (repaint) repaint();
    } catch (...) {
        // A failing sink loses this hand-over, not the server.
    }
}

void HandOffServer::State::serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> entries;
    for (;;) {
        entries.clear();
        entries.push_back({wake.get(), POLLIN, 0});
        // entries[0] is the wake eventfd, entries[1] the listener, and entries[i + 2] connection
        // i. The listener asks for nothing while the connection table is full.
        entries.push_back({listener.get(), static_cast<short>(connections.size() < max_connections ? POLLIN : 0), 0});
        // The wait is at most a minute, and shorter when a connection's deadline comes sooner, so
        // expired reads are dropped on time.
        Clock::time_point soonest = Clock::now() + std::chrono::minutes(1);
        for (const Connection& connection : connections) {
            entries.push_back({connection.fd.get(), POLLIN, 0});
            soonest = std::min(soonest, connection.deadline);
        }
        const int ready = ::poll(entries.data(), entries.size(), poll_wait(soonest));
        if (ready < 0 && errno != EINTR) return;
        // Any event on the eventfd ends the thread; the vector's destructor closes the open
        // connections.
        if (ready > 0 && entries[0].revents != 0) return;

        for (size_t i = 0; ready > 0 && i < connections.size(); ++i) {
            if (entries[i + 2].revents == 0) continue;
            Connection& connection = connections[i];
            switch (read_some(connection)) {
                case Progress::waiting:
                    break;
                case Progress::complete:
                    finish(connection);
                    connection.fd.reset();
                    break;
                case Progress::dropped:
                    connection.fd.reset();
                    break;
            }
        }
        const auto now = Clock::now();
        // Erased only after the reading loop, so the entries indexes still matched the connections
        // during it.
        std::erase_if(connections, [&](const Connection& connection) {
            return !connection.fd || connection.deadline <= now;
        });
        // Accepted after the erase, so slots freed in this pass can be filled.
        if (ready > 0 && entries[1].revents != 0) accept_all(connections);
    }
}

HandOffServer::HandOffServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HandOffServer::HandOffServer(HandOffServer&&) noexcept = default;
HandOffServer& HandOffServer::operator=(HandOffServer&& other) noexcept {
    if (this != &other) {
        // Stops this object's own server before taking the other's.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
HandOffServer::~HandOffServer() { stop(); }

fs::path HandOffServer::socket_path() const { return state_ ? state_->socket_path : fs::path(); }

void HandOffServer::stop() {
    if (!state_) return;
    const std::uint64_t one = 1;
    // Writing to the eventfd wakes the poll in serve; the join must finish before the socket is
    // touched.
    [[maybe_unused]] const ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
    state_->thread.join();
    // Remove the socket only while it is still the one bound here.
    struct stat info {};
    // Comparing inode and device means a socket that another instance bound at the same path,
    // after replacing ours, is not unlinked.
    if (::lstat(state_->socket_path.c_str(), &info) == 0 && info.st_ino == state_->socket_inode &&
        info.st_dev == state_->socket_device) {
        ::unlink(state_->socket_path.c_str());
    }
    state_.reset();  // closes the socket, then gives up the lock
}

Result<HandOffServer> HandOffServer::start(const HandOffOptions& options, HandOffSink sink,
                                           std::function<void()> repaint) {
    // An empty claim means another process holds the lock.
    Result<std::optional<HandOffClaim>> claim = claim_hand_off(options.folder);
    if (!claim) return claim.failure();
    if (!*claim) return fail("Another instance of Tamsel already takes hand-overs.");
    return start(options, std::move(**claim), std::move(sink), std::move(repaint));
}

Result<HandOffServer> HandOffServer::start(const HandOffOptions& options, HandOffClaim claim, HandOffSink sink,
                                           std::function<void()> repaint) {
    // The folder is checked again because a claim may be passed in, and it must have been taken in
    // this same folder.
    if (auto checked = check_no_one_else_may_enter(options.folder, ::geteuid()); !checked) return checked.failure();
    if (claim.folder() != options.folder) return fail("The hand-over claim was taken in another folder.");
    auto state = std::make_unique<State>();
    state->claim.emplace(std::move(claim));
    state->options = options;
    state->sink = std::move(sink);
    state->repaint = std::move(repaint);
    state->socket_path = options.folder / hand_off_socket_name;
    const fs::path& path = state->socket_path;
    const auto address = socket_address(path);
    if (!address) return fail("The hand-over socket’s path is too long: " + shown(path) + ".");
    const std::string running = "Another instance of Tamsel already takes hand-overs.";

    // Whatever is left at the socket's name: a socket no one answers is
    // replaced; one that answers, or anything else, stays.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            return fail("The hand-over socket " + shown(path) + " can’t be made: something else has its name.");
        }
        Fd probe = unix_socket();
        if (!probe) return fail("The hand-over socket couldn’t be made: " + errno_text(errno) + ".");
        // The probe is non-blocking. A successful connect, or any error other than ECONNREFUSED
        // (such as EAGAIN from a full queue), is taken as a running server.
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ||
            errno != ECONNREFUSED) {
            return fail(running);
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail("The old hand-over socket " + shown(path) + " couldn’t be removed: " + errno_text(errno) +
                        ".");
        }
    } else if (errno != ENOENT) {
        return fail("The hand-over socket " + shown(path) + " can’t be made: " + errno_text(errno) + ".");
    }

    state->listener = unix_socket();
    if (!state->listener) return fail("The hand-over socket couldn’t be made: " + errno_text(errno) + ".");
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail("The hand-over socket " + shown(path) + " couldn’t be made: " + errno_text(errno) + ".");
    }
    // Mode 0600 is set after bind, and lstat records the inode that stop compares. errno is saved
    // first because unlink may change it.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
        ::listen(state->listener.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail("The hand-over socket " + shown(path) + " couldn’t be made: " + errno_text(error) + ".");
    }
    state->socket_inode = info.st_ino;
    state->socket_device = info.st_dev;

    state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake) {
        ::unlink(path.c_str());
        return fail("The hand-over thread couldn’t be started: " + errno_text(errno) + ".");
    }
    // The raw pointer stays valid after `state` moves into the HandOffServer, since the State
    // itself doesn't move; stop joins the thread before the State is released.
    Result<JoinedThread> thread = JoinedThread::start("hand-off", [raw = state.get()] { raw->serve(); });
    if (!thread) {
        ::unlink(path.c_str());
        return fail("The hand-over thread couldn’t be started: " + thread.error() + ".");
    }
    state->thread = std::move(*thread);
    return HandOffServer(std::move(state));
}

// [SECTION] Client

namespace {

enum class Delivery { taken, refused, unreachable };

// One hand-over of `text`: `unreachable` when no socket answers at all (none
// made yet, or one left by a process that ended), `refused` when a server
// answered but did not take the paths.
Delivery deliver(const std::string& text, const HandOffOptions& options) {
    const auto address = socket_address(options.folder / hand_off_socket_name);
    if (!address) return Delivery::refused;

    const auto connect_deadline = Clock::now() + options.connect_timeout;
    Fd fd;
    for (;;) {
        // Each attempt uses a new socket.
        fd = unix_socket();
        if (!fd) return Delivery::refused;
        const Reach reach = connect_once(fd, *address, connect_deadline);
        if (reach == Reach::connected) break;
        if (reach == Reach::absent) return Delivery::unreachable;
        if (Clock::now() >= connect_deadline) return Delivery::refused;
        // The server's queue is full: try again shortly.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                              connect_deadline - Clock::now()));
    }
    // A socket served by another user gets no paths.
    if (!peer_is(fd.get(), ::geteuid())) return Delivery::refused;

    if (!send_all(fd.get(), encode_hand_off(text), Clock::now() + options.reply_timeout)) return Delivery::refused;
    // The reply gets its own timeout, counted from the end of sending.
    const auto reply_deadline = Clock::now() + options.reply_timeout;
    for (;;) {
        unsigned char reply = 0;
        const ssize_t got = ::recv(fd.get(), &reply, 1, 0);
        // Any byte other than hand_off_taken is a refusal, and so is a close without a reply (got
        // == 0).
        if (got == 1) return reply == hand_off_taken ? Delivery::taken : Delivery::refused;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN && wait_for(fd.get(), POLLIN, reply_deadline)) continue;
        return Delivery::refused;
    }
}

std::optional<std::string> travelling_text(const std::vector<fs::path>& paths) {
    // Relative paths are resolved against this process's current folder, since the server's
    // differs. Text larger than max_hand_off_bytes can't travel.
    auto text = hand_off_text(absolute_hand_off_paths(paths));
    if (!text || text->size() > max_hand_off_bytes) return std::nullopt;
    return text;
}

}  // namespace

// False when the paths can't travel, when the folder fails its check, or when the server doesn't
// take them.
bool send_hand_off(const std::vector<fs::path>& paths, const HandOffOptions& options) {
    const auto text = travelling_text(paths);
    if (!text) return false;
    if (!check_no_one_else_may_enter(options.folder, ::geteuid())) return false;
    return deliver(*text, options) == Delivery::taken;
}

StartDecision claim_or_hand_off(const std::vector<fs::path>& paths, const HandOffOptions& options) {
    // options.now and options.pause, when set, take the place of the steady clock and the 20 ms
    // sleep.
    const auto now = [&options] { return options.now ? options.now() : Clock::now(); };
    const auto text = travelling_text(paths);
    const auto deadline = now() + options.claimed_wait;
    for (;;) {
        Result<std::optional<HandOffClaim>> claim = claim_hand_off(options.folder);
        // Taking the lock makes this process the first; the claim goes back to the caller.
        if (claim && *claim) return {StartRole::first, std::move(*claim)};
        // Without a lock to go by, a missing socket means that no one serves.
        if (!claim) return {send_hand_off(paths, options) ? StartRole::handed_over : StartRole::alone, std::nullopt};
        // The lock is held elsewhere but the paths can't travel: the default-constructed decision.
        if (!text) return {};
        const Delivery delivery = deliver(*text, options);
        if (delivery == Delivery::taken) return {StartRole::handed_over, std::nullopt};
        // Unreachable means the holder hasn't bound its socket yet, so the loop retries until
        // claimed_wait has passed; a refusal ends it at once.
        if (delivery == Delivery::refused || now() >= deadline) return {};
        // The holder is still on its way to its socket.
        if (options.pause) {
            options.pause();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace tamsel

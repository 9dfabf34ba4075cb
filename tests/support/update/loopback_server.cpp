/*
 * Serves canned HTTP answers on a loopback port the system picks. The constructor binds and starts
 * the accepting thread, which gives each connection its own thread running serve; that thread
 * reads one request head, looks up the answer under the mutex and writes it, shaped by the
 * answer's switches. The shared stopping_ flag is checked at least every 50 ms by every thread,
 * which lets the destructor join them all.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "test_support.h"

namespace tamsel::testing {
namespace {

// Waits up to 50 ms for `fd` to be readable.
bool readable(int fd) {
    // A timeout or a poll error both read as "not readable", so callers simply loop and look at
    // stopping_ again.
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 50) > 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE ending the
        // test program. A partial send leaves the rest for the next turn.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Any other code gets this generic phrase; clients go by the number.
        default: return "Status";
    }
}

}  // namespace

LoopbackServer::LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so bind takes a free port and getsockname reads
    // back which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    // The thread starts only after port_ is set, since it may run at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    // The acceptor must be joined first: it is the only one that appends to connections_, and it
    // does so without the lock.
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
}

void LoopbackServer::set(const std::string& path, LoopbackAnswer answer) {
    const std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void LoopbackServer::serve_folder(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    folder_ = folder;
}

std::string LoopbackServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<std::string> LoopbackServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::accept_loop() {
    while (!stopping_) {
        // Polling rather than blocking in accept lets the loop see stopping_ within 50 ms.
        if (!readable(listener_)) continue;
        // SOCK_CLOEXEC keeps the connection out of programs the tests start.
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void LoopbackServer::serve(int connection) {
    std::string head;
    // Stops at the blank line ending the head, at 64 KiB, at end of stream or on stopping; a
    // request body is never read.
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65'536) {
        if (!readable(connection)) continue;
        char buffer[4096];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
    }
    const size_t path_start = head.find(' ');
    const size_t path_end = path_start == std::string::npos ? std::string::npos : head.find(' ', path_start + 1);
    // The text between the first two spaces: "GET /latest.json HTTP/1.1" gives "/latest.json".
    // With fewer than two spaces the path is empty and misses every lookup.
    const std::string path =
        path_end == std::string::npos ? std::string() : head.substr(path_start + 1, path_end - path_start - 1);
    LoopbackAnswer answer = loopback_answer(404, "not here\n");
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(head);
        // An exact set path wins over the folder; a folder path containing ".." is never looked
        // up.
        if (const auto found = answers_.find(path); found != answers_.end()) {
            answer = found->second;
        } else if (!folder_.empty() && path.starts_with("/") && path.find("..") == std::string::npos) {
            if (std::filesystem::is_regular_file(folder_ + path)) answer = loopback_answer(200, read_file(folder_ + path));
        }
    }
    if (answer.stall) {
        while (!stopping_) readable(connection);
    } else {
        std::string body = answer.body;
        // The byte is added before Content-Length is computed, so the header announces it.
        if (answer.extra_byte) body += 'x';
        std::string sent = body;
        if (answer.short_body && !sent.empty()) sent.pop_back();
        int status = answer.status;
        std::string headers;
        if (!answer.redirect_to.empty()) {
            // Only a plain 200 becomes 302; any other status set by the test is kept.
            if (status == 200) status = 302;
            headers += "Location: " + answer.redirect_to + "\r\n";
        }
        const std::string response = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                                 status, reason(status), body.size(), headers);
        if (!send_all(connection, response)) {
            // the client has gone
        } else if (answer.trickle.count() > 0) {
            const std::string_view bytes = sent;
            // Each byte waits out the full pause before it is sent, so an N-byte body takes at
            // least N pauses.
            for (size_t at = 0; at < bytes.size() && !stopping_; ++at) {
                // Pauses in short steps, so that a stopping server never waits
                // for a whole one.
                const auto due = std::chrono::steady_clock::now() + answer.trickle;
                while (!stopping_ && std::chrono::steady_clock::now() < due) {
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
                }
                if (stopping_ || !send_all(connection, bytes.substr(at, 1))) break;
            }
        } else {
            send_all(connection, sent);
        }
    }
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
}

}  // namespace tamsel::testing

#pragma once
// Test support, never shipped: a small HTTP/1.1 server on 127.0.0.1 with
// switches for the ways a real server goes wrong. One thread accepts, one
// thread serves each connection; every connection is closed after one answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::testing {

struct LoopbackAnswer {
    int status = 200;
    std::string body;
    bool extra_byte = false;   // one byte more than the body (announced as such)
    bool short_body = false;   // Content-Length says the body, one byte less is sent
    bool stall = false;        // read the request, then never answer
    std::string redirect_to;   // a Location header (with status 302 unless set)
    // The body one byte at a time, with this pause before each byte.
    std::chrono::milliseconds trickle{0};
};

inline LoopbackAnswer loopback_answer(int status, std::string body) {
    LoopbackAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Paths not set answer 404, or with a folder given, the file at that
    // path under the folder (200) when there is one.
    void set(const std::string& path, LoopbackAnswer answer);
    void serve_folder(const std::string& folder);
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "") const;  // "http://127.0.0.1:{port}{path}"
    // Each request's head (request line and headers) as received.
    std::vector<std::string> requests() const;

private:
    void accept_loop();
    void serve(int connection);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, LoopbackAnswer> answers_;
    std::string folder_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tamsel::testing

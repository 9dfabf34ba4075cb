#pragma once
// Raw peers for the hand-over tests: a client that sends whatever bytes a
// test gives it, and the reading of whatever the server answers.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "waits.h"

namespace tamsel::testing {

// A connected socket, closed at the end.
class RawPeer {
public:
    explicit RawPeer(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        // A server that never answers fails the test, not the run.
        timeval wait{std::chrono::seconds(kHangGuard).count(), 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // "reply 1" for the byte 0x01, "closed" when the server hung up without
    // a word, "silent" when nothing came before the hang guard.
    std::string answer() const {
        unsigned char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        if (got == 1) return "reply " + std::to_string(byte);
        if (got == 0 || errno == ECONNRESET) return "closed";
        return "silent";
    }

private:
    int fd_ = -1;
};

}  // namespace tamsel::testing

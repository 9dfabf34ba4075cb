#pragma once
// Requests to the update server: the base address, the release-information
// address, the user agent, one HTTP(S) GET through libcurl and its body.
//
// Contracts:
//  - `http_get` checks the address itself before anything touches the
//    network, then returns once the answer's status is known; the body is
//    read afterwards, piece by piece, while the transfer goes on.
//  - TLS certificates and host names are always verified. Redirects are
//    followed up to 10 times, never from https to http. The body arrives as
//    the server sent it (no content decoding): the signature covers those
//    bytes.
//  - At most about 256 KiB of an answer wait in memory for the reader; a cap
//    on the body is enforced as it arrives.
//  - Failures are the short lower-case phrases of `network_error_text`.
//  - Memory that runs out, in a libcurl callback too, is std::bad_alloc
//    thrown from `http_get` or the body readers, never through libcurl.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tamsel {

// The base address: `TAMSEL_BASE_URL` when it is a usable http(s) address,
// else the built-in one; without trailing "/".
std::string update_base_url();

// The name of this program's release files on the server.
inline constexpr std::string_view artifact_name = "tamsel-linux";
// "{base}/mac-apps/tamsel-linux/latest.json"
std::string release_info_address(std::string_view base);
// "Tamsel/1.0.0 (Linux; glibc 2.36; x64)"
std::string user_agent();

// An address split the way the request uses it.
struct HttpAddress {
    bool secure = false;
    std::string host;  // a bracketed IPv6 literal keeps its brackets
    std::uint16_t port = 0;
    std::string path;  // from the first "/" of the rest, query included; "/" when none
};
// Nothing for an address that the request refuses ("the address is invalid").
std::optional<HttpAddress> parse_http_address(std::string_view address);

// How long a request may wait. The defaults are the program's; tests
// shorten them.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    // Nothing received for this long, from the start of the request or since
    // the last piece of the answer, ends the request ("timed out"). Time
    // that the reader spends between reads does not count.
    std::chrono::milliseconds receive{60'000};
    // A server that keeps sending a byte now and then would restart the
    // receive timeout for ever: below this many bytes a second for
    // `low_speed_time`, or after `total` in all, the request ends ("timed
    // out").
    long low_speed_bytes_per_second = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds total{30 * 60 * 1000};
};

struct HttpTransfer;  // the libcurl handles of one request

// The answer of one GET. Releasing it ends the request and closes its
// handles.
struct HttpResponse {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> content_length;
    std::unique_ptr<HttpTransfer> transfer;

    HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();
};

Result<HttpResponse> http_get(std::string_view address, std::string_view user_agent, const HttpTimeouts& timeouts = {});

// The next piece of the body, at most `max` bytes; empty when the body ended.
Result<std::string> read_body_part(HttpResponse& response, size_t max);

// The whole body; more than `cap` bytes give "the answer is too large".
Result<std::string> read_body_capped(HttpResponse& response, size_t cap);

// The short text for a libcurl result code.
std::string network_error_text(int code);

}  // namespace tamsel

#include "update/requests.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "release_identity.h"
#include "update/release.h"
#include "utf8.h"

namespace tamsel {
namespace {

using Clock = std::chrono::steady_clock;

// The answer waits in memory up to about this much before libcurl is asked
// to pause the transfer until the reader takes some.
constexpr size_t held_body_bytes = 262'144;
// Pieces in which `read_body_capped` reads.
constexpr size_t capped_read_piece = 65'536;

const std::string invalid_address = "the address is invalid";

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// A host name or a bracketed IPv6 literal. Anything else (user names,
// blanks, "%") could make libcurl read the address otherwise than we do.
bool is_plain_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string_view inside = host.substr(1, host.size() - 2);
        return !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_character);
}

// This process's descriptors that a started program would inherit.
std::vector<int> inheritable_descriptors() {
    std::vector<int> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return found;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
    }
    ::closedir(folder);
    return found;
}

// libcurl 7.88 makes its own socket pairs (the multi handle's wake-up pair,
// the threaded resolver's pair) without close-on-exec. Sockets that became
// inheritable since `before` are made close-on-exec, so a program started
// while a request runs inherits none of them. Another thread's new socket
// may be caught too, which does it no harm: nothing in this program hands
// sockets to children by inheritance.
void close_new_sockets_on_exec(const std::vector<int>& before) {
    for (const int fd : inheritable_descriptors()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void start_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpTransfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;

    std::string held;          // body bytes not yet read
    size_t held_start = 0;     // the bytes before this were read already
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool headers_done = false;  // the final answer's headers have arrived
    bool location = false;      // the answer being received names a redirect
    Clock::time_point last_activity;
    std::chrono::milliseconds receive{0};
    std::vector<int> inheritable_before;  // see close_new_sockets_on_exec
    // Memory ran out inside a libcurl callback, which can't throw through
    // libcurl's C code: the transfer stops and the reader throws instead.
    bool out_of_memory = false;

    size_t held_size() const { return held.size() - held_start; }

    HttpTransfer() = default;
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;
    ~HttpTransfer() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    transfer.last_activity = Clock::now();
    if (transfer.held_size() >= held_body_bytes) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer.held_start > 0) {
        transfer.held.erase(0, transfer.held_start);
        transfer.held_start = 0;
    }
    try {
        transfer.held.append(data, size * count);
    } catch (const std::bad_alloc&) {
        transfer.out_of_memory = true;
        return 0;
    }
    transfer.headers_done = true;
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    transfer.last_activity = Clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer.location = false;
    } else if (line.size() >= 9 && std::equal(line.begin(), line.begin() + 9, "location:", [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               })) {
        transfer.location = true;
    } else if (line == "\r\n" || line == "\n") {
        // The end of one answer's headers: final unless it is an interim
        // answer or a redirect that libcurl is about to follow.
        long code = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
        const bool redirect = code >= 300 && code < 400 && transfer.location;
        if (code >= 200 && !redirect) transfer.headers_done = true;
    }
    return size * count;
}

// Every socket of a request is close-on-exec, so a program started while a
// check runs inherits none of them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void collect_finished(HttpTransfer& transfer) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy) {
            transfer.done = true;
            transfer.result = message->data.result;
        }
    }
}

// Runs the transfer until `ready` holds or it ends. A failure is the
// network error text; a transfer that ended is not a failure by itself.
template <class Ready>
Result<void> pump(HttpTransfer& transfer, Ready ready) {
    transfer.last_activity = Clock::now();
    while (!ready()) {
        if (transfer.done) return {};
        if (transfer.paused && transfer.held_size() < held_body_bytes) {
            transfer.paused = false;
            curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
            continue;
        }
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(transfer.multi, &running); code != CURLM_OK) {
            return fail(network_error_text(CURLE_OUT_OF_MEMORY));
        }
        collect_finished(transfer);
        if (transfer.out_of_memory) throw std::bad_alloc();
        // Until the answer arrives, libcurl may still be resolving names.
        if (!transfer.headers_done) close_new_sockets_on_exec(transfer.inheritable_before);
        if (ready() || transfer.done) continue;
        const auto quiet = Clock::now() - transfer.last_activity;
        if (quiet >= transfer.receive) return fail(network_error_text(CURLE_OPERATION_TIMEDOUT));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.receive - quiet);
        curl_multi_poll(transfer.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left.count(), 1, 100)),
                        nullptr);
    }
    return {};
}

}  // namespace

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::string update_base_url() {
    const char* value = std::getenv("TAMSEL_BASE_URL");
    if (value == nullptr || !is_valid_utf8(value)) return built_in_base_url();
    std::string base(trim_unicode_space(value));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.starts_with("https://") || base.starts_with("http://")) return base;
    return built_in_base_url();
}

std::string release_info_address(std::string_view base) {
    std::string address(base);
    while (!address.empty() && address.back() == '/') address.pop_back();
    return fmt::format("{}/mac-apps/{}/latest.json", address, artifact_name);
}

std::string user_agent() {
    const SystemVersion libc = running_system_version();
    return fmt::format("Tamsel/{} (Linux; glibc {}.{}; x64)", release_identity().version, libc.major, libc.minor);
}

std::optional<HttpAddress> parse_http_address(std::string_view address) {
    HttpAddress parsed;
    std::uint16_t default_port = 0;
    if (address.starts_with("https://")) {
        parsed.secure = true;
        default_port = 443;
        address.remove_prefix(8);
    } else if (address.starts_with("http://")) {
        default_port = 80;
        address.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const size_t slash = address.find('/');
    const std::string_view authority = address.substr(0, slash);
    parsed.path = slash == std::string_view::npos ? "/" : std::string(address.substr(slash));
    const size_t colon = authority.rfind(':');
    const std::string_view after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (after.empty() || after.size() > 5) return std::nullopt;
        const unsigned long port = std::stoul(std::string(after));
        // Port 0 would let libcurl pick the scheme's port: refused, like any
        // other port that can't be connected to.
        if (port == 0 || port > 65535) return std::nullopt;
        parsed.port = static_cast<std::uint16_t>(port);
        parsed.host = std::string(authority.substr(0, colon));
    } else {
        parsed.port = default_port;
        parsed.host = std::string(authority);
    }
    if (!is_plain_host(parsed.host)) return std::nullopt;
    return parsed;
}

Result<HttpResponse> http_get(std::string_view address, std::string_view agent, const HttpTimeouts& timeouts) {
    const std::optional<HttpAddress> parsed = parse_http_address(address);
    if (!parsed) return fail(invalid_address);
    start_curl_once();

    HttpResponse response;
    response.transfer = std::make_unique<HttpTransfer>();
    HttpTransfer& transfer = *response.transfer;
    transfer.receive = timeouts.receive;
    transfer.inheritable_before = inheritable_descriptors();
    transfer.multi = curl_multi_init();
    close_new_sockets_on_exec(transfer.inheritable_before);
    transfer.easy = curl_easy_init();
    if (transfer.multi == nullptr || transfer.easy == nullptr) return fail(network_error_text(CURLE_OUT_OF_MEMORY));
    transfer.headers = curl_slist_append(nullptr, "Cache-Control: no-cache");

    const std::string url = fmt::format("{}://{}:{}{}", parsed->secure ? "https" : "http", parsed->host, parsed->port,
                                        parsed->path);
    const std::string agent_text(agent);
    CURL* easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent_text.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects never lead from a secure request to plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, parsed->secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The signature covers the bytes as the server sent them.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeouts.low_speed_bytes_per_second);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.low_speed_time.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (curl_multi_add_handle(transfer.multi, easy) != CURLM_OK) return fail(network_error_text(CURLE_OUT_OF_MEMORY));
    transfer.added = true;

    if (Result<void> waited = pump(transfer, [&] { return transfer.headers_done; }); !waited) return waited.failure();
    // An answer whose body failed later is still an answer: reading the body
    // reports the failure.
    if (!transfer.headers_done && transfer.result != CURLE_OK) return fail(network_error_text(transfer.result));

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status > 0 && status <= 0xFFFF ? static_cast<std::uint16_t>(status) : 0;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        response.content_length = static_cast<std::uint64_t>(length);
    }
    return response;
}

Result<std::string> read_body_part(HttpResponse& response, size_t max) {
    if (!response.transfer || max == 0) return std::string();
    HttpTransfer& transfer = *response.transfer;
    if (Result<void> waited = pump(transfer, [&] { return transfer.held_size() > 0; }); !waited) return waited.failure();
    if (transfer.held_size() == 0) {
        if (transfer.result != CURLE_OK) return fail(network_error_text(transfer.result));
        return std::string();
    }
    const size_t take = std::min(max, transfer.held_size());
    std::string part = transfer.held.substr(transfer.held_start, take);
    transfer.held_start += take;
    return part;
}

Result<std::string> read_body_capped(HttpResponse& response, size_t cap) {
    std::string body;
    while (true) {
        Result<std::string> part = read_body_part(response, capped_read_piece);
        if (!part) return part.failure();
        if (part->empty()) return body;
        body += *part;
        if (body.size() > cap) return fail("the answer is too large");
    }
}

std::string network_error_text(int code) {
    // libcurl's result codes (CURLcode) by number, grouped by what the user
    // can do about them.
    switch (code) {
        case 28: return "the connection timed out";
        case 1: case 3: return invalid_address;
        case 5: case 6: return "the server’s name can’t be found";
        case 7: case 16: case 18: case 52: case 55: case 56: case 92: return "the connection failed";
        case 35: case 53: case 54: case 58: case 59: case 60: case 64: case 66: case 77: case 80: case 82: case 83:
        case 90: case 91: return "the secure connection failed";
        default: return fmt::format("network error {}", code);
    }
}

}  // namespace tamsel

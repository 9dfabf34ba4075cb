/*
 * Tests the update networking code: how update_base_url picks a base address from TAMSEL_BASE_URL,
 * how release addresses and the user agent are built, how http(s) addresses are parsed, and how
 * http_get, read_body_capped and read_body_part behave against a LoopbackServer and an openssl
 * s_server child. Each request test sets answers on the local server, fetches through http_get,
 * and then checks the status, the body, the request head the server recorded, or the error text.
 * Failures are compared as the user-facing strings that network_error_text gives for libcurl
 * codes. Every request uses the patient timeouts, except the stall case, whose wait must run out.
 */
#include "update/requests.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "command.h"
#include "loopback_server.h"
#include "test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

using testing::loopback_answer;
using testing::LoopbackAnswer;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;

// The value update_base_url falls back to when the environment gives nothing usable; every
// rejected case in the first test expects it.
const std::string built_in = "https://updates.orvane.example";

// Waits that only a hang runs out, however busy the machine.
HttpTimeouts patient_timeouts() {
    HttpTimeouts timeouts;
    // Both waits are set to the hang guard, so only a real hang fails a test and a slow machine
    // does not.
    timeouts.connect = testing::kHangGuard;
    timeouts.receive = testing::kHangGuard;
    return timeouts;
}

// A short wait for the test of a server that never answers.
HttpTimeouts stall_timeouts() {
    HttpTimeouts timeouts = patient_timeouts();
    // Only the receive wait is shortened. Connect stays patient, so the loopback connection
    // succeeds and only the missing answer runs out.
    timeouts.receive = std::chrono::milliseconds(300);
    return timeouts;
}

// Folds either outcome into one string: the decimal status on success (for example "404"), or the
// error text. One EXPECT_EQ can then cover answers and failures alike.
std::string get_status_or_error(const std::string& address, const HttpTimeouts& timeouts = patient_timeouts()) {
    const Result<HttpResponse> response = http_get(address, "test", timeouts);
    return response ? std::to_string(response->status) : response.error();
}

TEST(UpdateBaseUrl, FromTheEnvironmentWhenUsable) {
    // Surrounding whitespace, including the non-ASCII spaces U+00A0 and U+3000, is trimmed and
    // trailing slashes are dropped. The scheme must be lowercase http or https followed by a host.
    // Text that is not valid UTF-8 falls back to the built-in address.
    const struct {
        std::optional<std::string> value;
        std::string base;
    } cases[] = {
        {std::nullopt, built_in},
        {"  http://127.0.0.1:8080/updates//  ", "http://127.0.0.1:8080/updates"},
        {"https://mirror.example/", "https://mirror.example"},
        {"\u00a0https://mirror.example\u3000", "https://mirror.example"},
        {"http://h", "http://h"},
        {"ftp://mirror.example", built_in},
        {"HTTPS://mirror.example", built_in},
        {"https://", built_in},
        {"https:///", built_in},
        {"   ", built_in},
        {"", built_in},
        {"mirror.example", built_in},
        {"https://mirror.example/\xff", built_in},  // not valid UTF-8
    };
    for (const auto& c : cases) {
        // Each case puts its value in the variable for one iteration; std::nullopt stands for an
        // unset variable, as the "(unset)" label shows.
        const ScopedEnv base("TAMSEL_BASE_URL", c.value);
        EXPECT_EQ(update_base_url(), c.base) << c.value.value_or("(unset)");
    }
}

TEST(UpdateBaseUrl, ReleaseInformationAddressAndUserAgent) {
    EXPECT_EQ(release_info_address("https://u.example"), "https://u.example/mac-apps/tamsel-linux/latest.json");
    // Trailing slashes on the base collapse, so the path is joined after exactly one slash.
    EXPECT_EQ(release_info_address("https://u.example///"), "https://u.example/mac-apps/tamsel-linux/latest.json");
    const std::string agent = user_agent();
    // The glibc minor version is left open, so only the start and the end of the agent are fixed.
    EXPECT_TRUE(agent.starts_with("Tamsel/1.0.0 (Linux; glibc 2.")) << agent;
    EXPECT_TRUE(agent.ends_with("; x64)")) << agent;
}

// Valid addresses yield the secure flag, the host (IPv6 keeps its brackets), the port (443 for
// https without one) and the path ("/" when none is given; query and fragment stay in it). An
// empty, non-decimal or zero port is refused, as are a port above 65535, an over-long run of
// leading zeros, an empty host, user info, spaces and an uppercase scheme.
TEST(UpdateRequests, AddressRules) {
    const struct {
        const char* address;
        bool valid;
        bool secure;
        const char* host;
        std::uint16_t port;
        const char* path;
    } cases[] = {
        {"https://updates.example.org", true, true, "updates.example.org", 443, "/"},
        {"http://updates.example.org:8080/x", true, false, "updates.example.org", 8080, "/x"},
        {"http://h:8080/x?y=1#z", true, false, "h", 8080, "/x?y=1#z"},
        {"https://[::1]", true, true, "[::1]", 443, "/"},
        {"https://[::1]:8443/a", true, true, "[::1]", 8443, "/a"},
        {"http://127.0.0.1:65535/", true, false, "127.0.0.1", 65535, "/"},
        {"http://h:/x", false, false, "", 0, ""},
        {"http://h:99999/x", false, false, "", 0, ""},
        {"http://h:65536", false, false, "", 0, ""},
        {"http://h:0", false, false, "", 0, ""},
        {"http://h:00000000000080", false, false, "", 0, ""},
        {"http://:80", false, false, "", 0, ""},
        {"http://", false, false, "", 0, ""},
        {"ftp://h/x", false, false, "", 0, ""},
        {"HTTPS://h/x", false, false, "", 0, ""},
        {"h/x", false, false, "", 0, ""},
        {"http://user@evil.example/x", false, false, "", 0, ""},
        {"http://h x/", false, false, "", 0, ""},
        {"http://h:8a/", false, false, "", 0, ""},  // "8a" is not a port, so the whole text is the host
    };
    for (const auto& c : cases) {
        const std::optional<HttpAddress> parsed = parse_http_address(c.address);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.address;
        if (!parsed) {
            // Each address the parser refuses must also make http_get fail with the same text,
            // without any request being made.
            EXPECT_EQ(get_status_or_error(c.address), "the address is invalid") << c.address;
            continue;
        }
        EXPECT_EQ(parsed->secure, c.secure) << c.address;
        EXPECT_EQ(parsed->host, c.host) << c.address;
        EXPECT_EQ(parsed->port, c.port) << c.address;
        EXPECT_EQ(parsed->path, c.path) << c.address;
    }
}

TEST(UpdateRequests, AnInvalidAddressMakesNoConnection) {
    LoopbackServer server;
    // The port of a real server, spoiled by digits beyond 65535.
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "00000/latest.json";
    EXPECT_EQ(get_status_or_error(address), "the address is invalid");
    EXPECT_EQ(get_status_or_error("http://127.0.0.1:99999/latest.json"), "the address is invalid");
    EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateRequests, AnswerWithBodyAndItsRequestHeaders) {
    LoopbackServer server;
    server.set("/mac-apps/tamsel-linux/latest.json", loopback_answer(200, "{\"app\": \"Tamsel\"}"));
    Result<HttpResponse> response = http_get(release_info_address(server.url()), user_agent(), patient_timeouts());
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // content_length comes from the answer's header: 17 bytes for this JSON body.
    EXPECT_EQ(response->content_length, 17u);
    // The cap is 1 MiB, far above the body, so the whole body comes back.
    const Result<std::string> body = read_body_capped(*response, 1'048'576);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "{\"app\": \"Tamsel\"}");
    // The server keeps the head of every request it receives, so exactly one head means no retry
    // and no redirect.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0];
    EXPECT_TRUE(head.starts_with("GET /mac-apps/tamsel-linux/latest.json HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: " + user_agent() + "\r\n"), std::string::npos) << head;
    // Nothing asks the server to compress: the signature covers the bytes as sent.
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
}

// A non-2xx status is a successful response; only transport problems take the error path.
// "/missing" was never set, so the server gives its default 404 answer, whose body is "not
// here\n".
TEST(UpdateRequests, StatusesAreAnswersNotFailures) {
    LoopbackServer server;
    server.set("/broken", loopback_answer(500, "oops"));
    EXPECT_EQ(get_status_or_error(server.url("/missing")), "404");
    EXPECT_EQ(get_status_or_error(server.url("/broken")), "500");
    Result<HttpResponse> missing = http_get(server.url("/missing"), "test", patient_timeouts());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*read_body_capped(*missing, 100), "not here\n");
}

// A body of exactly the cap (1,048,576 bytes) is accepted. The same body plus one extra byte fails
// with "too large" even though http_get itself succeeded, because the cap is enforced while the
// body is read.
TEST(UpdateRequests, BodyCap) {
    LoopbackServer server;
    server.set("/exact", loopback_answer(200, std::string(1'048'576, 'a')));
    LoopbackAnswer over = loopback_answer(200, std::string(1'048'576, 'a'));
    over.extra_byte = true;
    server.set("/over", over);
    Result<HttpResponse> exact = http_get(server.url("/exact"), "test", patient_timeouts());
    ASSERT_TRUE(exact);
    const Result<std::string> exact_body = read_body_capped(*exact, 1'048'576);
    ASSERT_TRUE(exact_body) << exact_body.error();
    EXPECT_EQ(exact_body->size(), 1'048'576u);
    Result<HttpResponse> larger = http_get(server.url("/over"), "test", patient_timeouts());
    ASSERT_TRUE(larger);
    const Result<std::string> larger_body = read_body_capped(*larger, 1'048'576);
    ASSERT_FALSE(larger_body);
    EXPECT_EQ(larger_body.error(), "the answer is too large");
}

TEST(UpdateRequests, LargeBodyArrivesWholeInParts) {
    // Far more than the transfer holds in memory at once, so it pauses and
    // resumes many times.
    std::string body(3'000'000, '\0');
    // A byte pattern that varies with position, with values from 0 to 250, so a lost, repeated or
    // reordered part would change the result.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) % 251);
    LoopbackServer server;
    server.set("/release.zip", loopback_answer(200, body));
    Result<HttpResponse> response = http_get(server.url("/release.zip"), "test", patient_timeouts());
    ASSERT_TRUE(response);
    std::string received;
    while (true) {
        // Each call returns at most 262,144 bytes; an empty part marks the end of the body and
        // ends the loop.
        Result<std::string> part = read_body_part(*response, 262'144);
        ASSERT_TRUE(part) << part.error();
        if (part->empty()) break;
        EXPECT_LE(part->size(), 262'144u);
        received += *part;
    }
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 3,000,000-byte
    // strings.
    EXPECT_TRUE(received == body);
}

// Three faulty answers: one that never answers, one that sends fewer body bytes than it announces,
// and one that redirects to itself.
TEST(UpdateRequests, BrokenAnswers) {
    LoopbackServer server;
    LoopbackAnswer stall;
    stall.stall = true;
    server.set("/stall", stall);
    LoopbackAnswer cut = loopback_answer(200, std::string(5000, 'z'));
    cut.short_body = true;
    server.set("/short", cut);
    LoopbackAnswer loop;
    loop.redirect_to = "/loop";
    server.set("/loop", loop);

    // Only this request uses the 300 ms receive wait.
    EXPECT_EQ(get_status_or_error(server.url("/stall"), stall_timeouts()), "the connection timed out");

    Result<HttpResponse> cut_short = http_get(server.url("/short"), "test", patient_timeouts());
    // The head arrives intact, so http_get succeeds; the cut shows up only while the body is read,
    // as "the connection failed".
    ASSERT_TRUE(cut_short) << cut_short.error();
    const Result<std::string> cut_body = read_body_capped(*cut_short, 1'048'576);
    ASSERT_FALSE(cut_body);
    EXPECT_EQ(cut_body.error(), "the connection failed");

    // More than 10 redirects: a libcurl code that has no text of its own.
    EXPECT_EQ(get_status_or_error(server.url("/loop")), "network error 47");
}

TEST(UpdateRequests, RedirectsAreFollowed) {
    LoopbackServer server;
    LoopbackAnswer moved;
    moved.redirect_to = "/new/latest.json";
    server.set("/old/latest.json", moved);
    server.set("/new/latest.json", loopback_answer(200, "moved here"));
    Result<HttpResponse> response = http_get(server.url("/old/latest.json"), "test", patient_timeouts());
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(*read_body_capped(*response, 100), "moved here");
    // Both the redirecting request and the followed one reach the server, hence two recorded
    // heads.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Binding to port 0 (the zeroed address leaves sin_port at 0) lets the kernel pick a loopback
// port. getsockname reads the port back, and closing the socket leaves nothing listening there.
std::uint16_t free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

TEST(UpdateRequests, NothingListening) {
    // With nothing listening, the connection is refused, and that is reported as "the connection
    // failed".
    EXPECT_EQ(get_status_or_error("http://127.0.0.1:" + std::to_string(free_port()) + "/latest.json"),
              "the connection failed");
}

// `openssl s_server` with a self-signed certificate for 127.0.0.1.
class SelfSignedServer {
public:
    SelfSignedServer() {
        const std::string key = (folder_ / "key.pem").native();
        const std::string certificate = (folder_ / "certificate.pem").native();
        if (testing::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", certificate, "-days", "2",
                                  "-nodes", "-subj", "/CN=127.0.0.1"})
                .exit_code != 0) {
            // Returning here leaves child_ at 0, so the destructor kills nothing, and port_ at 0,
            // so listening() fails.
            return;
        }
        port_ = free_port();
        const std::vector<std::string> arguments = {"openssl", "s_server", "-accept",
                                                    "127.0.0.1:" + std::to_string(port_), "-cert", certificate,
                                                    "-key", key, "-www", "-quiet"};
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // On a failed spawn child_ is reset to 0, so the wait and the destructor skip it.
        if (posix_spawnp(&child_, "openssl", &actions, nullptr, argv.data(), environ) != 0) child_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // Until it listens, or has ended without.
        const auto ended = [this] {
            // With WNOHANG, waitpid returns child_ only once the child has exited. That call also
            // reaps it, and zeroing child_ stops the destructor from signalling a pid that is
            // gone.
            if (::waitpid(child_, nullptr, WNOHANG) != child_) return false;
            child_ = 0;
            return true;
        };
        if (child_ != 0) testing::wait_until([&] { return listening() || ended(); });
    }
    // SIGTERM followed by a blocking waitpid ends and reaps the child before the temporary folder
    // is destroyed.
    ~SelfSignedServer() {
        if (child_ != 0) {
            ::kill(child_, SIGTERM);
            ::waitpid(child_, nullptr, 0);
        }
    }
    // A plain TCP connect to the loopback port: success means s_server is accepting. Each probe
    // opens and closes one connection to it.
    bool listening() const {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return connected;
    }
    std::uint16_t port() const { return port_; }

private:
    TempDir folder_;
    std::uint16_t port_ = 0;
    pid_t child_ = 0;
};

TEST(UpdateRequests, SelfSignedCertificateIsRefused) {
    SelfSignedServer server;
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(get_status_or_error("https://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"),
              "the secure connection failed");
}

// Reading only 10 of the 2,000,000 bytes leaves the transfer unfinished, so its connection is
// still open when the set of descriptors a started program would inherit is taken again. That set
// must not grow.
TEST(UpdateRequests, NoDescriptorIsInheritedByProgramsStartedMeanwhile) {
    LoopbackServer server;
    server.set("/big", loopback_answer(200, std::string(2'000'000, 'b')));
    const std::set<std::string> before = testing::inherited_descriptors();
    Result<HttpResponse> response = http_get(server.url("/big"), "test", patient_timeouts());
    ASSERT_TRUE(response);
    ASSERT_TRUE(read_body_part(*response, 10));
    EXPECT_EQ(testing::inherited_descriptors(), before);
}

TEST(UpdateRequests, NetworkErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {28, "the connection timed out"},  {1, "the address is invalid"},     {3, "the address is invalid"},
        {5, "the server’s name can’t be found"}, {6, "the server’s name can’t be found"},
        {7, "the connection failed"},      {16, "the connection failed"},     {18, "the connection failed"},
        {52, "the connection failed"},     {55, "the connection failed"},     {56, "the connection failed"},
        {92, "the connection failed"},     {35, "the secure connection failed"}, {53, "the secure connection failed"},
        {54, "the secure connection failed"}, {58, "the secure connection failed"}, {59, "the secure connection failed"},
        {60, "the secure connection failed"}, {64, "the secure connection failed"}, {66, "the secure connection failed"},
        {77, "the secure connection failed"}, {80, "the secure connection failed"}, {82, "the secure connection failed"},
        {83, "the secure connection failed"}, {90, "the secure connection failed"}, {91, "the secure connection failed"},
        {0, "network error 0"},            {47, "network error 47"},          {61, "network error 61"},
        {23, "network error 23"},
    };
    // Groups of codes share one text; codes without a text of their own, including 0, fall back to
    // "network error" followed by the number.
    for (const auto& c : cases) EXPECT_EQ(network_error_text(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace tamsel

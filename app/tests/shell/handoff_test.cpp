// The hand-over: the message, the private folder, and a real server and
// client over a socket in a temporary folder.

#include "shell/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <latch>
#include <set>

#include "handoff_peers.h"
#include "test_support.h"
#include "waits.h"

namespace tamsel {

// Lets gtest name a StartRole in failure messages instead of printing its bytes; any value other
// than first or handed_over prints as "alone".
void PrintTo(StartRole role, std::ostream* out) {
    *out << (role == StartRole::first ? "first" : role == StartRole::handed_over ? "handed over" : "alone");
}

namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::ScopedEnv;
using testing::TempDir;

// Builds a byte string from small numbers, e.g. {5, 0, 0, 0} gives four chars, the first being
// 0x05; each value is cast to char, so 0..255 each stay one byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// Uses lstat, so a symlink reports its own type rather than its target's; 0 stands for "no such
// file", which no checked mode equals.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode;
}

// [SECTION] The message

TEST(HandOffMessage, CountIsLittleEndianBeforeTheText) {
    // The four-byte count comes first, lowest byte first: 5 gives 05 00 00 00.
    EXPECT_EQ(encode_hand_off(""), bytes({0, 0, 0, 0}));
    EXPECT_EQ(encode_hand_off("/a\n/b"), bytes({5, 0, 0, 0}) + "/a\n/b");
    // A text of 0x030201 (197,121) bytes shows the byte order: the header reads 01 02 03 00, and
    // the text follows whole.
    const std::string long_text(0x030201, 'x');
    EXPECT_EQ(encode_hand_off(long_text).substr(0, 4), bytes({1, 2, 3, 0}));
    EXPECT_EQ(encode_hand_off(long_text).size(), 4 + long_text.size());
}

TEST(HandOffMessage, PathsAreJoinedBySingleLineFeeds) {
    EXPECT_EQ(hand_off_text({}), "");
    EXPECT_EQ(hand_off_text({"/a b/c.mp4"}), "/a b/c.mp4");
    // No line feed follows the last path, and spaces and non-ASCII letters travel unchanged.
    EXPECT_EQ(hand_off_text({"/v/1.mp4", "/v/Ünïcode.mov", "/v/ spaced "}), "/v/1.mp4\n/v/Ünïcode.mov\n/v/ spaced ");
}

TEST(HandOffMessage, PathsThatCannotTravel) {
    const std::vector<std::string> cases = {
        "/v/a\nb.mp4", "/v/a\rb.mp4", "/v/\r", "/v/\xff.mp4", "/v/\xc3.mp4", "/v/\xed\xa0\x80.mp4",
    };
    // A line feed or carriage return inside a name would change the lines the server splits, and
    // the other cases are byte runs that are not valid UTF-8; each one is refused.
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(hand_off_text({fs::path(bad)}), std::nullopt);
        // One bad path spoils the whole list, even when it follows a fine one.
        EXPECT_EQ(hand_off_text({"/v/fine.mp4", fs::path(bad)}), std::nullopt);
    }
}

TEST(HandOffMessage, LinesBecomePaths) {
    struct Case {
        std::string text;
        std::vector<fs::path> paths;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"/a", {"/a"}},
        {"/a\n/b", {"/a", "/b"}},
        {"/a\r\n/b\r\n", {"/a", "/b"}},
        {"/a\r\n/b", {"/a", "/b"}},
        {"/a\n\n\n/b\n", {"/a", "/b"}},
        {"\n\r\n\n", {}},
        {"/a /\n/\t", {"/a /", "/\t"}},
        {"/a\r", {"/a\r"}},          // only a carriage return before a line feed goes
        {"/a\rb\n", {"/a\rb"}},
        {"/a\r\r\n", {"/a\r"}},
        {"/Ünï", {"/Ünï"}},
    };
    // Blank lines are dropped and a path's inner spaces and tabs stay. "/a\r\r\n" loses only the
    // carriage return just before the line feed and keeps the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_hand_off(c.text), c.paths);
    }
    // Invalid UTF-8 on any line refuses the whole message rather than just that line.
    EXPECT_EQ(decode_hand_off("/a\n/\xff"), std::nullopt);
    // Every client sends absolute paths; a message with any other is refused
    // whole, since no one can say which folder it was meant against.
    for (const char* text : {"clip.mp4", "/a\nclip.mp4", "   ", " /a", "\t\n/a", "./a", "../a\r\n"}) {
        EXPECT_EQ(decode_hand_off(text), std::nullopt) << text;
    }
    // A NUL inside the text is kept as part of the path, since the text's length, not a
    // terminator, bounds it.
    EXPECT_EQ(decode_hand_off(std::string("/a\0b", 4)), (std::vector<fs::path>{std::string("/a\0b", 4)}));
}

TEST(HandOffMessage, RelativePathsAreMadeAbsolute) {
    const std::vector<fs::path> given = {"clip.mp4", "/abs/clip.mp4", "", "../up/x.mov", "sub/"};
    const std::vector<fs::path> expected = {"/home/u/clip.mp4", "/abs/clip.mp4", "", "/home/u/../up/x.mov",
                                            "/home/u/sub/"};
    // A relative path is joined to the given base without being normalised: "../up/x.mov" becomes
    // "/home/u/../up/x.mov". An absolute path stays as it is, and an empty one stays empty.
    EXPECT_EQ(absolute_hand_off_paths(given, "/home/u"), expected);
    // Without a base the current directory is used.
    EXPECT_EQ(absolute_hand_off_paths({"clip.mp4"}), std::vector<fs::path>{fs::current_path() / "clip.mp4"});
}

// [SECTION] The folder

TEST(HandOffFolder, PrivacyDecisions) {
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path&)> make;  // gives the folder to check
        std::string failure;                            // empty: private
        // Added to the effective uid, so a nonzero offset asks the check to expect an owner other
        // than the one who made the folder.
        uid_t owner_offset = 0;
    };
    // mkdir's mode is cut by the umask, so chmod then sets the exact mode, including the sticky
    // bit of 01777.
    const auto folder_with_mode = [](mode_t mode) {
        return [mode](const fs::path& base) {
            fs::path folder = base / "f";
            ::mkdir(folder.c_str(), 0700);
            ::chmod(folder.c_str(), mode);
            return folder;
        };
    };
    // Any group or other bit fails, even execute-only (0710, 0701) or write-only (0702), while
    // 0500 without the owner's write bit still counts as private.
    const std::vector<Case> cases = {
        {"0700", folder_with_mode(0700), ""},
        {"0500", folder_with_mode(0500), ""},
        {"0750", folder_with_mode(0750), "other users have access to it."},
        {"0710", folder_with_mode(0710), "other users have access to it."},
        {"0701", folder_with_mode(0701), "other users have access to it."},
        {"0702", folder_with_mode(0702), "other users have access to it."},
        {"0777", folder_with_mode(0777), "other users have access to it."},
        {"1777", folder_with_mode(01777), "other users have access to it."},
        {"another owner", folder_with_mode(0700), "it belongs to another user.", 1},
        {"link to a private folder",
         [](const fs::path& base) {
             ::mkdir((base / "real").c_str(), 0700);
             // The link points at a 0700 folder, yet it is refused: the name itself is examined,
             // not followed.
             fs::create_directory_symlink(base / "real", base / "f");
             return base / "f";
         },
         "it is a link."},
        {"regular file",
         [](const fs::path& base) {
             testing::write_file(base / "f", "");
             ::chmod((base / "f").c_str(), 0600);
             return base / "f";
         },
         "it is not a folder."},
        {"socket file",
         [](const fs::path& base) {
             // Binding leaves a socket-type file behind after the descriptor is closed, giving a
             // name that exists but is not a folder.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, (base / "f").c_str(), sizeof address.sun_path - 1);
             ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
             ::close(fd);
             ::chmod((base / "f").c_str(), 0600);
             return base / "f";
         },
         "it is not a folder."},
        {"missing", [](const fs::path& base) { return base / "f"; }, "No such file or directory."},
        {"beneath a regular file",
         [](const fs::path& base) {
             testing::write_file(base / "file", "");
             // A path below a regular file fails with ENOTDIR, while the missing case above fails
             // with ENOENT; both messages are the system's error text ending in a period.
             return base / "file" / "f";
         },
         "Not a directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const fs::path folder = c.make(base.path());
        // The check is told which uid must own the folder rather than reading it from the process.
        const auto checked = check_no_one_else_may_enter(folder, ::geteuid() + c.owner_offset);
        if (c.failure.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            ASSERT_FALSE(checked.ok());
            // Every refusal has the same frame around the reason: the folder's path, then " can’t
            // be used: ", then the reason.
            EXPECT_EQ(checked.error(), "The hand-over folder " + folder.native() + " can’t be used: " + c.failure);
        }
    }
}

TEST(HandOffFolder, PrivateFolderIsCreatedOnceAndNeverLoosened) {
    TempDir base;
    const uid_t uid = ::geteuid();
    const fs::path expected = base / ("orvane-tamsel-" + std::to_string(uid));
    const mode_t old_mask = ::umask(0);  // the folder's mode must not depend on the umask
    // With the umask at 0, a folder made with any looser mode would show it, so finding 0700
    // proves the mode is set by the code itself.
    auto made = private_hand_off_folder(base.path(), uid);
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, expected);
    EXPECT_EQ(mode_of(expected), S_IFDIR | 0700);
    testing::write_file(expected / "kept", "x");
    // A second call on the existing private folder succeeds and leaves its contents in place.
    ASSERT_TRUE(private_hand_off_folder(base.path(), uid).ok());
    EXPECT_EQ(testing::read_file(expected / "kept"), "x");

    ::chmod(expected.c_str(), 0755);
    // Once loosened to 0755 the folder is refused on later calls.
    EXPECT_FALSE(private_hand_off_folder(base.path(), uid).ok());
    EXPECT_EQ(mode_of(expected), S_IFDIR | 0755);  // refused, not repaired

    TempDir linked;
    ::mkdir((linked / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(linked / "elsewhere", linked / ("orvane-tamsel-" + std::to_string(uid)));
    // A link carrying the folder's exact name is refused even though its target is private.
    EXPECT_FALSE(private_hand_off_folder(linked.path(), uid).ok());

    TempDir blocked;
    testing::write_file(blocked / "file", "");
    // The error names the full path it tried to create, base plus the per-uid name, with the
    // system's reason.
    const auto beneath_file = private_hand_off_folder(blocked / "file", uid);
    ASSERT_FALSE(beneath_file.ok());
    EXPECT_EQ(beneath_file.error(), "The hand-over folder " + (blocked / "file").native() + "/orvane-tamsel-" +
                                        std::to_string(uid) + " couldn’t be created: Not a directory.");
}

TEST(HandOffFolder, RuntimeFolderElseAPrivateOne) {
    TempDir runtime;
    TempDir base;
    const fs::path fallback = base / ("orvane-tamsel-" + std::to_string(::geteuid()));
    {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().native());
        // A set, private XDG_RUNTIME_DIR is used as it is, and the fallback folder is then not
        // created at all.
        EXPECT_EQ(hand_off_folder(base.path()), runtime.path());
        EXPECT_FALSE(fs::exists(fallback));
        ::chmod(runtime.path().c_str(), 0755);
        // A runtime folder that isn't private gives no folder at all rather than the fallback.
        EXPECT_EQ(hand_off_folder(base.path()), std::nullopt);
    }
    // Unset, empty and relative values are each treated as having no runtime folder.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>("relative/run")}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(hand_off_folder(base.path()), fallback);
    }
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    testing::write_file(base / "file", "");
    // When the fallback can't be made either, the result is empty.
    EXPECT_EQ(hand_off_folder(base / "file"), std::nullopt);
}

// [SECTION] Server and client

class HandOffServerTest : public ::testing::Test {
protected:
    // Only a hang runs these out; the tests of a timeout shorten the one
    // they wait for.
    HandOffServerTest() {
        options.folder = runtime.path();
        options.connect_timeout = testing::kHangGuard;
        options.reply_timeout = testing::kHangGuard;
        options.read_timeout = testing::kHangGuard;
    }

    // Hand-overs go into the test's channel, and each call of the third callback counts one
    // repaint.
    Result<HandOffServer> start() {
        return HandOffServer::start(options, forward_hand_offs(forwarded.first), [this] { ++repaints; });
    }

    // The next hand-over the server forwarded.
    std::optional<HandOff> next() {
        std::optional<HandOff> hand_off;
        // Polls the receiver until something comes or the hang guard ends; the assignment inside
        // the lambda keeps the last try, so a timeout leaves it empty.
        testing::wait_until([&] { return (hand_off = forwarded.second.try_recv()).has_value(); });
        return hand_off;
    }

    // Proves that nothing was forwarded before: the marker comes next.
    void expect_nothing_forwarded() {
        ASSERT_TRUE(send_hand_off({"/marker"}, options));
        const auto hand_off = next();
        ASSERT_TRUE(hand_off);
        EXPECT_EQ(hand_off->paths, std::vector<fs::path>{"/marker"});
    }

    fs::path socket_path() const { return runtime / hand_off_socket_name; }

    TempDir runtime;
    HandOffOptions options;
    // Both servers and clients in a test share this one channel, so anything forwarded by an
    // earlier server in the same test is still waiting here.
    std::pair<Sender<HandOff>, Receiver<HandOff>> forwarded = make_channel<HandOff>();
    std::atomic<int> repaints{0};
};

TEST_F(HandOffServerTest, PathsOfASecondProcessReachTheServer) {
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();  // before the server's thread exists
    ASSERT_GE(child, 0);
    // The child blocks on the pipe until the parent has started the server, then sends. Its exit
    // status reports whether send_hand_off heard the paths were taken, and 2 means the go byte
    // never came.
    if (child == 0) {
        char byte = 0;
        ::close(go[1]);
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        ::_exit(send_hand_off({"/videos/a b.mp4", "relative.mov", "/videos/Ünï.mkv"}, options) ? 0 : 1);
    }
    ::close(go[0]);
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    // Releases the child only now that the server listens.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client did not hear that its paths were taken";

    const auto hand_off = next();
    ASSERT_TRUE(hand_off);
    EXPECT_TRUE(hand_off->raise);
    // The relative path is made absolute against the child's current directory, which it shares
    // with the parent after fork.
    const std::vector<fs::path> expected = {"/videos/a b.mp4", fs::current_path() / "relative.mov",
                                            "/videos/Ünï.mkv"};
    EXPECT_EQ(hand_off->paths, expected);
    // One hand-over brings exactly one repaint.
    EXPECT_EQ(repaints, 1);
}

TEST_F(HandOffServerTest, EmptyHandOverStillAsksToRaise) {
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_TRUE(send_hand_off({}, options));
    const auto hand_off = next();
    ASSERT_TRUE(hand_off);
    EXPECT_TRUE(hand_off->raise);
    EXPECT_TRUE(hand_off->paths.empty());
    // The repaint may follow the forwarding, so it is waited for before being counted.
    EXPECT_TRUE(testing::wait_until([&] { return repaints > 0; }));
    EXPECT_EQ(repaints, 1);
}

TEST_F(HandOffServerTest, PathThatCannotTravelMeansNoHandOver) {
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    for (const char* bad : {"/v/a\nb.mp4", "/v/a\rb.mp4", "/v/\xff\xfe.mp4"}) {
        SCOPED_TRACE(bad);
        // The client refuses such a path itself and reports failure, so nothing reaches the
        // server.
        EXPECT_FALSE(send_hand_off({"/v/fine.mp4", fs::path(bad)}, options));
    }
    expect_nothing_forwarded();
}

TEST_F(HandOffServerTest, LineEndingsAndBlankLinesOverTheSocket) {
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    RawPeer peer(socket_path());
    ASSERT_TRUE(peer.connected());
    // Written raw so the server's own decoding is tested. "/   " stays a path because it starts
    // with a slash.
    ASSERT_TRUE(peer.send(encode_hand_off("/a\r\n\n/b\r\n/   \n\r\n/c")));
    // The single byte 1 is the server's word that it took the message.
    EXPECT_EQ(peer.answer(), "reply 1");
    const auto hand_off = next();
    ASSERT_TRUE(hand_off);
    EXPECT_EQ(hand_off->paths, (std::vector<fs::path>{"/a", "/b", "/   ", "/c"}));
}

TEST_F(HandOffServerTest, MessagesTheServerDrops) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The first two are refused after a full read; the cut ones are let go only when the read time
    // runs out.
    const std::vector<Case> cases = {
        {"text that is not UTF-8", encode_hand_off("/a\n/\xff")},
        {"a relative path", encode_hand_off("/a\nclip.mp4")},
        {"short header", bytes({2, 0})},
        {"short text", encode_hand_off("/a/b/c").substr(0, 7)},
    };
    {
        // The messages cut short end with their time.
        options.read_timeout = 300ms;
        auto server = start();
        ASSERT_TRUE(server.ok()) << server.error();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RawPeer peer(socket_path());
            ASSERT_TRUE(peer.connected());
            ASSERT_TRUE(peer.send(c.bytes));
            EXPECT_EQ(peer.answer(), "closed");
        }
    }
    // A fresh server with the long timeout proves that none of the dropped messages reached the
    // shared channel.
    options.read_timeout = testing::kHangGuard;
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    expect_nothing_forwarded();
}

TEST_F(HandOffServerTest, LargestMessageIsTakenOneByteMoreIsRefusedUnread) {
    // Longer than a peer waits for its answer: a server that waited for the
    // text would leave the peer without one.
    options.read_timeout = 2 * testing::kHangGuard;
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();

    // 4,096 paths of 1,023 bytes and 4,095 line feeds: exactly 4,194,304 bytes.
    std::vector<fs::path> paths(4096, "/" + std::string(1022, 'x'));
    paths.back() = "/" + std::string(1023, 'y');
    // The maximum is met exactly: 4,095 paths of 1,023 bytes (4,189,185), one of 1,024, and 4,095
    // line feeds add up to 4,194,304.
    ASSERT_EQ(hand_off_text(paths)->size(), max_hand_off_bytes);
    EXPECT_TRUE(send_hand_off(paths, options));
    const auto largest = next();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->paths, paths);

    RawPeer peer(socket_path());
    ASSERT_TRUE(peer.connected());
    // Only the four-byte header claiming one byte over the maximum is sent. The server hangs up on
    // the count alone, before any text and well inside the peer's receive timeout.
    ASSERT_TRUE(peer.send(encode_hand_off(std::string(max_hand_off_bytes + 1, 'x')).substr(0, 4)));
    EXPECT_EQ(peer.answer(), "closed");

    // One byte over, and the client refuses before connecting, so the marker is the next thing
    // forwarded.
    paths.back() += "y";  // too long to send at all
    EXPECT_FALSE(send_hand_off(paths, options));
    expect_nothing_forwarded();
}

TEST_F(HandOffServerTest, StalledPeerTimesOutWithoutHoldingUpOthers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nothing sent", ""},
        {"half a header", bytes({9, 0})},
        {"half a message", encode_hand_off("/v/clip.mp4").substr(0, 9)},
    };
    // Each case stalls at a different point of the message: before any byte, inside the header,
    // and inside the text.
    for (const auto& [name, sent] : cases) {
        SCOPED_TRACE(name);
        {
            // No peer's time runs out here: the other is served while this
            // one stalls, not after it.
            auto server = start();
            ASSERT_TRUE(server.ok()) << server.error();
            RawPeer stalled(socket_path());
            ASSERT_TRUE(stalled.connected());
            ASSERT_TRUE(stalled.send(sent));
            EXPECT_TRUE(send_hand_off({"/v/next.mp4"}, options));
            const auto hand_off = next();
            ASSERT_TRUE(hand_off);
            EXPECT_EQ(hand_off->paths, std::vector<fs::path>{"/v/next.mp4"});
        }
        // Once its time is up, the stalled peer is let go.
        options.read_timeout = 300ms;
        auto server = start();
        ASSERT_TRUE(server.ok()) << server.error();
        RawPeer stalled(socket_path());
        ASSERT_TRUE(stalled.connected());
        ASSERT_TRUE(stalled.send(sent));
        EXPECT_EQ(stalled.answer(), "closed");
        // Stopped explicitly before the next round starts a server on the same folder.
        server->stop();
        options.read_timeout = testing::kHangGuard;
    }
    // Stopping does not wait for a stalled peer either, and the next start
    // takes the folder over.
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    RawPeer stalled(socket_path());
    // Left stalled mid-header while stop runs.
    ASSERT_TRUE(stalled.send(bytes({9, 0})));
    // Taken by this first server and forwarded into the shared channel, to be read only after the
    // restart.
    ASSERT_TRUE(send_hand_off({}, options));
    server->stop();
    // Stopping removes the socket file even with a peer still connected.
    EXPECT_FALSE(fs::exists(socket_path()));
    auto again = start();
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(next());  // the empty hand-over above
    expect_nothing_forwarded();
}

TEST_F(HandOffServerTest, SocketIsPrivateAndRemovedAtStop) {
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    EXPECT_EQ(server->socket_path(), socket_path());
    // The socket and the lock file are both 0600; lstat confirms the socket's type is not hidden
    // behind a link.
    EXPECT_EQ(mode_of(socket_path()), S_IFSOCK | 0600);
    EXPECT_EQ(mode_of(runtime / hand_off_lock_name), S_IFREG | 0600);
    server->stop();
    EXPECT_FALSE(fs::exists(socket_path()));
    // With the socket gone, a client fails instead of waiting.
    EXPECT_FALSE(send_hand_off({}, options));
}

TEST_F(HandOffServerTest, StaleSocketIsReplaced) {
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);  // the file stays; no one answers it
    }
    // Connecting to a socket no one listens on fails, so the client reports no hand-over.
    EXPECT_FALSE(send_hand_off({}, options));
    // The server treats the unanswered socket file as stale and replaces it.
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    expect_nothing_forwarded();
}

TEST_F(HandOffServerTest, SecondServerLeavesTheLiveOneAlone) {
    auto first = start();
    ASSERT_TRUE(first.ok()) << first.error();
    struct stat before {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &before), 0);

    auto [sender, receiver] = make_channel<HandOff>();
    // This overload takes no repaint callback; the second server has a channel of its own, so
    // anything it forwarded would show there.
    auto second = HandOffServer::start(options, forward_hand_offs(sender));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Another instance of Tamsel already takes hand-overs.");

    struct stat after {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &after), 0);
    // The same inode shows that the live server's socket file was neither removed nor replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    expect_nothing_forwarded();  // the first still serves
    EXPECT_FALSE(receiver.try_recv());
}

TEST_F(HandOffServerTest, AnsweringSocketWithoutTheLockIsLeftAlone) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Started while the foreign socket still listens: a socket that answers is never removed, even
    // without the lock.
    auto server = start();
    ::close(fd);
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error(), "Another instance of Tamsel already takes hand-overs.");
    // The foreign socket file stays after its listener closes.
    EXPECT_EQ(mode_of(socket_path()) & S_IFMT, S_IFSOCK);
}

TEST_F(HandOffServerTest, SomethingElseWithTheSocketsNameIsLeftAlone) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"regular file", [](const fs::path& path) { testing::write_file(path, "keep"); }},
        {"folder", [](const fs::path& path) { fs::create_directory(path); }},
        {"link", [](const fs::path& path) { fs::create_symlink("/nowhere", path); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        make(socket_path());
        // lstat keeps a symlink's own mode, so the comparison would notice the link being
        // replaced.
        const mode_t before = mode_of(socket_path());
        auto server = start();
        ASSERT_FALSE(server.ok());
        EXPECT_EQ(server.error(),
                  "The hand-over socket " + socket_path().native() + " can’t be made: something else has its name.");
        EXPECT_EQ(mode_of(socket_path()), before);
        // Cleared so the next case can put its own kind of file at the name.
        fs::remove(socket_path());
    }
}

TEST_F(HandOffServerTest, FolderThatIsNotPrivateIsNotUsed) {
    ::chmod(runtime.path().c_str(), 0755);
    auto server = start();
    ASSERT_FALSE(server.ok());
    // The folder is refused before any socket is made.
    EXPECT_EQ(server.error(),
              "The hand-over folder " + runtime.path().native() + " can’t be used: other users have access to it.");
    EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(HandOffServerTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    auto server = start();
    ASSERT_TRUE(server.ok()) << server.error();
    // Loosened by hand so that the other user can reach the socket at all.
    ::chmod(runtime.path().c_str(), 0755);
    ::chmod(socket_path().c_str(), 0666);
    const std::string message = encode_hand_off("/intruder.mp4");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops to uid and gid 65534 before connecting, so the server sees another
        // user's credentials; group first, since setgid needs the rights setuid gives up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        RawPeer peer(socket_path());
        if (!peer.connected()) ::_exit(3);
        peer.send(message);  // may fail once the server has hung up
        ::_exit(peer.answer() == "closed" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's exit status tells the outcomes apart, and 0 means it was hung up on.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: no switch, 3: no connection";
    ::chmod(runtime.path().c_str(), 0700);
    expect_nothing_forwarded();
}

// A server of its own in a child process that takes one message and answers
// 0x01; with `other_user` it listens as uid 65534.
bool hand_off_to_child_server(const HandOffOptions& options, bool other_user) {
    const fs::path path = options.folder / hand_off_socket_name;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::alarm(static_cast<unsigned>(std::chrono::seconds(testing::kHangGuard).count()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The socket file is bound as the test's own user; only the listening process then
        // switches user.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        // The peer's credentials are those of the process that listens.
        if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        // The ready byte goes out only after listen, so the parent never connects before the
        // socket answers.
        if (::listen(fd, 4) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(2);
        const int client = ::accept(fd, nullptr, nullptr);
        char header[4];
        // Reads only the four-byte header, which is all an empty hand-over sends, then answers
        // with hand_off_taken.
        if (client < 0 || ::recv(client, header, 4, MSG_WAITALL) != 4) ::_exit(0);
        const char reply = static_cast<char>(hand_off_taken);
        [[maybe_unused]] const ssize_t sent = ::send(client, &reply, 1, MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const bool taken = listening && send_hand_off({}, options);
    // If the client refused, the child may still block in accept, so it is killed rather than
    // waited on.
    if (!taken) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink(path.c_str());
    return taken;
}

TEST_F(HandOffServerTest, ServerOfAnotherUserIsNotTrusted) {
    // A server of the same user is taken at its word; one that listens as another user is refused
    // even though it answers the same byte.
    EXPECT_TRUE(hand_off_to_child_server(options, false));
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    EXPECT_FALSE(hand_off_to_child_server(options, true));
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Each thread of this process has a comm file holding its name followed by a line feed, hence
    // "hand-off\n" below.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        names.push_back(testing::read_file(task.path() / "comm"));
    }
    return names;
}

TEST_F(HandOffServerTest, DescriptorsAreCloseOnExecAndTheThreadIsNamed) {
    const auto before = testing::inherited_descriptors();
    {
        auto server = start();
        ASSERT_TRUE(server.ok()) << server.error();
        RawPeer stalled(socket_path());  // accepted before the hand-over below
        ASSERT_TRUE(send_hand_off({}, options));
        // The server's descriptors, including the accepted stalled peer, must not be among those a
        // child would inherit.
        EXPECT_EQ(testing::inherited_descriptors(), before);
        const auto running = thread_names();
        EXPECT_EQ(std::count(running.begin(), running.end(), "hand-off\n"), 1);
    }
    const auto stopped = thread_names();
    // Destroying the server joins its thread, so none with that name is left.
    EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "hand-off\n"), 0);
}


// [SECTION] Starts that claim the place

// A socket file that a process which ended left behind: no one answers it.
void leave_stale_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // An ASSERT in a void function only returns from it, so the calling test carries on after a
    // failed bind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

class HandOffClaimTest : public HandOffServerTest {
protected:
    HandOffClaimTest() {
        options.claimed_wait = testing::kHangGuard;  // a guard only: no test here waits that long
    }

    // Starts a server that already holds the claim; a failure is recorded by EXPECT and then gives
    // an empty result.
    std::optional<HandOffServer> serve(HandOffClaim claim) {
        auto server = HandOffServer::start(options, std::move(claim), forward_hand_offs(forwarded.first),
                                           [this] { ++repaints; });
        EXPECT_TRUE(server.ok()) << server.error();
        if (!server) return std::nullopt;
        return std::move(*server);
    }

    HandOffClaim take_claim() {
        // An empty claim within a good result means someone else holds it; both the result and the
        // claim are dereferenced, so either being empty is a failed expectation first.
        auto claim = claim_hand_off(options.folder);
        EXPECT_TRUE(claim.ok() && *claim) << "the claim was not free";
        return std::move(**claim);
    }
};

// A file manager opening two videos at once, each as a program of its own:
// one window, with both videos in it. Several rounds, for the orders in which
// the two can meet.
TEST_F(HandOffClaimTest, TwoStartsAtOnceGiveOneServerThatGetsTheOthersPaths) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        struct Start {
            fs::path video;
            StartRole role = StartRole::alone;
            std::optional<HandOffServer> server;
        };
        std::array<Start, 2> starts;
        starts[0].video = "/v/one.mp4";
        starts[1].video = "/v/two.mp4";
        // The latch makes both threads reach claim_or_hand_off together, so the rounds cover
        // different orders between them.
        std::latch together(2);
        auto run = [&](Start& start) {
            together.arrive_and_wait();
            StartDecision decision = claim_or_hand_off({start.video}, options);
            start.role = decision.role;
            // The first one's window, then its socket.
            if (decision.role == StartRole::first && decision.claim) start.server = serve(std::move(*decision.claim));
        };
        {
            std::jthread one(run, std::ref(starts[0]));
            std::jthread two(run, std::ref(starts[1]));
        }

        const int firsts = (starts[0].role == StartRole::first) + (starts[1].role == StartRole::first);
        // On failure, the number of windows is the firsts plus the starts that ended up alone.
        ASSERT_EQ(firsts, 1) << "windows opened: " << firsts + (starts[0].role == StartRole::alone) +
                                                            (starts[1].role == StartRole::alone);
        const Start& server = starts[0].role == StartRole::first ? starts[0] : starts[1];
        const Start& other = starts[0].role == StartRole::first ? starts[1] : starts[0];
        EXPECT_EQ(other.role, StartRole::handed_over);
        ASSERT_TRUE(server.server);
        const auto hand_off = next();
        ASSERT_TRUE(hand_off) << "the other start's video never arrived";
        // Only the other start's video arrives, and nothing after it; the first start keeps its
        // own paths.
        EXPECT_EQ(hand_off->paths, std::vector<fs::path>{other.video});
        EXPECT_FALSE(forwarded.second.try_recv());
    }
}

// The first start has claimed the place but its window, and so its socket,
// is not up yet when the second one looks: the second waits and hands over,
// also past a socket file that an ended instance left behind.
TEST_F(HandOffClaimTest, ASecondStartWaitsForTheSocketOfTheFirst) {
    for (const bool stale_socket_file : {false, true}) {
        SCOPED_TRACE(stale_socket_file ? "a stale socket file" : "no socket file");
        HandOffClaim first = take_claim();
        if (stale_socket_file) leave_stale_socket(socket_path());
        std::optional<HandOffServer> server;
        int pauses = 0;
        // claim_or_hand_off calls this between its tries to connect; on the second one the first
        // start's server comes up with its claim.
        options.pause = [&] {
            // The second start waits; meanwhile the first one's window comes up.
            if (++pauses == 2) server = serve(std::move(first));
        };
        const StartDecision second = claim_or_hand_off({"/v/later.mkv"}, options);
        EXPECT_EQ(second.role, StartRole::handed_over);
        // At least two pauses show that the second start waited instead of giving up at once.
        EXPECT_GE(pauses, 2);
        const auto hand_off = next();
        ASSERT_TRUE(hand_off);
        EXPECT_EQ(hand_off->paths, std::vector<fs::path>{"/v/later.mkv"});
        // The server is stopped before the next round takes a new claim on the same folder.
        server.reset();
    }
}

// A first start that hangs before its window: the second gives up after the
// wait and opens its own window rather than none.
TEST_F(HandOffClaimTest, TheWaitForAClaimedSocketEnds) {
    const HandOffClaim hung = take_claim();
    auto now = std::chrono::steady_clock::time_point{};
    options.claimed_wait = 5s;
    options.now = [&] { return now; };
    // A fake clock: each pause moves time on by a second, so with a five-second wait the start
    // gives up after about five pauses instead of five real seconds.
    options.pause = [&] { now += 1s; };
    const StartDecision second = claim_or_hand_off({"/v/a.mp4"}, options);
    EXPECT_EQ(second.role, StartRole::alone);
    // Giving up leaves the start alone without a claim, so it serves no one else.
    EXPECT_FALSE(second.claim);
    EXPECT_GE(now, std::chrono::steady_clock::time_point{} + 5s);
}

// The first start ends before its socket is up (its window failed): the one
// waiting takes the place and serves the starts after it.
TEST_F(HandOffClaimTest, AStartWaitingOnAClaimThatIsGivenUpTakesIt) {
    std::optional<HandOffClaim> ended = take_claim();
    // The first pause drops the claim, as though the first start had ended; the waiting start can
    // then claim it and becomes first.
    options.pause = [&] { ended.reset(); };
    StartDecision second = claim_or_hand_off({"/v/a.mp4"}, options);
    ASSERT_EQ(second.role, StartRole::first);
    ASSERT_TRUE(second.claim);
    auto server = serve(std::move(*second.claim));
    ASSERT_TRUE(server);
    // A later start finds the new server's socket and hands over to it.
    EXPECT_EQ(claim_or_hand_off({"/v/b.mp4"}, options).role, StartRole::handed_over);
    const auto hand_off = next();
    ASSERT_TRUE(hand_off);
    EXPECT_EQ(hand_off->paths, std::vector<fs::path>{"/v/b.mp4"});
}

// Paths that cannot travel still claim the place: the next start hands over.
TEST_F(HandOffClaimTest, AStartWhosePathsCannotTravelStillClaims) {
    // The line feed keeps this path from travelling, yet the start still claims and serves; the
    // next start, with no paths, hands over.
    StartDecision first = claim_or_hand_off({fs::path("/v/line\nfeed.mp4")}, options);
    ASSERT_EQ(first.role, StartRole::first);
    auto server = serve(std::move(*first.claim));
    ASSERT_TRUE(server);
    EXPECT_EQ(claim_or_hand_off({}, options).role, StartRole::handed_over);
}

}  // namespace
}  // namespace tamsel

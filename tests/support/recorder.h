#pragma once
// A recorder for tests: ffmpeg writing an MP4 in real time, as a screen
// recorder, a phone or a download writes one, in a process of its own that
// the test reads the file of while it still writes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::testing {

// How a recorder lays out its MP4.
enum class Layout {
    Fragments,   // a fragment a tenth of a second, each with its own index
    IndexLast,   // the media data first and the index when it stops, as phones and OBS write
};

// A recorder writing an MP4 in real time, as a screen recorder, a phone or a
// download writes one, until it is stopped (or for `seconds` when given).
class Recorder {
public:
    explicit Recorder(const std::filesystem::path& path, std::optional<int> seconds = std::nullopt,
                      Layout layout = Layout::Fragments) {
        std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-y", "-re", "-f", "lavfi", "-i",
                                              "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine"};
        if (seconds) {
            arguments.push_back("-t");
            arguments.push_back(std::to_string(*seconds));
        }
        for (const char* argument : {"-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac"}) {
            arguments.emplace_back(argument);
        }
        if (layout == Layout::Fragments) {
            for (const char* argument : {"-flush_packets", "1", "-frag_duration", "100000", "-movflags",
                                         "empty_moov+default_base_moof"}) {
                arguments.emplace_back(argument);
            }
        } else {
            arguments.insert(arguments.end(), {"-f", "mp4"});
        }
        arguments.push_back(path.native());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    // Still writing: neither stopped nor ended (an ended one is reaped).
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = 0;
        return false;
    }
    // Until it has written everything it was asked for.
    void wait_for_end() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

}  // namespace tamsel::testing

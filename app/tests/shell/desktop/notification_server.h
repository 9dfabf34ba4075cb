#pragma once
// The desktop's notification server for the tests: the real dunst, on the
// test's X display, serving org.freedesktop.Notifications on a session bus
// of the test's own, configured from an rc file the test writes. What it
// received is read back from its own log (dunst -print: each notification
// as it arrived, its actions too); a user's clicks are made through dunst
// itself: its context menu (`dunstctl context`), whose menu program is a
// script of the test that picks the button named, and the click on a
// notification (`dunstctl action`), which invokes its default action.
//
// The bus is a plain session bus that starts no service by itself (its
// configuration names no service folders, and Debian's dunst package would
// otherwise be started on the first notification): with dunst stopped, no
// server answers.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "test_support.h"
#include "waits.h"

extern char** environ;

namespace tamsel::testing {

namespace notification_detail {

// Starts `argv` with standard output and error into files (or /dev/null);
// 0 when it couldn't start.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::string& out, const std::string& err,
                   int out_descriptor = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_descriptor >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_descriptor, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

inline void stop(pid_t pid) {
    if (pid == 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The text between `from` and the first `to` after it, in `block`.
inline std::string between(const std::string& block, const std::string& from, const std::string& to) {
    const size_t start = block.find(from);
    if (start == std::string::npos) return {};
    const size_t end = block.find(to, start + from.size());
    if (end == std::string::npos) return {};
    return block.substr(start + from.size(), end - start - from.size());
}

}  // namespace notification_detail

// A session bus of the test's own that starts nothing by itself. While it
// lives, the test's DBUS_SESSION_BUS_ADDRESS names it.
class PrivateBus {
public:
    PrivateBus() {
        const fs::path config = folder_ / "bus.conf";
        write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + folder_.path().native() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        pid_ = notification_detail::spawn(
            {"dbus-daemon", "--config-file=" + config.native(), "--nofork", "--print-address"}, {},
            (folder_ / "bus.log").native(), pipe_ends[1]);
        ::close(pipe_ends[1]);
        std::string address;
        char c = 0;
        while (pid_ != 0 && ::read(pipe_ends[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipe_ends[0]);
        if (!address.empty()) address_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        address_.reset();
        notification_detail::stop(pid_);
    }

    bool running() const { return address_.has_value(); }

private:
    TempDir folder_;
    pid_t pid_ = 0;
    std::optional<ScopedEnv> address_;
};

// A notification as dunst received it.
struct Received {
    unsigned id = 0;
    std::string app_name;
    std::string summary;
    std::string body;
    std::string icon;
    std::string desktop_entry;
    std::string category;
    std::map<std::string, std::string> actions;  // key → label
};

// dunst on the current X display and session bus, from the test's rc.
class Dunst {
public:
    // `markup`: dunst's "markup" setting ("no", "strip" or "full": then it
    // reads markup in bodies, and says so).
    explicit Dunst(const std::string& markup = "no") {
        const fs::path menu = folder_ / "menu";
        // dunst gives its menu program a line for each action of the
        // notifications shown, "#{label} ({summary}) [{id},{key}]" (the
        // last without a line end); the script picks the first whose label
        // the test chose.
        write_file(menu, "#!/bin/sh\nchoice=$(cat '" + (folder_ / "choice").native() +
                             "')\n"
                             "cat > '" + (folder_ / "menu").native() + ".input'\n"
                             "while IFS= read -r line || [ -n \"$line\" ]; do\n"
                             "  case \"$line\" in \"#$choice (\"*) printf '%s\\n' \"$line\"; exit 0;; esac\n"
                             "done < '" + (folder_ / "menu").native() + ".input'\n"
                             "exit 1\n");
        ::chmod(menu.c_str(), 0755);
        write_file(folder_ / "dunstrc", "[global]\n"
                                        "    dmenu = " + menu.native() + "\n"
                                        "    markup = " + markup + "\n"
                                        "[urgency_low]\n    timeout = 0\n"
                                        "[urgency_normal]\n    timeout = 0\n"
                                        "[urgency_critical]\n    timeout = 0\n");
        pid_ = notification_detail::spawn({"dunst", "-conf", (folder_ / "dunstrc").native(), "-print"},
                                          log_path().native(), (folder_ / "errors").native());
        if (pid_ != 0) {
            // Serving once it answers on the bus.
            serving_ = wait_until([] { return run_command({"dunstctl", "is-paused"}).exit_code == 0; });
        }
    }
    Dunst(const Dunst&) = delete;
    Dunst& operator=(const Dunst&) = delete;
    ~Dunst() { notification_detail::stop(pid_); }

    bool serving() const { return serving_; }

    // What it received so far, in order (a notification that replaced
    // another is a record of its own, with the id it replaced).
    std::vector<Received> received() const {
        std::vector<Received> all;
        const std::string log = read_file(log_path());
        size_t at = 0;
        while (true) {
            const size_t start = log.find("{\n\tappname: '", at);
            if (start == std::string::npos) break;
            const size_t end = log.find("\n}\n", start);
            if (end == std::string::npos) break;
            const std::string block = log.substr(start, end - start + 1);
            at = end + 3;
            using notification_detail::between;
            Received one;
            one.app_name = between(block, "\tappname: '", "'\n\tsummary: '");
            one.summary = between(block, "\tsummary: '", "'\n\tbody: '");
            one.body = between(block, "\tbody: '", "'\n\ticon: '");
            one.icon = between(block, "\ticon: '", "'\n");
            one.desktop_entry = between(block, "\tdesktop_entry: '", "'\n");
            one.category = between(block, "\tcategory: ", "\n");
            one.id = static_cast<unsigned>(std::stoul("0" + between(block, "\tid: ", "\n")));
            const std::string actions = between(block, "\tactions: {\n", "\t}");
            for (size_t line = 0; line < actions.size();) {
                const size_t next = actions.find('\n', line);
                const std::string text = actions.substr(line, next - line);
                const std::string key = between(text, "\"", "\": ");
                const std::string label = between(text, "\": \"", "\"");
                if (!key.empty()) one.actions[key] = label;
                if (next == std::string::npos) break;
                line = next + 1;
            }
            all.push_back(std::move(one));
        }
        return all;
    }

    // What it received, once it has received `count` notifications.
    std::vector<Received> wait_for(size_t count) const {
        std::vector<Received> all;
        wait_until([&] {
            all = received();
            return all.size() >= count;
        });
        return all;
    }

    // The notifications it shows now.
    int displayed() const {
        const CommandResult counted = run_command({"dunstctl", "count", "displayed"});
        return counted.exit_code == 0 ? std::stoi("0" + counted.output) : -1;
    }

    // The user opens the notifications' menu and picks the button labelled
    // `label`.
    bool choose(const std::string& label) const {
        write_file(folder_ / "choice", label);
        return run_command({"dunstctl", "context"}).exit_code == 0;
    }

    // The user clicks the newest notification shown (its default action).
    bool click() const { return run_command({"dunstctl", "action", "0"}).exit_code == 0; }

private:
    fs::path log_path() const { return folder_ / "print"; }

    TempDir folder_;
    pid_t pid_ = 0;
    bool serving_ = false;
};

}  // namespace tamsel::testing

// Opening a file or web address with its default program and showing a file
// in its folder, each on a thread nobody waits for.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"
#include "thread_start.h"

// posix_spawnp takes the environment explicitly; passing this process's own lets xdg-open see the
// same desktop session variables.
extern char** environ;

namespace tamsel {

namespace fs = std::filesystem;

namespace desktop {

// The address comes from DBUS_SESSION_BUS_ADDRESS when set and non-empty, else from
// $XDG_RUNTIME_DIR/bus, but only when that path is an existing socket; with neither, the
// constructor returns without connecting.
SessionBus::SessionBus(GCancellable* cancel) {
    std::string address;
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value != nullptr && *value != '\0') {
        address = value;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            // The path is escaped because characters such as ',' or ';' have meaning inside a
            // D-Bus address.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            address = std::string("unix:path=") + escaped;
            g_free(escaped);
        }
    }
    // An autolaunch address would start a bus of its own that outlives us.
    if (address.empty() || address.rfind("autolaunch:", 0) == 0) return;
    GError* error = nullptr;
    // The connection is made synchronously and can be cut short through cancel; on failure
    // connection_ is null and the error is dropped, so callers only learn that no bus exists.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    g_clear_error(&error);
    // Without this, the bus closing the connection would end the whole process.
    if (connection_ != nullptr) g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

SessionBus::~SessionBus() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

// Queues call to run on the loop of context; it repeats only if call returns true. No destroy
// function is given, so data must stay alive until call has run.
void run_on(GMainContext* context, GSourceFunc call, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, call, data, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
}

// Returns true once the program has started, whatever its exit status; false for empty arguments
// or a failed spawn. The program is searched for on PATH and reads stdin from /dev/null.
bool run_and_reap(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // Waiting, and retrying when a signal interrupts, reaps the child so it leaves no zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// The body runs on its own thread, so the caller never waits on D-Bus or a child process.
void start_detached(std::string_view name, std::function<void()> body) {
    // No thread: the request is dropped, as a failing opener would drop it.
    if (Result<void> started = start_named_thread(name, std::move(body)); !started) {
        std::fprintf(stderr, "Tamsel: no %.*s thread (%s); nothing was opened.\n", static_cast<int>(name.size()),
                     name.data(), started.error().c_str());
    }
}

}  // namespace desktop

namespace {

// The URI characters that stay as they are; '/' separates the path's parts.
bool is_plain_uri_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

// FileManager1.ShowItems with the file's URI; false when no file manager
// answered.
bool show_items(const std::string& uri) {
    // A fresh connection for each reveal, closed when this returns.
    const desktop::SessionBus bus;
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

void reveal_thread(const fs::path& absolute) {
    struct stat info {};
    // lstat, so a dangling symlink still counts as an item to show. When the item is missing or no
    // file manager answers, the parent folder is opened instead, e.g. /home/v/a.mp4 opens /home/v.
    if (::lstat(absolute.c_str(), &info) == 0 && show_items(file_uri(absolute))) return;
    const fs::path folder = absolute.parent_path();
    // For "/", parent_path is "/" itself, so nothing is opened.
    if (folder.empty() || folder == absolute) return;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    desktop::run_and_reap({"xdg-open", folder.native()});
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
    // A relative path gives an empty string.
    if (!absolute.is_absolute()) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : absolute.native()) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_plain_uri_byte(byte)) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

void open_with_default_app(const std::string& target) {
    if (target.empty()) return;
    std::string argument = target;
    // A web address or other URI goes as it is; a relative file path would be
    // read against xdg-open's folder, which is ours, but the opened program
    // may start elsewhere.
    const bool is_uri = target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0;
    // front() is safe here because the empty target returned above.
    if (!is_uri && target.front() != '/') {
        std::error_code error;
        const fs::path absolute = fs::absolute(target, error);
        if (error) return;
        argument = absolute.native();
    }
    desktop::start_detached("open", [argument] { desktop::run_and_reap({"xdg-open", argument}); });
}

void reveal_in_folder(const fs::path& path) {
    if (path.empty()) return;
    std::error_code error;
    // For "videos/" in /w this gives "/w/videos/", which has no filename, so the next step drops
    // the trailing slash to "/w/videos"; "/" stays as it is because it has no relative part.
    fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return;
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    desktop::start_detached("reveal", [absolute] { reveal_thread(absolute); });
}

}  // namespace tamsel

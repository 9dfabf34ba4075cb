// "tamsel --update-test" end to end: a copy of the 1.0.0 test program in a
// temporary folder updates itself from the loopback server, and the ways
// that can fail leave the old program as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "command.h"
#include "loopback_server.h"
#include "release_tool.h"
#include "test_support.h"
#include "update_fixture.h"
#include "updater/updater.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::cached_file;
using testing::folder_names;
using testing::LoopbackServer;
using testing::read_file;
using testing::run_command;
using testing::ScopedEnv;
using testing::TempDir;

// kNewBuild is exactly one above kOldBuild. The program prints these build numbers with its
// version, so a successful update must change the "--version" output from the first to the second.
constexpr std::uint64_t kOldBuild = 202611171833;
constexpr std::uint64_t kNewBuild = 202611171834;

const std::string& old_program() { return cached_file(TAMSEL_TEST_PROGRAM_1_0_0); }
const std::string& new_program() { return cached_file(TAMSEL_TEST_PROGRAM_1_0_1); }

const testing::TestRelease& new_release() {
    // A function-local static, so the release (manifest and zip) is built once on first use and
    // every test publishes the same bytes.
    static const testing::TestRelease release = testing::make_release(new_program(), "1.0.1", kNewBuild);
    return release;
}

// A folder on /dev/shm, when that is another file system than the test's
// temporary folder.
class ShmDir {
public:
    // path_ stays empty when either stat fails or /dev/shm has the same st_dev as the temporary
    // folder. Only a separate device makes a rename from the cache into the app folder fail across
    // file systems, so only then is a folder made.
    ShmDir() {
        struct stat shm {};
        struct stat temp {};
        if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &temp) != 0 ||
            shm.st_dev == temp.st_dev) {
            return;
        }
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer and not a
        // literal. If it fails, path_ stays empty and the test that uses it skips.
        std::string pattern = "/dev/shm/tamsel-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // Copying is deleted because each destructor removes path_, and two owners would remove the
    // same folder.
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    ~ShmDir() {
        std::error_code ignored;
        // Removal errors go into ignored so the destructor never throws. An empty path_ means no
        // folder was made and nothing is removed.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class UpdateTestMode : public ::testing::Test {
protected:
    // Members are set up in declaration order before this body runs, so temp_ and app_ already
    // exist. Each test starts from a fresh 1.0.0 program at app_/tamsel with mode 0755, so it can
    // run as a child and rewrite its own folder.
    UpdateTestMode() {
        fs::create_directories(app_);
        testing::write_file(program_, old_program());
        ::chmod(program_.c_str(), 0755);
    }

    // emplace ends the previous ScopedEnv before it sets the new value. cache_ is also repointed,
    // so staged() follows the new folder. Call this before publish and the run so the child sees
    // it.
    void use_cache(const fs::path& cache) {
        cache_ = cache;
        cache_env_.emplace("TAMSEL_CACHE_DIR", cache.native());
    }

    // Serves the latest.json that names the release, and the release's zip at the manifest's URL.
    // Both answer with status 200.
    void publish(const testing::TestRelease& release) {
        server_.set("/mac-apps/tamsel-linux/latest.json", testing::loopback_answer(200, testing::latest_json(release.manifest)));
        server_.set(release.manifest.url, testing::loopback_answer(200, release.zip));
    }

    // The ScopedEnv members set TAMSEL_BASE_URL, TAMSEL_CACHE_DIR and XDG_STATE_HOME in this
    // process before the child starts. That points the child at the loopback server and the
    // temporary folders.
    testing::CommandResult run_update_test_mode() { return run_command({program_.native(), "--update-test"}); }

    // Built from cache_, so after use_cache it points into the /dev/shm folder.
    fs::path staged() const { return cache_ / "Updates" / "staged"; }

    // The old program is in place, unchanged and runnable; no old copy.
    void expect_old_program_kept() {
        EXPECT_EQ(read_file(program_), old_program());
        EXPECT_EQ(run_command({program_.native(), "--version"}).output, "1.0.0 (202611171833)\n");
        // Only "tamsel" may be in the folder, so a leftover tamsel.old or a half-written temporary
        // file fails the check.
        EXPECT_EQ(folder_names(app_), std::vector<std::string>{"tamsel"});
    }

    // Declared first, so it is destroyed last, after every path and environment setting that is
    // built from it.
    TempDir temp_;
    fs::path app_ = temp_ / "app";
    fs::path program_ = app_ / "tamsel";
    fs::path cache_ = temp_ / "cache";
    // Must come before base_, because base_'s initializer reads server_.url().
    LoopbackServer server_;
    ScopedEnv base_{"TAMSEL_BASE_URL", server_.url()};
    // Holds the same path as cache_'s default. It is optional so that use_cache can replace it.
    std::optional<ScopedEnv> cache_env_{std::in_place, "TAMSEL_CACHE_DIR", (temp_ / "cache").native()};
    // The program's log, where both processes write their update steps.
    ScopedEnv state_env_{"XDG_STATE_HOME", (temp_ / "state").native()};
    // The log path under XDG_STATE_HOME. expect_swapped_and_cleaned splits its lines by process
    // id.
    fs::path log_ = temp_ / "state" / "tamsel" / "tamsel.log";
};

// Positions of the lines in the output, in the order given; -1 when missing.
std::vector<std::ptrdiff_t> line_positions(const std::string& output, const std::vector<std::string>& lines) {
    // Each line is searched from the start of the output, so only its first occurrence counts. For
    // example, output "a\nb\n" with lines {"b", "c"} gives {2, -1}.
    std::vector<std::ptrdiff_t> positions;
    for (const std::string& line : lines) {
        const size_t at = output.find(line);
        positions.push_back(at == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(at));
    }
    return positions;
}

// Pass downloaded=false for a build staged beforehand. "status: Checking" then anchors the order
// in place of the verification line, and the verification line must not appear at all.
void expect_swapped_and_cleaned(const testing::CommandResult& result, const fs::path& program, const fs::path& log,
                                bool downloaded = true) {
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::vector<std::ptrdiff_t> at = line_positions(
        result.output, {downloaded ? "verified size, SHA-256 and signature\n" : "status: Checking\n",
                        "Swapped in 1.0.1 and started it (process ",
                        "after update: running 1.0.1 (202611171834), old copy removed\n"});
    // The positions must rise strictly: check or verify, then the swap, then the new process's
    // report. A missing line (-1) breaks the chain.
    ASSERT_TRUE(at[0] >= 0 && at[1] > at[0] && at[2] > at[1]) << result.output;
    EXPECT_EQ(result.output.find("verified size") != std::string::npos, downloaded);
    std::smatch started;
    // The captured process id of the started 1.0.1 is used below to split the log into the new
    // process's lines and everyone else's.
    ASSERT_TRUE(std::regex_search(result.output, started, std::regex("Swapped in 1\\.0\\.1 and started it \\(process (\\d+)\\)")));
    const std::string new_process = started[1];

    EXPECT_EQ(run_command({program.native(), "--version"}).output, "1.0.1 (202611171834)\n");
    // Only the new file remains, so the new process must have removed tamsel.old itself.
    EXPECT_EQ(folder_names(program.parent_path()), std::vector<std::string>{"tamsel"});

    // Every line of the log in its format, from both processes.
    const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[(\d+)\] (.*))");
    std::set<std::string> first_half;
    std::set<std::string> second_half;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, format)) << line;
        (parts[1] == new_process ? second_half : first_half).insert(parts[2]);
    }
    // A set's count is 0 or 1. This checks that the verification was logged by the old process
    // exactly when a download happened.
    EXPECT_EQ(first_half.count("verified size, SHA-256 and signature"), downloaded ? 1U : 0U);
    EXPECT_TRUE(first_half.count("started the new version (process " + new_process + ")"));
    EXPECT_TRUE(second_half.count("started 1.0.1 (202611171834) after the update"));
    EXPECT_TRUE(second_half.count("removed " + program.native() + ".old"));
    EXPECT_TRUE(second_half.count("after update: running 1.0.1 (202611171834), old copy removed"));
}

TEST_F(UpdateTestMode, UpdatesItselfToTheSignedNewBuild) {
    publish(new_release());
    const testing::CommandResult result = run_update_test_mode();
    expect_swapped_and_cleaned(result, program_, log_);
    // "checking " must follow "status: Checking" directly, with no other line between the status
    // and the request.
    EXPECT_NE(result.output.find("status: Checking\nchecking "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("status: downloading 1.0.1\n"), std::string::npos);
    EXPECT_NE(result.output.find("status: Ready { version: \"1.0.1\", notes: \"Test release 1.0.1.\" }\n"),
              std::string::npos);
}

TEST_F(UpdateTestMode, CopiesAcrossFileSystemsWhenTheCacheIsElsewhere) {
    ShmDir shm;
    // Skips rather than fails when ShmDir made no folder, because /dev/shm is missing or on the
    // same device.
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm on another file system";
    // Set before publish and the run, so the child stages into /dev/shm and the swap has to cross
    // file systems.
    use_cache(shm.path());
    publish(new_release());
    expect_swapped_and_cleaned(run_update_test_mode(), program_, log_);
    // The staged file was copied, not moved.
    EXPECT_TRUE(fs::exists(staged() / "tamsel"));
}

TEST_F(UpdateTestMode, AnAlreadyStagedBuildIsNotDownloadedAgain) {
    // The new build is already in the cache. The zip URL answers 500, so the run passes only if
    // the program uses the staged copy without downloading.
    testing::stage_by_hand(cache_, new_program(), write_manifest(new_release().manifest));
    server_.set("/mac-apps/tamsel-linux/latest.json",
                testing::loopback_answer(200, testing::latest_json(new_release().manifest)));
    server_.set(new_release().manifest.url, testing::loopback_answer(500, ""));
    const testing::CommandResult result = run_update_test_mode();
    expect_swapped_and_cleaned(result, program_, log_, false);
    // Any request for a .zip path fails the test; only latest.json may be fetched.
    for (const std::string& request : server_.requests()) EXPECT_EQ(request.find(".zip"), std::string::npos);
}

TEST_F(UpdateTestMode, EndsWithTheOutcomeWhenNothingIsInstalled) {
    struct Case {
        const char* name;
        std::optional<testing::TestRelease> release;
        bool unreachable;
        int exit_code;
        std::string last_line;
    };
    // Three ways to end without installing. Exit code 1 means a failure and 10 means up to date.
    // Each case must leave the 1.0.0 program and no staged folder.
    const std::vector<Case> cases = {
        {"unreachable", std::nullopt, true, 1,
         "Failed: 127.0.0.1 can’t be reached (the connection failed). Check the internet connection and try again.\n"},
        {"same version", testing::make_release("same", "1.0.0", kOldBuild), false, 10, "Tamsel is up to date\n"},
        {"another key", testing::make_release(new_program(), "1.0.1", kNewBuild, testing::other_release_key()), false,
         1, "Failed: The download isn’t signed with the Tamsel release key, so it is not installed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> nowhere;
        // Port 1 on loopback refuses the connection. nowhere is scoped to this iteration, so later
        // cases go back to using base_.
        if (c.unreachable) nowhere.emplace("TAMSEL_BASE_URL", "http://127.0.0.1:1");
        if (c.release) publish(*c.release);
        const testing::CommandResult result = run_update_test_mode();
        EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
        EXPECT_NE(result.output.find(c.last_line), std::string::npos) << result.output;
        expect_old_program_kept();
        EXPECT_FALSE(fs::exists(staged()));
    }
}

TEST_F(UpdateTestMode, ANewBuildThatCannotRunIsRolledBack) {
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"loader missing", testing::program_loader, testing::missing_loader, "No such file or directory"},
        {"library missing", testing::needed_library, testing::missing_library, "it exited with code 127 before its window opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // patched swaps c.from for c.to inside the 1.0.1 program. The result is a signed build
        // that fails to start with c.reason.
        const std::string broken = testing::patched(new_program(), c.from, c.to);
        publish(testing::make_release(broken, "1.0.1", kNewBuild));
        const testing::CommandResult result = run_update_test_mode();
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_NE(result.output.find("rolled back: the new version didn't start (" + c.reason + ")\n"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Failed: The new version of Tamsel couldn’t be started (" + c.reason +
                                     "), so the old one was kept.\n"),
                  std::string::npos);
        expect_old_program_kept();
        EXPECT_FALSE(fs::exists(staged()));

        // The next check neither downloads nor installs that build again.
        const testing::CommandResult again = run_update_test_mode();
        EXPECT_EQ(again.exit_code, 1) << again.output;
        // The second run finds this build noted as failed and refuses it before any download. The
        // next assertion checks that no download happened.
        EXPECT_NE(again.output.find("Failed: Tamsel 1.0.1 couldn’t be started here, so it isn’t installed again. A "
                                    "newer version will be.\n"),
                  std::string::npos)
            << again.output;
        EXPECT_EQ(again.output.find("downloading"), std::string::npos) << again.output;
        expect_old_program_kept();
        EXPECT_FALSE(fs::exists(staged()));
        // Clearing the cache also clears the failed-build note and the staged folder, so the next
        // case downloads and tries its own broken build.
        std::error_code ignored;
        fs::remove_all(cache_, ignored);
    }
}

// A build that didn't start holds back only itself: a newer one is taken.
TEST_F(UpdateTestMode, ABuildNewerThanOneThatDidntStartIsInstalled) {
    // The cache folder must exist before note_failed_build writes to it. The noted build is one
    // below kNewBuild, so it does not hold back the published release.
    fs::create_directories(cache_);
    note_failed_build(kNewBuild - 1);
    ASSERT_EQ(failed_build(), kNewBuild - 1);
    publish(new_release());
    expect_swapped_and_cleaned(run_update_test_mode(), program_, log_);
}

// The program as a package installs it, its file under /usr: asked to update
// itself it says that the system does, and asks the server nothing. /usr/games
// is covered with an empty file system in a mount namespace of the test's
// own, so the machine's /usr is never touched.
TEST_F(UpdateTestMode, AProgramUnderUsrLeavesItsUpdatesToTheSystem) {
    // The test needs a /usr/games folder to mount over, and the right to make a private mount
    // namespace. The "true" run only probes for that right.
    if (!fs::is_directory("/usr/games")) GTEST_SKIP() << "no /usr/games to cover";
    if (run_command({"unshare", "--mount", "--propagation", "private", "true"}).exit_code != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    publish(new_release());
    const std::string packaged = "/usr/games/tamsel";
    // In the namespace, sh mounts an empty tmpfs on /usr/games, copies the test program ($0) to
    // /usr/games/tamsel ($1) and execs it there. 2>&1 puts its error output into the captured
    // output.
    const testing::CommandResult result = run_command(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs tamsel-test /usr/games && cp \"$0\" \"$1\" && exec \"$1\" --update-test 2>&1",
         program_.native(), packaged});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(result.output,
              "Failed: Tamsel was installed as a package, so its updates come with the system’s updates.\n");
    EXPECT_TRUE(server_.requests().empty());
    // The packaged program stops before it writes any update step, so no log file appears.
    EXPECT_FALSE(fs::exists(log_));
    // The copy lived only on the tmpfs inside the namespace, so the real /usr/games never had it.
    EXPECT_FALSE(fs::exists(packaged));

    // The same program anywhere else asks (and here updates itself).
    expect_swapped_and_cleaned(run_update_test_mode(), program_, log_);
    // The same binary outside /usr did contact the server.
    EXPECT_FALSE(server_.requests().empty());
}

}  // namespace
}  // namespace tamsel

// One update check against the loopback server: its status, the last-check
// time and the staged folder for each outcome; and the staged folder's test
// at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "loopback_server.h"
#include "release_tool.h"
#include "program_log.h"
#include "test_support.h"
#include "updater/updater.h"
#include "update_fixture.h"
#include "waits.h"

// Allocations of the test thread larger than a limit fail as they would
// when memory runs out; the loopback server's threads are never limited.
namespace {

// Limit in bytes for the thread that sets it; 0 switches it off. The tests set it just before one
// check and reset it right after, so the test's own checks and messages run unlimited.
thread_local size_t allocation_limit = 0;  // 0: no limit

void* allocate(size_t size) {
    // Only a request strictly larger than the limit fails. With a limit of 4 << 20, a block of
    // 4194304 bytes is still granted and one of 4194305 throws.
    if (allocation_limit != 0 && size > allocation_limit) throw std::bad_alloc();
    // Asking malloc for at least one byte keeps a zero-size new from returning null and being
    // taken for running out of memory.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// Backs the nothrow forms of new, which must give null instead of throwing when allocate fails.
void* allocate_or_null(size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Replacing the global operators sends every allocation in the test binary, the updater's
// included, through allocate, so the limit reaches the code under test.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
// Every form of new gets its memory from malloc, so every form of delete hands it back with free,
// whatever size or tag it carries.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::cached_file;
using testing::folder_names;
using testing::LoopbackServer;
using testing::loopback_answer;
using testing::ScopedEnv;
using testing::TempDir;

// Build number of the release the tests publish; cases that need an older or a newer release use
// it minus or plus one.
constexpr std::uint64_t kNewBuild = 202611171834;

// The bytes of the 1.0.1 test program, read through cached_file.
const std::string& new_program() { return cached_file(TAMSEL_TEST_PROGRAM_1_0_1); }

// Built once and kept in a function-local static, so every test compares against the same manifest
// and zip.
const testing::TestRelease& new_release() {
    static const testing::TestRelease release = testing::make_release(new_program(), "1.0.1", kNewBuild);
    return release;
}

// Expected failure text when nothing answers; tests get it by pointing TAMSEL_BASE_URL at port 1
// of 127.0.0.1.
const std::string unreachable =
    "127.0.0.1 can’t be reached (the connection failed). Check the internet connection and try again.";

class UpdateCheck : public ::testing::Test {
public:
    // The status defaults to 200, so passing a body alone publishes release info; other statuses
    // make the server refuse.
    void publish_info(const std::string& body, int status = 200) {
        server_.set("/mac-apps/tamsel-linux/latest.json", loopback_answer(status, body));
    }
    // Serves both the release info and the zip at the manifest's url, so a check can go on from
    // reading the info to downloading.
    void publish(const testing::TestRelease& release) {
        publish_info(testing::latest_json(release.manifest));
        server_.set(release.manifest.url, loopback_answer(200, release.zip));
    }
    // A staged update as a finished check leaves it, in the folder and in the
    // shared state with the status `Ready`.
    void stage_ready() {
        // Writes the staged folder the way a finished check would, then fills the shared state by
        // hand. It takes the same mutex the check uses for shared_.
        testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
        const std::lock_guard lock(shared_.mutex);
        shared_.staged = StagedUpdate{new_release().manifest, staged() / "tamsel"};
        shared_.status = ready_status(new_release().manifest);
    }
    fs::path staged() const { return cache_ / "Updates" / "staged"; }
    // Gives an empty list when the folder is absent, so a test can compare the result with an
    // expected list without checking existence first.
    std::vector<std::string> staged_files() const {
        return fs::exists(staged()) ? folder_names(staged()) : std::vector<std::string>{};
    }
    // The callback records the status every time check_release calls it, which builds the sequence
    // in seen_ that the progress test inspects. `manual` tells a check the user asked for from an
    // automatic one.
    void check(bool manual) {
        check_release(shared_, [this] { seen_.push_back(update_status(shared_)); }, manual);
    }

    // Order matters: cache_ exists before cache_env_ reads its path, and server_ before base_
    // reads its url. Destruction runs in reverse, so the variables are restored before the folder
    // and server go away.
    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    LoopbackServer server_;
    ScopedEnv base_{"TAMSEL_BASE_URL", server_.url()};
    UpdateShared shared_;
    std::vector<UpdateStatus> seen_;
};

// Each case stages an update and makes the check fail before any download. The staged folder and
// shared_.staged must survive. `checked` says whether last_checked is set, which happens only when
// a readable release info arrived.
TEST_F(UpdateCheck, FailuresBeforeTheDownloadKeepTheStagedUpdate) {
    const struct {
        const char* name;
        std::function<void(UpdateCheck&)> serve;
        std::string message;
        bool checked;
    } cases[] = {
        {"unreachable", [](UpdateCheck&) {}, unreachable, false},
        {"no release", [](UpdateCheck& t) { t.publish_info("", 404); }, "127.0.0.1 has no Tamsel release yet.", false},
        {"server error", [](UpdateCheck& t) { t.publish_info("", 503); },
         "127.0.0.1 answered 503 when asked for the latest release.", false},
        {"too large", [](UpdateCheck& t) { t.publish_info(std::string(1'048'577, ' ')); },
         "127.0.0.1 can’t be reached (the answer is too large). Check the internet connection and try again.", false},
        {"unreadable", [](UpdateCheck& t) { t.publish_info("{"); }, parse_release_info("{").error(), false},
        {"not for this program",
         [](UpdateCheck& t) {
             // A valid manifest built only for arm64, which the check reads and then rejects. Its
             // wording isn't pinned, hence the empty expected message.
             Manifest other = new_release().manifest;
             other.architectures = {"arm64"};
             t.publish_info(testing::latest_json(other));
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage_ready();
        // The optional variable lives for one pass only. Just the unreachable case sends requests
        // to port 1, and the loopback server's address comes back for the next case.
        std::optional<ScopedEnv> nowhere;
        if (std::string(c.name) == "unreachable") nowhere.emplace("TAMSEL_BASE_URL", "http://127.0.0.1:1");
        c.serve(*this);
        // Cleared on every pass, so has_value reflects this check alone and not an earlier case's.
        shared_.last_checked.reset();
        check(true);
        const UpdateStatus status = update_status(shared_);
        EXPECT_EQ(status.kind, UpdateStatus::Kind::Failed);
        // An empty expected message skips the text comparison; only the Failed kind is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(status.message, c.message);
        }
        EXPECT_EQ(shared_.last_checked.has_value(), c.checked);
        EXPECT_EQ(staged_files(), (std::vector<std::string>{"manifest.json", "tamsel"}));
        EXPECT_TRUE(shared_.staged.has_value());
    }
}

// These failures come after the release info was accepted. last_checked is therefore set, and both
// the staged folder and shared_.staged must be gone.
TEST_F(UpdateCheck, FailuresWhileStagingDeleteTheFolder) {
    const testing::TestRelease& release = new_release();
    // The same program, version and build signed with another key, so only the signature test can
    // reject it.
    const testing::TestRelease foreign =
        testing::make_release(new_program(), "1.0.1", kNewBuild, testing::other_release_key());
    const struct {
        const char* name;
        std::function<void(UpdateCheck&)> serve;
        std::string message;
    } cases[] = {
        {"download missing", [&](UpdateCheck& t) { t.publish_info(testing::latest_json(release.manifest)); },
         "127.0.0.1 answered 404 for the download of Tamsel 1.0.1. It will be tried again later."},
        {"one byte more",
         [&](UpdateCheck& t) {
             // The regular answers are published first, then the zip's answer is replaced by one
             // that sends a byte beyond the announced size.
             t.publish(release);
             testing::LoopbackAnswer longer = loopback_answer(200, release.zip);
             longer.extra_byte = true;
             t.server_.set(release.manifest.url, longer);
         },
         fmt::format("The download is larger than the {} bytes announced, so it is not installed.",
                     release.manifest.size)},
        {"another key", [&](UpdateCheck& t) { t.publish(foreign); },
         "The download isn’t signed with the Tamsel release key, so it is not installed."},
        {"Updates is a file",
         [&](UpdateCheck& t) {
             t.publish(release);
             // A plain file where the Updates folder must go makes saving fail. The message then
             // ends in a system error text, so only its start is compared.
             testing::write_file(t.cache_ / "Updates", "a file");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts with no Updates folder. The error_code form keeps a missing folder from
        // throwing.
        fs::remove_all(cache_.path() / "Updates", ignored);
        c.serve(*this);
        shared_.last_checked.reset();
        check(true);
        const UpdateStatus status = update_status(shared_);
        EXPECT_EQ(status.kind, UpdateStatus::Kind::Failed);
        if (!c.message.empty()) {
            EXPECT_EQ(status.message, c.message);
        } else {
            EXPECT_TRUE(status.message.starts_with(
                fmt::format("The update couldn’t be saved in {} (", (cache_ / "Updates").native())))
                << status.message;
        }
        EXPECT_TRUE(shared_.last_checked.has_value());
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_FALSE(shared_.staged.has_value());
    }
}

TEST_F(UpdateCheck, ANewerReleaseIsStagedWithProgress) {
    publish(new_release());
    // Taken before the check, so the last_checked value set during the check can't be smaller.
    const std::uint64_t before = unix_now();
    check(false);
    // The message is streamed so that a failure shows why the check didn't reach Ready.
    ASSERT_EQ(update_status(shared_), ready_status(new_release().manifest)) << update_status(shared_).message;
    EXPECT_GE(shared_.last_checked.value_or(0), before);
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"manifest.json", "tamsel"}));
    ASSERT_TRUE(shared_.staged.has_value());
    EXPECT_EQ(shared_.staged->manifest, new_release().manifest);
    EXPECT_EQ(testing::read_file(staged() / "tamsel"), new_program());
    // What a restart finds is the same update.
    const std::optional<StagedUpdate> loaded = load_staged_update(staged());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->manifest, new_release().manifest);

    // Progress starts at 0, grows in steps of at least 0.01 and ends in Ready.
    ASSERT_GE(seen_.size(), 3U);
    // The first reported status is Downloading at fraction 0, before any byte counts.
    EXPECT_EQ(seen_.front(), downloading_status("1.0.1", 0));
    // Steps of at least 0.01 from 0 up to 1 leave room for about a hundred Downloading reports
    // plus the final Ready; more would mean reports too close together.
    EXPECT_LE(seen_.size(), 103U);
    // Skips the first and last entries and compares each middle one with its predecessor.
    for (size_t i = 1; i + 1 < seen_.size(); ++i) {
        EXPECT_EQ(seen_[i].kind, UpdateStatus::Kind::Downloading);
        // The 1e-12 slack absorbs floating rounding, for example 0.06 + 0.01 coming out a hair
        // above the reported 0.07.
        EXPECT_GE(seen_[i].fraction, seen_[i - 1].fraction + 0.01 - 1e-12);
    }
    EXPECT_EQ(seen_.back().kind, UpdateStatus::Kind::Ready);
}

TEST_F(UpdateCheck, TheSameStagedBuildIsNotDownloadedAgainUnlessItsProgramIsGone) {
    stage_ready();
    publish_info(testing::latest_json(new_release().manifest));  // no zip: a download would fail
    // The published build equals the staged one, so Ready stays without a download; the missing
    // zip would otherwise turn this into a failure.
    check(true);
    EXPECT_EQ(update_status(shared_), ready_status(new_release().manifest));

    // Without its program the staged update no longer counts. The second check must download
    // again, so the zip is served from here on.
    fs::remove(staged() / "tamsel");
    server_.set(new_release().manifest.url, loopback_answer(200, new_release().zip));
    check(true);
    EXPECT_EQ(update_status(shared_).kind, UpdateStatus::Kind::Ready);
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"manifest.json", "tamsel"}));
}

TEST_F(UpdateCheck, NoNewerReleaseDiscardsTheStagedUpdate) {
    stage_ready();
    // An older build, one below the staged one, makes the check report up to date and throw the
    // staged update away.
    publish_info(testing::latest_json(testing::make_release("old", "1.0.0", 202611171833).manifest));
    check(true);
    EXPECT_EQ(update_status(shared_), up_to_date_status());
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(shared_.staged.has_value());
    EXPECT_TRUE(shared_.last_checked.has_value());
}

TEST_F(UpdateCheck, AFailedAutomaticCheckKeepsReadyOnlyWhileSomethingIsStaged) {
    // Every check in this test goes to port 1 and fails.
    const ScopedEnv nowhere("TAMSEL_BASE_URL", "http://127.0.0.1:1");
    stage_ready();
    // An automatic failure leaves Ready shown, because an update is still staged.
    check(false);
    EXPECT_EQ(update_status(shared_), ready_status(new_release().manifest));
    // A manual check shows its failure, yet the staged update is kept.
    check(true);
    EXPECT_EQ(update_status(shared_), failed_status(unreachable));
    EXPECT_TRUE(shared_.staged.has_value());
}

TEST_F(UpdateCheck, AnAutomaticCheckThatDiscardedTheStagedUpdateShowsItsFailure) {
    stage_ready();
    // A release newer than the staged one, so the check drops what is staged and tries to
    // download. Its zip is never served.
    Manifest newer = new_release().manifest;
    newer.version = "1.0.2";
    newer.build = kNewBuild + 1;
    newer.url = "/mac-apps/tamsel-linux/tamsel-linux-1.0.2.zip";
    publish_info(testing::latest_json(newer));  // its zip is missing
    // Even though this check is automatic, its failure is shown, because nothing staged is left to
    // keep Ready.
    check(false);
    EXPECT_EQ(update_status(shared_),
              failed_status("127.0.0.1 answered 404 for the download of Tamsel 1.0.2. It will be tried again later."));
    EXPECT_FALSE(shared_.staged.has_value());
}

TEST_F(UpdateCheck, MemoryGrowsWithWhatArrivesAndRunningOutOfItFailsTheCheck) {
    const testing::TestRelease& release = new_release();
    const struct {
        const char* name;
        std::uint64_t announced;
        std::string body;
        size_t limit;  // the largest allocation that succeeds
        std::string message;
    } cases[] = {
        {"half a gigabyte announced, a small zip sent", 536'870'912, release.zip, 64 << 20,
         fmt::format("The download has {} bytes instead of 536870912, so it is not installed.", release.zip.size())},
        {"more arrives than memory holds", 8 << 20, std::string(8 << 20, 'z'), 4 << 20,
         "There isn’t enough memory for the update check."},
        {"memory runs out while the transfer holds what arrived", 8 << 20, std::string(8 << 20, 'z'), 128 << 10,
         "There isn’t enough memory for the update check."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The announced size is overridden while the body actually sent may differ from it.
        Manifest announced = release.manifest;
        announced.size = c.announced;
        publish_info(testing::latest_json(announced));
        server_.set(announced.url, loopback_answer(200, c.body));
        // The first case passes only if the check doesn't allocate all 536870912 announced bytes
        // at once, since anything above 67108864 throws. It fails on the size mismatch instead.
        allocation_limit = c.limit;
        check(true);
        // Reset before any expectation runs, so gtest's own allocations are never refused.
        allocation_limit = 0;
        EXPECT_EQ(update_status(shared_), failed_status(c.message));
        EXPECT_FALSE(fs::exists(staged()));
    }
}

TEST_F(UpdateCheck, NothingIsRemovedThroughAnUpdatesFolderThatIsNotPrivate) {
    const struct {
        const char* name;
        std::function<fs::path(const fs::path& cache)> plant;  // gives the file that must stay
    } cases[] = {
        {"a link to another folder",
         [](const fs::path& cache) {
             // Updates is made a directory link to elsewhere, which has its own staged folder.
             fs::create_directories(cache / "elsewhere" / "staged");
             fs::create_directory_symlink(cache / "elsewhere", cache / "Updates");
             return cache / "elsewhere" / "staged" / "keep";
         }},
        {"a folder others may change",
         [](const fs::path& cache) {
             // Updates exists as a real folder, then is made writable by everyone.
             fs::create_directories(cache / "Updates" / "staged");
             ::chmod((cache / "Updates").c_str(), 0777);
             return cache / "Updates" / "staged" / "keep";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all removes a link itself, not the folder it points to, so elsewhere is cleared
        // separately.
        fs::remove_all(cache_ / "Updates");
        fs::remove_all(cache_ / "elsewhere");
        const fs::path kept = c.plant(cache_.path());
        // A file the check must not delete, whichever way Updates is planted.
        testing::write_file(kept, "not the updater's");
        publish(new_release());
        check(true);
        const UpdateStatus status = update_status(shared_);
        EXPECT_EQ(status.kind, UpdateStatus::Kind::Failed);
        EXPECT_TRUE(status.message.starts_with(
            fmt::format("The update couldn’t be saved in {} (", (cache_ / "Updates").native())))
            << status.message;
        EXPECT_EQ(testing::read_file(kept), "not the updater's");
    }
}

TEST_F(UpdateCheck, AnAnswerThatTricklesInTimesOut) {
    const struct {
        const char* name;
        std::chrono::milliseconds pause;  // before each byte of the answer
        size_t bytes;
        HttpTimeouts timeouts;
    } cases[] = {
        {"below the lowest speed", std::chrono::milliseconds(50), 400, [] {
             // Only the low-speed window is shortened, to one second. At 400 bytes, one every 50
             // ms, the answer takes about 20 s, so the test passes only by timing out early.
             HttpTimeouts timeouts;
             timeouts.low_speed_time = std::chrono::seconds(1);
             return timeouts;
         }()},
        {"beyond the time for a whole request", std::chrono::milliseconds(10), 1000, [] {
             // A floor of 1 byte per second is met by the roughly 100 bytes per second sent. Only
             // the 1000 ms total limit can stop the 1000 bytes, which take about 10 s.
             HttpTimeouts timeouts;
             timeouts.low_speed_bytes_per_second = 1;
             timeouts.total = std::chrono::milliseconds(1000);
             return timeouts;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoopbackAnswer slow = loopback_answer(200, std::string(c.bytes, ' '));
        // The pause the server waits before each byte of the answer.
        slow.trickle = c.pause;
        server_.set("/mac-apps/tamsel-linux/latest.json", slow);
        // The check reads its timeouts from the shared state.
        shared_.timeouts = c.timeouts;
        check(true);
        EXPECT_EQ(update_status(shared_),
                  failed_status("127.0.0.1 can’t be reached (the connection timed out). Check the internet "
                                "connection and try again."));
    }
}

// [SECTION] A program installed as a package

// A newer release waits on the server and an update staged by an earlier
// run in the cache. Run from /usr the program asks the server nothing, by
// itself or when asked, and neither offers nor installs what was staged; run
// from /usr/local (built and installed by hand) it asks as usual.
TEST_F(UpdateCheck, AProgramInstalledAsAPackageNeverAsksTheServer) {
    publish(new_release());
    // With the delay at 0, the first frame is already past the wait before an automatic check.
    const ScopedEnv at_once("TAMSEL_UPDATE_DELAY", "0");
    const struct {
        const char* program;
        bool asks;
    } cases[] = {{"/usr/bin/tamsel", false}, {"/usr/local/bin/tamsel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // A log of the case's own: a check would write its steps there.
        const ScopedEnv state("XDG_STATE_HOME", (cache_ / (c.asks ? "state-asks" : "state-quiet")).native());
        // Staged anew on each pass, because the end of every pass removes Updates.
        testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
        // The given program path is what decides self_update here.
        Updater updater = start_updater([] {}, fs::path(c.program));
        EXPECT_EQ(updater.self_update, c.asks);
        EXPECT_EQ(update_status(updater).kind, c.asks ? UpdateStatus::Kind::Ready : UpdateStatus::Kind::Idle);
        EXPECT_EQ(updater.shared->staged.has_value(), c.asks);
        EXPECT_TRUE(fs::exists(staged() / "tamsel")) << "the staged update is left where it is";

        // Frames with automatic checks on, past the delay.
        std::optional<std::uint64_t> last_check;
        std::optional<std::string> announced;
        // `true` turns automatic checks on for this frame.
        const UpdateFrameResult frame = update_frame_step(updater, true, last_check, announced);
        EXPECT_EQ(frame.toast.has_value(), c.asks) << "the update-ready toast";
        EXPECT_EQ(frame.wake_at.has_value(), false);
        {
            // busy is read under the shared mutex, which the check's own thread also uses.
            const std::lock_guard lock(updater.shared->mutex);
            EXPECT_EQ(updater.shared->busy, c.asks) << "an automatic check started";
        }
        // Waits for the check to end, so the manual check below doesn't meet a busy updater.
        EXPECT_TRUE(testing::wait_until([&] {
            const std::lock_guard lock(updater.shared->mutex);
            return !updater.shared->busy;
        }));

        // "Check for updates…".
        check_for_updates_now(updater, last_check);
        EXPECT_EQ(last_check.has_value(), c.asks);
        {
            const std::lock_guard lock(updater.shared->mutex);
            EXPECT_EQ(updater.shared->busy, c.asks) << "a manual check started";
        }
        EXPECT_TRUE(testing::wait_until([&] {
            const std::lock_guard lock(updater.shared->mutex);
            return !updater.shared->busy;
        }));
        if (c.asks) {
            EXPECT_FALSE(server_.requests().empty());
            EXPECT_NE(testing::read_file(log_file()).find("checking "), std::string::npos);
        } else {
            // The streamed request is evaluated only when the expectation fails, that is when the
            // list isn't empty.
            EXPECT_TRUE(server_.requests().empty()) << server_.requests().front();
            EXPECT_EQ(update_status(updater), idle_status());
            EXPECT_FALSE(fs::exists(log_file())) << "nothing was checked, so nothing was logged";
        }
        ::chmod((cache_ / "Updates").c_str(), 0700);
        // Permissions are restored first, so removal can reach everything inside.
        fs::remove_all(cache_ / "Updates");
    }
}

// [SECTION] The staged folder at start

class StagedAtStart : public ::testing::Test {
public:
    // Order matters: cache_env_ and staged_ both read cache_, which is built first.
    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    fs::path staged_ = cache_ / "Updates" / "staged";
};

TEST_F(StagedAtStart, AValidUpdateIsReadyBeforeAnyCheck) {
    testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
    // Loading the staged folder at start isn't a check, so last_checked stays unset.
    const Updater updater = start_updater([] {});
    EXPECT_EQ(update_status(updater), ready_status(new_release().manifest));
    ASSERT_TRUE(updater.shared->staged.has_value());
    EXPECT_EQ(updater.shared->staged->program, staged_ / "tamsel");
    EXPECT_FALSE(updater.shared->last_checked.has_value());
}

TEST_F(StagedAtStart, AnythingElseIsDeletedAndTheStatusIsIdle) {
    const std::string manifest = write_manifest(new_release().manifest);
    // The text write_manifest is expected to produce for the build. replaced returns the manifest
    // unchanged if this text isn't found.
    const std::string build = "\"build\": 202611171834";
    const auto replaced = [&](const std::string& with) {
        std::string text = manifest;
        const size_t at = text.find(build);
        if (at != std::string::npos) text.replace(at, build.size(), with);
        return text;
    };
    // The 1.0.1 program under version 1.0.0 and a build one lower, which isn't newer.
    const testing::TestRelease same = testing::make_release(cached_file(TAMSEL_TEST_PROGRAM_1_0_1), "1.0.0",
                                                            202611171833);
    const struct {
        const char* name;
        std::string program;
        std::string manifest;
        std::function<void(const fs::path&)> change;
        // Nothing is removed in an Updates folder that isn't private.
        bool left = false;
    } cases[] = {
        {"a repeated key", new_program(), replaced(build + ", " + build), nullptr},
        {"build as text", new_program(), replaced("\"build\": \"202611171834\""), nullptr},
        {"another program", cached_file(TAMSEL_TEST_PROGRAM_1_0_0), manifest, nullptr},
        {"not newer", new_program(), write_manifest(same.manifest), nullptr},
        {"no manifest", new_program(), manifest, [](const fs::path& s) { fs::remove(s / "manifest.json"); }},
        {"no program", new_program(), manifest, [](const fs::path& s) { fs::remove(s / "tamsel"); }},
        {"group-writable", new_program(), manifest, [](const fs::path& s) { ::chmod(s.c_str(), 0770); }},
        {"Updates writable by others", new_program(), manifest,
         [](const fs::path& s) { ::chmod(s.parent_path().c_str(), 0703); }, true},
        {"program is a link", new_program(), manifest,
         [](const fs::path& s) {
             // The program becomes a link to a real file in the same folder, so the bytes are
             // still there.
             fs::rename(s / "tamsel", s / "real");
             fs::create_symlink(s / "real", s / "tamsel");
         }},
        {"someone else's", new_program(), manifest,
         [](const fs::path& s) {
             // Giving the folder to another owner is only possible as root; the loop skips this
             // case otherwise.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(s.c_str(), 12345, 12345), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "someone else's" && ::geteuid() != 0) continue;
        testing::stage_by_hand(cache_.path(), c.program, c.manifest);
        // Each change is applied after staging, to the staged folder itself.
        if (c.change) c.change(staged_);
        const Updater updater = start_updater([] {});
        EXPECT_EQ(update_status(updater), idle_status());
        EXPECT_FALSE(updater.shared->staged.has_value());
        // Only the "Updates writable by others" case leaves the folder in place; every other case
        // must delete it.
        EXPECT_EQ(fs::exists(staged_), c.left);
        ::chmod((cache_ / "Updates").c_str(), 0700);
        // Clears whatever is left before the next case stages its own.
        fs::remove_all(staged_);
    }
}

}  // namespace
}  // namespace tamsel

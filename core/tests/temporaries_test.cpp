#include "temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::exists_on_disk;
using testing::folder_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Files of the user's own whose names look like the program's temporaries:
// a name with its mark, and one made exactly as a temporary copy's is.
const std::vector<std::string> kLookalikes = {".notes.tamsel-backup.txt", ".tamsel-todo",
                                              ".clip (Email).tamsel-0a1b2c3d.mp4"};

// Work with temporary files in a child process, as another run of the program
// does it: `steps` runs with the child's own TemporaryFiles, then the child
// waits until it is let go (it then ends normally, its TemporaryFiles
// cleaning up) or killed.
class WorkInAnotherProcess {
public:
    explicit WorkInAnotherProcess(const std::function<void(TemporaryFiles&)>& steps) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go_[1]);
            {
                TemporaryFiles files;
                steps(files);
                char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(go_[0], &byte, 1);  // until the parent lets go
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go_[0]);
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    WorkInAnotherProcess(const WorkInAnotherProcess&) = delete;
    WorkInAnotherProcess& operator=(const WorkInAnotherProcess&) = delete;
    ~WorkInAnotherProcess() { kill(); }

    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    // Lets the work end as it would; gives its exit status.
    int finish() {
        ::close(go_[1]);
        return reap();
    }

private:
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Makes `path` through the journal and leaves it open for nobody.
void make(TemporaryFiles& files, const fs::path& path, const std::string& bytes = "half a copy") {
    Result<TemporaryFiles::Created, std::error_code> made = files.create(path);
    if (!made) std::abort();
    (void)!::write(made->fd, bytes.data(), bytes.size());
    ::close(made->fd);
}

class Journal : public ::testing::Test {
protected:
    Journal() : cache_env_("TAMSEL_CACHE_DIR", cache_.path().native()) {
        for (const std::string& name : kLookalikes) write_file(dir_ / name, "mine");
    }

    void expect_lookalikes_kept() {
        for (const std::string& name : kLookalikes) EXPECT_EQ(read_file(dir_ / name), "mine") << name;
    }
    bool journal_empty() const {
        std::error_code error;
        return fs::is_empty(temporaries_dir(), error) || error == std::errc::no_such_file_or_directory;
    }

    TempDir cache_;
    ScopedEnv cache_env_;
    TempDir dir_;  // the user's folder, where copies are written
};

// What stands at a temporary file's name when the sweep after a kill comes.
enum class Then { Untouched, Placed, Link, Folder, Fifo, OtherUsersFile };

struct LeftoverCase {
    const char* name;
    Then then;
    bool removed;
};

TEST_F(Journal, ASweepRemovesOnlyTheFilesAKilledRunMadeAndStillHolds) {
    std::vector<LeftoverCase> cases = {
        {"its own half copy", Then::Untouched, true},
        {"placed under its own name", Then::Placed, false},
        {"a link put at its name", Then::Link, false},
        {"a folder put at its name", Then::Folder, false},
        {"a FIFO put at its name", Then::Fifo, false},
    };
    // Only root can give a file to another user.
    if (::geteuid() == 0) cases.push_back({"another user's file at its name", Then::OtherUsersFile, false});
    const auto temporary = [&](const LeftoverCase& c) { return dir_ / fmt::format(".{}.tamsel-00000000.mp4", c.name); };

    WorkInAnotherProcess killed([&](TemporaryFiles& files) {
        for (const LeftoverCase& c : cases) make(files, temporary(c));
    });
    ASSERT_TRUE(killed.ready());
    killed.kill();

    write_file(dir_ / "target", "linked");
    for (const LeftoverCase& c : cases) {
        const fs::path path = temporary(c);
        ASSERT_TRUE(exists_on_disk(path)) << c.name;
        if (c.then == Then::Untouched) continue;
        fs::remove(path);
        switch (c.then) {
            case Then::Placed: write_file(dir_ / fmt::format("{} (Email).mp4", c.name), "copy"); break;
            case Then::Link: fs::create_symlink(dir_ / "target", path); break;
            case Then::Folder: fs::create_directory(path); break;
            case Then::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Then::OtherUsersFile:
                write_file(path, "theirs");
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                break;
            case Then::Untouched: break;
        }
    }

    EXPECT_EQ(sweep_temporary_files(), 1u);
    for (const LeftoverCase& c : cases) {
        // A placed copy left nothing at its temporary name.
        EXPECT_EQ(exists_on_disk(temporary(c)), !c.removed && c.then != Then::Placed) << c.name;
    }
    EXPECT_EQ(read_file(dir_ / "target"), "linked");
    EXPECT_TRUE(exists_on_disk(dir_ / "placed under its own name (Email).mp4"));
    expect_lookalikes_kept();
    EXPECT_TRUE(journal_empty());
}

// Who does the work whose entry the sweep finds: nobody (a run that was
// killed), this process, or another process that still runs.
enum class Holder { Killed, ThisProcess, OtherProcess };

struct HolderCase {
    const char* name;
    Holder holder;
};

TEST_F(Journal, TheFilesOfWorkThatStillRunsAreLeftAlone) {
    const HolderCase cases[] = {
        {"a killed run", Holder::Killed},
        {"this process", Holder::ThisProcess},
        {"another process", Holder::OtherProcess},
    };
    for (const HolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir_ / ".clip (Discord).tamsel-12345678.mp4";
        const fs::path second = dir_ / "..clip (Discord).tamsel-12345678.mp4.index-first";
        const auto steps = [&](TemporaryFiles& files) {
            make(files, copy);
            make(files, second);
        };
        std::optional<TemporaryFiles> here;
        std::optional<WorkInAnotherProcess> there;
        if (c.holder == Holder::ThisProcess) {
            here.emplace();
            steps(*here);
        } else {
            there.emplace(steps);
            ASSERT_TRUE(there->ready());
        }
        if (c.holder == Holder::Killed) there->kill();

        const bool running = c.holder != Holder::Killed;
        EXPECT_EQ(sweep_temporary_files(), running ? 0u : 2u);
        EXPECT_EQ(exists_on_disk(copy), running);
        EXPECT_EQ(exists_on_disk(second), running);

        // Work that ends removes its own files and its entry.
        here.reset();
        if (running && there) {
            EXPECT_EQ(there->finish(), 0);
        }
        EXPECT_FALSE(exists_on_disk(copy));
        EXPECT_FALSE(exists_on_disk(second));
        EXPECT_TRUE(journal_empty());
        expect_lookalikes_kept();
    }
}

TEST_F(Journal, ANameAlreadyTakenIsNeverClaimed) {
    write_file(dir_ / ".taken.tamsel-00000000.mp4", "the user's");
    fs::create_symlink(dir_ / "nowhere", dir_ / ".dangling.tamsel-00000000.mp4");
    WorkInAnotherProcess killed([&](TemporaryFiles& files) {
        for (const char* name : {".taken.tamsel-00000000.mp4", ".dangling.tamsel-00000000.mp4"}) {
            const Result<TemporaryFiles::Created, std::error_code> made = files.create(dir_ / name);
            if (made || made.failure() != std::errc::file_exists) ::_exit(3);
        }
        if (!files.paths().empty()) ::_exit(4);
        make(files, dir_ / ".free.tamsel-00000000.mp4");
    });
    ASSERT_TRUE(killed.ready());
    killed.kill();
    EXPECT_EQ(sweep_temporary_files(), 1u);
    EXPECT_EQ(read_file(dir_ / ".taken.tamsel-00000000.mp4"), "the user's");
    EXPECT_TRUE(fs::is_symlink(dir_ / ".dangling.tamsel-00000000.mp4"));
    EXPECT_FALSE(exists_on_disk(dir_ / ".free.tamsel-00000000.mp4"));
}

TEST_F(Journal, AFileKeptOrRemovedIsForgotten) {
    const fs::path placed = dir_ / "clip (Email).mp4";
    WorkInAnotherProcess killed([&](TemporaryFiles& files) {
        make(files, dir_ / ".clip (Email).tamsel-00000001.mp4");
        fs::rename(dir_ / ".clip (Email).tamsel-00000001.mp4", placed);
        files.keep(dir_ / ".clip (Email).tamsel-00000001.mp4");
        make(files, dir_ / ".clip (Email).tamsel-00000002.mp4");
        files.remove(dir_ / ".clip (Email).tamsel-00000002.mp4");
    });
    ASSERT_TRUE(killed.ready());
    killed.kill();
    // The user makes files of those names afterwards: they are not the run's.
    write_file(dir_ / ".clip (Email).tamsel-00000001.mp4", "mine");
    write_file(dir_ / ".clip (Email).tamsel-00000002.mp4", "mine");
    EXPECT_EQ(sweep_temporary_files(), 0u);
    EXPECT_EQ(read_file(placed), "half a copy");
    EXPECT_EQ(read_file(dir_ / ".clip (Email).tamsel-00000001.mp4"), "mine");
    EXPECT_EQ(read_file(dir_ / ".clip (Email).tamsel-00000002.mp4"), "mine");
    EXPECT_TRUE(journal_empty());
}

// An entry as a crash may leave it: its list file's text (none: no list),
// and the text of a list written but not yet renamed into place.
struct CrashCase {
    const char* name;
    std::optional<std::string> list;
    std::optional<std::string> unrenamed;
    bool removed;
};

TEST_F(Journal, AListThatIsNotWholeRemovesNothing) {
    const std::string path = (dir_ / ".clip (Email).tamsel-00000000.mp4").native();
    const std::string header = "tamsel temporaries 1\n";
    const std::string whole = header + path + '\0' + "end\n";
    const CrashCase cases[] = {
        {"a whole list", whole, std::nullopt, true},
        {"no list yet", std::nullopt, std::nullopt, false},
        {"a new list not yet renamed", std::nullopt, whole, false},
        {"the last line missing", header + path + '\0', std::nullopt, false},
        {"a path cut short", header + path.substr(0, path.size() - 6), std::nullopt, false},
        {"the end mark after a cut path", header + path.substr(0, path.size() - 6) + "end\n", std::nullopt, false},
        {"no header", path + '\0' + "end\n", std::nullopt, false},
        {"an empty file", "", std::nullopt, false},
        {"a relative path", header + ".clip (Email).tamsel-00000000.mp4" + '\0' + "end\n", std::nullopt, false},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, "half a copy");
        write_file(path.substr(0, path.size() - 6), "mine, named like its start");
        fs::create_directories(temporaries_dir());
        write_file(temporaries_dir() / "1-00000000.lock", "");
        if (c.list) write_file(temporaries_dir() / "1-00000000.paths", *c.list);
        if (c.unrenamed) write_file(temporaries_dir() / "1-00000000.paths.new", *c.unrenamed);
        // Run from the user's folder, where a relative path would lead.
        const fs::path was = fs::current_path();
        fs::current_path(dir_.path());
        const std::size_t removed = sweep_temporary_files();
        fs::current_path(was);

        EXPECT_EQ(removed, c.removed ? 1u : 0u);
        EXPECT_EQ(exists_on_disk(path), !c.removed);
        EXPECT_EQ(read_file(path.substr(0, path.size() - 6)), "mine, named like its start");
        EXPECT_TRUE(journal_empty());
        expect_lookalikes_kept();
    }
}

// Sweeps without a pause, in another process and in another thread of this
// one, until the object goes.
class SweepingAllTheWhile {
public:
    SweepingAllTheWhile() : process_(::fork()) {
        if (process_ == 0) {
            for (;;) sweep_temporary_files();
        }
        thread_ = std::thread([this] {
            while (!stop_) sweep_temporary_files();
        });
    }
    SweepingAllTheWhile(const SweepingAllTheWhile&) = delete;
    SweepingAllTheWhile& operator=(const SweepingAllTheWhile&) = delete;
    ~SweepingAllTheWhile() {
        stop_ = true;
        thread_.join();
        if (process_ > 0) {
            ::kill(process_, SIGKILL);
            ::waitpid(process_, nullptr, 0);
        }
    }
    bool started() const { return process_ > 0; }

private:
    pid_t process_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(Journal, SweepsRunningAllTheWhileNeverTakeALiveFile) {
    {
        const SweepingAllTheWhile sweeping;
        ASSERT_TRUE(sweeping.started());
        for (int i = 0; i < 100; ++i) {
            TemporaryFiles files;
            const fs::path temporary = dir_ / fmt::format(".clip {}.tamsel-00000000.mp4", i);
            make(files, temporary);
            make(files, dir_ / fmt::format("..clip {}.tamsel-00000000.mp4.index-first", i));
            sweep_temporary_files();
            ASSERT_TRUE(exists_on_disk(temporary)) << i;
            ASSERT_EQ(files.paths().size(), 2u);
            if (i % 2 == 0) {
                fs::rename(temporary, dir_ / fmt::format("clip {}.mp4", i));
                files.keep(temporary);
            }
        }
    }

    sweep_temporary_files();  // after a sweep killed half way
    EXPECT_TRUE(journal_empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 100; i += 2) expected.push_back(fmt::format("clip {}.mp4", i));
    expected.insert(expected.end(), kLookalikes.begin(), kLookalikes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(dir_.path()), expected);
}

TEST_F(Journal, WithoutAJournalFilesAreStillMadeAndRemoved) {
    // The cache folder can't be made: beneath a regular file.
    write_file(cache_ / "file", "x");
    const ScopedEnv cache("TAMSEL_CACHE_DIR", (cache_ / "file" / "cache").native());
    {
        TemporaryFiles files;
        make(files, dir_ / ".clip.tamsel-00000000.mp4");
        EXPECT_TRUE(exists_on_disk(dir_ / ".clip.tamsel-00000000.mp4"));
    }
    EXPECT_FALSE(exists_on_disk(dir_ / ".clip.tamsel-00000000.mp4"));
    EXPECT_EQ(sweep_temporary_files(), 0u);
    expect_lookalikes_kept();
}

}  // namespace
}  // namespace tamsel

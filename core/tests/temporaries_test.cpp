#include "temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "folders.h"
#include "media/encode.h"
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

// Every file, folder and link under `folder` (links not followed), by its
// path below it, with its bytes, or where it leads: what the user finds there.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().lexically_relative(folder).native();
        if (it->is_symlink()) {
            found[name] = "link to " + fs::read_symlink(it->path()).native();
        } else if (it->is_directory()) {
            found[name] = "folder";
        } else {
            found[name] = read_file(it->path());
        }
    }
    return found;
}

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
    // The journal's folder as the program makes it, for an entry to be put in.
    static fs::path private_journal() {
        fs::create_directories(temporaries_dir());
        ::chmod(temporaries_dir().c_str(), 0700);
        return temporaries_dir();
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
// and the text of a list written but not yet renamed into place. An entry
// whose list can't be read whole names nothing that can be trusted: it stays
// as it is, list and all.
struct CrashCase {
    const char* name;
    std::optional<std::string> list;
    std::optional<std::string> unrenamed;
    bool removed;
    bool entry_stays;
};

TEST_F(Journal, AListThatIsNotWholeRemovesNothing) {
    const std::string path = (dir_ / ".clip (Email).tamsel-00000000.mp4").native();
    const std::string header = "tamsel temporaries 1\n";
    const std::string whole = header + path + '\0' + "end\n";
    const CrashCase cases[] = {
        {"a whole list", whole, std::nullopt, true, false},
        {"no list yet", std::nullopt, std::nullopt, false, false},
        {"a new list not yet renamed", std::nullopt, whole, false, false},
        {"the last line missing", header + path + '\0', std::nullopt, false, true},
        {"a path cut short", header + path.substr(0, path.size() - 6), std::nullopt, false, true},
        {"the end mark after a cut path", header + path.substr(0, path.size() - 6) + "end\n", std::nullopt, false, true},
        {"no header", path + '\0' + "end\n", std::nullopt, false, true},
        {"an empty file", "", std::nullopt, false, true},
        {"a relative path", header + ".clip (Email).tamsel-00000000.mp4" + '\0' + "end\n", std::nullopt, false, false},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, "half a copy");
        write_file(path.substr(0, path.size() - 6), "mine, named like its start");
        const fs::path journal = private_journal();
        write_file(journal / "1-00000000.lock", "");
        if (c.list) write_file(journal / "1-00000000.paths", *c.list);
        if (c.unrenamed) write_file(journal / "1-00000000.paths.new", *c.unrenamed);
        const std::map<std::string, std::string> entry = contents(journal);
        // Run from the user's folder, where a relative path would lead.
        const fs::path was = fs::current_path();
        fs::current_path(dir_.path());
        const std::size_t removed = sweep_temporary_files();
        fs::current_path(was);

        EXPECT_EQ(removed, c.removed ? 1u : 0u);
        EXPECT_EQ(exists_on_disk(path), !c.removed);
        EXPECT_EQ(read_file(path.substr(0, path.size() - 6)), "mine, named like its start");
        if (c.entry_stays) {
            EXPECT_EQ(contents(journal), entry);
            fs::remove_all(journal);
        }
        EXPECT_TRUE(journal_empty());
        expect_lookalikes_kept();
    }
}

// A list's text read on its own: the paths of a whole one, nothing of any
// other, and what is written reads back.
TEST(JournalList, ReadsWholeListsOnly) {
    const std::string header = "tamsel temporaries 1\n";
    const struct {
        const char* name;
        std::string text;
        std::optional<std::vector<fs::path>> paths;
    } cases[] = {
        {"two paths", header + "/a/x.tamsel-1.mp4" + '\0' + "/b/y" + '\0' + "end\n",
         std::vector<fs::path>{"/a/x.tamsel-1.mp4", "/b/y"}},
        {"no paths", header + "end\n", std::vector<fs::path>{}},
        {"an empty path", header + '\0' + "end\n", std::vector<fs::path>{""}},
        {"the last path without its NUL", header + "/a/x" + "end\n", std::nullopt},
        {"no last line", header + "/a/x" + '\0', std::nullopt},
        {"no header", std::string("/a/x") + '\0' + "end\n", std::nullopt},
        {"the header's last line only", "end\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_journal_list(c.text), c.paths);
        if (c.paths) {
            EXPECT_EQ(journal_list_text(*c.paths), c.text);
        }
    }
}

// The whole list of a killed run's entry, as the program writes it.
std::string whole_list(const std::vector<fs::path>& paths) {
    std::string text = "tamsel temporaries 1\n";
    for (const fs::path& path : paths) text += path.native() + '\0';
    return text + "end\n";
}

// Entries in the program's own journal folder whose lock is free and whose
// list is whole, each naming a file of its own: only the one named as the
// program names its entries is a killed run's.
TEST_F(Journal, OnlyEntriesNamedAsTheProgramNamesThemAreSwept) {
    struct NameCase {
        const char* id;
        const char* lock;  // the lock file's bytes
        bool swept;
    };
    const NameCase cases[] = {
        {"4242-0a1b2c3d", "", true},
        {"notes", "", false},
        {"Cargo", "[package]\nname = \"mine\"\n", false},
        {"yarn", "# yarn lockfile v1\n", false},
        {"4242-0a1b2c3", "", false},
        {"4242-0a1b2c3d4", "", false},
        {"4242-0A1B2C3D", "", false},
        {"4242-0a1b2c3g", "", false},
        {"-0a1b2c3d", "", false},
        {"pid-0a1b2c3d", "", false},
        {"4242_0a1b2c3d", "", false},
        {"4242-0a1b2c3d.paths", "", false},
        {".4242-0a1b2c3d", "", false},
        {"4243-0a1b2c3d", "not empty", false},  // the program's locks are empty
    };
    const fs::path journal = private_journal();
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const NameCase& c = cases[i];
        files.push_back(dir_ / fmt::format(".clip {}.tamsel-{:08x}.mp4", i, i));
        write_file(files.back(), fmt::format("mine: {}", c.id));
        write_file(journal / (std::string(c.id) + ".lock"), c.lock);
        write_file(journal / (std::string(c.id) + ".paths"), whole_list({files.back()}));
    }
    std::map<std::string, std::string> foreign = contents(journal);
    foreign.erase("4242-0a1b2c3d.lock");
    foreign.erase("4242-0a1b2c3d.paths");

    EXPECT_EQ(sweep_temporary_files(), 1u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(exists_on_disk(files[i]), !cases[i].swept);
        if (!cases[i].swept) {
            EXPECT_EQ(read_file(files[i]), fmt::format("mine: {}", cases[i].id));
        }
    }
    EXPECT_EQ(contents(journal), foreign);
    expect_lookalikes_kept();
}

// A whole list of a killed run's entry in the program's own journal removes
// only files named as the program names its temporaries: the copy being
// written, its rewrite with the index first, x264's and x265's analysis
// files, the folder write test. Any other file of the user's it names stays.
TEST_F(Journal, AListRemovesOnlyFilesNamedAsTheProgramsTemporaries) {
    const fs::path copy = temporary_path(dir_ / "clip (Email).mp4");
    std::vector<std::pair<std::string, bool>> cases = {
        {copy.filename().native(), true},
        {index_first_path(copy).filename().native(), true},
        {".clip (Email).tamsel-0a1b2c3d.pass7", true},
        {".clip (Email).tamsel-0a1b2c3d.pass12.mbtree.temp", true},
        {".clip (Email).tamsel-0a1b2c3d.pass3.cutree", true},
        {".clip (Email).tamsel-0a1b2c3d.pass.cutree.old", false},
        {".tamsel-write-test-4242-0a1b2c3d", true},
        {"notes.txt", false},
        {"clip (Email).mp4", false},
        {".clip (Email).mp4", false},
        {".clip (Email).mp4.index-first", false},
        {".clip (Email).pass", false},
        {".report.tamsel-backup.txt", false},
        {".tamsel-notes", false},
        {"clip (Email).tamsel-0a1b2c3d.mp4", false},
        {".clip (Email).tamsel-0A1B2C3D.mp4", false},
        {".clip (Email).tamsel-0a1b2c3.mp4", false},
        {".clip (Email).tamsel-0a1b2c3d.mp4.bak", false},
        {".clip (Email).tamsel-0a1b2c3d.mkv", false},
        {".clip (Email).tamsel-0a1b2c3d.pass.old", false},
        {".clip (Email).tamsel-0a1b2c3d.passes", false},
        {"..clip (Email).tamsel-0a1b2c3d.mp4.index-first.txt", false},
        {".tamsel-write-test-4242", false},
        {".tamsel-write-test-4242-0a1b2c3d.txt", false},
    };
    for (const Codec codec : {Codec::H264, Codec::Hevc}) {
        for (const fs::path& file : analysis_files_of(copy, codec)) {
            const std::pair<std::string, bool> named{file.filename().native(), true};
            if (std::find(cases.begin(), cases.end(), named) == cases.end()) cases.push_back(named);
        }
    }

    std::vector<fs::path> listed;
    std::size_t ours = 0;
    for (const auto& [name, temporary] : cases) {
        write_file(dir_ / name, "mine: " + name);
        listed.push_back(dir_ / name);
        ours += temporary ? 1 : 0;
    }
    const fs::path journal = private_journal();
    write_file(journal / "4242-0a1b2c3d.lock", "");
    write_file(journal / "4242-0a1b2c3d.paths", whole_list(listed));

    EXPECT_EQ(sweep_temporary_files(), ours);
    for (const auto& [name, temporary] : cases) {
        EXPECT_EQ(exists_on_disk(dir_ / name), !temporary) << name;
        if (!temporary) {
            EXPECT_EQ(read_file(dir_ / name), "mine: " + name) << name;
        }
    }
    EXPECT_TRUE(journal_empty());
    expect_lookalikes_kept();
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

// What stands at the journal's folder's name in the cache folder.
enum class Standing {
    MadeByTheProgram,
    CacheReachedThroughALink,  // the cache folder itself is a link (to another disk, say)
    LinkToDocuments,
    AnotherUsersFolder,
    WithMode,
};

struct FolderCase {
    const char* name;
    Standing standing;
    mode_t mode;   // of the planted folder
    bool trusted;  // swept and written
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class JournalFolder : public Journal, public ::testing::WithParamInterface<FolderCase> {};

// A journal folder that is not the user's own real folder, closed to
// everyone else, is never swept nor written: the user's files in it and
// those its entries name stay as they are, copies still make and remove
// their temporary files, and a killed one leaves its own behind.
TEST_P(JournalFolder, IsSweptAndWrittenOnlyWhenTheUsersOwn) {
    const FolderCase& c = GetParam();
    if (c.standing == Standing::AnotherUsersFolder && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    const TempDir home;
    const fs::path documents = home / "Documents";
    const fs::path videos = home / "Videos";
    fs::create_directories(documents);
    fs::create_directories(videos);
    write_file(documents / "report.txt", "my report");
    write_file(documents / ".clip (Email).tamsel-0a1b2c3d.mp4", "my clip, named like a half copy");
    fs::path cache = home / "cache";
    if (c.standing == Standing::CacheReachedThroughALink) {
        fs::create_directories(home / "disk" / "cache");
        fs::create_directory_symlink(home / "disk" / "cache", cache);
    }
    const ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.native());
    const fs::path journal = cache / "Temporaries";

    // What a killed run or another user might leave: lock files of no entry,
    // and an entry whose lock is free and whose whole list names the user's
    // files, one of them named as the program names a half copy.
    const auto plant = [&](const fs::path& folder) {
        write_file(folder / "Cargo.lock", "[package]\nname = \"mine\"\n");
        write_file(folder / "yarn.lock", "# yarn lockfile v1\n");
        write_file(folder / "notes.lock", "");
        write_file(folder / "notes.paths", whole_list({documents / "report.txt"}));
        write_file(folder / "4242-0a1b2c3d.lock", "");
        write_file(folder / "4242-0a1b2c3d.paths",
                   whole_list({documents / "report.txt", documents / ".clip (Email).tamsel-0a1b2c3d.mp4"}));
    };
    switch (c.standing) {
        case Standing::MadeByTheProgram:
        case Standing::CacheReachedThroughALink: break;
        case Standing::LinkToDocuments:
            ::chmod(documents.c_str(), c.mode);
            plant(documents);
            fs::create_directories(cache);
            fs::create_directory_symlink(documents, journal);
            break;
        case Standing::AnotherUsersFolder:
        case Standing::WithMode:
            fs::create_directories(journal);
            plant(journal);
            ASSERT_EQ(::chmod(journal.c_str(), c.mode), 0);
            if (c.standing == Standing::AnotherUsersFolder) {
                ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
            }
            break;
    }
    struct stat planted{};
    const bool was_planted = ::lstat(journal.c_str(), &planted) == 0;
    const std::map<std::string, std::string> documents_before = contents(documents);
    const std::map<std::string, std::string> cache_before = contents(cache);

    // The program starts.
    EXPECT_EQ(sweep_temporary_files(), 0u);
    EXPECT_EQ(contents(documents), documents_before);
    EXPECT_EQ(contents(cache), cache_before);

    // A copy is made.
    {
        TemporaryFiles files;
        make(files, videos / ".new (Email).tamsel-00000001.mp4");
        EXPECT_EQ(read_file(videos / ".new (Email).tamsel-00000001.mp4"), "half a copy");
        if (c.trusted) {
            struct stat made{};
            ASSERT_EQ(::lstat(journal.c_str(), &made), 0);
            EXPECT_TRUE(S_ISDIR(made.st_mode));
            EXPECT_EQ(made.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(contents(cache), cache_before);
        }
    }
    EXPECT_FALSE(exists_on_disk(videos / ".new (Email).tamsel-00000001.mp4"));

    // A copy is killed, and the program starts again.
    const fs::path killed_copy = videos / ".killed (Email).tamsel-00000002.mp4";
    WorkInAnotherProcess killed([&](TemporaryFiles& files) { make(files, killed_copy); });
    ASSERT_TRUE(killed.ready());
    killed.kill();
    EXPECT_EQ(sweep_temporary_files(), c.trusted ? 1u : 0u);
    EXPECT_EQ(exists_on_disk(killed_copy), !c.trusted);

    EXPECT_EQ(contents(documents), documents_before);
    if (c.trusted) {
        EXPECT_TRUE(journal_empty());
    } else {
        EXPECT_EQ(contents(cache), cache_before);
        struct stat now{};
        ASSERT_TRUE(was_planted);
        ASSERT_EQ(::lstat(journal.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(now.st_uid, planted.st_uid);
    }
    EXPECT_EQ(read_file(documents / "report.txt"), "my report");
}

const FolderCase kFolderCases[] = {
    {"made_by_the_program", Standing::MadeByTheProgram, 0, true},
    {"cache_reached_through_a_link", Standing::CacheReachedThroughALink, 0, true},
    {"link_to_documents", Standing::LinkToDocuments, 0700, false},
    {"another_users_folder", Standing::AnotherUsersFolder, 0700, false},
    {"open_to_everyone_like_tmp", Standing::WithMode, 01777, false},
    {"group_and_others_may_change", Standing::WithMode, 0777, false},
    {"group_may_read", Standing::WithMode, 0740, false},
    {"others_may_enter", Standing::WithMode, 0701, false},
};

INSTANTIATE_TEST_SUITE_P(Standings, JournalFolder, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tamsel

// The staged folder: where a verified update waits for "Restart to update".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "descriptors.h"
#include "folders.h"
#include "updater/files.h"
#include "update/program_image.h"
#include "update/release.h"
#include "updater/updater.h"
#include "update/verify.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace update_files {

// Converts the path's native bytes to valid UTF-8 text, for use in messages.
std::string display(const fs::path& path) { return to_valid_utf8(path.native()); }

// Uses lstat, so a symbolic link counts as present even when its target is missing, and the link
// is never followed.
bool exists_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t cap) {
    // O_NOFOLLOW makes the open fail when the last part is a link, and O_NONBLOCK keeps a FIFO
    // planted there from blocking the open.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return fail(errno_text(errno));
    // The descriptor is closed whether or not the bounded read succeeded; a failed close is
    // ignored because the bytes are already read.
    Result<std::string> bytes = read_bounded_file(descriptor, cap);
    ::close(descriptor);
    return bytes;
}

Result<void> write_whole_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    // O_TRUNC replaces any earlier content; `mode` only applies when the file is created, and a
    // link at the last part makes the open fail.
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, static_cast<mode_t>(mode));
    if (descriptor < 0) return fail(errno_text(errno));
    if (const auto written = write_all(descriptor, bytes); !written) {
        ::close(descriptor);
        return fail(errno_text(written.failure().value()));
    }
    // The bytes must reach the disk before success is reported; errno is saved first because close
    // may overwrite it.
    if (::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        return fail(errno_text(error));
    }
    // A failed close is still reported, since a delayed write error can surface only here.
    if (::close(descriptor) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace update_files


fs::path updates_dir() { return cache_dir() / "Updates"; }

fs::path staged_dir() { return updates_dir() / "staged"; }

Result<void> check_no_one_else_may_change(const fs::path& folder) {
    struct stat info {};
    // lstat judges a link by itself rather than by the folder it points to.
    if (::lstat(folder.c_str(), &info) != 0) return fail(errno_text(errno));
    // OthersMay::Read lets others read the folder; only their ability to change it is a fault.
    const std::optional<FolderFault> fault = private_folder_fault(info, OthersMay::Read);
    if (!fault) return {};
    switch (*fault) {
        case FolderFault::NotAFolder: return fail(fmt::format("{} is not a folder", name_in_sentence(folder.native())));
        case FolderFault::AnotherUsers:
            return fail(fmt::format("{} belongs to another user", name_in_sentence(folder.native())));
        // OpenToOthers falls through to the shared "others may change" sentence after the switch.
        case FolderFault::OpenToOthers: break;
    }
    return fail(fmt::format("others may change {}", name_in_sentence(folder.native())));
}

Result<void> make_private_folder(const fs::path& folder) {
    // The cache folder above it may not be there yet on a new system.
    std::error_code ignored;
    // Errors are ignored here: if a parent is still missing, the mkdir below reports it.
    fs::create_directories(folder.parent_path(), ignored);
    // EEXIST is accepted because the existing entry is then checked, which also rejects a file or
    // link of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    return check_no_one_else_may_change(folder);
}

namespace {

// Both the Updates folder and the staged folder in it must be private.
bool staged_folder_is_private(const fs::path& folder) {
    return check_no_one_else_may_change(folder.parent_path()).ok() && check_no_one_else_may_change(folder).ok();
}

// A program is never larger than the unpacked limit; the manifest is small.
constexpr std::uint64_t kManifestCap = 1'048'576;
// 512 MiB for the program and 1 MiB for the manifest; a larger file fails to read, so nothing is
// staged.
constexpr std::uint64_t kProgramCap = 536'870'912;

}  // namespace

// Each step returns none on failure, without a reason: privacy of both folders, a readable
// manifest, a version newer than the running one, not the noted failed build, then the program
// image checked against the manifest.
std::optional<StagedUpdate> load_staged_update(const fs::path& folder) {
    if (!staged_folder_is_private(folder)) return std::nullopt;
    const Result<std::string> text = update_files::read_regular_file(folder / manifest_file_name, kManifestCap);
    if (!text) return std::nullopt;
    Result<Manifest> manifest = read_manifest(*text);
    if (!manifest) return std::nullopt;
    const RunningRelease running = running_release();
    if (!is_newer_release(manifest->version, manifest->build, running.version, running.build)) return std::nullopt;
    // With no failed build noted, the empty optional never equals a build, so nothing is rejected
    // here.
    if (failed_build() == manifest->build) return std::nullopt;
    const fs::path program = folder / program_file_name;
    const Result<std::string> image = update_files::read_regular_file(program, kProgramCap);
    if (!image) return std::nullopt;
    if (!check_downloaded_program(*image, *manifest)) return std::nullopt;
    return StagedUpdate{std::move(manifest).value(), program};
}

void delete_staged_folder() {
    // Nothing is removed before the Updates folder passes its checks: a link
    // planted there would lead the removal anywhere.
    if (!check_no_one_else_may_change(updates_dir())) return;
    const fs::path staged = staged_dir();
    struct stat info {};
    // When lstat fails there is nothing to remove.
    if (::lstat(staged.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlink(staged.c_str());  // a link or a file is removed itself, never followed
        return;
    }
    // A real folder; removing it never follows a link inside it.
    std::error_code error;
    // A removal error is ignored, as for every failure in this function.
    fs::remove_all(staged, error);
}

// The in-memory entry is cleared under the lock, while the folder is deleted after the lock is
// released. The folder is deleted even when only a leftover copy exists on disk.
void discard_staged_update(UpdateShared& shared) {
    bool had = false;
    {
        const std::lock_guard lock(shared.mutex);
        had = shared.staged.has_value();
        shared.staged.reset();
    }
    if (had || update_files::exists_here(staged_dir())) delete_staged_folder();
}

namespace {

fs::path failed_build_path() { return updates_dir() / "failed-build"; }

}  // namespace

void note_failed_build(std::uint64_t build) {
    // Nothing is written unless the Updates folder exists and passes the privacy check.
    if (!make_private_folder(updates_dir())) return;
    if (Result<void> written = update_files::write_whole_file(failed_build_path(), fmt::format("{}\n", build), 0600);
        !written) {
        // The failure is only logged; callers learn nothing of it.
        update_log(fmt::format("couldn't note that build {} didn't start ({})", build, written.error()));
    }
}

std::optional<std::uint64_t> failed_build() {
    if (!check_no_one_else_may_change(updates_dir())) return std::nullopt;
    // Read with a 64-byte cap. "42\n" gives 42, while "", "42 \n" or a number too large for 64
    // bits (result_out_of_range) give none.
    const Result<std::string> text = update_files::read_regular_file(failed_build_path(), 64);
    if (!text) return std::nullopt;
    std::uint64_t build = 0;
    const char* end = text->data() + text->size();
    // One trailing newline is allowed because note_failed_build writes one.
    if (text->ends_with('\n')) --end;
    const auto [stop, error] = std::from_chars(text->data(), end, build);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return build;
}

ReleaseError save_error(std::string_view error_text_value) {
    return fail(fmt::format("The update couldn’t be saved in {} ({}).", name_in_sentence(updates_dir().native()),
                            error_text_value));
}

fs::path old_copy_path(const fs::path& program) {
    fs::path old = program;
    // "/opt/t/tamsel" becomes "/opt/t/tamsel.old", in the same folder as the program.
    old.replace_filename(program.filename().native() + ".old");
    return old;
}

}  // namespace tamsel

// One whole update check: the release information, the decision, the
// download with its progress, the checks and the staged folder, written
// file by file with "manifest.json" last.
#include <sys/stat.h>

#include <new>

#include <fmt/format.h>

#include "release_identity.h"
#include "updater/files.h"
#include "update/program_image.h"
#include "update/release.h"
#include "update/requests.h"
#include "updater/updater.h"
#include "update/verify.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The release information is read whole into memory, so its body is capped at 1,048,576 bytes; a
// larger answer fails as a read error.
constexpr size_t kReleaseInfoCap = 1'048'576;
// The download is read in parts of at most 262,144 bytes each, and every part is appended to one
// in-memory buffer.
constexpr size_t kReadSize = 262'144;
// Progress is repainted only after the fraction has grown by at least 0.01 since it was last
// shown, so a full download gives about a hundred status updates.
constexpr double kProgressStep = 0.01;

// Memory that runs out during a check ends the check, never the program.
constexpr std::string_view out_of_memory = "There isn’t enough memory for the update check.";

// Transport failures of both the release-information request and the download use this sentence.
std::string unreachable(std::string_view host, std::string_view error) {
    return fmt::format("{} can’t be reached ({}). Check the internet connection and try again.", host, error);
}

// Where a failure happened decides whether the staged folder goes with it.
struct CheckFailure {
    std::string message;
    // True once staging has begun: check_release then deletes the staged folder, because it may
    // hold a partial download.
    bool staging = false;
};

// Turns a write error into save_error, so disk failures read as saving problems rather than
// download problems.
Result<void> as_save(Result<void> written) {
    if (!written) return save_error(written.error());
    return {};
}

// Download, verify, unpack and stage a newer release. Any failure is a staging
// failure.
Result<void> download_and_stage(UpdateShared& shared, const RepaintFn& repaint, const Manifest& manifest,
                                const std::string& address) {
    // The host in messages comes from the base address, not from the download address.
    const std::string host = address_host(update_base_url());
    const fs::path folder = staged_dir();
    std::error_code error;
    // The Updates folder is checked before anything in it is removed.
    if (Result<void> made = make_private_folder(updates_dir()); !made) return save_error(made.error());
    // Any earlier staged folder goes before the download, so files of two releases never mix.
    delete_staged_folder();
    if (Result<void> made = make_private_folder(folder); !made) return save_error(made.error());

    Result<HttpResponse> response = http_get(address, user_agent(), shared.timeouts);
    if (!response) return fail(unreachable(host, response.error()));
    if (response->status != 200) {
        return fail(fmt::format("{} answered {} for the download of Tamsel {}. It will be tried again later.", host,
                                response->status, manifest.version));
    }
    // The buffer grows with what arrives: the announced size is the
    // server's word and only caps it.
    std::string zip;
    // The last fraction reported to the status.
    double shown = 0;
    while (true) {
        Result<std::string> part = read_body_part(*response, kReadSize);
        if (!part) return fail(unreachable(host, part.error()));
        // An empty part marks the end of the body.
        if (part->empty()) break;
        zip += *part;
        // The size is compared after each append, so the buffer can pass the announced size by up
        // to one part before the download stops. For example, with 1,000,000 bytes announced, four
        // parts reach 1,048,576 and the download fails.
        if (zip.size() > manifest.size) {
            return fail(fmt::format("The download is larger than the {} bytes announced, so it is not installed.",
                                    manifest.size));
        }
        const double fraction =
            manifest.size == 0 ? 1.0 : static_cast<double>(zip.size()) / static_cast<double>(manifest.size);
        // With 0.10 shown, a fraction of 0.105 is not reported, and 0.11 is reported and becomes
        // the new shown value.
        if (fraction >= shown + kProgressStep) {
            shown = fraction;
            set_update_status(shared, repaint, downloading_status(manifest.version, fraction));
        }
    }
    // The connection is released before the slower disk work and checks.
    response = HttpResponse{};  // closes the request

    const fs::path zip_path = folder / fmt::format("{}-{}.zip", artifact_name, manifest.version);
    // The zip is saved with mode 0600 before verify_download checks the size, SHA-256 and
    // signature of the in-memory bytes.
    if (Result<void> saved = as_save(update_files::write_whole_file(zip_path, zip, 0600)); !saved) return saved;

    if (Result<void> verified = verify_download(zip, manifest, release_public_key()); !verified) return verified;
    update_log("verified size, SHA-256 and signature");

    Result<std::string> program = unpack_program(zip);
    if (!program) return fail(program.error());
    // The program is written under a ".partial" name and then renamed, so program_file_name only
    // ever names a complete file.
    const fs::path partial = folder / fmt::format("{}.partial", program_file_name);
    const fs::path staged_program = folder / program_file_name;
    if (Result<void> saved = as_save(update_files::write_whole_file(partial, *program, 0700)); !saved) return saved;
    fs::rename(partial, staged_program, error);
    if (error) return save_error(error.message());
    // The check reads back what is on disk, not what was meant to be written.
    Result<std::string> written = update_files::read_regular_file(staged_program, program->size());
    if (!written) return save_error(written.error());
    if (Result<void> checked = check_downloaded_program(*written, manifest); !checked) return checked;
    // Once the program has passed its check, the zip is no longer needed.
    fs::remove(zip_path, error);

    // The manifest is written only after the program has passed its check.
    if (Result<void> saved = as_save(update_files::write_whole_file(folder / manifest_file_name,
                                                                     write_manifest(manifest), 0600));
        !saved) {
        return saved;
    }
    update_log(fmt::format("ready: {} ({})", manifest.version, manifest.build));
    {
        // Status and staged are set under one lock, so a reader never sees Ready without a staged
        // update.
        const std::lock_guard lock(shared.mutex);
        shared.status = ready_status(manifest);
        shared.staged = StagedUpdate{manifest, staged_program};
    }
    // The repaint runs outside the lock.
    if (repaint) repaint();
    return {};
}

// The whole check up to a staged update; the failure, or nothing on success.
std::optional<CheckFailure> run_check(UpdateShared& shared, const RepaintFn& repaint) {
    // The base address is read once and used for the host, the information address and
    // validate_release.
    const std::string base = update_base_url();
    const std::string host = address_host(base);
    const std::string info_address = release_info_address(base);
    update_log(fmt::format("checking {}", info_address));

    Manifest manifest;
    {
        // The response lives in this block, so it is closed before the decision and any download.
        Result<HttpResponse> response = http_get(info_address, user_agent(), shared.timeouts);
        if (!response) return CheckFailure{unreachable(host, response.error())};
        if (response->status == 404) return CheckFailure{fmt::format("{} has no Tamsel release yet.", host)};
        if (response->status != 200) {
            return CheckFailure{
                fmt::format("{} answered {} when asked for the latest release.", host, response->status)};
        }
        Result<std::string> body = read_body_capped(*response, kReleaseInfoCap);
        if (!body) return CheckFailure{unreachable(host, body.error())};
        Result<Manifest> parsed = parse_release_info(*body);
        if (!parsed) return CheckFailure{parsed.error()};
        manifest = std::move(parsed).value();
    }
    {
        // last_checked changes only after parsing succeeds; a check that fails earlier leaves it
        // as it was.
        const std::lock_guard lock(shared.mutex);
        shared.last_checked = unix_now();
    }

    const RunningRelease running = running_release();
    // validate_release yields either NotNewer, or NewerRelease with the download address.
    Result<ReleaseVerdict> verdict = validate_release(manifest, running, base);
    if (!verdict) return CheckFailure{verdict.error()};
    // When the website has nothing newer, any staged update is dropped and the check ends without
    // failure.
    if (std::holds_alternative<NotNewer>(*verdict)) {
        discard_staged_update(shared);
        update_log(fmt::format("up to date: {} ({}), the website has {} ({})", running.version,
                               release_identity().build, manifest.version, manifest.build));
        set_update_status(shared, repaint, up_to_date_status());
        return std::nullopt;
    }
    const std::string address = std::get<NewerRelease>(*verdict).download_address;
    // A build that was rolled back is refused again, but a newer build with a different build
    // value goes on.
    if (failed_build() == manifest.build) {
        discard_staged_update(shared);
        update_log(fmt::format("not installing {} ({}) again: it didn't start", manifest.version, manifest.build));
        return CheckFailure{fmt::format(
            "Tamsel {} couldn’t be started here, so it isn’t installed again. A newer version will be.",
            manifest.version)};
    }

    // A build without a release key can't accept any download: say so
    // before anything is thrown away or fetched.
    if (Result<void> key = check_release_key(release_public_key()); !key) return CheckFailure{key.error()};

    // Set when the same build is already staged and its program is still a regular file; lstat
    // keeps a link from counting.
    bool already_staged = false;
    {
        const std::lock_guard lock(shared.mutex);
        if (shared.staged && shared.staged->manifest.build == manifest.build) {
            struct stat info {};
            already_staged = ::lstat(shared.staged->program.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        }
    }
    // An already staged build is not downloaded again; the status only goes back to ready.
    if (already_staged) {
        set_update_status(shared, repaint, ready_status(manifest));
        return std::nullopt;
    }

    // The status shows the download at 0 before the first byte arrives.
    discard_staged_update(shared);
    update_log(fmt::format("downloading {} ({}) from {}", manifest.version, manifest.build, address));
    set_update_status(shared, repaint, downloading_status(manifest.version, 0));
    // Out of memory during staging is marked as a staging failure, so the partial folder is
    // deleted.
    try {
        if (Result<void> staged = download_and_stage(shared, repaint, manifest, address); !staged) {
            return CheckFailure{staged.error(), true};
        }
    } catch (const std::bad_alloc&) {
        return CheckFailure{std::string(out_of_memory), true};
    }
    return std::nullopt;
}

}  // namespace

void check_release(UpdateShared& shared, const RepaintFn& repaint, bool manual) {
    // The status from before the check lets a failed automatic check keep an update that was
    // ready.
    UpdateStatus prior;
    {
        const std::lock_guard lock(shared.mutex);
        prior = shared.status;
    }
    std::optional<CheckFailure> failure;
    try {
        failure = run_check(shared, repaint);
    } catch (const std::bad_alloc&) {
        // Out of memory outside staging leaves the staged folder alone.
        failure = CheckFailure{std::string(out_of_memory)};
    }
    if (!failure) return;
    if (failure->staging) delete_staged_folder();
    update_log(fmt::format("check failed: {}", failure->message));
    // Manual checks always show the failure. So does an automatic check when no update was ready
    // before it.
    if (manual || prior.kind != UpdateStatus::Kind::Ready) {
        set_update_status(shared, repaint, failed_status(failure->message));
        return;
    }
    bool still_staged = false;
    {
        const std::lock_guard lock(shared.mutex);
        // The check may have dropped the staged update on its way, for example before a new
        // download; the ready status is then kept only if an update is still staged, and the
        // failure is shown otherwise.
        still_staged = shared.staged.has_value();
    }
    set_update_status(shared, repaint, still_staged ? prior : failed_status(failure->message));
}

}  // namespace tamsel

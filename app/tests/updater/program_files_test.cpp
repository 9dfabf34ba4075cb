// The release note in the built program files, and the release tool's
// output going through the whole trust chain over a loopback server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "command.h"
#include "loopback_server.h"
#include "test_support.h"
#include "update/program_image.h"
#include "update/release.h"
#include "update/requests.h"
#include "update/verify.h"

namespace tamsel {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;

// readelf -n must list the note section with owner "Tamsel" and a description size of 0x13, which
// is 19, the count of bytes in each description string.
TEST(ReleaseNote, ReadelfShowsItInEveryProgram) {
    const struct {
        const char* program;
        const char* description;  // "1.0.1\0" "202611171834\0" in readelf's hexadecimal
    } cases[] = {
        {TAMSEL_PROGRAM, "31 2e 30 2e 30 00 32 30 32 36 31 31 31 37 31 38 33 33 00"},
        {TAMSEL_TEST_PROGRAM_1_0_1, "31 2e 30 2e 31 00 32 30 32 36 31 31 31 37 31 38 33 34 00"},
    };
    for (const auto& c : cases) {
        const testing::CommandResult notes = run_command({"readelf", "-n", c.program});
        ASSERT_EQ(notes.exit_code, 0);
        EXPECT_NE(notes.output.find("Displaying notes found in: .note.tamsel"), std::string::npos) << notes.output;
        EXPECT_NE(notes.output.find("Tamsel               0x00000013"), std::string::npos) << notes.output;
        EXPECT_NE(notes.output.find(c.description), std::string::npos) << notes.output;
    }
}

TEST(ReleaseNote, ReadBackFromProgramsAndStrippedCopies) {
    TempDir folder;
    const std::string stripped = (folder / "stripped").native();
    // strip --strip-all writes a copy without symbols, so the note has to survive stripping to be
    // read back below.
    ASSERT_EQ(run_command({"strip", "--strip-all", "-o", stripped, TAMSEL_TEST_PROGRAM_1_0_1}).exit_code, 0);
    const struct {
        std::string program;
        const char* version;
        const char* build;
    } cases[] = {
        {"/proc/self/exe", "1.0.0", "202611171833"},  // this test program carries the 1.0.0 test identity
        {TAMSEL_PROGRAM, "1.0.0", "202611171833"},
        {TAMSEL_TEST_PROGRAM_1_0_1, "1.0.1", "202611171834"},
        {stripped, "1.0.1", "202611171834"},
    };
    for (const auto& c : cases) {
        const std::string image = read_file(c.program);
        // The whole file is read into memory and the note is looked up in those bytes, not through
        // the running process.
        const std::optional<ReleaseNote> note = read_release_note(image);
        ASSERT_TRUE(note) << c.program;
        EXPECT_EQ(note->version, c.version) << c.program;
        EXPECT_EQ(note->build, c.build) << c.program;
        Manifest manifest;
        manifest.version = c.version;
        // The build goes into the manifest as a number, while the note holds it as text;
        // check_downloaded_program must accept each case when both agree.
        manifest.build = std::stoull(c.build);
        EXPECT_TRUE(check_downloaded_program(image, manifest)) << c.program;
    }
    // Without section headers the note segment still finds it.
    std::string no_sections = read_file(stripped);
    // The header fields are cleared in a copy, so a section-header search finds nothing and only
    // the program headers can lead to the note.
    for (size_t at = 40; at < 48; ++at) no_sections[at] = 0;  // e_shoff
    no_sections[60] = no_sections[61] = 0;                      // e_shnum
    EXPECT_EQ(read_release_note(no_sections)->build, "202611171834");
}

TEST(ReleaseNote, VersionLineComesFromTheSameIdentity) {
    // The version line prints the same version and build that the note holds, as "version
    // (build)".
    EXPECT_EQ(run_command({TAMSEL_TEST_PROGRAM_1_0_1, "--version"}).output, "1.0.1 (202611171834)\n");
    EXPECT_EQ(run_command({TAMSEL_PROGRAM, "--version"}).output, "1.0.0 (202611171833)\n");
}

TEST(ReleaseKey, TheShippedProgramNeverCarriesTheTestKey) {
    const std::string shipped = read_file(TAMSEL_PROGRAM);
    ASSERT_FALSE(shipped.empty());
    // The test key's text must not appear anywhere in the shipped program's bytes, yet must appear
    // in the 1.0.1 test program, so this search does find a key that is present.
    EXPECT_EQ(shipped.find(TAMSEL_TEST_PUBLIC_KEY), std::string::npos);
    EXPECT_NE(read_file(TAMSEL_TEST_PROGRAM_1_0_1).find(TAMSEL_TEST_PUBLIC_KEY), std::string::npos);
}

// Publishes the 1.0.1 test program, stripped to keep the test quick, with
// the release tool into `folder`; the stripped program is "folder/tamsel".
void publish(const TempDir& folder, bool other_key = false) {
    const std::string program = (folder / "tamsel").native();
    ASSERT_EQ(run_command({"strip", "--strip-all", "-o", program, TAMSEL_TEST_PROGRAM_1_0_1}).exit_code, 0);
    std::vector<std::string> command = {TAMSEL_RELEASE_TOOL, program, "1.0.1", "202611171834", folder.path().native()};
    // With "other-key" the release tool signs with a key the test programs don't trust.
    if (other_key) command.push_back("other-key");
    ASSERT_EQ(run_command(command).exit_code, 0);
}

struct Fetched {
    std::string failure;  // the first failure, empty when every step passed
    std::string program;
};

// What the update check does, step by step, against a loopback server that
// serves `folder` as the update server (with another zip, when given).
Fetched fetch_and_verify(const TempDir& folder, const std::string& zip_override = "") {
    const std::string latest_path = "/mac-apps/tamsel-linux/latest.json";
    testing::LoopbackServer server;
    server.serve_folder(folder.path().native());
    // An override replaces the folder's zip at the path the published manifest names, while the
    // manifest, with its checksum and size, stays as published.
    if (!zip_override.empty()) {
        const Result<Manifest> manifest = parse_release_info(read_file(folder.path().native() + latest_path));
        if (!manifest) return {manifest.error(), ""};
        server.set(manifest->url, testing::loopback_answer(200, zip_override));
    }

    Result<HttpResponse> info = http_get(release_info_address(server.url()), user_agent());
    if (!info) return {info.error(), ""};
    // Release information is capped at 1,048,576 bytes.
    const Result<std::string> body = read_body_capped(*info, 1'048'576);
    if (!body) return {body.error(), ""};
    const Result<Manifest> fetched = parse_release_info(*body);
    if (!fetched) return {fetched.error(), ""};
    // The running test program is 1.0.0, so the published 1.0.1 should come back as a
    // NewerRelease; any other verdict ends the walk as "not newer".
    const Result<ReleaseVerdict> verdict = validate_release(*fetched, running_release(), server.url());
    if (!verdict) return {verdict.error(), ""};
    if (!std::holds_alternative<NewerRelease>(*verdict)) return {"not newer", ""};
    Result<HttpResponse> download = http_get(std::get<NewerRelease>(*verdict).download_address, user_agent());
    if (!download) return {download.error(), ""};
    // The cap is the manifest's size, so a zip even one byte longer fails here, before
    // verify_download runs.
    const Result<std::string> zip = read_body_capped(*download, fetched->size);
    if (!zip) return {zip.error(), ""};
    if (Result<void> verified = verify_download(*zip, *fetched, release_public_key()); !verified) {
        return {verified.error(), ""};
    }
    const Result<std::string> program = unpack_program(*zip);
    if (!program) return {program.error(), ""};
    // The last step compares the unpacked program's own note with the manifest.
    if (Result<void> checked = check_downloaded_program(*program, *fetched); !checked) return {checked.error(), ""};
    return {"", *program};
}

TEST(ReleaseTool, ItsReleaseVerifiesEndToEnd) {
    TempDir folder;
    publish(folder);
    const Fetched fetched = fetch_and_verify(folder);
    EXPECT_EQ(fetched.failure, "");
    EXPECT_TRUE(fetched.program == read_file(folder / "tamsel"));
}

TEST(ReleaseTool, ChangedOrForeignReleasesAreRefused) {
    TempDir folder;
    publish(folder);
    const std::string zip = read_file(folder.path().native() + "/mac-apps/tamsel-linux/tamsel-linux-1.0.1.zip");
    std::string flipped = zip;
    // Flipping one bit keeps the size, so the zip passes the cap and only the checksum can catch
    // the change.
    flipped[flipped.size() / 3] ^= 0x01;
    EXPECT_EQ(fetch_and_verify(folder, flipped).failure,
              "The download’s checksum doesn’t match the release information: it was changed or damaged on the way, "
              "so it is not installed.");
    EXPECT_EQ(fetch_and_verify(folder, zip + "x").failure, "the answer is too large");

    TempDir foreign;
    publish(foreign, /*other_key=*/true);
    // The foreign release's manifest describes its own zip, so its checksum matches and only the
    // signature check refuses it.
    EXPECT_EQ(fetch_and_verify(foreign).failure,
              "The download isn’t signed with the Tamsel release key, so it is not installed.");
}

}  // namespace
}  // namespace tamsel

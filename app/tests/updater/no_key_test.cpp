// A build without a release key: a newer release is refused with the
// missing-key sentence before anything is discarded or downloaded.
#include <gtest/gtest.h>

#include "loopback_server.h"
#include "release_tool.h"
#include "test_support.h"
#include "updater/updater.h"
#include "update/verify.h"
#include "update_fixture.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// ASSERT_EQ first confirms that this build really carries no release key, since everything below
// depends on the refusal being for that reason.
TEST(BuildWithoutKey, RefusesANewerReleaseBeforeTheDownload) {
    ASSERT_EQ(release_public_key(), "");
    const TempDir cache;
    const ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const TempDir state;
    const ScopedEnv state_env("XDG_STATE_HOME", state.path().native());
    testing::LoopbackServer server;
    const ScopedEnv base("TAMSEL_BASE_URL", server.url());
    // The release is newer than the running program, and both its manifest and its zip are served,
    // so nothing but the missing key can stop the check.
    const testing::TestRelease release = testing::make_release("program", "1.0.1", 202611171834);
    server.set("/mac-apps/tamsel-linux/latest.json", testing::loopback_answer(200, testing::latest_json(release.manifest)));
    server.set(release.manifest.url, testing::loopback_answer(200, release.zip));
    // Whatever is staged stays as it is.
    const fs::path staged = testing::stage_by_hand(cache.path(), "earlier", "{}");

    UpdateShared shared;
    check_release(shared, [] {}, false);
    // The expected sentence comes from check_release_key itself, so the test follows any rewording
    // instead of copying the text.
    const Result<void> no_key = check_release_key("");
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(update_status(shared), failed_status(no_key.error()));
    // A refused check still counts as a check: its time is recorded.
    EXPECT_TRUE(shared.last_checked.has_value());
    EXPECT_EQ(testing::folder_names(staged), (std::vector<std::string>{"manifest.json", "tamsel"}));
    EXPECT_EQ(testing::read_file(staged / "tamsel"), "earlier");
    // No request path contains ".zip", which shows the refusal came before any download was asked
    // for.
    for (const std::string& request : server.requests()) EXPECT_EQ(request.find(".zip"), std::string::npos);
    // The same sentence reaches the program log in the state folder after the "] check failed: "
    // marker.
    EXPECT_NE(testing::read_file(state / "tamsel" / "tamsel.log").find("] check failed: " + no_key.error() + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tamsel

// A quarter of an hour of video for e-mail, in the real window: its card's
// buttons, clicked, trim it or let it all fit in low quality, and its pill
// moves that card alone.

#include <gtest/gtest.h>

#include "live_support.h"
#include "media_fixtures.h"
#include "texts.h"
#include "view/job_list.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::all_have;
using testing::click;
using testing::MainWindowTest;
using testing::picture;
using testing::point_at;
using testing::run_steps;
using testing::Target;

// The steps run in order, each waiting on its own condition; both jobs come from the same clip, so
// any later difference between them comes only from the card whose button was clicked.
TEST_F(MainWindowTest, ClicksOnATooLongCardTrimOrAllowLowQualityOrMoveIt) {
    const fs::path clips = make_folder("clips");
    // Written at ffmpeg's fastest preset: the program's own clip writer takes
    // minutes for a quarter of an hour.
    testing::ffmpeg_file(clips, "a.mp4",
                         {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=900", "-f", "lavfi", "-i", "sine=d=900",
                          "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    // A byte copy gives the second job the same info and plan as the first, which lets the trim
    // check compare job 0's trim against job 1's fits_seconds.
    fs::copy_file(clips / "a.mp4", clips / "b.mp4");
    Target target;
    // at() throws rather than reading past the list if a step asks for a job that has not joined
    // yet.
    const auto job = [](App& app, std::size_t i) -> Job& { return app.queue->jobs.at(i); };
    run_steps({
        {"two long clips for e-mail",
         [&](App& app, window::WindowContext&, window::FrameInput& input) {
             // The destination is set before the drop, so both jobs are planned for e-mail as they
             // are read.
             set_destination(*app.queue, app.prefs, *app.hevc_encoder, Destination::email());
             // The wait ends once both jobs are Ready with a poster; copy posters are not required
             // here.
             input.dropped_files = {{clips / "a.mp4"}, {clips / "b.mp4"}};
         },
         [](App& app, window::WindowContext&) { return all_have(app, JobState::Ready, false); }},
        {"both are too long", {},
         [&](App& app, window::WindowContext&) {
             for (const Job& each : app.queue->jobs) {
                 // The plan is dereferenced unchecked, relying on the Ready state the previous
                 // step waited for.
                 const PlanResult plan = *plan_of(each);
                 EXPECT_TRUE(plan.is_too_long());
                 // Of the 900 seconds, 12:25 (745 seconds) fit, the same time the card's "Keep the
                 // first 12:25" button shows.
                 EXPECT_EQ(clock_text(plan.too_long.fits_seconds), "12:25");
                 EXPECT_TRUE(plan.too_long.low_quality_fits);
             }
             // Returning true ends the step after one frame of checks.
             return true;
         }},
        picture("too-long-email-light", false),
        point_at("Keep the first 12:25", 0, target),
        click("Keep the first 12:25", target,
              [&](App& app) { return job(app, 0).trim == TrimRange{0, plan_of(job(app, 1))->too_long.fits_seconds}; }),
        {"the first plans its first 12:25", {},
         [&](App& app, window::WindowContext&) {
             EXPECT_TRUE(plan_of(job(app, 0))->is_ready());
             // Trimming the first card leaves the second one untrimmed.
             EXPECT_FALSE(job(app, 1).trim);
             return true;
         }},
        point_at("Allow low quality", 0, target),
        click("Allow low quality", target, [&](App& app) { return job(app, 1).allow_low_quality; }),
        {"the second plans the whole clip in low quality", {},
         [&](App& app, window::WindowContext&) {
             const PlanResult plan = *plan_of(job(app, 1));
             EXPECT_TRUE(plan.is_ready());
             // Allowing low quality keeps all 900 seconds instead of cutting them.
             EXPECT_DOUBLE_EQ(plan.plan.duration, 900.0);
             EXPECT_FALSE(job(app, 1).trim);
             return true;
         }},
        picture("planned-email-dark", true),
        point_at(destination_choice_text(Destination::email()), 0, target),
        click("the first card's pill", target, [n = 0](App&) mutable { return ++n > 5; }),
        picture("destination-menu-light", false),
        point_at("WhatsApp · 64 MB", 0, target),
        click("WhatsApp", target,
              [&](App& app) { return job(app, 0).destination.kind == Destination::Kind::WhatsApp; }),
        {"only the first card goes to WhatsApp", {},
         [&](App& app, window::WindowContext&) {
             EXPECT_EQ(job(app, 1).destination.kind, Destination::Kind::Email);
             // The pill changes one card's destination only; the saved preference stays "email".
             EXPECT_EQ(app.prefs.destination, "email");
             return true;
         }},
    });
}

}  // namespace
}  // namespace tamsel

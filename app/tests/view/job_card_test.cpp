/*
 * Checks the job-card view against the planner. It covers the text helpers for destinations,
 * lengths, progress and the saved line, the fitting of a poster into its slot, the cache of poster
 * textures, and whole cards drawn through ImGui in each job state. Text and geometry helpers are
 * called directly with built jobs, and their results are compared with fixed strings or
 * rectangles. Card tests put a Job into a fixture that renders ImGui frames, read back the painted
 * text, and click or drag at a label's position. They then inspect the CardAction records the card
 * pushed. Every card test runs once for each value of the boolean parameter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "job_states.h"
#include "job_test_support.h"
#include "planner.h"
#include "texts.h"
#include "view/job_list.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::frame_text;
using testing::hd_video;
using testing::make_job;
using testing::shows;
using testing::text_position;
using Kind = CardAction::Kind;

// [SECTION] Texts and geometry

TEST(DestinationChoiceText, NamesThePlaceAndItsLimit) {
    // Each label pairs a place with its size limit. A custom size prints without a trailing zero
    // (25, not 25.0) but keeps a fraction (12.5). The Smaller rows name the codec only when it is
    // H.264.
    const std::pair<Destination, std::string> cases[] = {
        {Destination::discord(DiscordTier::Free), "Discord · 20 MB"},
        {Destination::discord(DiscordTier::NitroBasic), "Discord Nitro Basic · 50 MB"},
        {Destination::discord(DiscordTier::Nitro), "Discord Nitro · 1 GB"},
        {Destination::email(), "Email · 18 MB"},
        {Destination::whatsapp(), "WhatsApp · 64 MB"},
        {Destination::custom(25), "25 MB"},
        {Destination::custom(12.5), "12.5 MB"},
        {Destination::smaller(Codec::Hevc), "Smaller, same quality"},
        {Destination::smaller(Codec::H264), "Smaller (H.264)"},
    };
    // EXPECT rather than ASSERT, so a wrong row doesn't stop the remaining rows from being
    // checked.
    for (const auto& [destination, text] : cases) EXPECT_EQ(destination_choice_text(destination), text);
}

// The second value of the inputs pair is the custom size the menu offers when the job has none of
// its own.
TEST(DestinationMenuRows, OfferHevcOnlyWithAnEncoderAndKeepTheJobsOwnSize) {
    Job job = make_job(1, JobState::Ready, hd_video(60));
    // With an HEVC encoder available the menu has 8 rows, without one it has 7.
    EXPECT_EQ(destination_menu_rows(job, {true, 30}).size(), 8u);
    // The row that goes is the HEVC Smaller one, so the H.264 Smaller row moves up to index 6.
    const std::vector<Destination> without = destination_menu_rows(job, {false, 30});
    ASSERT_EQ(without.size(), 7u);
    // Row 5 is the custom size; for a job not on a custom size it takes the inputs' 30 MB.
    EXPECT_EQ(without[5], Destination::custom(30));
    EXPECT_EQ(without[6], Destination::smaller(Codec::H264));
    // A job already on a custom size keeps its own figure in that row: 12.5, not the inputs' 30.
    job.destination = Destination::custom(12.5);
    EXPECT_EQ(destination_menu_rows(job, {true, 30})[5], Destination::custom(12.5));
}

TEST(LengthBadgeText, RoundsToWholeSecondsAndPrefersTheCopysLength) {
    // Less than a second is told to the hundredth, and no length at all has
    // no badge: a length is never 0:00.
    const std::pair<double, std::optional<std::string>> cases[] = {
        {59.96, "1:00"}, {59.94, "0:59"}, {3725, "1:02:05"}, {0.4, "0:00.40"}, {0, std::nullopt}, {-4, std::nullopt}};
    // The streamed seconds name the failing row. 59.96 shows as 1:00 but 59.94 as 0:59, so the
    // change-over lies between them. 3725 s is 1 h 2 min 5 s.
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(length_badge_text(make_job(1, JobState::Ready, hd_video(seconds))), text) << seconds;
    }
    // A job still being read has no VideoInfo, and so no badge.
    EXPECT_EQ(length_badge_text(make_job(1, JobState::Reading, std::nullopt)), std::nullopt);
    // The source lasts 600 s, but the finished copy's plan lasts 45.3 s. The badge follows the
    // copy, which gives 0:45.
    Job trimmed = testing::done_job(1, "/out/clip (Discord).mp4");
    trimmed.info->duration = 600;
    trimmed.outcome->plan.duration = 45.3;
    EXPECT_EQ(length_badge_text(trimmed), "0:45");
}

TEST(FitPicture, KeepsTheShapeAndRoundsOnlyCornersThatMeetTheSlot) {
    // The slot is 136 points wide and 77 tall, from (100, 50) to (236, 127).
    const ImRect slot({100, 50}, {236, 127});
    struct Case {
        float width, height;
        ImRect rect;
        ImDrawFlags corners;
    };
    // Worked: 1920 × 1080 at the slot's 136-point width is 76.5 tall, which leaves 0.25 at the top
    // and bottom. 1080 × 1920 at 77 tall is 43.31 wide, starting at 100 + (136 − 43.31) / 2 =
    // 146.34. 400 × 100 becomes 136 × 34, starting 21.5 down. 1 × 1 becomes a 77-point square
    // starting 29.5 in. A zero width gives back the whole slot with all corners rounded.
    const Case cases[] = {
        // 16:9 misses the slot's height by a quarter point on each side.
        {1920, 1080, {{100, 50.25f}, {236, 126.75f}}, ImDrawFlags_RoundCornersAll},
        // Portrait: pillar-boxed, no corner meets the slot's.
        {1080, 1920, {{146.34f, 50}, {189.66f, 127}}, ImDrawFlags_RoundCornersNone},
        // Wider than the slot: letter-boxed by more than half a point.
        {400, 100, {{100, 71.5f}, {236, 105.5f}}, ImDrawFlags_RoundCornersNone},
        // A 1 × 1 black picture becomes a square in the middle.
        {1, 1, {{129.5f, 50}, {206.5f, 127}}, ImDrawFlags_RoundCornersNone},
        {0, 10, slot, ImDrawFlags_RoundCornersAll},
    };
    // Edges come from float division, so each one is compared within 0.01 point, and every message
    // names the picture size.
    for (const Case& c : cases) {
        const PictureFit fit = fit_picture(slot, c.width, c.height);
        EXPECT_NEAR(fit.rect.Min.x, c.rect.Min.x, 0.01f) << c.width << "×" << c.height;
        EXPECT_NEAR(fit.rect.Min.y, c.rect.Min.y, 0.01f) << c.width << "×" << c.height;
        EXPECT_NEAR(fit.rect.Max.x, c.rect.Max.x, 0.01f) << c.width << "×" << c.height;
        EXPECT_NEAR(fit.rect.Max.y, c.rect.Max.y, 0.01f) << c.width << "×" << c.height;
        EXPECT_EQ(fit.corners, c.corners) << c.width << "×" << c.height;
    }
}

TEST(EncodingStatusText, JoinsPercentPictureAndTimeLeft) {
    const auto now = std::chrono::steady_clock::now();
    Job job = make_job(1, JobState::Encoding, hd_video(60));
    // The plan is built the way the card builds it, so the size and frame-rate part of the
    // expected text follows whatever the planner picks for 60 s of HD.
    const Plan plan = plan_copy(*job.info, job.destination, std::nullopt, false, 1.0).plan;
    const std::string picture = fmt::format("{} × {} · {}", plan.width, plan.height, fps_text(plan.fps));

    // 3.7 % shows as "3 %", so the percent is cut down, not rounded. After 10 s at this point the
    // expected text has no time-left part.
    job.progress = 0.037;
    job.copy_started = now - std::chrono::seconds(10);
    EXPECT_EQ(encoding_status_text(job, now), "3 % · " + picture);

    job.progress = 0.42;
    job.copy_number = 2;
    job.copy_started = now - std::chrono::seconds(42);
    // 42 s spent for 42 % leaves 58 % at the same pace: 42 × 0.58 / 0.42 = 58 s left. Copy number
    // 2 adds the "Making it a little smaller…" lead-in.
    EXPECT_EQ(encoding_status_text(job, now),
              "Making it a little smaller… 42 % · " + picture + " · " + time_left_text(42 * 0.58 / 0.42));

    // A clock that reads earlier than the start counts as no time passed.
    job.copy_number = 1;
    job.copy_started = now + std::chrono::seconds(5);
    // Back on copy number 1, the same progress loses the lead-in.
    EXPECT_EQ(encoding_status_text(job, now), "42 % · " + picture + " · " + time_left_text(0));

    // With no info, no start time and a NaN progress, the text falls back to a bare "0 %", with no
    // picture part and no time left.
    job.info.reset();
    job.progress = std::nan("");
    job.copy_started.reset();
    EXPECT_EQ(encoding_status_text(job, now), "0 %");
}

// The saved line gives the file name and only the last folder of the copy's path.
TEST(SavedLine, NamesFileAndFolderAndPutsTheNoteFirst) {
    Job job = testing::done_job(1, "/home/ana/Clips/clip (Discord).mp4");
    EXPECT_EQ(saved_line(job),
              "Saved as “clip (Discord).mp4” in “Clips”. Drag the picture into Discord, a mail or the file manager.");
    job.note = "The folder of the video can’t be written, so the copy is in Downloads.";
    // A note, when set, comes first and is joined to the saved line by a single space.
    EXPECT_EQ(saved_line(job), *job.note + " " +
                                   "Saved as “clip (Discord).mp4” in “Clips”. Drag the picture into Discord, a mail "
                                   "or the file manager.");
    // Path bytes that aren't valid UTF-8 show as U+FFFD in both the folder and the file name. The
    // saved part still begins right after the note and its space.
    job.outcome->path = "/media/\xff/bad \xfe.mp4";
    EXPECT_EQ(saved_line(job).find("Saved as “bad \uFFFD.mp4” in “\uFFFD”"), job.note->size() + 1);
}

// [SECTION] Poster textures

class PosterTexturesTest : public ::testing::Test {
protected:
    // A picture of the given size whose RGBA bytes are all 200. The width is widened to size_t
    // before multiplying, so the byte count is worked out in size_t.
    static std::shared_ptr<const FrameImage> picture(std::uint32_t width, std::uint32_t height) {
        auto image = std::make_shared<FrameImage>();
        image->width = width;
        image->height = height;
        image->pixels.assign(std::size_t{width} * height * 4, 200);
        return image;
    }

    // Records each upload with its name and size instead of sending pixels anywhere, and records
    // each released id.
    TextureUploader fake() {
        TextureUploader uploader;
        uploader.upload = [this](const std::string& name, const PosterPixels& pixels) {
            uploads_.push_back({name, pixels.width, pixels.height});
            // The ids start at 1 because of the pre-increment, so no id handed out here is null,
            // and each upload gets a new one.
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++next_id_));
        };
        uploader.release = [this](ImTextureID id) { released_.push_back(reinterpret_cast<std::uintptr_t>(id)); };
        return uploader;
    }

    // One recorded upload: the texture's name and its pixel size.
    struct Upload {
        std::string name;
        std::uint32_t width, height;
    };
    // Every upload, in call order. Its length tells real uploads apart from cache hits.
    std::vector<Upload> uploads_;
    // Released ids, in order, as integers that can be compared with a texture's id.
    std::vector<std::uintptr_t> released_;
    // The last id handed out, counted across every upload in one test.
    std::uintptr_t next_id_ = 0;
};

TEST_F(PosterTexturesTest, UploadsEachPictureOnceAndReplacesItWhenAnotherArrives) {
    PosterTextures textures(fake());
    Job job = make_job(7, JobState::Ready, hd_video(60));
    job.poster = picture(320, 180);
    // The name is built from the job id and whether the picture is the copy's poster:
    // "poster-7-false" for the source.
    const PosterTexture first = *poster_texture(textures, job);
    EXPECT_EQ(first.name, "poster-7-false");
    // Asking again for the same picture hits the cache, so the serial stays the same and there is
    // still only one upload.
    EXPECT_EQ(poster_texture(textures, job)->serial, first.serial);
    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].width, 320u);

    // The copy's poster arrives: the card switches to it; both stay cached.
    testing::set_state(job, JobState::Done);
    job.copy_poster = picture(320, 180);
    const PosterTexture copy = *poster_texture(textures, job);
    EXPECT_EQ(copy.name, "poster-7-true");
    // Job 7 now has two entries: the source poster under false and the copy poster under true.
    EXPECT_EQ(textures.size(), 2u);

    // Make again drops the copy poster: back to the source poster's texture.
    job.copy_poster.reset();
    EXPECT_EQ(poster_texture(textures, job)->serial, first.serial);

    // The next copy's poster is a new picture: never the old copy's texture.
    job.copy_poster = picture(320, 180);
    const PosterTexture again = *poster_texture(textures, job);
    // The new copy picture replaces the old entry under the same key. It gets a fresh serial, and
    // the old copy texture is the only one released.
    EXPECT_NE(again.serial, copy.serial);
    EXPECT_EQ(released_, std::vector<std::uintptr_t>{reinterpret_cast<std::uintptr_t>(copy.id)});
}

TEST_F(PosterTexturesTest, APictureFreedAndReplacedAtTheSameAddressIsNotMistakenForIt) {
    PosterTextures textures(fake());
    std::shared_ptr<const FrameImage> old = picture(64, 36);
    // get takes the job id, whether the picture is the copy poster, and the picture itself.
    const std::uint64_t first = textures.get(1, true, old).serial;
    old.reset();
    // The allocator is free to hand the same address to the new picture.
    const std::shared_ptr<const FrameImage> fresh = picture(64, 36);
    // The cache has to tell pictures apart by more than their address. The second upload shows the
    // new picture was not matched to the freed one.
    EXPECT_NE(textures.get(1, true, fresh).serial, first);
    EXPECT_EQ(uploads_.size(), 2u);
}

TEST_F(PosterTexturesTest, FreesTheTexturesOfJobsThatLeftTheList) {
    {
        PosterTextures textures(fake());
        const auto image = picture(8, 8);
        // Three entries, all from one image: job 1's source and copy, and job 2's source.
        textures.get(1, false, image);
        textures.get(1, true, image);
        textures.get(2, false, image);
        // Only job 2 is still in the list, so both of job 1's textures are released and one entry
        // is left.
        textures.drop_gone({make_job(2, JobState::Ready, std::nullopt)});
        EXPECT_EQ(textures.size(), 1u);
        EXPECT_EQ(released_.size(), 2u);
    }
    EXPECT_EQ(released_.size(), 3u);  // the rest go with the cache
}

TEST(PosterPixels, ABufferShorterThanItsSizeBecomesOneBlackPixel) {
    FrameImage image;
    image.width = 4;
    image.height = 2;
    // 4 × 2 pixels at 4 bytes each need exactly 32 bytes. With that many, the helper points
    // straight at the image's own buffer rather than a copy.
    image.pixels.assign(4 * 2 * 4, 9);
    EXPECT_EQ(poster_pixels(image).rgba, image.pixels.data());
    EXPECT_EQ(poster_pixels(image).width, 4u);
    // 31 bytes is now one short of 4 × 2 × 4.
    image.pixels.pop_back();
    // A size near the 32-bit limit in both directions, with only 64 bytes behind it.
    const FrameImage huge{std::vector<std::uint8_t>(64, 1), 0xFFFF'FFFFu, 0xFFFF'FFFFu};
    // No bytes at all, and a zero in the size.
    const FrameImage empty{{}, 0, 5};
    for (const FrameImage* bad : {static_cast<const FrameImage*>(&image), &huge, &empty}) {
        const PosterPixels pixels = poster_pixels(*bad);
        EXPECT_EQ(pixels.width, 1u);
        EXPECT_EQ(pixels.height, 1u);
        ASSERT_NE(pixels.rgba, nullptr);
        // For each bad input the result is one black, opaque pixel: first byte 0, fourth byte 255,
        // and rgba isn't null.
        EXPECT_EQ(pixels.rgba[0], 0);
        EXPECT_EQ(pixels.rgba[3], 255);
    }
}

// [SECTION] Cards drawn

constexpr float kCardWidth = 840;

// Parameterised on a bool that is handed to the frame driver. The instantiation at the end names
// false Light and true Dark.
class JobCardTest : public ::testing::TestWithParam<bool> {
protected:
    JobCardTest() : frames_(GetParam()) {}

    // Draws the card in three frames and gives the text painted.
    std::string text_of(const Job& job, ImVec2 pointer = {0, 0}) {
        // replace_job puts the job into job_, which draw() reads on every frame.
        testing::replace_job(job_, job);
        return frame_text(frames_, pointer, drawer_);
    }

    // Clicks the painted text (the card drawn before and after).
    void click_text(std::string_view label) {
        // A frame is painted first, so the label's position is known before clicking.
        frame_text(frames_, {0, 0}, drawer_);
        const std::optional<ImVec2> at = text_position(label);
        ASSERT_TRUE(at) << label;
        // The click lands 2 points right of and 4 below the label's position, inside its text
        // rather than on its edge.
        frames_.click({at->x + 2, at->y + 4}, drawer_);
    }

    void draw() {
        std::optional<PosterTexture> texture;
        // The texture handle takes the poster's own size, a null id and serial 1. Layout sees the
        // picture's shape without anything being uploaded.
        if (job_.poster) texture = PosterTexture{nullptr, job_.poster->width, job_.poster->height, 1, "poster"};
        // The card's height is kept for the tests to check.
        height_ = job_card(card_width_, job_, texture, actions_, CardInputs{}, ui::current_palette()).height;
    }

    testing::ImguiFrames frames_;
    Job job_;
    CardActions actions_;
    float height_ = 0;
    float card_width_ = kCardWidth;
    // Handed to the frame helpers, so every frame they run calls draw().
    const std::function<void()> drawer_ = [this] { draw(); };
};

// The expected plan text, taken from the planner's own result. plan_of's result is dereferenced,
// so it must hold a plan for any job passed here.
std::string summary_of(const Job& job) {
    return plan_summary(plan_of(job)->plan);
}

TEST_P(JobCardTest, ShowsWhatEachStateCallsFor) {
    const fs::path copy = "/home/ana/Clips/clip 1 (Discord).mp4";
    Job reading = make_job(1, JobState::Reading, std::nullopt);
    // The same reading job, now with a measured fraction: 0.426 shows as 42 %.
    Job measuring = reading;
    measuring.measured = 0.426;
    Job ready = make_job(1, JobState::Ready, hd_video(60));
    Job too_long = make_job(1, JobState::Ready, hd_video(600));
    Job waiting = make_job(1, JobState::Waiting, hd_video(60));
    Job first_pass = make_job(1, JobState::Encoding, hd_video(60));
    first_pass.progress = 0.25;
    Job second_pass = first_pass;
    second_pass.copy_number = 2;
    second_pass.progress = 0.5;
    Job done = testing::done_job(1, copy);
    Job failed = make_job(1, JobState::Failed, hd_video(60));
    failed.error = "The copy couldn’t be saved: No space left on device";
    Job unreadable = make_job(1, JobState::Failed, std::nullopt);
    unreadable.error = "This file isn’t a video Tamsel can read.";
    Job cancelled = make_job(1, JobState::Cancelled, hd_video(60));
    cancelled.trim = TrimRange{5, 20};

    struct Case {
        const char* name;
        const Job& job;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // The source summary for 60 s of HD, expected on the ready card.
    const std::string summary = video_summary(hd_video(60));
    const Case cases[] = {
        {"reading", reading, {"clip 1.mp4", "Discord · 20 MB", "Reading the video…"}, {"Trim…"}},
        {"measuring", measuring, {"clip 1.mp4", "Measuring the video’s length… 42 %"}, {"Reading the video…", "Trim…"}},
        {"ready", ready, {"clip 1.mp4", "Discord · 20 MB", summary, summary_of(ready), "Trim…"}, {"Try again"}},
        {"too long",
         too_long,
         {"Too long for", "Trim it to a shorter part, or choose a bigger size above.", "Keep the first 5:42", "Trim…",
          "Allow low quality"},
         {"Try again"}},
        {"waiting", waiting, {"Next · " + summary_of(waiting), "Cancel"}, {"Discord · 20 MB", "Trim…"}},
        {"first pass", first_pass, {"25 %", "Cancel"}, {"Making it a little smaller", "Trim…"}},
        {"second pass", second_pass, {"Making it a little smaller… 50 %", "Cancel"}, {}},
        {"done",
         done,
         {"18.4 MB", "Play", "Copy", "Show in folder", "Make again", "Drag", "1:00",
          "Saved as “clip 1 (Discord).mp4” in “Clips”."},
         {"Discord · 20 MB", "Trim…"}},
        {"failed", failed, {"No space left on device", summary_of(failed), "Trim…", "Try again"}, {}},
        {"unreadable", unreadable, {"This file isn’t a video Tamsel can read."}, {"Trim…", "Try again"}},
        {"cancelled", cancelled, {"Stopped. Nothing was saved.", "Change trim…", "Try again"}, {}},
    };
    // Cards are only drawn here, never clicked, so no state may push an action just by being
    // painted.
    for (const Case& c : cases) {
        const std::string drawn = text_of(c.job);
        for (const std::string& text : c.shown) EXPECT_TRUE(shows(drawn, text)) << c.name << ": " << text << " not in " << drawn;
        for (const std::string& text : c.hidden) EXPECT_FALSE(shows(drawn, text)) << c.name << ": " << text;
        // 77 + 26 = 103 points is the least height a card of any state may take.
        EXPECT_GE(height_, 77 + 26) << c.name;
        EXPECT_TRUE(actions_.empty()) << c.name;
    }
}

// A lean clip with rich sound: for "Smaller" the copy would come out bigger
// than the source, and the card must not call it smaller.
TEST_P(JobCardTest, AnAlreadyCompactVideoIsNeverCalledSmallerThanItIs) {
    // 160,000 bytes over 10 s is 128,000 bit/s in all, and only 40,000 of that is picture.
    VideoInfo lean = hd_video(10);
    lean.video_bitrate = 40'000;
    lean.file_bytes = 160'000;
    Job job = make_job(1, JobState::Ready, lean);
    job.destination = Destination::smaller(Codec::Hevc);
    const PlanResult plan = plan_copy(lean, job.destination, std::nullopt, false, 1.0);
    // Both preconditions are asserted: the planner calls the clip AlreadyCompact, and its estimate
    // is no smaller than the file. Otherwise the test would check a different case.
    ASSERT_EQ(plan.kind, PlanResult::Kind::AlreadyCompact);
    ASSERT_GE(plan.plan.estimated_bytes, lean.file_bytes);
    const std::string drawn = text_of(job);
    // Both sizes go through the same size_text the card uses.
    EXPECT_TRUE(shows(drawn, fmt::format("a copy would be about {}, no smaller than the original’s {}.",
                                         size_text(static_cast<std::int64_t>(plan.plan.estimated_bytes)),
                                         size_text(static_cast<std::int64_t>(lean.file_bytes)))))
        << drawn;
    EXPECT_FALSE(shows(drawn, "barely smaller")) << drawn;
    EXPECT_TRUE(shows(drawn, "To send it somewhere with a size limit, choose that place above.")) << drawn;
}

// A 25-minute lecture at 320 × 240 and 10 fps whose file, 13 MB, is within
// every limit but spends less than the smallest copy that still looks okay.
VideoInfo lecture() {
    // 1500 s is 25 minutes. 13,000,000 bytes over that time is 69,333 bit/s, split into 32,000 for
    // sound and 37,333 for picture.
    VideoInfo info = hd_video(1500);
    info.fps = 10;
    info.width = 320;
    info.height = 240;
    info.file_bytes = 13'000'000;
    info.audio_bitrate = 32'000;
    info.video_bitrate = 37'333;
    return info;
}

// A file within the limit is never called too long nor left without a copy:
// its card shows the copy's plan, the note that it already fits, and Trim….
TEST_P(JobCardTest, AFileThatAlreadyFitsOffersItsCopy) {
    // The lecture's 13 MB is under each of these limits: Discord 20, WhatsApp 64, email 18.
    for (const Destination& destination :
         {Destination::discord(DiscordTier::Free), Destination::whatsapp(), Destination::email()}) {
        Job job = make_job(1, JobState::Ready, lecture());
        job.destination = destination;
        const std::string drawn = text_of(job);
        // destination_key names the destination in failure messages.
        const std::string name = destination_key(destination);
        for (const char* shown : {"About ", "320 × 240 · 10 fps · H.264", "Trim…",
                                  "It already fits; the copy is an MP4 that plays everywhere."}) {
            EXPECT_TRUE(shows(drawn, shown)) << name << ": " << shown << " not in " << drawn;
        }
        for (const char* hidden : {"Too long", "Keep the first", "Already", "needs no copy", "Send the original"}) {
            EXPECT_FALSE(shows(drawn, hidden)) << name << ": " << hidden << " in " << drawn;
        }
        // Trimmed, it is still copied, and its card says which part.
        job.trim = TrimRange{10, 20};
        const std::string trimmed = text_of(job);
        // Keeps 0:10–0:20 gives the kept range and, in brackets, its 10-second length.
        for (const char* shown : {"About ", "Change trim…", "Keeps 0:10–0:20 (0:10)."}) {
            EXPECT_TRUE(shows(trimmed, shown)) << name << ": " << shown << " not in " << trimmed;
        }
    }

    // A file with room under the limit gets a copy no larger than itself.
    VideoInfo phone = hd_video(60);
    // 15 MB fits email's 18 MB with room to spare. The video bitrate is 0, and the expected
    // estimate is still the file's own 15.0 MB, no more.
    phone.file_bytes = 15'000'000;
    phone.video_bitrate = 0;
    Job job = make_job(2, JobState::Ready, phone);
    job.destination = Destination::email();
    const std::string drawn = text_of(job);
    EXPECT_TRUE(shows(drawn, "About 15.0 MB · 1280 × 720 · 30 fps · H.264")) << drawn;
    EXPECT_TRUE(shows(drawn, "It already fits; the copy is an MP4 that plays everywhere.")) << drawn;
}

// Ten minutes of 640 × 360 HEVC in Matroska, 9.7 MB with 32 kbit/s of
// sound, for a custom 10 MB: it fits as it is, but no copy that looks okay
// does. Its card says so with the too-long card's buttons, and offers no
// copy; with low quality allowed it offers the copy at 240p.
TEST_P(JobCardTest, ALeanFileThatFitsButNoOkayCopyDoesSaysSo) {
    VideoInfo lean = hd_video(600);
    lean.codec_name = "HEVC";
    lean.width = 640;
    lean.height = 360;
    lean.file_bytes = 9'700'000;
    lean.audio_bitrate = 32'000;
    // The picture bitrate is the file's average less the sound: 9,700,000 × 8 / 600 = 129,333
    // bit/s, minus 32,000, gives 97,333.
    lean.video_bitrate = 9'700'000.0 * 8 / 600 - 32'000;
    Job job = make_job(4, JobState::Ready, lean);
    job.input = "/videos/talk.mkv";
    job.destination = Destination::custom(10);
    const std::string drawn = text_of(job);
    // 3:20, which is 200 s, is the part the planner finds will fit 10 MB at okay quality.
    for (const char* shown :
         {"Too long for a copy in 10 MB",
          "The original fits in 10 MB as it is, but a copy that looks okay would need more: 3:20 of it fits.",
          "Trim it to a shorter part, or choose a bigger size above.", "Keep the first 3:20", "Trim…",
          "Allow low quality"}) {
        EXPECT_TRUE(shows(drawn, shown)) << shown << " not in " << drawn;
    }
    for (const char* hidden : {"About ", "It already fits; the copy", "H.264"}) {
        EXPECT_FALSE(shows(drawn, hidden)) << hidden << " in " << drawn;
    }
    // The click only records AllowLowQuality and leaves the job as it is, so the flag is set by
    // hand before drawing again.
    click_text("Allow low quality");
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0].kind, Kind::AllowLowQuality);

    job.allow_low_quality = true;
    const std::string low = text_of(job);
    for (const char* shown : {"426 × 240 · 30 fps · H.264", "It already fits; the copy is an MP4 that plays everywhere.",
                              "Low quality, so the whole video fits."}) {
        EXPECT_TRUE(shows(low, shown)) << shown << " not in " << low;
    }
    EXPECT_FALSE(shows(low, "Too long")) << low;
}

// A see-through sticker's card says what its copy lays the see-through
// parts over where it goes; an opaque video's says nothing of it.
TEST_P(JobCardTest, ASeeThroughVideoSaysWhatItComesOutOver) {
    VideoInfo sticker = hd_video(5);
    sticker.transparent = true;
    const struct {
        Destination destination;
        bool transparent;
        std::optional<std::string> note;
    } cases[] = {
        {Destination::email(), true, "Transparent parts come out white."},
        {Destination::discord(DiscordTier::Free), true, "Transparent parts come out black."},
        {Destination::whatsapp(), true, "Transparent parts come out black."},
        {Destination::custom(8), true, "Transparent parts come out black."},
        {Destination::email(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        VideoInfo info = sticker;
        info.transparent = c.transparent;
        Job job = make_job(1, JobState::Ready, info);
        job.destination = c.destination;
        const std::string drawn = text_of(job);
        const std::string name = destination_key(c.destination);
        // backdrop_note is also checked directly, so the helper and the card agree: white for
        // email, black for the other places, nothing when the video is opaque.
        EXPECT_EQ(backdrop_note(info, c.destination), c.note) << name;
        if (c.note) {
            EXPECT_TRUE(shows(drawn, *c.note)) << name << ": " << drawn;
        }
        // Transparent parts are mentioned only when a note exists.
        EXPECT_EQ(shows(drawn, "Transparent parts"), c.note.has_value()) << name << ": " << drawn;
    }
}

TEST_P(JobCardTest, TooLongVideoForDiscordFreeFitsFiveFortyTwoOrAllWithLowQuality) {
    const VideoInfo info = hd_video(600);
    // 600 s of HD is too long for Discord's free 20 MB. With low quality allowed, the same request
    // is ready and marked low quality.
    const PlanResult verdict = plan_copy(info, Destination::discord(DiscordTier::Free), std::nullopt, false, 1.0);
    ASSERT_TRUE(verdict.is_too_long());
    EXPECT_TRUE(verdict.too_long.low_quality_fits);
    const PlanResult low = plan_copy(info, Destination::discord(DiscordTier::Free), std::nullopt, true, 1.0);
    ASSERT_TRUE(low.is_ready());
    EXPECT_TRUE(low.plan.low_quality);

    Job job = make_job(3, JobState::Ready, info);
    testing::replace_job(job_, job);
    // 5:42, which is 342 s, is the planner's fits_seconds for this case.
    click_text("Keep the first 5:42");
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0].kind, Kind::SetTrim);
    EXPECT_EQ(actions_[0].job, 3u);
    EXPECT_EQ(actions_[0].start, 0);
    // The trim ends exactly at fits_seconds, not at the rounded clock text.
    EXPECT_EQ(actions_[0].end, verdict.too_long.fits_seconds);

    // Already trimmed to start at 30 s: the kept part starts there.
    job.trim = TrimRange{30, 600};
    // The planner gives a new fits_seconds counted from the trim's start at 30 s, and the button
    // label is built from it.
    const PlanResult trimmed = plan_copy(info, job.destination, job.trim, false, 1.0);
    ASSERT_TRUE(trimmed.is_too_long());
    testing::replace_job(job_, job);
    actions_.clear();
    click_text("Keep the first " + clock_text(trimmed.too_long.fits_seconds));
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0].start, 30);
    EXPECT_EQ(actions_[0].end, 30 + trimmed.too_long.fits_seconds);

    actions_.clear();
    // Each click records its own action in click order. The card stays too long because the job
    // itself is not changed.
    click_text("Allow low quality");
    click_text("Trim…");
    ASSERT_EQ(actions_.size(), 2u);
    EXPECT_EQ(actions_[0].kind, Kind::AllowLowQuality);
    EXPECT_EQ(actions_[1].kind, Kind::OpenTrim);
}

// A copy that found the video's pictures ending at 0:05 of 0:08 offers to
// keep those five seconds, as a video too long for its place offers what
// fits: the trim is set to them and the card is ready for a copy again. Of
// a trimmed job, from its start; with less than a second there, nothing.
TEST_P(JobCardTest, AVideoThatStopsEarlyOffersToKeepWhatThereIs) {
    const std::string stopped = "The video stops at 0:05 of 0:08; the file may be damaged or still being written.";
    Job job = make_job(4, JobState::Failed, hd_video(8));
    job.error = stopped;
    // 5.34 s is shown as 0:05 in the button.
    job.readable_until = 5.34;
    testing::replace_job(job_, job);
    EXPECT_TRUE(shows(text_of(job), stopped));
    click_text("Keep the first 0:05");
    // One click records two actions: the trim first, then MakeAgain for the same job, so a copy of
    // the kept part is made.
    ASSERT_EQ(actions_.size(), 2u);
    EXPECT_EQ(actions_[0].kind, Kind::SetTrim);
    EXPECT_EQ(actions_[0].job, 4u);
    EXPECT_EQ(actions_[0].start, 0);
    EXPECT_EQ(actions_[0].end, 5.34);
    EXPECT_EQ(actions_[1].kind, Kind::MakeAgain);
    EXPECT_EQ(actions_[1].job, 4u);

    job.trim = TrimRange{2, 8};
    testing::replace_job(job_, job);
    actions_.clear();
    // From a trim start of 2 s, 5.34 − 2 = 3.34 s is kept, shown as 0:03. The trim's start stays
    // and its end moves to 5.34.
    click_text("Keep the first 0:03");
    ASSERT_EQ(actions_.size(), 2u);
    EXPECT_EQ(actions_[0].start, 2);
    EXPECT_EQ(actions_[0].end, 5.34);

    // Less than a second from the trim's start, or no place known: no offer.
    for (const std::optional<double> until : {std::optional<double>(2.9), std::optional<double>()}) {
        // 2.9 − 2 = 0.9 s is under a second, and an empty value gives no place at all. Both leave
        // the error showing with no Keep offer.
        job.readable_until = until;
        const std::string drawn = text_of(job);
        EXPECT_TRUE(shows(drawn, stopped)) << drawn;
        EXPECT_FALSE(shows(drawn, "Keep the first")) << drawn;
    }
}

TEST_P(JobCardTest, DoneButtonsRecordTheirActionsWithTheCopysPath) {
    const fs::path copy = "/home/ana/Clips/clip 4 (Discord).mp4";
    testing::replace_job(job_, testing::done_job(4, copy));
    const std::pair<const char*, Kind> buttons[] = {{"Play", Kind::PlayCopy},
                                                    {"Copy", Kind::CopyToClipboard},
                                                    {"Show in folder", Kind::ShowInFolder},
                                                    {"Make again", Kind::MakeAgain}};
    for (const auto& [label, kind] : buttons) {
        actions_.clear();
        click_text(label);
        ASSERT_EQ(actions_.size(), 1u) << label;
        EXPECT_EQ(actions_[0].kind, kind) << label;
        // MakeAgain names the job; the other three buttons carry the copy's path.
        if (kind == Kind::MakeAgain) {
            EXPECT_EQ(actions_[0].job, 4u);
        } else {
            EXPECT_EQ(actions_[0].path, copy) << label;
        }
    }
}

TEST_P(JobCardTest, ANarrowColumnWrapsTheDoneButtons) {
    const auto rows = [&](float card_width) {
        card_width_ = card_width;
        text_of(testing::done_job(4, "/out/c.mp4"));
        const std::optional<ImVec2> play = text_position("Play");
        const std::optional<ImVec2> folder = text_position("Show in folder");
        const std::optional<ImVec2> again = text_position("Make again");
        EXPECT_TRUE(play && folder && again);
        // A label counts as being on a later row when it sits more than 20 points below Play.
        return std::pair{folder->y > play->y + 20, again->y > play->y + 20};
    };
    EXPECT_EQ(rows(kCardWidth), (std::pair{false, false}));
    // At 560 points only Make again wraps to a second row. At 400, Show in folder wraps as well.
    EXPECT_EQ(rows(560), (std::pair{false, true}));
    EXPECT_EQ(rows(400), (std::pair{true, true}));
}

TEST_P(JobCardTest, HoverTextsOfAFinishedCardNameTheFileManager) {
    testing::replace_job(job_, testing::done_job(4, "/out/c.mp4"));
    frame_text(frames_, {0, 0}, drawer_);
    const std::optional<ImVec2> copy = text_position("Copy");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(shows(frame_text(frames_, {copy->x + 2, copy->y + 4}, drawer_),
                      "Copies the file: paste it into a chat, a mail or a file manager window"));
    // The pointer rests inside the picture, at (20 + 13 + 100, 100 + 13 + 60), which shows the
    // drag hover text.
    EXPECT_TRUE(shows(frame_text(frames_, {20 + 13 + 100, 100 + 13 + 60}, drawer_),
                      "Drag the copy into Discord, a mail or a file manager window"));
}

TEST_P(JobCardTest, CancelAndTryAgainRecordForTheirJob) {
    struct Case {
        JobState state;
        const char* label;
        Kind kind;
    };
    const Case cases[] = {{JobState::Waiting, "Cancel", Kind::CancelJob},
                          {JobState::Encoding, "Cancel", Kind::CancelJob},
                          {JobState::Failed, "Try again", Kind::TryAgain},
                          {JobState::Cancelled, "Try again", Kind::TryAgain}};
    for (const Case& c : cases) {
        testing::replace_job(job_, make_job(9, c.state, hd_video(60)));
        actions_.clear();
        click_text(c.label);
        ASSERT_EQ(actions_.size(), 1u) << c.label;
        EXPECT_EQ(actions_[0].kind, c.kind);
        EXPECT_EQ(actions_[0].job, 9u);
    }
}

TEST_P(JobCardTest, TheDestinationMenuRecordsTheRowChosen) {
    testing::replace_job(job_, make_job(5, JobState::Ready, hd_video(60)));
    // The pill shows the current destination, and clicking it opens the menu.
    click_text("Discord · 20 MB");
    frame_text(frames_, {0, 0}, drawer_);
    // The open menu lists the custom row at 25 MB and the H.264 Smaller row.
    EXPECT_TRUE(shows(testing::drawn_text(), "Custom: 25 MB"));
    EXPECT_TRUE(shows(testing::drawn_text(), "Smaller (H.264)"));
    click_text("WhatsApp · 64 MB");
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0].kind, Kind::SetDestination);
    EXPECT_EQ(actions_[0].job, 5u);
    EXPECT_EQ(actions_[0].destination, Destination::whatsapp());
    // The row click closed the menu.
    frame_text(frames_, {0, 0}, drawer_);
    // After the row click, the custom row is no longer painted.
    EXPECT_FALSE(shows(testing::drawn_text(), "Custom: 25 MB"));
}

TEST_P(JobCardTest, ASecondClickOnThePillClosesItsMenu) {
    testing::replace_job(job_, make_job(5, JobState::Failed, hd_video(60)));
    click_text("Discord · 20 MB");
    EXPECT_TRUE(shows(frame_text(frames_, {0, 0}, drawer_), "Custom: 25 MB"));
    click_text("Discord · 20 MB");
    EXPECT_FALSE(shows(frame_text(frames_, {0, 0}, drawer_), "Custom: 25 MB"));
    // Opening the menu and closing it again chooses nothing.
    EXPECT_TRUE(actions_.empty());
}

TEST_P(JobCardTest, OnlyAFinishedCardCanBeDraggedOut) {
    for (const JobState state : {JobState::Ready, JobState::Done}) {
        testing::replace_job(job_, state == JobState::Done ? testing::done_job(6, "/out/c.mp4") : make_job(6, state, hd_video(60)));
        actions_.clear();
        frame_text(frames_, {0, 0}, drawer_);
        // A point inside the picture area.
        const ImVec2 inside(20 + 13 + 60, 100 + 13 + 40);
        frames_.frame(inside, false, drawer_);
        frames_.frame(inside, true, drawer_);
        // Press, move to 2, 8, 14 and 20 points right while held, then release at 20 points.
        for (float dx = 2; dx <= 20; dx += 6) frames_.frame({inside.x + dx, inside.y}, true, drawer_);
        frames_.frame({inside.x + 20, inside.y}, false, drawer_);
        if (state == JobState::Done) {
            ASSERT_EQ(actions_.size(), 1u);  // one drag per press
            EXPECT_EQ(actions_[0].kind, Kind::DragOut);
            EXPECT_EQ(actions_[0].path, fs::path("/out/c.mp4"));
            // The card also asks for the grab pointer while dragging.
            EXPECT_EQ(ui::take_pointer_shape(), ui::PointerShape::Grab);
        } else {
            EXPECT_TRUE(actions_.empty());
        }
    }
}

TEST_P(JobCardTest, RemoveButtonIsOfferedUnlessTheJobIsBeingMade) {
    for (const JobState state : {JobState::Ready, JobState::Waiting, JobState::Done, JobState::Encoding}) {
        testing::replace_job(job_, state == JobState::Done ? testing::done_job(8, "/out/c.mp4") : make_job(8, state, hd_video(60)));
        actions_.clear();
        // Waiting and Done cards have a short title, which moves the button 3 points higher.
        const bool short_title = state == JobState::Waiting || state == JobState::Done;
        // x is 20 + 13 + (840 − 26) − 36 + 22 = 833. y is 113 − 11 + 22 = 124 for a short title
        // and 127 otherwise.
        const ImVec2 button(20 + 13 + (kCardWidth - 26) - 36 + 22, 100 + 13 - (short_title ? 11.0f : 8.0f) + 22);
        frame_text(frames_, button, drawer_);
        frames_.click(button, drawer_);
        // An encoding card records nothing for a click at that spot.
        if (state == JobState::Encoding) {
            EXPECT_TRUE(actions_.empty());
        } else {
            ASSERT_EQ(actions_.size(), 1u) << job_state_name(state);
            EXPECT_EQ(actions_[0].kind, Kind::Remove);
        }
    }
}

// The name generator turns the bool into Light or Dark in each test's name.
INSTANTIATE_TEST_SUITE_P(LightAndDark, JobCardTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace tamsel

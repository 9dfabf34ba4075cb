#include "media/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "folders.h"
#include "media/av/av.h"

namespace tamsel {
namespace {

TEST(EncodeAttempts, DeviceBeforeNoneAndTenBitBeforeEight) {
    using A = EncodeAttempt;
    const struct {
        bool ten_bit, device;
        std::vector<EncodeAttempt> attempts;
    } cases[] = {
        {true, true, {A{true, true}, A{true, false}, A{false, true}, A{false, false}}},
        {false, true, {A{true, false}, A{false, false}}},
        {true, false, {A{false, true}, A{false, false}}},
        {false, false, {A{false, false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_attempts(c.ten_bit, c.device), c.attempts) << c.ten_bit << c.device;
    }
}

TEST(EncodeAttempts, AdapterIndexIsDigitsWithAnOptionalPlus) {
    const struct {
        const char* value;
        std::optional<std::uint32_t> index;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},     {"0", 0u},           {"+1", 1u},
        {"12", 12u},             {"abc", std::nullopt},  {"-1", std::nullopt}, {"1 ", std::nullopt},
        {"+", std::nullopt},     {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_adapter_index(c.value), c.index) << (c.value ? c.value : "(unset)");
    }
}

// A longer video never gets a copy made with lighter settings than a shorter
// one: the same x264 and x265 settings hold on either side of every amount
// of work, so neither the picture nor the time per second of video jumps when
// a video is a second longer, from the shortest copies to hours of 4K.
TEST(EncodeRules, EveryKnownLengthIsMadeInTwoPassesAtTheSpeedOfTheShortest) {
    const struct {
        std::uint32_t width, height;
        double fps, seconds;
        unsigned cores;
    } cases[] = {
        {1920, 1080, 30, 19, 8},  {1920, 1080, 30, 20, 8},   {1280, 720, 30, 43, 8},   {1280, 720, 30, 44, 8},
        {1920, 1080, 60, 10, 8},  {1920, 1080, 60, 11, 8},   {640, 360, 30, 0.2, 64},  {3840, 2160, 60, 7200, 1},
        {1920, 1080, 30, 600, 4}, {1080, 1920, 30, 90, 16},
    };
    for (const auto& c : cases) {
        const auto frames = static_cast<std::uint64_t>(std::llround(c.seconds * c.fps));
        std::ostringstream name;
        name << c.width << "x" << c.height << " " << c.fps << " fps, " << c.seconds << " s on " << c.cores << " cores";
        EXPECT_TRUE(av::two_pass_work(frames)) << name.str();
        for (const bool hevc : {false, true}) {
            EXPECT_STREQ(av::encoder_preset(hevc, frames), av::encoder_preset(hevc, 1))
                << name.str() << (hevc ? ", HEVC" : ", H.264");
        }
    }
}

// The analysis files of a two-pass copy are temporaries of the copy: hidden,
// beside it, marked like its temporary file, and each fits in a name even
// when the copy's own name is as long as any the program makes.
TEST(EncodeRules, AnalysisFilesAreHiddenTemporariesBesideTheCopy) {
    const std::filesystem::path folder = "/videos";
    std::string stem;
    for (int i = 0; i < 125; ++i) stem += "é";
    const std::filesystem::path longest = output_file_name(
        folder / (stem + ".mov"), "Smaller, same quality", folder,
        [](const std::filesystem::path& path) { return path.filename().native().find(" 2.mp4") == std::string::npos; });
    const struct {
        std::filesystem::path output;
        bool temporary;
    } cases[] = {
        {temporary_path(longest), true},
        {temporary_path(folder / "clip (Email).mp4"), true},
        {folder / "clip.mp4", false},  // a copy made straight into its name still gets hidden ones
    };
    for (const auto& c : cases) {
        for (const Codec codec : {Codec::H264, Codec::Hevc}) {
            const std::vector<std::filesystem::path> files = analysis_files_of(c.output, codec);
            EXPECT_FALSE(files.empty());
            for (const std::filesystem::path& file : files) {
                const std::string name = file.filename().native();
                EXPECT_EQ(file.parent_path(), folder) << name;
                EXPECT_TRUE(name.starts_with('.')) << name;
                EXPECT_NE(name, c.output.filename().native());
                EXPECT_LE(name.size(), 255u) << name;
                if (c.temporary) {
                    EXPECT_TRUE(is_temporary_name(name)) << name;
                    EXPECT_TRUE(is_own_temporary_file_name(name)) << name;
                }
            }
        }
    }
}

TEST(EncodeRules, VideoStoppingMoreThanTwoFramesBeforeTheKeptEndIsAFault) {
    const double inf = std::numeric_limits<double>::infinity();
    const double frame = 1.0 / 30;
    const std::string why = "; the file may be damaged or still being written.";
    const struct {
        double start, trim_end;
        std::optional<double> video_end;
        double reached;
        double frame_time;
        std::optional<std::string> text;
    } cases[] = {
        {0, inf, 30, 30, frame, std::nullopt},                                    // whole
        {0, inf, 2.0333, 2, frame, std::nullopt},                                 // a header counting one frame more
        {0, inf, 30, 29.94, frame, std::nullopt},                                 // within two frames
        {0, inf, 30, 29.9, frame, "The video stops at 0:29 of 0:30" + why},      // three frames short
        {0, inf, 30, 29.1, frame, "The video stops at 0:29 of 0:30" + why},      // most of a second
        {0, inf, 30, 5.2, frame, "The video stops at 0:05 of 0:30" + why},       // cut off
        {0, inf, 3, 2.633, frame, "The video stops at 0:02 of 0:03" + why},      // a download cut at 90 %
        {0, inf, 120, 117.8, frame, "The video stops at 1:57 of 2:00" + why},    // the last 2.2 s missing
        {0, inf, 600, 589, frame, "The video stops at 9:49 of 10:00" + why},     // 2 % of a long video
        {0, inf, 600, 587, frame, "The video stops at 9:47 of 10:00" + why},
        {0, inf, 30, 28.1, 1.0, std::nullopt},                                    // two frames of a slide show
        {0, inf, 30, 27.9, 1.0, "The video stops at 0:27 of 0:30" + why},
        {10, 20, 30, 20, frame, std::nullopt},                                    // the trim ends first
        {10, 20, 30, 19.5, frame, "The video stops at 0:19 of 0:20" + why},
        {10, 20, 30, 15, frame, "The video stops at 0:15 of 0:20" + why},
        {0, 40, 30, 30, frame, std::nullopt},                                     // sound runs on past the picture
        {0, inf, 30.02, 30, frame, std::nullopt},
        {0, inf, std::nullopt, 1, frame, std::nullopt},                           // no length stated, no trim
        {0, 20, std::nullopt, 5, frame, std::nullopt},                            // nor with a trim
        {0, inf, 30, -inf, frame, "The video stops at 0:00 of 0:30" + why},
        // Times that would read alike are told to the hundredth, and a file
        // of less than a second never lasts 0:00.
        {0, inf, 0.9, 0.4, frame, "The video stops at 0:00.40 of 0:00.90" + why},
        {0, inf, 5.9, 5.2, frame, "The video stops at 0:05.20 of 0:05.90" + why},
        {0, inf, 0.5, -inf, frame, "The video stops at 0:00.00 of 0:00.50" + why},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(early_stop_text(c.start, c.trim_end, c.video_end, c.reached, c.frame_time), c.text)
            << c.start << " " << c.trim_end << " " << c.video_end.value_or(-1) << " " << c.reached << " "
            << c.frame_time;
    }
}

}  // namespace
}  // namespace tamsel

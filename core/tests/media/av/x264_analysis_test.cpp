#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// A 256 × 256 stream at 30 fps and 1 Mbit/s, `frames` pictures long.
av::VideoStreamSettings settings_of(av::EncoderPass pass, const fs::path& analysis, std::uint64_t frames) {
    av::VideoStreamSettings settings;
    settings.input.raw = av::RawFormat::NV12;
    settings.width = 256;
    settings.height = 256;
    settings.frame_rate = {30, 1};
    settings.bit_rate = 1'000'000;
    settings.gop = 60;
    settings.frames = frames;
    settings.pass = pass;
    settings.analysis = analysis;
    return settings;
}

// What each picture is: the same grey picture, or new noise.
enum class Picture { Still, Noise };

// Runs the real x264 analysis pass over the pictures; its analysis file is
// in place once it returns.
void analyse(const std::vector<Picture>& pictures, const fs::path& analysis) {
    Result<av::VideoEncoder, av::Error> encoder =
        av::open_video_encoder(settings_of(av::EncoderPass::Analysis, analysis, pictures.size()), nullptr, true);
    ASSERT_TRUE(encoder) << encoder.failure().text;
    AVCodecContext* c = encoder->context.get();
    std::mt19937 random(7);
    const av::PacketPtr packet(av_packet_alloc());
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet.get()) >= 0) av_packet_unref(packet.get());
    };
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const av::FramePtr frame(av_frame_alloc());
        frame->format = c->pix_fmt;
        frame->width = c->width;
        frame->height = c->height;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        for (int plane = 0; plane < 2; ++plane) {
            const int rows = plane == 0 ? c->height : c->height / 2;
            for (int y = 0; y < rows; ++y) {
                std::uint8_t* row = frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
                for (int x = 0; x < c->width; ++x) {
                    row[x] = pictures[i] == Picture::Noise ? static_cast<std::uint8_t>(random()) : 128;
                }
            }
        }
        frame->pts = static_cast<std::int64_t>(i) * 3000;  // 30 fps in the encoder's 1/90000
        ASSERT_GE(avcodec_send_frame(c, frame.get()), 0);
        drain();
    }
    ASSERT_GE(avcodec_send_frame(c, nullptr), 0);
    drain();
}

std::vector<Picture> pictures_of(std::initializer_list<std::pair<Picture, int>> runs) {
    std::vector<Picture> pictures;
    for (const auto& [picture, count] : runs) pictures.insert(pictures.end(), count, picture);
    return pictures;
}

// x264's own analysis file read back: a line for each picture, in the order
// they were coded, new noise costing far more than a still picture.
TEST(X264Analysis, EachPictureOfARealAnalysisFileIsRead) {
    const testing::TempDir dir;
    const fs::path analysis = dir / "analysis";
    ASSERT_NO_FATAL_FAILURE(analyse(pictures_of({{Picture::Still, 30}, {Picture::Noise, 30}}), analysis));
    const std::vector<av::AnalysedPicture> read = av::read_x264_analysis(analysis);
    ASSERT_EQ(read.size(), 60u);
    double still = 0;
    double noise = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_GT(read[i].quantiser, 0) << i;
        EXPECT_LT(read[i].quantiser, 70) << i;
        EXPECT_GT(read[i].fixed_bits, 0) << i;
        (i < 30 ? still : noise) += read[i].scaled_bits;
    }
    EXPECT_GT(noise, 50 * still);
}

// A file that isn't x264's analysis, or is cut short inside a line, gives no
// pictures, so that no cap is chosen from half of one.
TEST(X264Analysis, AFileThatIsNotAnAnalysisGivesNoPictures) {
    const testing::TempDir dir;
    const std::string line = "in:0 out:0 type:I dur:2 cpbdur:2 q:20.50 aq:18.20 tex:1200 mv:40 misc:300 imb:10 ;\n";
    const struct {
        const char* name;
        std::string text;
        std::size_t pictures;
    } cases[] = {
        {"two pictures", "#options: 256x256 fps=30/1\n" + line + line, 2},
        {"a line cut short", "#options: 256x256 fps=30/1\n" + line + "in:1 out:1 type:P dur:2 cpbdur:2 q:2", 0},
        {"a field without its number", line + "in:1 out:1 q: tex:10 mv:1 misc:5 ;\n", 0},
        {"another program's text", "hello\n", 0},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "analysis";
        testing::write_file(file, c.text);
        EXPECT_EQ(av::read_x264_analysis(file).size(), c.pictures) << c.name;
    }
    EXPECT_TRUE(av::read_x264_analysis(dir / "missing").empty());
}

// What a cap would hold back of what the final pass means to give: nothing
// from pictures that cost alike, nor from a cut the buffer holds; much from
// a second of new pictures between still stretches.
TEST(X264Analysis, ACapHoldsBackABurstBetweenStillsAndNothingElse) {
    const av::VideoStreamSettings settings = settings_of(av::EncoderPass::Final, "", 0);
    auto run = [](int count, double quantiser, double scaled, double fixed) {
        return std::vector<av::AnalysedPicture>(static_cast<std::size_t>(count), {quantiser, scaled, fixed});
    };
    auto joined = [](std::initializer_list<std::vector<av::AnalysedPicture>> runs) {
        std::vector<av::AnalysedPicture> all;
        for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<av::AnalysedPicture> pictures;
        double max_rate, buffer_seconds;
        double at_least, at_most;
    } cases[] = {
        {"pictures that cost alike", run(300, 24, 30'000, 300), 2, 4, 0, 0},
        {"a cut after stills", joined({run(90, 30, 200, 300), run(1, 20, 300'000, 900), run(90, 30, 200, 300)}), 2,
         4, 0, 0},
        {"a burst between stills", joined({run(165, 30, 200, 300), run(30, 40, 400'000, 900), run(165, 30, 200, 300)}),
         2, 4, 0.10, 0.90},
        {"the same burst under a cap with room for it",
         joined({run(165, 30, 200, 300), run(30, 40, 400'000, 900), run(165, 30, 200, 300)}), 16, 16, 0, 0},
        {"fixed bits beyond the copy's rate", run(300, 24, 30'000, 40'000), 2, 4, 0, 0},
        {"no pictures", {}, 2, 4, 0, 0},
        {"no cap", run(30, 40, 400'000, 900), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const double share = av::share_held_back(c.pictures, settings, c.max_rate, c.buffer_seconds);
        EXPECT_GE(share, c.at_least) << c.name;
        EXPECT_LE(share, c.at_most + 1e-9) << c.name;
    }
}

// The final pass's cap follows what its analysis pass found: a second of
// new pictures between still stretches goes without a cap (and buffer); a
// copy whose pictures cost alike, or a still one, keeps the cap of two
// passes, twice the planned rate (settings_of's 1 Mbit/s) over a buffer of
// four seconds at that rate.
TEST(X264Analysis, TheFinalPassLoosensItsCapOnlyForABurstItsAnalysisFound) {
    const struct {
        const char* name;
        std::vector<Picture> pictures;
        std::int64_t max_rate;
        std::int64_t buffer_size;
    } cases[] = {
        {"noise between stills", pictures_of({{Picture::Still, 165}, {Picture::Noise, 30}, {Picture::Still, 165}}), 0,
         0},
        {"noise throughout", pictures_of({{Picture::Noise, 180}}), 2'000'000, 4'000'000},
        {"a still picture", pictures_of({{Picture::Still, 180}}), 2'000'000, 4'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir dir;
        const fs::path analysis = dir / "analysis";
        ASSERT_NO_FATAL_FAILURE(analyse(c.pictures, analysis));
        const Result<av::VideoEncoder, av::Error> final_pass =
            av::open_video_encoder(settings_of(av::EncoderPass::Final, analysis, c.pictures.size()), nullptr, true);
        ASSERT_TRUE(final_pass) << final_pass.failure().text;
        EXPECT_EQ(final_pass->run.max_rate, c.max_rate);
        EXPECT_EQ(final_pass->run.buffer_size, c.buffer_size);
    }
}

}  // namespace
}  // namespace tamsel

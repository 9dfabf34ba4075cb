#include "media/trials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "media/probe.h"
#include "media_fixtures.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::ffmpeg_file;

// [SECTION] Where the pieces lie

struct PiecesCase {
    const char* name;
    double start, end;
    int count;
    double seconds;
    std::vector<TrimRange> expected;
};

class TrialPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(TrialPieces, SpreadOverTheKeptPart) {
    const PiecesCase& c = GetParam();
    const std::vector<TrimRange> pieces = trial_pieces(c.start, c.end, c.count, c.seconds);
    ASSERT_EQ(pieces.size(), c.expected.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_NEAR(pieces[i].start, c.expected[i].start, 1e-9) << i;
        EXPECT_NEAR(pieces[i].end, c.expected[i].end, 1e-9) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrialPieces,
    ::testing::Values(PiecesCase{"three_over_forty", 0, 40, 3, 2, {{17.0 / 3, 23.0 / 3}, {19, 21}, {97.0 / 3, 103.0 / 3}}},
                      PiecesCase{"within_a_trim", 10, 20, 2, 2, {{11.5, 13.5}, {16.5, 18.5}}},
                      PiecesCase{"short_part_is_one_piece", 3, 7, 3, 2, {{3, 7}}},
                      PiecesCase{"no_length", 5, 5, 3, 2, {}},
                      PiecesCase{"no_pieces", 0, 40, 0, 2, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The first case's middles are 40/6, 20 and 100/3 exactly.
TEST(TrialPieces, MiddlesAreThoseOfEqualParts) {
    const std::vector<TrimRange> pieces = trial_pieces(0, 40, 3, 2);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NEAR((pieces[0].start + pieces[0].end) / 2, 40.0 / 6, 1e-9);
    EXPECT_NEAR((pieces[2].start + pieces[2].end) / 2, 200.0 / 6, 1e-9);
}

// Key frames as a file's index lists them: the last at or before t.
std::function<std::optional<double>(double)> keys_at(std::vector<double> keys) {
    return [keys = std::move(keys)](double t) -> std::optional<double> {
        std::optional<double> last;
        for (double key : keys) {
            if (key <= t) last = key;
        }
        return last;
    };
}

struct KeyPiecesCase {
    const char* name;
    std::vector<double> keys;
    std::vector<TrimRange> expected;  // two pieces of 2 s over [0, 40)
};

class TrialPiecesAtKeyFrames : public ::testing::TestWithParam<KeyPiecesCase> {};

TEST_P(TrialPiecesAtKeyFrames, StartAtTheNearestKeyFrameInTheirPart) {
    const KeyPiecesCase& c = GetParam();
    const std::vector<TrimRange> pieces = pieces_at_key_frames(0, 40, 2, 2, keys_at(c.keys));
    ASSERT_EQ(pieces.size(), c.expected.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_NEAR(pieces[i].start, c.expected[i].start, 1e-9) << i;
        EXPECT_NEAR(pieces[i].end, c.expected[i].end, 1e-9) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrialPiecesAtKeyFrames,
    ::testing::Values(
        // A screen recording's key frames: the pieces were at 9 and 29.
        KeyPiecesCase{"recording", {0, 12.2, 22.333, 32.933}, {{12.2, 14.2}, {32.933, 34.933}}},
        // The one before the piece is nearer than the last in the part.
        KeyPiecesCase{"before_is_nearer", {0, 8.5, 17, 28, 37}, {{8.5, 10.5}, {28, 30}}},
        // The second part has no key frame of its own (19 lies in the
        // first, too late to leave a piece room there): its piece stays.
        KeyPiecesCase{"none_in_the_part", {0, 19}, {{0, 2}, {29, 31}}},
        KeyPiecesCase{"none_listed", {}, {{9, 11}, {29, 31}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TrialPiecesAtKeyFrames, WithoutAnIndexThePiecesStay) {
    const std::vector<TrimRange> pieces = pieces_at_key_frames(0, 40, 2, 2, {});
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (TrimRange{9, 11}));
    EXPECT_EQ(pieces[1], (TrimRange{29, 31}));
}

// [SECTION] The measures of two pictures

struct Picture {
    std::vector<std::uint8_t> pixels;
    std::int32_t width, height;
    LumaView view() const { return {pixels.data(), width, width, height}; }
};

Picture pattern(std::int32_t width, std::int32_t height, int shift, int noise) {
    Picture p{std::vector<std::uint8_t>(static_cast<size_t>(width * height)), width, height};
    unsigned seed = 7;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int value = ((x + shift) / 3 + y / 5) % 2 == 0 ? 40 : 210;
            const int jitter = noise > 0 ? static_cast<int>(seed >> 16) % (2 * noise + 1) - noise : 0;
            p.pixels[static_cast<size_t>(y * width + x)] = static_cast<std::uint8_t>(std::clamp(value + jitter, 0, 255));
        }
    }
    return p;
}

TEST(PictureMeasures, EqualPicturesAreSsimOneAndNoError) {
    const Picture a = pattern(64, 48, 0, 0);
    EXPECT_EQ(luma_mse(a.view(), a.view()), 0);
    EXPECT_DOUBLE_EQ(luma_ssim(a.view(), a.view()), 1.0);
    EXPECT_EQ(psnr_of_mse(0), 99.0);
    EXPECT_NEAR(psnr_of_mse(1.0), 48.13, 0.01);
}

TEST(PictureMeasures, MoreDamageMeasuresWorse) {
    const Picture a = pattern(64, 48, 0, 0);
    const Picture light = pattern(64, 48, 0, 6);
    const Picture heavy = pattern(64, 48, 0, 40);
    const Picture moved = pattern(64, 48, 2, 0);
    EXPECT_GT(luma_ssim(a.view(), light.view()), luma_ssim(a.view(), heavy.view()));
    EXPECT_LT(luma_mse(a.view(), light.view()), luma_mse(a.view(), heavy.view()));
    EXPECT_LT(luma_ssim(a.view(), moved.view()), 0.9);
    EXPECT_GT(luma_ssim(a.view(), light.view()), 0.9);
    // Symmetric, as SSIM is.
    EXPECT_DOUBLE_EQ(luma_ssim(a.view(), heavy.view()), luma_ssim(heavy.view(), a.view()));
}

// A constant picture against another constant: SSIM's luminance term alone.
TEST(PictureMeasures, FlatPicturesGiveTheLuminanceTerm) {
    Picture a{std::vector<std::uint8_t>(32 * 32, 100), 32, 32};
    Picture b{std::vector<std::uint8_t>(32 * 32, 120), 32, 32};
    // FFmpeg's ssim filter's arithmetic: its constant over the sums of a
    // window comes to a 64th of the textbook one over the means.
    const double c1 = 0.01 * 0.01 * 255 * 255 / 64;
    EXPECT_NEAR(luma_ssim(a.view(), b.view()), (2 * 100.0 * 120 + c1) / (100.0 * 100 + 120.0 * 120 + c1), 1e-12);
    EXPECT_EQ(luma_mse(a.view(), b.view()), 400);
}

// [SECTION] What the pieces predict

TEST(PredictCopy, WeighsPiecesByPicturesAndScalesBytesByTheFill) {
    TrialMeasure measure;
    measure.candidate.width = 1280;
    // 100 pictures at MSE 10, SSIM 0.9, and 300 at MSE 20, SSIM 0.8; 2 s each
    // at 1 Mbit/s would take 250,000 bytes each; they took 275,000 and 325,000.
    measure.pieces = {{{0, 2}, 275'000, 100, 10, 0.9}, {{10, 12}, 325'000, 300, 20, 0.8}};
    const TrialPrediction p = predict_copy(measure, 1'000'000, 40);
    EXPECT_EQ(p.candidate.width, 1280);
    EXPECT_NEAR(p.psnr, psnr_of_mse(17.5), 1e-9);
    EXPECT_NEAR(p.ssim, 0.825, 1e-9);
    EXPECT_NEAR(p.fill, 1.2, 1e-9);
    EXPECT_EQ(p.video_bytes, 6'000'000u);
}

TEST(PredictCopy, BestIsTheHighestSsimThenPsnrThenTheFirst) {
    std::vector<TrialPrediction> predictions(4);
    predictions[0].ssim = 0.90, predictions[0].psnr = 30;
    predictions[1].ssim = 0.95, predictions[1].psnr = 28;
    predictions[2].ssim = 0.95, predictions[2].psnr = 29;
    predictions[3].ssim = 0.95, predictions[3].psnr = 29;
    EXPECT_EQ(best_prediction(predictions), 2u);
    EXPECT_EQ(best_prediction({}), std::nullopt);
}

// [SECTION] Trials of real clips

class Trials : public testing::MediaTest {
protected:
    testing::TempDir dir;

    fs::path screen_clip() {
        const fs::path text = dir / "code.txt";
        std::ofstream out(text);
        for (int i = 0; i < 40; ++i) {
            out << fmt::format("{:3}  if (pieces[{}].bytes > limit) return measured_{} * {};\n", i, i % 7, i, i * 3);
        }
        out.close();
        // Still text on a light page, a cursor blinking: a code editor.
        return ffmpeg_file(dir.path(), "screen.mp4",
                           {"-f", "lavfi", "-i",
                            "color=c=0xf4f4f4:s=640x360:r=30,drawtext=font=monospace:textfile=" + text.native() +
                                ":fontsize=11:fontcolor=0x202020:x=8:y=6:line_spacing=2,"
                                "drawbox=x=300:y=200:w=2:h=12:c=black:t=fill:enable='lt(mod(t\\,1)\\,0.5)'",
                            "-t", "6", "-c:v", "libx264", "-crf", "6", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
    }

    fs::path pan_clip() {
        // Fine detail sweeping across the picture, a sixth of its width a second.
        return ffmpeg_file(dir.path(), "pan.mp4",
                           {"-f", "lavfi", "-i",
                            "mandelbrot=s=640x360:r=30:start_scale=0.02:end_scale=0.02:maxiter=96,scroll=h=0.006,"
                            "noise=alls=3:allf=t",
                            "-t", "6", "-c:v", "libx264", "-crf", "6", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
    }

    TrialRequest request_for(const fs::path& clip, double rate) {
        const Result<VideoInfo> info = probe_video(clip);
        EXPECT_TRUE(info) << (info ? "" : info.error());
        TrialRequest request;
        request.source = clip;
        request.info = *info;
        request.video_bitrate = rate;
        request.pieces = 2;
        request.piece_seconds = 1.5;
        request.scratch = dir.path();
        // The whole picture at a third of the frame rate, against half the
        // picture at the whole frame rate.
        request.candidates = {{640, 360, 10, "", ""}, {320, 180, 30, "", ""}};
        return request;
    }

    std::vector<TrialPrediction> predictions_for(const TrialRequest& request) {
        const Result<std::vector<TrialMeasure>> measures = run_trials(request, new_cancel_flag());
        EXPECT_TRUE(measures) << (measures ? "" : measures.error());
        std::vector<TrialPrediction> out;
        if (!measures) return out;
        for (const TrialMeasure& m : *measures) {
            EXPECT_EQ(m.pieces.size(), static_cast<size_t>(request.pieces));
            // Every source picture of every piece is compared.
            for (const PieceMeasure& piece : m.pieces) {
                EXPECT_NEAR(static_cast<double>(piece.pictures), request.piece_seconds * 30, 1);
            }
            out.push_back(predict_copy(m, request.video_bitrate, request.info.duration));
            std::printf("trial %dx%d at %.0f fps: %.2f dB, SSIM %.4f, fill %.3f\n", m.candidate.width,
                        m.candidate.height, m.candidate.fps, out.back().psnr, out.back().ssim, out.back().fill);
        }
        return out;
    }

    // Nothing but the clips is left in the scratch folder.
    void expect_no_pieces_left() {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().native().find(".tamsel-trial"), std::string::npos) << entry.path();
        }
    }
};

TEST_F(Trials, StillTextMeasuresBetterAtALowerFrameRateThanAtASmallerPicture) {
    const std::vector<TrialPrediction> p = predictions_for(request_for(screen_clip(), 120'000));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[0].ssim, p[1].ssim + 0.02);
    EXPECT_GT(p[0].psnr, p[1].psnr + 2);
    EXPECT_EQ(best_prediction(p), 0u);
    expect_no_pieces_left();
}

TEST_F(Trials, AFastPanMeasuresBetterAtItsFrameRateThanHeld) {
    const std::vector<TrialPrediction> p = predictions_for(request_for(pan_clip(), 400'000));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[1].ssim, p[0].ssim);
    EXPECT_EQ(best_prediction(p), 1u);
    expect_no_pieces_left();
}

// The pieces' bytes predict the bytes of the whole copy made at the same
// settings within 15 %.
TEST_F(Trials, PiecesPredictTheWholeCopysBytes) {
    for (const auto& [clip, rate] : {std::pair{screen_clip(), 120'000.0}, std::pair{pan_clip(), 400'000.0}}) {
        TrialRequest request = request_for(clip, rate);
        request.pieces = 2;
        request.piece_seconds = 2.0;
        request.candidates = {{640, 360, 30, "", ""}};
        const std::vector<TrialPrediction> p = predictions_for(request);
        ASSERT_EQ(p.size(), 1u);

        Plan plan;
        plan.width = 640, plan.height = 360, plan.fps = 30;
        plan.video_bitrate = static_cast<std::uint64_t>(rate);
        plan.duration = request.info.duration;
        plan.audio_bitrate = 0;
        const fs::path whole = dir / "whole.mp4";
        const Result<EncodeOutcome> made = encode_video(clip, whole, plan, std::nullopt, new_cancel_flag(), nullptr);
        ASSERT_TRUE(made) << made.error();
        const double bytes = static_cast<double>(fs::file_size(whole));
        std::printf("%s: predicted %llu bytes, the copy %.0f\n", clip.filename().c_str(),
                    static_cast<unsigned long long>(p[0].video_bytes), bytes);
        EXPECT_NEAR(static_cast<double>(p[0].video_bytes) / bytes, 1.0, 0.15) << clip;
    }
}

// Each picture the encoder is fed from the kept pictures is the source's at
// its time: at the source's size and frame rate and a generous rate, a
// picture one frame late on a pan that moves every frame would measure far
// lower. One pass or two.
TEST_F(Trials, AtTheSourcesSizeAndRateEachPictureIsTheSourcesAtItsTime) {
    const fs::path pan = pan_clip();
    for (const int passes : {2, 1}) {
        TrialRequest request = request_for(pan, 6'000'000);
        request.passes = passes;
        request.candidates = {{640, 360, 30, "", ""}};
        const std::vector<TrialPrediction> p = predictions_for(request);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_GT(p[0].psnr, 36) << passes << " passes";
        EXPECT_GT(p[0].ssim, 0.97) << passes << " passes";
    }
    expect_no_pieces_left();
}

// A picture that changes every third frame, one frame after the copy's
// grid at 10 fps (frames 1, 4, 7, … from the start): a whole copy at 10 fps
// keeps frames 0, 3, 6, … and shows each change a frame late, wherever a
// piece starts. The second piece starts on a change (frame 31 of a 30 fps
// source): a piece that took its pictures from its own start would keep
// exactly the changes and measure nearly lossless there.
TEST_F(Trials, ALowerFrameRateKeepsThePicturesTheWholeCopyKeeps) {
    const fs::path clip = ffmpeg_file(dir.path(), "tenth.mp4",
                                      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=10,fps=30,tpad=start=1:start_mode=clone",
                                       "-t", "6", "-c:v", "libx264", "-crf", "6", "-preset", "ultrafast", "-pix_fmt",
                                       "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                                       "bt709"});
    TrialRequest request = request_for(clip, 6'000'000);
    request.pieces = 2;
    request.piece_seconds = 28.0 / 30;
    request.candidates = {{640, 360, 10, "", ""}, {640, 360, 30, "", ""}};
    const Result<std::vector<TrialMeasure>> measures = run_trials(request, new_cancel_flag());
    ASSERT_TRUE(measures) << measures.error();
    ASSERT_EQ(measures->size(), 2u);
    for (const PieceMeasure& piece : (*measures)[0].pieces) {
        std::printf("10 fps piece at %.3f s: %.2f dB\n", piece.span.start, psnr_of_mse(piece.mse));
        EXPECT_LT(psnr_of_mse(piece.mse), 30) << piece.span.start;
    }
    for (const PieceMeasure& piece : (*measures)[1].pieces) EXPECT_GT(psnr_of_mse(piece.mse), 36) << piece.span.start;
    expect_no_pieces_left();
}

// One pass over each piece ranks the still text's and the pan's candidates
// as two do.
TEST_F(Trials, OnePassRanksAsTwo) {
    for (const auto& [clip, rate, best] : {std::tuple{screen_clip(), 120'000.0, 0u}, std::tuple{pan_clip(), 400'000.0, 1u}}) {
        TrialRequest request = request_for(clip, rate);
        request.passes = 1;
        const std::vector<TrialPrediction> p = predictions_for(request);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(best_prediction(p), best) << clip;
    }
    expect_no_pieces_left();
}

TEST_F(Trials, ACancelledTrialEndsAsCancelledAndLeavesNoPiece) {
    const TrialRequest request = request_for(screen_clip(), 120'000);
    const CancelFlag cancel = new_cancel_flag();
    cancel->store(true);
    const Result<std::vector<TrialMeasure>> measures = run_trials(request, cancel);
    ASSERT_FALSE(measures);
    EXPECT_TRUE(measures.failure().cancelled);
    expect_no_pieces_left();
}

TEST_F(Trials, ATurnedVideoIsNotMeasured) {
    TrialRequest request = request_for(screen_clip(), 120'000);
    request.info.rotation = 90;
    const Result<std::vector<TrialMeasure>> measures = run_trials(request, new_cancel_flag());
    ASSERT_FALSE(measures);
    EXPECT_FALSE(measures.failure().cancelled);
}

}  // namespace
}  // namespace tamsel

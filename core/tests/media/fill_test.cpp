// How well copies fill their limits: every copy stays at or under its limit;
// where the plan spends the whole available rate the copy uses at least 95 %
// of the byte target, and elsewhere it lands within 10 % of the estimate.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "media/av_helpers.h"
#include "media/clip.h"
#include "media/convert.h"
#include "media/probe.h"
#include "media_fixtures.h"
#include "texts.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class Fill : public testing::MediaTest {
protected:
    static fs::path clean(double seconds) {
        const fs::path path = testing::shared_folder() / ("clean-" + std::to_string(static_cast<int>(seconds)) + ".mp4");
        TestClipSpec spec;
        spec.seconds = seconds;
        spec.width = 640;
        spec.height = 360;
        spec.bit_rate = 3'000'000;
        EXPECT_TRUE(write_test_clip(path, spec));
        return path;
    }

    // A clip drawn by a filter, with a tone, kept in the shared folder
    // under its name and length.
    static fs::path drawn(const std::string& name, double seconds, const std::string& filter) {
        const std::string length = std::to_string(static_cast<int>(seconds));
        return testing::ffmpeg_file(testing::shared_folder().path(), name + "-" + length + ".mp4",
                                    {"-f", "lavfi", "-t", length, "-i", filter, "-f", "lavfi", "-t", length, "-i",
                                     "sine", "-c:v", "libx264", "-crf", "12", "-preset", "ultrafast", "-c:a", "aac"});
    }

    // Every pixel and colour changes every frame: the hardest pictures.
    static fs::path noisy(double seconds) {
        return drawn("noisy", seconds,
                     "nullsrc=s=640x360:r=30,geq=lum='random(1)*220+16':cb='128+random(2)*40-20':"
                     "cr='128+random(3)*40-20'");
    }

    // Detailed stills that give way to the next all at once every second and
    // a half, as slides or a page down in a screen recording do: a burst of
    // bytes, then nearly nothing until the next.
    static fs::path bursts(double seconds) {
        return drawn("bursts", seconds,
                     "mandelbrot=s=1000x180:r=30:start_scale=0.3:end_scale=0.3:maxiter=200,scale=3560:640,"
                     "crop=640:360:'floor(t/1.5)*700':140,noise=alls=16");
    }

    // Low light: a dark picture with a sensor's noise, at 720p. Its B
    // pictures are dear or cheap by how finely their motion is refined.
    static fs::path low_light(double seconds) {
        return drawn("low-light", seconds,
                     "mandelbrot=s=640x360:r=30:start_scale=1.5:end_scale=0.3,scale=1280:720:flags=bicubic,"
                     "eq=brightness=-0.3:contrast=0.5,noise=alls=12:allf=t");
    }

    // A terminal: a screen of text that sits still, then pours out lines
    // that push it up, at 1080p: most of it costs next to nothing, the lines
    // pouring out a great deal.
    static fs::path terminal(double seconds) {
        const fs::path lines = testing::shared_folder() / "terminal.txt";
        std::ofstream out(lines);
        unsigned seed = 7;
        for (int line = 1; line <= 400; ++line) {
            seed = seed * 1103515245u + 12345u;
            out << line << "  " << std::string(4 * ((seed >> 8) % 4), ' ') << "build step " << (seed >> 12) % 977
                << ": compiled " << (seed >> 16) % 61 << " files, " << (seed >> 20) % 9 << " warnings\n";
        }
        out.close();
        return drawn("terminal", seconds,
                     "color=c=0x101010:s=1920x1080:r=30,drawtext=font=monospace:textfile=" + lines.native() +
                         ":fontsize=18:fontcolor=0x33dd66:x=16:y=1040-22*floor(min(t\\,1)*10+max(0\\,t-2)*60):"
                         "line_spacing=4,drawbox=x=16+12*mod(floor(t*30)\\,40):y=1050:w=10:h=20:c=white:t=fill");
    }

    // Makes a copy of each source for each destination and checks what it
    // spent; gives how many were made.
    static int check_fill(const std::vector<fs::path>& sources) {
        const std::vector<Destination> destinations = {Destination::discord(DiscordTier::Free), Destination::email(),
                                                       Destination::whatsapp(), Destination::custom(1),
                                                       Destination::custom(3)};
        int made_count = 0;
        for (const fs::path& source : sources) {
            made_count += check_fill(source, destinations);
        }
        return made_count;
    }

    static int check_fill(const fs::path& source, const std::vector<Destination>& destinations) {
        int made_count = 0;
        const Result<VideoInfo> info = probe_video(source);
        if (!info) {
            ADD_FAILURE() << info.error();
            return 0;
        }
        for (const Destination& destination : destinations) {
            ConvertRequest request;
            request.source = source;
            request.info = *info;
            request.destination = destination;
            const fs::path output = testing::shared_folder() / "copy.mp4";
            const Result<ConvertOutcome> made = convert(request, output, new_cancel_flag(), nullptr);
            const std::string name = source.stem().native() + " for " + destination_key(destination);
            if (!made) {
                // Only a copy that does not fit at all may be refused.
                EXPECT_EQ(made.error(), "It doesn’t fit at this size.") << name;
                continue;
            }
            ++made_count;
            const Plan& plan = made->plan;
            const double bytes = static_cast<double>(made->bytes);
            const double target = static_cast<double>(plan.target.value_or(0));
            const double estimate = static_cast<double>(plan.estimated_bytes);
            const bool whole_rate = estimate >= 0.99 * target;
            std::printf("%-34s %s: %s, %.3f of the target, %.3f of the estimate, %u attempt(s), %u encoder pass(es)\n",
                        name.c_str(), plan_summary(plan).c_str(),
                        size_text(static_cast<std::int64_t>(made->bytes)).c_str(), bytes / target, bytes / estimate,
                        made->copies_made, made->encoder_runs);
            EXPECT_LE(made->bytes, *made->limit) << name;
            if (whole_rate) {
                EXPECT_GE(bytes, 0.95 * target) << name;
            } else {
                EXPECT_NEAR(bytes / estimate, 1.0, 0.10) << name;
            }
            fs::remove(made->path);
        }
        return made_count;
    }
};

TEST_F(Fill, CopiesFillTheirLimitsWithoutPassingThem) {
    EXPECT_GE(check_fill({clean(6), clean(15), noisy(6), noisy(15)}), 16);
}

// The rate cap leaves such a copy room for its bursts, so it spends what it
// was given on them instead of leaving it unspent in the still parts.
TEST_F(Fill, CopiesOfSuddenChangesFillTheirLimitsWithoutPassingThem) {
    EXPECT_GE(check_fill({bursts(6), bursts(15)}), 8);
}

// The analysis pass judges what the final pass will make of each picture, so
// a short copy of noise in the dark spends its target instead of leaving a
// sixth of it unspent.
TEST_F(Fill, ShortCopiesOfNoiseInTheDarkFillTheirLimitsWithoutPassingThem) {
    EXPECT_GE(check_fill(low_light(4), {Destination::custom(1)}), 1);
}

// The final pass keeps close to what it was given through the whole copy, so
// a terminal whose text costs less than the analysis judged spends its
// target on the lines still to come instead of leaving a tenth of it.
TEST_F(Fill, ShortCopiesOfATerminalFillTheirLimitsWithoutPassingThem) {
    EXPECT_GE(check_fill(terminal(6), {Destination::custom(1)}), 1);
}

}  // namespace
}  // namespace tamsel

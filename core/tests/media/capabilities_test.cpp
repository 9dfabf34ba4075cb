/*
 * Tests how encoders are listed and how the capabilities report is worded. enumerate_encoders
 * takes candidate encoders, a flag choosing HEVC or H.264, and a predicate that says whether an
 * encoder opens. The tests pass a set lookup as that predicate, so no device is touched. Only the
 * last test calls system_capabilities and expects the software-only result of a machine without a
 * graphics processor.
 */
#include "media/capabilities.h"

#include <gtest/gtest.h>

#include <set>

namespace tamsel {
namespace {

using av::EncoderCandidate;

// Candidates list software first, yet each expected list starts with the hardware entries that
// open. The last two fields of a candidate are the HEVC flag and the hardware flag, judging by the
// rows below.
TEST(Capabilities, HardwareIsListedOnlyWhenItOpensAndComesFirst) {
    const std::vector<EncoderCandidate> candidates = {
        {"libx264", "x264", false, false},
        {"h264_vaapi", "VA-API H.264 encoder", false, true},
        {"h264_nvenc", "NVIDIA NVENC H.264 encoder", false, true},
        {"libx265", "x265", true, false},
        {"hevc_vaapi", "VA-API HEVC encoder", true, true},
    };
    const struct {
        const char* why;
        std::set<std::string> opening;
        std::vector<EncoderInfo> h264;
        std::vector<EncoderInfo> hevc;
    } cases[] = {
        {"no device opens", {"libx264", "libx265"}, {{"x264", false}}, {{"x265", false}}},
        {"a render node opens",
         {"libx264", "libx265", "h264_vaapi", "hevc_vaapi"},
         {{"VA-API H.264 encoder", true}, {"x264", false}},
         {{"VA-API HEVC encoder", true}, {"x265", false}}},
        {"only CUDA opens",
         {"libx264", "h264_nvenc"},
         {{"NVIDIA NVENC H.264 encoder", true}, {"x264", false}},
         {}},
        {"nothing opens", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // This stands in for trying to open each encoder, keyed by its FFmpeg name.
        auto opens = [&](const EncoderCandidate& candidate) { return c.opening.count(candidate.ffmpeg_name) > 0; };
        EXPECT_EQ(enumerate_encoders(candidates, false, opens), c.h264);
        EXPECT_EQ(enumerate_encoders(candidates, true, opens), c.hevc);
    }
}

// Duplicates are matched by display name. The later hardware "Same" is dropped, so the kept entry
// keeps the first one's software flag and position.
TEST(Capabilities, EachNameIsListedOnceAtThePlaceOfTheFirst) {
    const std::vector<EncoderCandidate> candidates = {
        {"a", "Same", false, false},
        {"b", "Other", false, false},
        {"c", "Same", false, true},  // a hardware twin of a software name: the first stays
    };
    const std::vector<EncoderInfo> expected = {{"Same", false}, {"Other", false}};
    EXPECT_EQ(enumerate_encoders(candidates, false, [](const EncoderCandidate&) { return true; }), expected);
}

// A default Capabilities lists no encoders and reports every decoder as absent.
TEST(Capabilities, ReportLayout) {
    Capabilities c;
    EXPECT_EQ(capabilities_report(c), "H.264 encoders: none\nHEVC encoders: none\nDecoders: HEVC no, AV1 no, VP9 no");
    c.h264_encoders = {{"VA-API H.264 encoder", true}, {"x264", false}};
    c.hevc_encoders = {{"x265", false}};
    c.hevc_decoder = true;
    c.vp9_decoder = true;
    EXPECT_EQ(capabilities_report(c),
              "H.264 encoders: VA-API H.264 encoder (hardware), x264 (software)\n"
              "HEVC encoders: x265 (software)\n"
              "Decoders: HEVC yes, AV1 no, VP9 yes");
}

// These machines have no graphics processor: software encoders only, and
// FFmpeg decodes all three formats.
TEST(Capabilities, ThisMachine) {
    const Capabilities& first = system_capabilities();
    // The same address on a second call shows the result is computed once and then returned by
    // reference.
    EXPECT_EQ(&first, &system_capabilities());  // worked out once
    EXPECT_EQ(capabilities_report(first),
              "H.264 encoders: x264 (software)\nHEVC encoders: x265 (software)\nDecoders: HEVC yes, AV1 yes, VP9 yes");
}

}  // namespace
}  // namespace tamsel

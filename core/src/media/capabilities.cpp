/*
 * Finds the H.264 and HEVC encoders that open on this machine and which of three decoders exist,
 * keeps the result once per process, and turns it into text. scan_capabilities filters av's
 * candidate list twice through enumerate_encoders, with av::encoder_opens as the test.
 * system_capabilities runs that scan the first time it is called and returns the stored value
 * after that. encoder_name falls back on that stored value when a writer gives no name of its own.
 */
#include "media/capabilities.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av_helpers.h"

namespace tamsel {

std::vector<EncoderInfo> enumerate_encoders(const std::vector<av::EncoderCandidate>& candidates, bool hevc,
                                            const std::function<bool(const av::EncoderCandidate&)>& opens) {
    std::vector<EncoderInfo> encoders;
    for (const av::EncoderCandidate& candidate : candidates) {
        // Candidates of the other format are skipped before anything else is checked.
        if (candidate.hevc != hevc) continue;
        // Only names already accepted count as seen. When a candidate fails to open, a later one
        // with the same display name is still tried. Once a name is accepted, later candidates
        // with that name are skipped without calling opens.
        const bool seen = std::any_of(encoders.begin(), encoders.end(),
                                      [&](const EncoderInfo& e) { return e.name == candidate.display_name; });
        if (seen || !opens(candidate)) continue;
        encoders.push_back(EncoderInfo{candidate.display_name, candidate.hardware});
    }
    // stable_partition moves hardware encoders to the front and keeps the candidates' order within
    // each group: [x264 software, A hardware, B hardware] becomes [A, B, x264].
    std::stable_partition(encoders.begin(), encoders.end(), [](const EncoderInfo& e) { return e.hardware; });
    return encoders;
}

Capabilities scan_capabilities() {
    const std::vector<av::EncoderCandidate> candidates = av::encoder_candidates();
    Capabilities capabilities;
    capabilities.h264_encoders = enumerate_encoders(candidates, false, av::encoder_opens);
    capabilities.hevc_encoders = enumerate_encoders(candidates, true, av::encoder_opens);
    capabilities.hevc_decoder = av::has_decoder(av::CodecId::Hevc);
    capabilities.av1_decoder = av::has_decoder(av::CodecId::Av1);
    capabilities.vp9_decoder = av::has_decoder(av::CodecId::Vp9);
    return capabilities;
}

const Capabilities& system_capabilities() {
    static std::once_flag once;
    static Capabilities capabilities;
    // On the caller's thread: opening an encoder here depends on nothing a
    // thread sets up for itself.
    std::call_once(once, [] { capabilities = scan_capabilities(); });
    return capabilities;
}

std::string encoder_list_text(const std::vector<EncoderInfo>& encoders) {
    // An empty list reads "none" rather than an empty string.
    if (encoders.empty()) return "none";
    std::vector<std::string> parts;
    for (const EncoderInfo& e : encoders) {
        parts.push_back(fmt::format("{} ({})", e.name, e.hardware ? "hardware" : "software"));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string capabilities_report(const Capabilities& c) {
    auto yes_no = [](bool flag) { return flag ? "yes" : "no"; };
    return fmt::format("H.264 encoders: {}\nHEVC encoders: {}\nDecoders: HEVC {}, AV1 {}, VP9 {}",
                       encoder_list_text(c.h264_encoders), encoder_list_text(c.hevc_encoders),
                       yes_no(c.hevc_decoder), yes_no(c.av1_decoder), yes_no(c.vp9_decoder));
}

std::string encoder_name(const av::Writer& writer, std::uint32_t stream, bool hevc) {
    std::string name = writer.encoder_name(stream);
    // The writer's own name wins. Failing that, the first software encoder this machine offers for
    // the format is used, which starts the slow scan if no caller has run it yet. Failing that,
    // the fixed name is used.
    if (!name.empty()) return name;
    const Capabilities& capabilities = system_capabilities();
    for (const EncoderInfo& e : hevc ? capabilities.hevc_encoders : capabilities.h264_encoders) {
        if (!e.hardware) return e.name;
    }
    return hevc ? "x265" : "x264";
}

}  // namespace tamsel

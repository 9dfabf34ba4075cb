#pragma once
// Which H.264 and HEVC encoders this machine offers (hardware ones only when
// their device opens and a test encode works), and whether HEVC, AV1 and
// VP9 can be decoded. Worked out once per process.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/layer/layer.h"

namespace tamsel {

struct EncoderInfo {
    std::string name;
    bool hardware = false;
    bool operator==(const EncoderInfo&) const = default;
};

struct Capabilities {
    std::vector<EncoderInfo> h264_encoders;
    std::vector<EncoderInfo> hevc_encoders;
    bool hevc_decoder = false;
    bool av1_decoder = false;
    bool vp9_decoder = false;
};

// The encoders of one format among the candidates that `opens` accepts: each
// name once (the first stays), hardware ones first, otherwise in the
// candidates' order.
std::vector<EncoderInfo> enumerate_encoders(const std::vector<av::EncoderCandidate>& candidates, bool hevc,
                                            const std::function<bool(const av::EncoderCandidate&)>& opens);

// Looks at this machine now (slow: it opens devices and encodes a picture).
Capabilities scan_capabilities();

// The process-wide capabilities: the first caller scans on its own thread
// (one that arrives meanwhile waits for it); every later caller reads the
// stored value. Never from the UI thread: the scan takes seconds.
const Capabilities& system_capabilities();

// "x264 (software), VA-API H.264 encoder (hardware)", or "none".
std::string encoder_list_text(const std::vector<EncoderInfo>& encoders);

// Three lines: the H.264 encoders, the HEVC encoders, the decoders.
std::string capabilities_report(const Capabilities& capabilities);

// The display name of the encoder a writer uses for a video stream.
std::string encoder_name(const av::Writer& writer, std::uint32_t stream, bool hevc);

}  // namespace tamsel

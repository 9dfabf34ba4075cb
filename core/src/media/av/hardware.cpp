// Graphics devices for hardware encoding: VA-API render nodes and CUDA
// devices, and the check that an encoder really works on this machine.

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "media/av/ffmpeg_handles.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace tamsel::av {
namespace {

// Render nodes are probed from renderD128 through renderD143, and CUDA devices by index from 0
// through 7.
constexpr int kFirstRenderNode = 128;
constexpr int kRenderNodes = 16;
constexpr int kCudaDevices = 8;

// Any kind other than VaApi is opened as CUDA.
AVHWDeviceType device_type(GpuKind kind) {
    return kind == GpuKind::VaApi ? AV_HWDEVICE_TYPE_VAAPI : AV_HWDEVICE_TYPE_CUDA;
}

}  // namespace

GpuDevice::GpuDevice(GpuKind kind, std::string name, std::unique_ptr<Context> context)
    : kind_(kind), name_(std::move(name)), context_(std::move(context)) {}
GpuDevice::GpuDevice(GpuDevice&& other) noexcept = default;
GpuDevice& GpuDevice::operator=(GpuDevice&& other) noexcept = default;
GpuDevice::~GpuDevice() = default;

// VA-API adapters are named by their node's path and CUDA adapters by their decimal index, which
// is the name that open_gpu_device later passes to av_hwdevice_ctx_create.
std::vector<GpuAdapter> list_gpu_adapters() {
    std::vector<GpuAdapter> adapters;
    for (int n = kFirstRenderNode; n < kFirstRenderNode + kRenderNodes; ++n) {
        const std::string node = fmt::format("/dev/dri/renderD{}", n);
        struct stat info{};
        if (::stat(node.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) adapters.push_back({GpuKind::VaApi, node});
    }
    // CUDA devices can only be counted by opening them; the driver library
    // is loaded on demand and is simply absent on most machines.
    for (int n = 0; n < kCudaDevices; ++n) {
        AVBufferRef* context = nullptr;
        const std::string index = fmt::format("{}", n);
        // Counting stops at the first index that fails, so a device listed after a gap is never
        // reached.
        if (av_hwdevice_ctx_create(&context, AV_HWDEVICE_TYPE_CUDA, index.c_str(), nullptr, 0) < 0) break;
        av_buffer_unref(&context);
        adapters.push_back({GpuKind::Cuda, index});
    }
    return adapters;
}

// Opens a new device context on each call and hands its reference to GpuDevice::Context; a failed
// open returns nothing.
std::optional<GpuDevice> open_gpu_device(const GpuAdapter& adapter) {
    AVBufferRef* context = nullptr;
    if (av_hwdevice_ctx_create(&context, device_type(adapter.kind), adapter.name.c_str(), nullptr, 0) < 0) {
        return std::nullopt;
    }
    return GpuDevice(adapter.kind, adapter.name, std::make_unique<GpuDevice::Context>(context));
}

std::vector<EncoderCandidate> encoder_candidates() {
    // For each codec the order is VA-API, then NVENC, then the software encoder; the fields are
    // the FFmpeg name, the shown name, whether the codec is HEVC, and whether it needs a device.
    static const std::array<EncoderCandidate, 6> kKnown = {{
        {"h264_vaapi", "VA-API H.264 encoder", false, true},
        {"h264_nvenc", "NVIDIA NVENC H.264 encoder", false, true},
        {"libx264", "x264", false, false},
        {"hevc_vaapi", "VA-API HEVC encoder", true, true},
        {"hevc_nvenc", "NVIDIA NVENC HEVC encoder", true, true},
        {"libx265", "x265", true, false},
    }};
    std::vector<EncoderCandidate> present;
    for (const EncoderCandidate& candidate : kKnown) {
        if (avcodec_find_encoder_by_name(candidate.ffmpeg_name.c_str()) != nullptr) present.push_back(candidate);
    }
    return present;
}

// The encoder must open at 256×256 NV12, 30 fps, 1 Mbit/s with a GOP of 60, and its test picture
// must produce at least one packet.
bool encoder_opens(const EncoderCandidate& candidate) {
    VideoStreamSettings settings;
    settings.input.raw = RawFormat::NV12;
    settings.hevc = candidate.hevc;
    settings.width = 256;
    settings.height = 256;
    settings.frame_rate = {30, 1};
    settings.bit_rate = 1'000'000;
    settings.gop = 60;

    auto works_with = [&](const GpuDevice* device) {
        Result<VideoEncoder, Error> encoder = open_video_encoder(settings, device, false);
        return encoder && encode_test_picture(*encoder);
    };
    if (!candidate.hardware) return works_with(nullptr);

    // Any hardware name that does not contain "vaapi" is tried on CUDA adapters.
    const GpuKind kind = candidate.ffmpeg_name.find("vaapi") != std::string::npos ? GpuKind::VaApi : GpuKind::Cuda;
    for (const GpuAdapter& adapter : list_gpu_adapters()) {
        if (adapter.kind != kind) continue;
        std::optional<GpuDevice> device = open_gpu_device(adapter);
        // The first adapter of the matching kind that opens and encodes settles the answer; a
        // device that fails is closed when the loop moves to the next adapter.
        if (device && works_with(&*device)) return true;
    }
    return false;
}

}  // namespace tamsel::av

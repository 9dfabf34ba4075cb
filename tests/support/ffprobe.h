#pragma once
// What ffprobe, an outside reader, says about a media file: the second
// opinion that the tests hold our own files against.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"

namespace tamsel::testing {

// Streams (with counted frames) and the container, as ffprobe's JSON.
inline nlohmann::json ffprobe(const std::filesystem::path& path, bool count_frames = true) {
    std::vector<std::string> arguments = {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                                          "-show_format"};
    if (count_frames) arguments.push_back("-count_frames");
    arguments.push_back(path.native());
    const CommandResult result = run_command(arguments);
    if (result.exit_code != 0) return nullptr;
    return nlohmann::json::parse(result.output, nullptr, false);
}

inline const nlohmann::json* stream_of_type(const nlohmann::json& probe, const std::string& type) {
    if (!probe.is_object() || !probe.contains("streams")) return nullptr;
    for (const nlohmann::json& stream : probe["streams"]) {
        if (stream.value("codec_type", "") == type) return &stream;
    }
    return nullptr;
}

// The total size of the packets of the first stream of a type (v or a).
inline std::uint64_t packet_bytes(const std::filesystem::path& path, const std::string& selector) {
    const CommandResult result = run_command({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                              "packet=size", "-of", "csv=p=0", path.native()});
    std::uint64_t total = 0;
    size_t at = 0;
    while (at < result.output.size()) {
        size_t end = result.output.find('\n', at);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(at, end - at);
        if (!line.empty()) total += std::stoull(line);
        at = end + 1;
    }
    return total;
}

}  // namespace tamsel::testing

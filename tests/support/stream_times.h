#pragma once
// Moves the times of one stream's packets in an MPEG-TS or Matroska file, in
// place and leaving every other byte as it was: fixtures whose times jump
// back, as spliced or damaged recordings do. No muxer writes such files; its
// checks force the times of each stream to increase.

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace tamsel::testing {

// MPEG-TS: every PES packet on `pid` whose presentation time lies at or after
// `from` seconds past the first time on that PID gets `shift` seconds added
// to its presentation and decoding times. Gives the number of packets moved.
inline int shift_ts_times(const std::filesystem::path& path, std::uint16_t pid, double from, double shift) {
    std::string bytes = read_file(path);
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    const auto read_time = [](const std::uint8_t* p) {
        return (static_cast<std::int64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<std::int64_t>(p[1]) << 22) |
               (static_cast<std::int64_t>(p[2] >> 1) << 15) | (static_cast<std::int64_t>(p[3]) << 7) | (p[4] >> 1);
    };
    const auto write_time = [](std::uint8_t* p, std::int64_t time) {
        // The four bits before the time say which time it is; they stay.
        p[0] = static_cast<std::uint8_t>((p[0] & 0xF0) | ((time >> 29) & 0x0E) | 1);
        p[1] = static_cast<std::uint8_t>(time >> 22);
        p[2] = static_cast<std::uint8_t>(((time >> 14) & 0xFE) | 1);
        p[3] = static_cast<std::uint8_t>(time >> 7);
        p[4] = static_cast<std::uint8_t>(((time << 1) & 0xFE) | 1);
    };
    const auto ticks = static_cast<std::int64_t>(shift * 90'000);
    std::int64_t first = -1;
    int moved = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        std::uint8_t* packet = data + at;
        if (packet[0] != 0x47) return -1;
        const bool unit_start = (packet[1] & 0x40) != 0;
        const auto packet_pid = static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
        if (!unit_start || packet_pid != pid) continue;
        size_t payload = 4;
        if ((packet[3] & 0x20) != 0) payload += 1 + packet[4];
        std::uint8_t* pes = packet + payload;
        if (payload + 19 > 188 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
        const int flags = pes[7] >> 6;
        if ((flags & 2) == 0) continue;
        const std::int64_t time = read_time(pes + 9);
        if (first < 0) first = time;
        if (time - first < static_cast<std::int64_t>(from * 90'000)) continue;
        write_time(pes + 9, time + ticks);
        if (flags == 3) write_time(pes + 14, read_time(pes + 14) + ticks);
        ++moved;
    }
    write_file(path, bytes);
    return moved;
}

// Matroska: every block of track `track` (numbered from 1) whose time lies
// at or after `from_ms` gets `shift_ms` added to its time within its cluster.
// Gives the number of blocks moved, or −1 when the file is not as expected.
inline int shift_matroska_times(const std::filesystem::path& path, std::uint64_t track, std::int64_t from_ms,
                                std::int64_t shift_ms) {
    std::string bytes = read_file(path);
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    // A variable-length number; the marker bit stays in IDs and goes in sizes.
    const auto number = [&](size_t& at, bool keep_marker) -> std::uint64_t {
        if (at >= size || data[at] == 0) return UINT64_MAX;
        int length = 1;
        while ((data[at] & (0x80 >> (length - 1))) == 0) ++length;
        std::uint64_t value = keep_marker ? data[at] : data[at] & (0xFF >> length);
        bool unknown = value == (0xFFu >> length);
        for (int i = 1; i < length; ++i) {
            if (at + static_cast<size_t>(i) >= size) return UINT64_MAX;
            value = (value << 8) | data[at + static_cast<size_t>(i)];
            unknown = unknown && data[at + static_cast<size_t>(i)] == 0xFF;
        }
        at += static_cast<size_t>(length);
        return !keep_marker && unknown ? UINT64_MAX - 1 : value;
    };
    constexpr std::uint64_t kSegment = 0x18538067, kCluster = 0x1F43B675, kTimestamp = 0xE7, kSimpleBlock = 0xA3,
                            kBlockGroup = 0xA0, kBlock = 0xA1;
    std::int64_t cluster_time = 0;
    int moved = 0;
    // Walks the elements in [at, end), going into the segment, clusters and block groups.
    const auto walk = [&](auto& self, size_t at, size_t end) -> bool {
        while (at < end) {
            const std::uint64_t id = number(at, true);
            const std::uint64_t length = number(at, false);
            if (id == UINT64_MAX || length == UINT64_MAX) return false;
            const size_t body = at;
            const size_t body_end = length == UINT64_MAX - 1 ? end : std::min<size_t>(end, body + length);
            if (id == kSegment || id == kCluster || id == kBlockGroup) {
                if (!self(self, body, body_end)) return false;
            } else if (id == kTimestamp) {
                cluster_time = 0;
                for (size_t i = body; i < body_end; ++i) cluster_time = (cluster_time << 8) | data[i];
            } else if (id == kSimpleBlock || id == kBlock) {
                size_t p = body;
                if (number(p, false) == track && p + 2 <= body_end) {
                    const auto relative = static_cast<std::int16_t>((data[p] << 8) | data[p + 1]);
                    if (cluster_time + relative >= from_ms) {
                        const auto shifted = static_cast<std::int16_t>(relative + shift_ms);
                        data[p] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(shifted) >> 8);
                        data[p + 1] = static_cast<std::uint8_t>(shifted);
                        ++moved;
                    }
                }
            }
            at = body_end;
        }
        return true;
    };
    if (!walk(walk, 0, size)) return -1;
    write_file(path, bytes);
    return moved;
}

}  // namespace tamsel::testing

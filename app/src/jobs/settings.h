#pragma once
// The user's choices: the Prefs record and its file, settings.json in the
// settings folder. Read once at start; every change writes the whole record
// again (to settings.json.tmp, then renamed over settings.json). The window
// saves through save_settings (jobs/queue.h), which tells the user of the
// first save of a run that fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace tamsel {

// The saved colour scheme. The window's own override (TAMSEL_APPEARANCE) is
// kept apart from it.
enum class Appearance : std::uint8_t { System, Light, Dark };

std::string_view appearance_key(Appearance appearance);  // "system", "light", "dark"

struct Prefs {
    std::string destination = "discord";  // a destination key
    double custom_megabytes = 25.0;
    std::string discord_tier = "free";
    std::string smaller_codec = "hevc";
    std::uint8_t concurrency = 1;  // 2 means two copies at a time; any other value one
    std::optional<std::filesystem::path> output_folder;  // none: beside the source
    Appearance appearance = Appearance::System;
    // Whether the program looks for updates by itself. It does only once the
    // user has answered the question about it (the window asks at the first
    // start) or turned the switch in Settings: until then nothing is sent.
    bool check_updates = false;
    std::optional<std::uint64_t> last_update_check;  // Unix seconds
    // The user has said yes or no to automatic update checks. A file from
    // before the question was asked has no such key: not answered.
    bool update_question_answered = false;

    bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();

// Whether automatic update checks may run: switched on, by the user's own
// answer.
bool automatic_update_checks(const Prefs& prefs);

// Reads settings.json from the settings folder; a missing or bad file gives
// the defaults as a whole, silently.
Prefs load_prefs();

// Writes the record whole. A failure leaves the previous file (or none) and
// gives the sentence that tells the user what stands in the way.
Result<void> save_prefs(const Prefs& prefs);

// Removes settings.json; a failure is ignored.
void delete_prefs();

// The path of settings.json.
std::filesystem::path prefs_path();

// The file's text for a record, exactly as save_prefs writes it; nothing when
// the record cannot be written.
std::optional<std::string> prefs_text(const Prefs& prefs);

// The record a file's text holds, or the reader's reason (kept from the user).
Result<Prefs> parse_prefs(std::string_view text);

// Reads the appearance value: a word, or an object whose only key is a word
// and whose value is null.
Result<Appearance> read_appearance(const nlohmann::json& value);

}  // namespace tamsel

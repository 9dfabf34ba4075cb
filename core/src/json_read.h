#pragma once
// A strict reader of JSON documents for the files the program reads
// (settings.json, the update server's release information).
//
// Beyond what the JSON library checks itself, it refuses a leading
// byte-order mark (the library would skip it), caps the nesting depth, and
// either refuses a key that occurs twice in one object or lets the later
// one win. Only space, tab, line feed and carriage return may surround the
// value.

#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tamsel {

enum class RepeatedKeys { Fail, LaterWins };

struct JsonReadOptions {
    int max_depth = 127;  // containers nested deeper than this fail
    RepeatedKeys repeated_keys = RepeatedKeys::Fail;
};

// The failure text is the reader's own description, for logs and tests.
Result<nlohmann::json> read_json(std::string_view text, JsonReadOptions options = {});

}  // namespace tamsel

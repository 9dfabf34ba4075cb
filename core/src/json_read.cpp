/*
 * Parses JSON text with nlohmann::json's callback parser. The callback follows container and key
 * events and throws a local Refused value to stop on nesting that is too deep or on a repeated
 * key. The catch blocks turn that, or any library exception, into a failure text. The stack of key
 * sets lives in each call, so calls share no state.
 */
#include "json_read.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tamsel {
namespace {

// Thrown out of the parse callback to stop parsing; it is kept apart from json::exception so its
// reason reaches the caller word for word.
struct Refused {
    std::string reason;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, JsonReadOptions options) {
    using json = nlohmann::json;
    if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark stands before the value");

    // Keys seen so far in each object that is open, innermost last.
    std::vector<std::set<std::string>> open_objects;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // `depth` counts the containers around this one.
                if (depth >= options.max_depth) {
                    throw Refused{fmt::format("the value is nested deeper than {} levels", options.max_depth)};
                }
                if (event == json::parse_event_t::object_start) open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (options.repeated_keys == RepeatedKeys::Fail && !open_objects.empty() &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw Refused{fmt::format("the key \"{}\" occurs twice", parsed.get<std::string>())};
                }
                break;
            default: break;
        }
        // True keeps every value, since refusing happens only by throwing.
        return true;
    };

    try {
        // Comments are not allowed here and are a parse error.
        return json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Refused& refused) {
        return fail(refused.reason);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
}

}  // namespace tamsel

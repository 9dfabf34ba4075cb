/*
 * Reads and writes release information as JSON. Both readers parse through read_json with a depth
 * limit and share read_required for the nine required keys. parse_release_info then takes optional
 * keys leniently, dropping what is mistyped, and answers every failure with one sentence.
 * read_manifest refuses repeated keys and any mistyped optional key, giving a reason.
 * write_manifest bypasses the JSON library and builds the text by hand, in a fixed key order and
 * indentation, escaping strings itself.
 */
#include "update/manifest.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_read.h"
#include "update/release.h"
#include "utf8.h"

namespace tamsel {
namespace {

using json = nlohmann::json;

// JSON nested deeper than this is refused by both readers.
constexpr int max_json_depth = 127;

// A whole number from 0 to 2^64 - 1 written without sign, fraction or
// exponent: exactly what the JSON library keeps as an unsigned integer.
std::optional<std::uint64_t> whole_number(const json& value) {
    // To the library, negative numbers, fractions and exponents are not unsigned integers, so 3 is
    // read but -3, 3.0 and 3e0 are not.
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<std::string> text_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    // Null for an absent key, so callers can tell a missing key from a mistyped one.
    return found == object.end() ? nullptr : &*found;
}

// Reads an `Artifact` with its four keys required and typed.
std::optional<Artifact> artifact_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Artifact artifact;
    const json* url = member(value, "url");
    const json* size = member(value, "size");
    const json* sha256 = member(value, "sha256");
    const json* signature = member(value, "signature");
    // Any one key missing or mistyped drops the whole artifact.
    if (url == nullptr || size == nullptr || sha256 == nullptr || signature == nullptr) return std::nullopt;
    if (!url->is_string() || !sha256->is_string() || !signature->is_string()) return std::nullopt;
    const std::optional<std::uint64_t> bytes = whole_number(*size);
    if (!bytes) return std::nullopt;
    artifact.url = url->get<std::string>();
    artifact.size = *bytes;
    artifact.sha256 = sha256->get<std::string>();
    artifact.signature = signature->get<std::string>();
    return artifact;
}

// The nine keys that every release information must have, typed as the
// lenient and the strict reader both require.
bool read_required(const json& object, Manifest& manifest) {
    // The two arrays pair by index, so text_keys[i] fills text_fields[i] and their orders must
    // stay matched.
    const char* const text_keys[] = {"app", "version", "minimumSystemVersion", "url", "sha256", "signature"};
    std::string* const text_fields[] = {&manifest.app, &manifest.version, &manifest.minimumSystemVersion,
                                        &manifest.url, &manifest.sha256, &manifest.signature};
    for (size_t i = 0; i < std::size(text_keys); ++i) {
        const json* value = member(object, text_keys[i]);
        // Fields before a bad key are already filled, but both callers discard the manifest when
        // this returns false.
        if (value == nullptr || !value->is_string()) return false;
        *text_fields[i] = value->get<std::string>();
    }
    const json* build = member(object, "build");
    const json* size = member(object, "size");
    if (build == nullptr || size == nullptr) return false;
    const std::optional<std::uint64_t> build_number = whole_number(*build);
    const std::optional<std::uint64_t> byte_count = whole_number(*size);
    if (!build_number || !byte_count) return false;
    manifest.build = *build_number;
    manifest.size = *byte_count;
    const json* architectures = member(object, "architectures");
    if (architectures == nullptr || !architectures->is_array()) return false;
    for (const json& element : *architectures) {
        // One non-string element fails the whole read; an empty list is accepted.
        if (!element.is_string()) return false;
        manifest.architectures.push_back(element.get<std::string>());
    }
    return true;
}

// Notes that say something: strings that are not blank once Unicode white
// space is trimmed, kept as written. Everything else is dropped.
std::vector<std::string> json_string_list(const json& items) {
    std::vector<std::string> texts;
    for (const json& item : items) {
        // Non-strings are skipped rather than failing the read.
        if (!item.is_string()) continue;
        const auto& text = item.get_ref<const std::string&>();
        // Text that is blank after trimming is dropped, but text that is kept keeps its
        // surrounding spaces.
        if (!trim_unicode_space(text).empty()) texts.push_back(text);
    }
    return texts;
}

// Escapes only quotes, backslashes and bytes below 0x20; every other byte, UTF-8 included, passes
// through unchanged.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // Through unsigned char, so bytes of 0x80 and above, negative where char is
                // signed, are not taken for control bytes.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Writes the entries of one object at `indent`, in order, each already
// rendered as a value text.
void write_object(std::string& out, const std::vector<std::pair<std::string_view, std::string>>& entries,
                  size_t indent) {
    out += "{\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        // Entries sit two spaces deeper than their braces; `indent` is the column of the closing
        // brace.
        out.append(indent + 2, ' ');
        write_string(out, entries[i].first);
        out += ": ";
        out += entries[i].second;
        // A comma follows every entry but the last.
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += '}';
}

std::string string_value(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

std::string list_value(const std::vector<std::string>& items, size_t indent) {
    // An empty list is written on one line as [].
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out.append(indent + 2, ' ');
        write_string(out, items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += ']';
    return out;
}

}  // namespace

Result<Manifest> parse_release_info(std::string_view body) {
    // Built up front so that every refusal below returns the same sentence.
    const ReleaseError unreadable =
        fail(fmt::format("The release information on {} can’t be read.", address_host(built_in_base_url())));
    // LaterWins: a key written twice takes its later value instead of failing.
    const Result<json> parsed = read_json(body, {max_json_depth, RepeatedKeys::LaterWins});
    if (!parsed || !parsed->is_object()) return unreadable;
    const json& object = *parsed;
    Manifest manifest;
    if (!read_required(object, manifest)) return unreadable;
    // Notes that are absent or not an array leave the list empty.
    if (const json* notes = member(object, "notes"); notes != nullptr && notes->is_array()) {
        manifest.notes = json_string_list(*notes);
    }
    // A non-string value becomes nullopt rather than a failure.
    if (const json* value = member(object, "publishedAt")) manifest.publishedAt = text_of(*value);
    if (const json* value = member(object, "displayName")) manifest.displayName = text_of(*value);
    if (const json* value = member(object, "critical"); value != nullptr && value->is_boolean()) {
        manifest.critical = value->get<bool>();
    }
    // An incomplete dmg becomes nullopt rather than a failure.
    if (const json* value = member(object, "dmg")) manifest.dmg = artifact_of(*value);
    return manifest;
}

std::string write_manifest(const Manifest& manifest) {
    std::vector<std::pair<std::string_view, std::string>> entries;
    entries.emplace_back("app", string_value(manifest.app));
    entries.emplace_back("version", string_value(manifest.version));
    // Numbers are written bare, without quotes.
    entries.emplace_back("build", fmt::format("{}", manifest.build));
    entries.emplace_back("minimumSystemVersion", string_value(manifest.minimumSystemVersion));
    // Indent 2 puts the closing bracket in line with the top object's keys and the items at 4.
    entries.emplace_back("architectures", list_value(manifest.architectures, 2));
    entries.emplace_back("url", string_value(manifest.url));
    entries.emplace_back("size", fmt::format("{}", manifest.size));
    entries.emplace_back("sha256", string_value(manifest.sha256));
    entries.emplace_back("signature", string_value(manifest.signature));
    // Absent optional texts are left out entirely, while notes and critical are always written.
    if (manifest.publishedAt) entries.emplace_back("publishedAt", string_value(*manifest.publishedAt));
    entries.emplace_back("notes", list_value(manifest.notes, 2));
    entries.emplace_back("critical", manifest.critical ? "true" : "false");
    if (manifest.displayName) entries.emplace_back("displayName", string_value(*manifest.displayName));
    if (manifest.dmg) {
        std::string dmg;
        write_object(dmg,
                     {{"url", string_value(manifest.dmg->url)},
                      {"size", fmt::format("{}", manifest.dmg->size)},
                      {"sha256", string_value(manifest.dmg->sha256)},
                      {"signature", string_value(manifest.dmg->signature)}},
                     2);
        entries.emplace_back("dmg", std::move(dmg));
    }
    std::string out;
    write_object(out, entries, 0);
    return out;
}

Result<Manifest> read_manifest(std::string_view bytes) {
    // Fail: a repeated key is an error here.
    const Result<json> parsed = read_json(bytes, {max_json_depth, RepeatedKeys::Fail});
    if (!parsed) return fail(parsed.error());
    const json& object = *parsed;
    // These reason strings are for tests; callers are shown no detail.
    if (!object.is_object()) return fail("the manifest is not a JSON object");
    Manifest manifest;
    if (!read_required(object, manifest)) return fail("a required key is missing or mistyped");
    if (const json* notes = member(object, "notes")) {
        if (!notes->is_array()) return fail("notes is not a list");
        for (const json& note : *notes) {
            if (!note.is_string()) return fail("a note is not a string");
            manifest.notes.push_back(note.get<std::string>());
        }
    }
    if (const json* critical = member(object, "critical")) {
        if (!critical->is_boolean()) return fail("critical is not true or false");
        manifest.critical = critical->get<bool>();
    }
    const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
        {"publishedAt", &manifest.publishedAt}, {"displayName", &manifest.displayName}};
    for (const auto& [key, field] : optional_texts) {
        const json* value = member(object, key);
        // A null value counts as absent, but any other non-string fails.
        if (value == nullptr || value->is_null()) continue;
        if (!value->is_string()) return fail(fmt::format("{} is not a string", key));
        *field = value->get<std::string>();
    }
    // A null dmg counts as absent; otherwise all four artifact keys must be present and typed.
    if (const json* dmg = member(object, "dmg"); dmg != nullptr && !dmg->is_null()) {
        manifest.dmg = artifact_of(*dmg);
        if (!manifest.dmg) return fail("dmg is not a complete file description");
    }
    return manifest;
}

}  // namespace tamsel

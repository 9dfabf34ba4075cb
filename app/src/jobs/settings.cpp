#include "jobs/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "descriptors.h"
#include "folders.h"
#include "json_read.h"
#include "utf8.h"

namespace tamsel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::array<Appearance, 3> kAppearances = {Appearance::System, Appearance::Light, Appearance::Dark};

// A JSON string, or nothing when the text is not UTF-8.
std::optional<std::string> json_string(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return json(std::string(text)).dump();
}

// The shortest text that reads back to the same value; a whole number keeps
// ".0" so that the file shows it is not a count.
std::string json_float(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

// Reads one field's value into the record; a value of the wrong kind fails
// the whole file.
using FieldReader = std::function<Result<void>(const json&, Prefs&)>;

Result<void> wrong_type(std::string_view key) { return fail(fmt::format("invalid type for `{}`", key)); }

Result<void> read_text(const json& value, std::string& into, std::string_view key) {
    if (!value.is_string()) return wrong_type(key);
    into = value.get<std::string>();
    return {};
}

struct Field {
    std::string_view key;
    FieldReader read;
};

const std::array<Field, 10>& fields() {
    static const std::array<Field, 10> kFields = {{
        {"destination", [](const json& v, Prefs& p) { return read_text(v, p.destination, "destination"); }},
        {"custom_megabytes",
         [](const json& v, Prefs& p) -> Result<void> {
             if (!v.is_number()) return wrong_type("custom_megabytes");
             const double megabytes = v.get<double>();
             // A number beyond the double range is no double the file could hold.
             if (!std::isfinite(megabytes)) return fail("`custom_megabytes` is out of range");
             p.custom_megabytes = megabytes;
             return {};
         }},
        {"discord_tier", [](const json& v, Prefs& p) { return read_text(v, p.discord_tier, "discord_tier"); }},
        {"smaller_codec", [](const json& v, Prefs& p) { return read_text(v, p.smaller_codec, "smaller_codec"); }},
        {"concurrency",
         [](const json& v, Prefs& p) -> Result<void> {
             if (!v.is_number_integer()) return wrong_type("concurrency");
             if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 255 : v.get<std::int64_t>() < 0) {
                 return fail("`concurrency` is out of range");
             }
             p.concurrency = static_cast<std::uint8_t>(v.get<std::int64_t>());
             return {};
         }},
        {"output_folder",
         [](const json& v, Prefs& p) -> Result<void> {
             if (v.is_null()) {
                 p.output_folder.reset();
             } else if (v.is_string()) {
                 // A relative folder would depend on where the program was started.
                 fs::path folder(v.get<std::string>());
                 if (!folder.is_absolute()) return fail("`output_folder` is not an absolute path");
                 p.output_folder = std::move(folder);
             } else {
                 return wrong_type("output_folder");
             }
             return {};
         }},
        {"appearance",
         [](const json& v, Prefs& p) -> Result<void> {
             Result<Appearance> appearance = read_appearance(v);
             if (!appearance) return appearance.failure();
             p.appearance = *appearance;
             return {};
         }},
        {"check_updates",
         [](const json& v, Prefs& p) -> Result<void> {
             if (!v.is_boolean()) return wrong_type("check_updates");
             p.check_updates = v.get<bool>();
             return {};
         }},
        {"last_update_check",
         [](const json& v, Prefs& p) -> Result<void> {
             if (v.is_null()) {
                 p.last_update_check.reset();
             } else if (v.is_number_unsigned()) {
                 p.last_update_check = v.get<std::uint64_t>();
             } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
                 p.last_update_check = 0;  // written "-0"
             } else {
                 return wrong_type("last_update_check");
             }
             return {};
         }},
        // Last, so that a list written before it existed still reads.
        {"update_question_answered",
         [](const json& v, Prefs& p) -> Result<void> {
             if (!v.is_boolean()) return wrong_type("update_question_answered");
             p.update_question_answered = v.get<bool>();
             return {};
         }},
    }};
    return kFields;
}

}  // namespace

std::string_view appearance_key(Appearance appearance) {
    switch (appearance) {
        case Appearance::System: return "system";
        case Appearance::Light: return "light";
        case Appearance::Dark: return "dark";
    }
    return "system";
}

Result<Appearance> read_appearance(const json& value) {
    auto from_word = [](const std::string& word) -> Result<Appearance> {
        for (Appearance appearance : kAppearances) {
            if (word == appearance_key(appearance)) return appearance;
        }
        return fail(fmt::format("unknown variant `{}`, expected one of `system`, `light`, `dark`", word));
    };
    if (value.is_string()) return from_word(value.get<std::string>());
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return from_word(value.begin().key());
    }
    return fail("invalid type for `appearance`");
}

Prefs default_prefs() { return Prefs{}; }

bool automatic_update_checks(const Prefs& prefs) { return prefs.check_updates && prefs.update_question_answered; }

fs::path prefs_path() { return settings_dir() / "settings.json"; }

std::optional<std::string> prefs_text(const Prefs& prefs) {
    const std::optional<std::string> destination = json_string(prefs.destination);
    const std::optional<std::string> tier = json_string(prefs.discord_tier);
    const std::optional<std::string> codec = json_string(prefs.smaller_codec);
    if (!destination || !tier || !codec) return std::nullopt;
    // A folder whose name is not UTF-8 cannot be stored in the file; it is
    // left out rather than make every later save fail.
    std::string folder = "null";
    if (prefs.output_folder) folder = json_string(prefs.output_folder->native()).value_or("null");
    // A size that is not a number would write null, which no later start
    // could read; the default is written instead.
    const double megabytes = std::isfinite(prefs.custom_megabytes) ? prefs.custom_megabytes : Prefs{}.custom_megabytes;

    return fmt::format(
        "{{\n"
        "  \"destination\": {},\n"
        "  \"custom_megabytes\": {},\n"
        "  \"discord_tier\": {},\n"
        "  \"smaller_codec\": {},\n"
        "  \"concurrency\": {},\n"
        "  \"output_folder\": {},\n"
        "  \"appearance\": \"{}\",\n"
        "  \"check_updates\": {},\n"
        "  \"last_update_check\": {},\n"
        "  \"update_question_answered\": {}\n"
        "}}",
        *destination, json_float(megabytes), *tier, *codec, prefs.concurrency, folder,
        appearance_key(prefs.appearance), prefs.check_updates ? "true" : "false",
        prefs.last_update_check ? fmt::format("{}", *prefs.last_update_check) : "null",
        prefs.update_question_answered ? "true" : "false");
}

Result<Prefs> parse_prefs(std::string_view text) {
    Result<json> document = read_json(text);
    if (!document) return document.failure();
    const json& root = *document;
    Prefs prefs = default_prefs();
    if (root.is_object()) {
        for (const Field& field : fields()) {
            const auto member = root.find(field.key);
            if (member == root.end()) continue;
            if (Result<void> read = field.read(*member, prefs); !read) return read.failure();
        }
        return prefs;
    }
    if (root.is_array()) {
        if (root.size() > fields().size()) return fail("the list holds more than ten values");
        for (size_t k = 0; k < root.size(); ++k) {
            if (Result<void> read = fields()[k].read(root[k], prefs); !read) return read.failure();
        }
        return prefs;
    }
    return fail("expected an object");
}

namespace {

// The settings file is small; anything larger is not ours and is not read.
constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

// The bytes of settings.json when it is a regular file of at most
// kMaxSettingsBytes. It is opened without blocking and checked after opening,
// so a FIFO, a device or a folder planted there is never read from.
std::optional<std::string> read_settings_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Result<std::string> text = read_bounded_file(fd, kMaxSettingsBytes);
    ::close(fd);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

}  // namespace

Prefs load_prefs() {
    const std::optional<std::string> text = read_settings_file(prefs_path());
    if (!text) return default_prefs();
    Result<Prefs> prefs = parse_prefs(*text);
    return prefs ? std::move(prefs).value() : default_prefs();
}

namespace {

// A path as the sentences below name it.
std::string path_text(const fs::path& path) { return name_in_sentence(path.native()); }

Failure not_written(const fs::path& path, int error) {
    // A folder at either name stays until the user moves it.
    if (error == EISDIR) {
        return fail(fmt::format("A folder is in the way at “{}”. Remove it, and your next change is saved.",
                                path_text(path)));
    }
    return fail(fmt::format("Tamsel couldn’t write “{}”: {}. Your changes last until Tamsel closes, and each "
                            "change tries again.",
                            path_text(path), errno_text(error)));
}

}  // namespace

Result<void> save_prefs(const Prefs& prefs) {
    const fs::path path = prefs_path();
    std::error_code made;
    fs::create_directories(path.parent_path(), made);
    if (made) return not_written(path.parent_path(), made.value());
    const std::optional<std::string> text = prefs_text(prefs);
    if (!text) return not_written(path, EILSEQ);

    // The temporary file is always made anew: whatever stands at its name
    // (a stale file, or a link planted there) is removed, never written
    // through.
    fs::path temporary = path;
    temporary.replace_extension("json.tmp");
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return not_written(temporary, errno);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return not_written(temporary, errno);
    int error = 0;
    if (const auto written = write_all(fd, *text); !written) error = written.failure().value();
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return not_written(temporary, error);
    // rename replaces a link at settings.json itself rather than following it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return not_written(path, errno);
    return {};
}

void delete_prefs() {
    std::error_code ignored;
    fs::remove(prefs_path(), ignored);
}

}  // namespace tamsel

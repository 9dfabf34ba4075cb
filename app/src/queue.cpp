/*
 * Builds the key a file sorts by, its name made valid UTF-8 and lower-cased through GLib, and
 * orders two paths by comparing those keys.
 */
#include "queue.h"

#include <glib.h>

#include <memory>

#include "utf8.h"

namespace tamsel {

std::string file_name_key(const std::filesystem::path& path) {
    const std::string name = to_valid_utf8(path.filename().native());
    // A path without a name, such as one ending in a slash, keeps the empty key.
    if (name.empty()) return name;
    const std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(name.c_str(), static_cast<gssize>(name.size())),
                                                          &g_free);
    // A null result from GLib leaves the name as it is.
    return lower ? std::string(lower.get()) : name;
}

bool compare_by_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    // std::string compares bytes as unsigned chars, and a prefix first.
    return file_name_key(a) < file_name_key(b);
}

}  // namespace tamsel

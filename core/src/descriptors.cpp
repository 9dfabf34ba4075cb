#include "descriptors.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tamsel {

Result<void, std::error_code> write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(descriptor, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::error_code(errno, std::generic_category());
        if (wrote == 0) return std::error_code(EIO, std::generic_category());
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

}  // namespace tamsel

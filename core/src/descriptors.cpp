/*
 * Wraps the raw write and read calls so that callers get a whole write or a whole bounded file.
 * Each loop retries after EINTR and carries on after short transfers. read_bounded_file checks the
 * open descriptor with fstat before reading, so its checks apply to what the descriptor refers to.
 */
#include "descriptors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "result.h"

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

Result<std::string> read_bounded_file(int descriptor, std::uint64_t cap, FileOwner owner) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return fail(errno_text(errno));
    if (!S_ISREG(info.st_mode) || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > cap ||
        (owner == FileOwner::ThisUser && info.st_uid != ::geteuid())) {
        return fail("not a regular file of the expected size");
    }
    // One byte more than the file holds shows that it grew meanwhile.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(errno_text(errno));
        // End of file stops the loop. A count other than the fstat size means the file shrank or
        // grew into the spare byte: a 10-byte file read as 11 bytes is refused.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (done != static_cast<std::size_t>(info.st_size)) return fail("the file changed while it was read");
    bytes.resize(done);
    return bytes;
}

}  // namespace tamsel

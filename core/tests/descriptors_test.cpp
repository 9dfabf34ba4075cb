/*
 * Checks read_bounded_file on six opened descriptors: regular files below, at and over a cap, an
 * empty file, a FIFO and a folder. The test opens and closes each descriptor itself, so the
 * function only reads from one it is handed.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace tamsel {
namespace {

// The one bounded read: a regular file up to its cap, read whole; anything
// else refused after it was opened, a FIFO without waiting for a writer.
TEST(BoundedRead, TakesARegularFileUpToItsCapAndNothingElse) {
    const testing::TempDir scratch;
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(scratch / name, std::ios::binary) << bytes;
        return scratch / name;
    };
    // A FIFO with no writer; the O_NONBLOCK in the open below lets the open return at once instead
    // of waiting for a writer.
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::filesystem::path path;
        std::uint64_t cap;
        std::optional<std::string> read;
    } cases[] = {
        {"a file below its cap", write("small", "abc"), 4, "abc"},
        {"a file at its cap", write("full", "abcd"), 4, "abcd"},
        {"an empty file", write("empty", ""), 4, ""},
        {"a file over its cap", write("large", "abcde"), 4, std::nullopt},
        {"a FIFO", scratch / "fifo", 4, std::nullopt},
        {"a folder", scratch.path(), 4096, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptor = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        const Result<std::string> read = read_bounded_file(descriptor, c.cap, FileOwner::ThisUser);
        ::close(descriptor);
        // On a mismatch the message shows whichever the Result holds: the bytes read or the error
        // text.
        ASSERT_EQ(read.ok(), c.read.has_value()) << (read ? *read : read.error());
        if (read) {
            EXPECT_EQ(*read, *c.read);
        } else {
            // Each refused case expects this one message, so a cap overrun and a wrong file type
            // give the same text.
            EXPECT_EQ(read.error(), "not a regular file of the expected size");
        }
    }
}

}  // namespace
}  // namespace tamsel

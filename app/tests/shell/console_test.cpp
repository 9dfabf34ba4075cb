#include "shell/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tamsel {
namespace {

bool is_dev_null(int descriptor) {
    struct stat opened {};
    struct stat null {};
    return ::fstat(descriptor, &opened) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
           opened.st_rdev == null.st_rdev;
}

// Runs `body` in a child process with the given standard descriptors closed
// and gives the child's exit code.
template <typename Body>
int in_child_without(std::initializer_list<int> closed, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (const int descriptor : closed) ::close(descriptor);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, OpensClosedStandardDescriptorsOnDevNull) {
    const int code = in_child_without({0, 2}, [] {
        keep_standard_descriptors_open();
        // A file opened now must not take a standard descriptor's number.
        const int file = ::open("/dev/zero", O_RDONLY);
        return is_dev_null(0) && is_dev_null(2) && file > 2 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(StandardDescriptors, LeavesOpenDescriptorsAlone) {
    const int code = in_child_without({1}, [] {
        const int pipe_write = [] {
            int ends[2];
            return ::pipe(ends) == 0 ? ends[1] : -1;  // ends[0] takes 1, the closed number
        }();
        keep_standard_descriptors_open();
        struct stat out {};
        return pipe_write > 1 && ::fstat(1, &out) == 0 && S_ISFIFO(out.st_mode) ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tamsel

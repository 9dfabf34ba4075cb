#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shell/shell.h"

namespace tamsel {

void keep_standard_descriptors_open() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the closed one.
        const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != descriptor) ::close(opened);
    }
}

}  // namespace tamsel

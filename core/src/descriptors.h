#pragma once
// Writing to a file descriptor the one way the program does it.

#include <string_view>
#include <system_error>

#include "result.h"

namespace tamsel {

// Writes every byte of `bytes` to `descriptor`, writing again after a short
// write or an interrupted one. A failure is the system's error; a write that
// takes nothing (which a file should never do) is EIO, so that no caller
// waits on it forever. Some bytes may have been written when it fails.
Result<void, std::error_code> write_all(int descriptor, std::string_view bytes);

}  // namespace tamsel

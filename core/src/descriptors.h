#pragma once
// Writing to a file descriptor, and reading a whole small file from one, the
// one way the program does each.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "result.h"

namespace tamsel {

// Writes every byte of `bytes` to `descriptor`, writing again after a short
// write or an interrupted one. A failure is the system's error; a write that
// takes nothing (which a file should never do) is EIO, so that no caller
// waits on it forever. Some bytes may have been written when it fails.
Result<void, std::error_code> write_all(int descriptor, std::string_view bytes);

// Who a file that is read whole must belong to.
enum class FileOwner { Anyone, ThisUser };

// Every byte of the regular file open at `descriptor`, when it holds at most
// `cap` bytes (and, with FileOwner::ThisUser, belongs to this process's
// user); the one bounded whole-file read of the program. The file is looked
// at after it was opened, so what was planted under its name is what is
// checked: the caller opens it with O_NONBLOCK (a FIFO or device never holds
// the read up) and, where a link must not be followed, O_NOFOLLOW. A file
// whose length changes while it is read is refused. The failure is a clause
// for the caller's sentence; the descriptor stays open.
Result<std::string> read_bounded_file(int descriptor, std::uint64_t cap, FileOwner owner = FileOwner::Anyone);

}  // namespace tamsel

#pragma once
// UTF-8 checks for text that comes from outside (file names, file contents).

#include <string>
#include <string_view>

namespace tamsel {

bool is_valid_utf8(std::string_view bytes);

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD. For display only: paths keep their own bytes.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tamsel

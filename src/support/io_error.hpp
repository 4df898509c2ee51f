#pragma once
#include <string>

namespace support {

// The system's description of an errno value, then " (os error N)". Every
// module reports file-system failures with this one text.
std::string io_error_text(int error_number);

// io_error_text(errno), read at the call.
std::string last_io_error();

}  // namespace support

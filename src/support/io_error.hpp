#pragma once
#include <string>

#include "support/result.hpp"

namespace support {

// The system's description of an errno value, then " (os error N)". Every
// module reports file-system failures with this one text.
std::string io_error_text(int error_number);

// io_error_text(errno), read at the call.
std::string last_io_error();

// A failure of the system's: its text as above, with its number.
Failure io_failure(int error_number);
Failure last_io_failure();

}  // namespace support

#pragma once

#include <string>

namespace lumarin {

// Raises std::invalid_argument when `input` names something on the file system
// that is not a regular file or a directory (a FIFO, a socket, a device): every
// rendition opens and reads the input on its own, so a stream that can be read
// only once would be split between them, or block the call for ever. Only looks
// at the file's type, never opens it. Anything else, a URL included, is left to
// the library.
void check_input_file(const std::string& input);

}  // namespace lumarin

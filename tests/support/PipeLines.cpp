// SPDX-License-Identifier: Apache-2.0
#include "tests/support/PipeLines.h"

#include <unistd.h>

namespace zarnith::testing {

// Appends the line feed, then loops because write may take fewer bytes than asked; it stops at the
// first call that returns zero or an error, leaving the rest unsent.
void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count <= 0)
            return;
        written += static_cast<std::size_t>(count);
    }
}

std::string readLine(int fd) {
    std::string line;
    char c;
    // Reads one byte at a time so nothing past the line feed is taken from the pipe; end or error
    // returns what was read so far.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

}  // namespace zarnith::testing

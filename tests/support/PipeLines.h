// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace zarnith::testing {

// One line each way over a pipe, for talking to a server forked into a child process so that its
// memory is not counted as the client's.
void writeLine(int fd, const std::string& line);
// The next line without its line feed; empty at the end of the pipe.
std::string readLine(int fd);

}  // namespace zarnith::testing

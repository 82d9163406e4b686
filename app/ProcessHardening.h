// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <system_error>

// The process holds the access token in memory. A core dump would write that memory to a file
// anyone with access to the dump can read, so the program gives up dumping before it reads the
// token.
namespace zarnith::ProcessHardening {

// Makes the process write no core file: its core size limit becomes zero (soft and hard, so no
// later change of the soft limit can bring dumps back) and the process is marked not dumpable,
// which also keeps other processes of the same user from attaching to it. Call before any thread
// starts. Returns the first step's failure; the other step is still taken.
std::error_code disableCoreDumps();

}  // namespace zarnith::ProcessHardening

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>

#include "protocol/Result.h"
#include "sync/FileSystem.h"

namespace zarnith {

// What decides whether a file held still while it was read: size and modification time, compared
// exactly, to the nanosecond.
struct FileStamp {
    std::int64_t size = 0;
    struct timespec modified {};

    bool operator==(const FileStamp& other) const {
        return size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

Result<FileStamp> stampOf(const FileSystem& files, int fd);

// The regular file at `rel` below the opened sync folder, reached as every file operation reaches
// it: no link on the way or at the end, any spelling of its names.
Result<Fd> openBeneath(const FileSystem& files, int root, const std::string& rel);

// Whether the name still leads to the file open at `fd`: one renamed over it (an editor's save)
// is not what the name holds now. ReadError::keptChanging when it does not.
std::error_code stillAtItsName(const FileSystem& files, int root, const std::string& rel, int fd);

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/Result.h"
#include "sync/FileSystem.h"

namespace zarnith::SafeFs {

// File operations below the sync folder that never follow a symbolic link inside it. Path checks
// on text cannot see links: "link/x" with link -> /home/user is plain text but names a file
// outside. Every operation here walks one component at a time from an opened directory and
// refuses a link on the way with ZarnithError::badPath; a link at the end is acted on itself.
// Platform errors come back as std::system_category codes, so their message is readable. Every
// operation acts through `files`, the platform's file operations or a stand-in for them.
//
// Names are found in any canonically equivalent spelling, as the engine's maps compare paths: a
// server's "café" in composed form names the file that the disk holds in decomposed form. Where one
// folder holds two entries that spell one name, neither is chosen and the result is
// SpellingError::twoSpellings, since acting on either could lose the other's content.

using zarnith::Fd;

// An entry of an opened directory: where a file operation acts.
struct Entry {
    Fd directory;
    std::string name;
};

enum class Parents { mustExist, create };

enum class SpellingError {
    twoSpellings = 1,  // two entries of one folder spell the name in different Unicode forms
};
const std::error_category& spellingErrorCategory();
inline std::error_code make_error_code(SpellingError e) { return {static_cast<int>(e), spellingErrorCategory()}; }

// The name under which `name` stands in `directory`: itself, or the one entry whose name is
// canonically equivalent to it. The name itself, its NFC and its NFD forms are looked up directly;
// the folder is listed only when none of them exists. Plain ASCII is taken as spelled. Absent in
// every spelling: the name as given. Two spellings present: SpellingError::twoSpellings.
Result<std::string> spellingOnDisk(const FileSystem& files, int directory, const std::string& name);

// Opens the sync folder itself. The folder may be reached through links: where it lives is the
// user's choice; only what lies below it is guarded.
Result<Fd> openRoot(const FileSystem& files, const std::filesystem::path& root);

// Opens the directory reached from `directory` through `names`, following no link. A link, a ".."
// or a name holding a NUL byte on the way is badPath; a missing directory is ENOENT unless
// `parents` is Parents::create, which makes it (a link planted meanwhile is still refused).
Result<Fd> openDirectoryBeneath(const FileSystem& files, int directory, std::span<const std::string> names,
                                Parents parents);

// The directory holding the last of `names` below `root`, opened as above, and that last name as
// spelled on disk (as given when it does not exist).
Result<Entry> locate(const FileSystem& files, const std::filesystem::path& root, std::span<const std::string> names,
                     Parents parents);
// The same below an opened root directory.
Result<Entry> locate(const FileSystem& files, int root, std::span<const std::string> names, Parents parents);

// Opens the regular file at the entry for reading, following no link and never waiting on a pipe;
// anything but a regular file is ReadError::notRegularFile, a link ELOOP.
Result<Fd> openRegularFile(const FileSystem& files, int directory, const std::string& name);

// The regular file at `file` (its folder reached through links if need be), opened as above.
Result<Fd> openRegularFile(const FileSystem& files, const std::filesystem::path& file);

// The status of the entry itself (a link is described, not followed); ENOENT when absent.
Result<FileStatus> statEntry(const FileSystem& files, int directory, const std::string& name);

// The status of the item named by `names` below `root`, following no link on the way or at the end.
Result<FileStatus> statBeneath(const FileSystem& files, const std::filesystem::path& root,
                               std::span<const std::string> names);

// Puts a file holding `bytes` at `name` in one rename, so that a reader finds the old item or the
// new file and never neither. The bytes go to `tempName` beside it first and are flushed to disk;
// `modified` (if given) is set on the new file before it appears; if it cannot be, nothing is
// replaced. The new file gets `permissions` less the process's umask. An empty directory at the
// entry is removed first (and made again should the rename fail); a directory with anything in it
// is left alone and the result is EISDIR. A link at the entry is replaced, not written through. On
// failure the temporary file is removed again.
std::error_code replaceFile(const FileSystem& files, int directory, const std::string& name, std::string_view bytes,
                            const std::string& tempName, const struct timespec* modified, unsigned permissions = 0666);
// The same for a file written already: `fromName` in `fromDirectory`, open for writing as `file`,
// on the same file system as `directory`. It is flushed and given `modified` before it moves;
// on failure it is removed. With `isPrepared`, both were done already and only the move is left.
std::error_code placeFile(const FileSystem& files, int fromDirectory, const std::string& fromName, int file,
                          int directory, const std::string& name, const struct timespec* modified,
                          bool isPrepared = false);

// Removes the entry: a file or a link itself, or a directory with everything below it, without ever
// following a link. Stops at the first failure and reports it.
std::error_code removeItem(const FileSystem& files, int directory, const std::string& name);

// Removes the empty directory at the entry; fails (ENOTEMPTY, ENOTDIR) for anything else.
std::error_code removeEmptyDirectory(const FileSystem& files, int directory, const std::string& name);

// `seconds` since 1970 as a timespec, with the nanoseconds in [0, 1e9) also for times before 1970.
struct timespec timespecFromSeconds(double seconds);

}  // namespace zarnith::SafeFs

template <>
struct std::is_error_code_enum<zarnith::SafeFs::SpellingError> : std::true_type {};

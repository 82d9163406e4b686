// SPDX-License-Identifier: Apache-2.0
#include "sync/SafeFs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "protocol/PathKey.h"
#include "protocol/SystemError.h"
#include "protocol/ZarnithError.h"
#include "sync/ReadError.h"

namespace zarnith::SafeFs {
namespace {

// A name that stands for one entry of one directory and for nothing else.
bool isPlainName(const std::string& name) {
    // "a/b", "", "." and ".." are refused, as is any name holding a NUL byte; "..." and ".hidden"
    // pass.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

class SpellingErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.SpellingError"; }
    // Only `twoSpellings` has its own text; any other code gets a generic message with its number.
    std::string message(int code) const override {
        if (static_cast<SpellingError>(code) == SpellingError::twoSpellings)
            return "Two items in one folder have this name in different Unicode spellings; rename one of them.";
        return "Unknown spelling error " + std::to_string(code) + ".";
    }
};

bool isLink(const FileSystem& files, int directory, const std::string& name) {
    // A name that cannot be examined counts as not a link, so the caller keeps the original error.
    const Result<FileStatus> status = files.status(directory, name);
    return status && status->type == EntryType::link;
}

// Whether an entry of that exact name exists; an error other than its absence is passed on.
Result<bool> entryExists(const FileSystem& files, int directory, const std::string& name) {
    // Absence gives false rather than an error, so a lookup over several spellings can go on after
    // a miss.
    const Result<FileStatus> status = files.status(directory, name);
    if (status)
        return true;
    if (status.error() == std::errc::no_such_file_or_directory)
        return false;
    return status.error();
}

// The names of the directory's entries that spell `name` in any form but plain ASCII, which is its
// own composed form and is looked up directly.
Result<std::vector<std::string>> equivalentEntries(const FileSystem& files, int directory, const std::string& name) {
    const Result<std::vector<FolderEntry>> entries = files.list(directory);
    if (!entries)
        return entries.error();
    // Each non-ASCII entry is brought to the same canonical form as `name` and compared; all
    // matches are kept so the caller can see that there is more than one.
    const std::string wanted = canonicalForm(name);
    std::vector<std::string> found;
    for (const FolderEntry& entry : *entries)
        if (!isAscii(entry.name) && canonicalForm(entry.name) == wanted)
            found.push_back(entry.name);
    return found;
}

// Resolves the name to its spelling on disk, then opens it as a folder. With `Parents::create` a
// missing folder is made with mode 0777 (less the process mask) and opened again.
Result<Fd> openChild(const FileSystem& files, int directory, const std::string& given, Parents parents) {
    if (!isPlainName(given))
        return ZarnithError::badPath;
    const Result<std::string> spelled = spellingOnDisk(files, directory, given);
    if (!spelled)
        return spelled.error();
    const std::string& name = *spelled;
    Result<Fd> child = files.openChildFolder(directory, name);
    if (!child && child.error() == std::errc::no_such_file_or_directory && parents == Parents::create) {
        // `file_exists` is accepted: a folder made by someone else between the open and this call
        // is simply opened on the retry.
        if (const std::error_code error = files.makeFolder(directory, name, 0777);
            error && error != std::errc::file_exists)
            return error;
        child = files.openChildFolder(directory, name);
    }
    if (child)
        return child;
    const std::error_code error = child.error();
    // Opening a link as a folder without following it reads as "not a directory"; tell the two apart.
    if ((error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels) &&
        isLink(files, directory, name))
        return ZarnithError::badPath;
    return error;
}

// Recurses through `removeItem`, which calls back here for sub-folders. The first error stops the
// walk, leaving whatever was already removed gone.
std::error_code removeDirectoryTree(const FileSystem& files, int parent, const std::string& name) {
    Result<Fd> directory = files.openChildFolder(parent, name);
    if (!directory)
        return directory.error();
    // Names first, removal after: what a listing shows of a directory changing under it is unspecified.
    const Result<std::vector<FolderEntry>> entries = files.list(directory->get());
    if (!entries)
        return entries.error();
    for (const FolderEntry& child : *entries)
        if (const std::error_code error = removeItem(files, directory->get(), child.name))
            return error;
    return files.removeFolder(parent, name);
}

}  // namespace

// One static instance, so that error codes from this category compare equal wherever they are
// made.
const std::error_category& spellingErrorCategory() {
    static const SpellingErrorCategory category;
    return category;
}

// An ASCII name is returned without touching the disk. Otherwise the given, canonical and
// decomposed spellings are tried without duplicates, and each one that exists is collected.
Result<std::string> spellingOnDisk(const FileSystem& files, int directory, const std::string& name) {
    if (isAscii(name))
        return name;
    std::vector<std::string> spellings = {name};
    for (std::string form : {canonicalForm(name), decomposedForm(name)})
        if (std::find(spellings.begin(), spellings.end(), form) == spellings.end())
            spellings.push_back(std::move(form));
    std::vector<std::string> present;
    for (const std::string& spelling : spellings) {
        const Result<bool> exists = entryExists(files, directory, spelling);
        if (!exists)
            return exists.error();
        if (*exists)
            present.push_back(spelling);
    }
    if (present.empty()) {
        // Some other mix of composed and decomposed characters, or none at all.
        Result<std::vector<std::string>> listed = equivalentEntries(files, directory, name);
        if (!listed)
            return listed.error();
        present = std::move(listed.value());
    }
    // For example, a composed "é" and a decomposed "é" side by side in one folder: both exist, and
    // the call fails rather than pick one.
    if (present.size() > 1)
        return make_error_code(SpellingError::twoSpellings);
    // With no match, the given spelling is returned, so that a caller that creates the entry uses
    // it as it was given.
    return present.empty() ? name : present.front();
}

Result<Fd> openRoot(const FileSystem& files, const std::filesystem::path& root) { return files.openFolder(root); }

Result<Fd> openDirectoryBeneath(const FileSystem& files, int directory, std::span<const std::string> names,
                                Parents parents) {
    // Opening "." gives a new descriptor that the caller owns, even when `names` is empty; each
    // step replaces the previous one, which is closed as `current` moves on.
    Result<Fd> current = files.openChildFolder(directory, ".");
    if (!current)
        return current.error();
    for (const std::string& name : names) {
        Result<Fd> next = openChild(files, current->get(), name, parents);
        if (!next)
            return next.error();
        current = std::move(next);
    }
    return current;
}

Result<Entry> locate(const FileSystem& files, const std::filesystem::path& root, std::span<const std::string> names,
                     Parents parents) {
    // The last name is checked here because only the folders before it go through `openChild`'s
    // check.
    if (names.empty() || !isPlainName(names.back()))
        return ZarnithError::badPath;
    Result<Fd> rootDirectory = openRoot(files, root);
    if (!rootDirectory)
        return rootDirectory.error();
    // The root descriptor is needed only while the folders are walked; the Entry keeps its own
    // descriptor for the parent folder.
    return locate(files, rootDirectory->get(), names, parents);
}

Result<Entry> locate(const FileSystem& files, int root, std::span<const std::string> names, Parents parents) {
    if (names.empty() || !isPlainName(names.back()))
        return ZarnithError::badPath;
    // Every name but the last is a folder to open, or to create under `Parents::create`.
    Result<Fd> directory = openDirectoryBeneath(files, root, names.first(names.size() - 1), parents);
    if (!directory)
        return directory.error();
    Result<std::string> name = spellingOnDisk(files, directory->get(), names.back());
    if (!name)
        return name.error();
    // The name is the spelling found on disk, or the given one if no entry exists yet.
    return Entry{std::move(directory.value()), std::move(name.value())};
}

Result<Fd> openRegularFile(const FileSystem& files, int directory, const std::string& name) {
    if (!isPlainName(name))
        return ZarnithError::badPath;
    Result<Fd> file = files.openForReading(directory, name);
    if (!file)
        return file.error();
    // The type is checked on the descriptor that was opened, so it describes the very object that
    // will be read, not whatever sits under the name by then.
    const Result<FileStatus> status = files.status(file->get());
    if (!status)
        return status.error();
    if (!status->isFile())
        return make_error_code(ReadError::notRegularFile);
    return file;
}

Result<Fd> openRegularFile(const FileSystem& files, const std::filesystem::path& file) {
    // A bare file name is looked up in the current directory.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const Result<Fd> directory = files.openFolder(folder);
    if (!directory)
        return directory.error();
    return openRegularFile(files, directory->get(), file.filename().string());
}

Result<FileStatus> statEntry(const FileSystem& files, int directory, const std::string& name) {
    return files.status(directory, name);
}

Result<FileStatus> statBeneath(const FileSystem& files, const std::filesystem::path& root,
                               std::span<const std::string> names) {
    // `Parents::mustExist` means a status lookup never creates a folder along the path.
    Result<Entry> entry = locate(files, root, names, Parents::mustExist);
    if (!entry)
        return entry.error();
    return statEntry(files, entry->directory.get(), entry->name);
}

std::error_code placeFile(const FileSystem& files, int fromDirectory, const std::string& fromName, int file,
                          int directory, const std::string& name, const struct timespec* modified, bool isPrepared) {
    if (!isPlainName(name) || !isPlainName(fromName))
        return systemError(EINVAL);
    auto discard = [&](std::error_code error) {
        (void)files.removeFile(fromDirectory, fromName);
        return error;
    };
    if (modified && !isPrepared) {
        // Set before the rename, so that the file never shows up with the time of the write. A
        // file left with the time of the write would read to the next scan as a newer local edit.
        if (const std::error_code error = files.setModified(file, *modified))
            return discard(error);
    }
    if (!isPrepared) {
        if (const std::error_code error = files.flush(file))
            return discard(error);
    }

    // A rename replaces files and links but not directories; an empty one holds nothing to lose.
    const Result<FileStatus> existing = statEntry(files, directory, name);
    const bool removedDirectory = existing && existing->isFolder();
    if (removedDirectory) {
        if (const std::error_code error = files.removeFolder(directory, name))
            return discard(error == std::errc::directory_not_empty || error == std::errc::file_exists
                               ? systemError(EISDIR)
                               : error);
    }
    if (const std::error_code error = files.rename(fromDirectory, fromName, directory, name)) {
        // If the rename fails after a folder was removed, the folder is made again (an error code
        // of zero means success) and given back its old permissions.
        if (removedDirectory && !files.makeFolder(directory, name, 0700))
            (void)files.setPermissions(directory, name, existing->permissions);
        return discard(error);
    }
    return {};
}

std::error_code replaceFile(const FileSystem& files, int directory, const std::string& name, std::string_view bytes,
                            const std::string& tempName, const struct timespec* modified, unsigned permissions) {
    if (!isPlainName(name) || !isPlainName(tempName))
        return systemError(EINVAL);
    // A link planted under the temporary name is refused, not written through.
    Result<Fd> file = files.createFile(directory, tempName, permissions);
    if (!file)
        return file.error();
    if (const std::error_code error = files.write(file->get(), bytes)) {
        (void)files.removeFile(directory, tempName);
        return error;
    }
    return placeFile(files, directory, tempName, file->get(), directory, name, modified);
}

std::error_code removeItem(const FileSystem& files, int directory, const std::string& name) {
    if (!isPlainName(name))
        return systemError(EINVAL);
    const Result<FileStatus> status = statEntry(files, directory, name);
    if (!status)
        return status.error();
    // Folders go with everything in them; any other entry is removed as a file.
    if (status->isFolder())
        return removeDirectoryTree(files, directory, name);
    return files.removeFile(directory, name);
}

std::error_code removeEmptyDirectory(const FileSystem& files, int directory, const std::string& name) {
    if (!isPlainName(name))
        return systemError(EINVAL);
    // Fails when the folder still holds entries; nothing is removed recursively.
    return files.removeFolder(directory, name);
}

struct timespec timespecFromSeconds(double seconds) {
    // Nanoseconds stay in [0, 1e9). 1.9999999999 rounds to 1e9 ns and carries over to {2, 0}.
    // -1.25 gives floor -2 with 0.75 left, so {-2, 750000000}.
    const double whole = std::floor(seconds);
    auto nanoseconds = std::llround((seconds - whole) * 1e9);
    auto wholeSeconds = static_cast<time_t>(whole);
    if (nanoseconds >= 1'000'000'000) {
        wholeSeconds += 1;
        nanoseconds -= 1'000'000'000;
    }
    return {wholeSeconds, static_cast<long>(nanoseconds)};
}

}  // namespace zarnith::SafeFs

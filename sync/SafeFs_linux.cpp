/*
 * Carries out the sync folder's file operations with Linux `*at` calls, anchored on directory
 * descriptors rather than path text. `openRoot` opens the anchor. `openDirectoryBeneath` then
 * steps through each component with `openChild`, which first resolves the name's on-disk spelling
 * with `spellingOnDisk` and then opens it with O_NOFOLLOW. `locate` bundles the last directory and
 * the resolved name into an `Entry`, whose descriptor and name feed `statEntry`,
 * `openRegularFile`, `replaceFile` and `removeItem`. Failures come back as `std::error_code`
 * values built from errno, `ZarnithError::badPath` or `SpellingError`.
 */
#include "sync/SafeFs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "protocol/PathKey.h"
#include "protocol/ZarnithError.h"
#include "sync/ReadError.h"

namespace zarnith::SafeFs {
namespace {

std::error_code systemError(int code) { return {code, std::system_category()}; }
// Reads errno as it stands at the call, so it must run before any other call that could overwrite
// errno.
std::error_code lastError() { return systemError(errno); }

// A name that stands for one entry of one directory and for nothing else.
bool isPlainName(const std::string& name) {
    // Accepts a name only if it resolves to a single entry of one directory. For example, "a/b" is
    // refused because `openat` would walk two components and skip the per-component link check. An
    // embedded NUL is refused because `c_str()` would silently cut the name short.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

class SpellingErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.SpellingError"; }
    // Any code other than `twoSpellings` still produces a message, with the number in it, rather
    // than failing.
    std::string message(int code) const override {
        if (static_cast<SpellingError>(code) == SpellingError::twoSpellings)
            return "Two items in one folder have this name in different Unicode spellings; rename one of them.";
        return "Unknown spelling error " + std::to_string(code) + ".";
    }
};

bool isLink(int directory, const std::string& name) {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes this describe the entry itself. A failed `fstatat` counts as "not
    // a link".
    return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Whether an entry of that exact name exists; an error other than its absence is passed on.
Result<bool> entryExists(int directory, const std::string& name) {
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return lastError();
}

// The names of the directory's entries that spell `name` in any form but plain ASCII, which is its
// own composed form and is looked up directly.
Result<std::vector<std::string>> equivalentEntries(int directory, const std::string& name) {
    // An O_PATH descriptor cannot be listed; the directory is opened again for reading.
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    DIR* listing = fdopendir(fd);
    if (!listing) {
        const std::error_code error = lastError();
        close(fd);
        return error;
    }
    const std::string wanted = canonicalForm(name);
    std::vector<std::string> found;
    std::error_code error;
    for (;;) {
        // `readdir` returns null both at the end of the listing and on error. Only a cleared errno
        // tells the two apart.
        errno = 0;
        const dirent* item = readdir(listing);
        if (!item) {
            if (errno != 0)
                error = lastError();
            break;
        }
        const std::string_view entry = item->d_name;
        if (!isAscii(entry) && canonicalForm(entry) == wanted)
            found.emplace_back(entry);
    }
    // `closedir` also closes `fd`, which `fdopendir` took over. That is why `fd` is closed by hand
    // only when `fdopendir` fails.
    closedir(listing);
    if (error)
        return error;
    return found;
}

// Checks the name, resolves its spelling on disk, then opens it as an O_PATH directory without
// following a link. When `parents` allows it, a missing directory is made and opened again.
Result<Fd> openChild(int directory, const std::string& given, Parents parents) {
    if (!isPlainName(given))
        return ZarnithError::badPath;
    const Result<std::string> spelled = spellingOnDisk(directory, given);
    if (!spelled)
        return spelled.error();
    const std::string& name = *spelled;
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(directory, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && parents == Parents::create) {
        // EEXIST is tolerated because another process may make the directory between the failed
        // open and `mkdirat`. The reopen still uses O_NOFOLLOW, so a link planted in that gap
        // fails there. The mode 0777 is reduced by the umask.
        if (mkdirat(directory, name.c_str(), 0777) != 0 && errno != EEXIST)
            return lastError();
        fd = openat(directory, name.c_str(), flags);
    }
    if (fd >= 0)
        return Fd(fd);
    const int error = errno;
    // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory"; tell the two apart.
    if ((error == ENOTDIR || error == ELOOP) && isLink(directory, name))
        return ZarnithError::badPath;
    return systemError(error);
}

std::error_code removeDirectoryTree(int parent, const std::string& name) {
    // O_NOFOLLOW makes this open fail if the directory was swapped for a link after the caller's
    // `stat`, instead of listing the link's target.
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    DIR* listing = fdopendir(fd);
    if (!listing) {
        const std::error_code error = lastError();
        close(fd);
        return error;
    }
    // Names first, removal after: what readdir shows of a directory changing under it is unspecified.
    std::vector<std::string> names;
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(listing);
        if (!item) {
            if (errno != 0)
                error = lastError();
            break;
        }
        const std::string child = item->d_name;
        if (child != "." && child != "..")
            names.push_back(child);
    }
    for (const std::string& child : names) {
        if (error)
            break;
        // Calls back into `removeItem`, so subdirectories are removed recursively, one stack level
        // per level of the tree. Once an error is set, including a `readdir` error, the remaining
        // children are skipped.
        error = removeItem(dirfd(listing), child);
    }
    closedir(listing);
    if (error)
        return error;
    // The directory's own entry is removed only after every child is gone. Until then
    // `AT_REMOVEDIR` would fail.
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : lastError();
}

std::error_code writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // `write` may accept fewer bytes than asked. The loop drops what was written and retries
        // the rest, and also retries after EINTR.
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0)
        close(fd_);
}

// Closes the descriptor held here before taking the other's. The self-check keeps `x =
// std::move(x)` from closing a live descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

const std::error_category& spellingErrorCategory() {
    // A single instance for the whole process, so error codes of this category compare equal
    // across calls.
    static const SpellingErrorCategory category;
    return category;
}

// Worked case: a composed "café" gives the candidate list {name, NFD}, since NFC equals the name
// and is deduplicated. If only the NFD entry exists, that spelling is returned. If both exist, the
// result is `twoSpellings`. If neither exists, the folder is listed.
Result<std::string> spellingOnDisk(int directory, const std::string& name) {
    if (isAscii(name))
        return name;
    std::vector<std::string> spellings = {name};
    for (std::string form : {canonicalForm(name), decomposedForm(name)})
        if (std::find(spellings.begin(), spellings.end(), form) == spellings.end())
            spellings.push_back(std::move(form));
    std::vector<std::string> present;
    for (const std::string& spelling : spellings) {
        const Result<bool> exists = entryExists(directory, spelling);
        if (!exists)
            return exists.error();
        if (*exists)
            present.push_back(spelling);
    }
    if (present.empty()) {
        // Some other mix of composed and decomposed characters, or none at all.
        Result<std::vector<std::string>> listed = equivalentEntries(directory, name);
        if (!listed)
            return listed.error();
        present = std::move(listed.value());
    }
    if (present.size() > 1)
        return make_error_code(SpellingError::twoSpellings);
    // With no equivalent entry at all, the caller's spelling is returned, so a file made next is
    // created under that spelling.
    return present.empty() ? name : present.front();
}

Result<Fd> openRoot(const std::filesystem::path& root) {
    // There is no O_NOFOLLOW here, so links leading to the root are followed. The O_PATH
    // descriptor can only anchor `*at` calls; it cannot be read or listed.
    const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    return Fd(fd);
}

Result<Fd> openDirectoryBeneath(int directory, std::span<const std::string> names, Parents parents) {
    // Reopening "." gives this function its own descriptor, so the caller's `directory` stays open
    // and untouched. With empty `names`, that copy is what is returned.
    const int fd = openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    Fd current(fd);
    for (const std::string& name : names) {
        Result<Fd> next = openChild(current.get(), name, parents);
        if (!next)
            return next.error();
        // Move-assigning closes the previous level's descriptor, so only one directory is held
        // open during the walk.
        current = std::move(next.value());
    }
    return current;
}

Result<Entry> locate(const std::filesystem::path& root, std::span<const std::string> names, Parents parents) {
    // Only the final name is checked here. `openChild` checks the earlier components, and
    // `spellingOnDisk` checks none.
    if (names.empty() || !isPlainName(names.back()))
        return ZarnithError::badPath;
    Result<Fd> rootDirectory = openRoot(root);
    if (!rootDirectory)
        return rootDirectory.error();
    return locate(rootDirectory->get(), names, parents);
}

Result<Entry> locate(int root, std::span<const std::string> names, Parents parents) {
    if (names.empty() || !isPlainName(names.back()))
        return ZarnithError::badPath;
    Result<Fd> directory = openDirectoryBeneath(root, names.first(names.size() - 1), parents);
    if (!directory)
        return directory.error();
    Result<std::string> name = spellingOnDisk(directory->get(), names.back());
    if (!name)
        return name.error();
    return Entry{std::move(directory.value()), std::move(name.value())};
}

Result<Fd> openRegularFile(int directory, const std::string& name) {
    if (!isPlainName(name))
        return ZarnithError::badPath;
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. O_NOFOLLOW makes a link fail
    // with ELOOP. The `fstat` below checks the object actually opened, not a name that could
    // change in the meantime.
    const int fd = openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    Fd file(fd);
    struct stat status {};
    if (fstat(file.get(), &status) != 0)
        return lastError();
    if (!S_ISREG(status.st_mode))
        return make_error_code(ReadError::notRegularFile);
    return file;
}

Result<struct stat> statEntry(int directory, const std::string& name) {
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return status;
}

Result<struct stat> statBeneath(const std::filesystem::path& root, std::span<const std::string> names) {
    Result<Entry> entry = locate(root, names, Parents::mustExist);
    if (!entry)
        return entry.error();
    return statEntry(entry->directory.get(), entry->name);
}

std::error_code replaceFile(int directory, const std::string& name, std::string_view bytes,
                            const std::string& tempName, const struct timespec* modified) {
    // A bad name is reported as EINVAL here, unlike the badPath used by the lookups.
    if (!isPlainName(name) || !isPlainName(tempName))
        return systemError(EINVAL);
    // O_NOFOLLOW: a link planted under the temporary name is refused, not written through.
    const int fd = openat(directory, tempName.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return lastError();
    Fd file(fd);
    // Every failure after the temporary file exists goes through this, which unlinks the temporary
    // name before returning the error.
    auto discard = [&](std::error_code error) {
        unlinkat(directory, tempName.c_str(), 0);
        return error;
    };
    if (const std::error_code error = writeAll(file.get(), bytes))
        return discard(error);
    if (modified) {
        // Set before the rename, so that the file never shows up with the time of the write. A
        // file left with the time of the write would read to the next scan as a newer local edit.
        const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
        if (futimens(file.get(), times) != 0)
            return discard(lastError());
    }
    // The bytes are flushed before the rename, so the final name never points at data that has not
    // reached the disk.
    if (fsync(file.get()) != 0)
        return discard(lastError());
    // Closes the temporary file before it is renamed into place.
    file = Fd();

    // A rename replaces files and links but not directories; an empty one holds nothing to lose.
    const Result<struct stat> existing = statEntry(directory, name);
    // A failed `stat`, for example because nothing is at the entry yet, leaves this false, and the
    // rename goes ahead.
    const bool removedDirectory = existing && S_ISDIR(existing->st_mode);
    if (removedDirectory && unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0)
        return discard(errno == ENOTEMPTY || errno == EEXIST ? systemError(EISDIR) : lastError());
    if (renameat(directory, tempName.c_str(), directory, name.c_str()) != 0) {
        const std::error_code error = lastError();
        // Makes the removed directory again and restores only its permission bits; its owner and
        // times are not restored.
        if (removedDirectory && mkdirat(directory, name.c_str(), 0700) == 0)
            fchmodat(directory, name.c_str(), existing->st_mode & 07777, 0);
        return discard(error);
    }
    return {};
}

std::error_code removeItem(int directory, const std::string& name) {
    if (!isPlainName(name))
        return systemError(EINVAL);
    const Result<struct stat> status = statEntry(directory, name);
    if (!status)
        return status.error();
    // Because `statEntry` does not follow links, a link to a directory is unlinked itself rather
    // than descended into.
    if (S_ISDIR(status->st_mode))
        return removeDirectoryTree(directory, name);
    return unlinkat(directory, name.c_str(), 0) == 0 ? std::error_code() : lastError();
}

std::error_code removeEmptyDirectory(int directory, const std::string& name) {
    if (!isPlainName(name))
        return systemError(EINVAL);
    return unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : lastError();
}

struct timespec timespecFromSeconds(double seconds) {
    const double whole = std::floor(seconds);
    // Example: -1.25 floors to -2, leaving 0.75, which gives {-2, 750000000}. A fraction such as
    // 0.9999999999 rounds up to 1e9 nanoseconds, which is carried into the seconds just below.
    auto nanoseconds = std::llround((seconds - whole) * 1e9);
    auto wholeSeconds = static_cast<time_t>(whole);
    if (nanoseconds >= 1'000'000'000) {
        wholeSeconds += 1;
        nanoseconds -= 1'000'000'000;
    }
    return {wholeSeconds, static_cast<long>(nanoseconds)};
}

}  // namespace zarnith::SafeFs

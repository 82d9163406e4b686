// SPDX-License-Identifier: Apache-2.0
#include "tests/support/FaultyFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace zarnith::testing {
namespace {

namespace fs = std::filesystem;

// Wraps an errno value as a system_category error.
std::error_code systemError(int code) { return {code, std::system_category()}; }

// Whether `item` lies inside `folder`, at any depth.
bool isInside(const fs::path& item, const fs::path& folder) {
    // Compares path components, not characters. With folder "/a/b": "/a/b/c" is inside, while
    // "/a/b" itself and "/a/bc" are not.
    const auto [left, right] = std::mismatch(folder.begin(), folder.end(), item.begin(), item.end());
    return left == folder.end() && right != item.end();
}

fs::path normal(const fs::path& path) {
    // Resolves "." and ".." without touching the disk, so paths built in different ways compare
    // equal as keys of `withheld_` and `folders_`.
    fs::path result = path.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!result.empty() && !result.has_filename())
        result = result.parent_path();
    return result;
}

}  // namespace

const FileSystem& fileSystemUnderTest() {
    // Chosen once, on the first call; later changes to the environment variable have no effect.
    static const FileSystem& chosen = []() -> const FileSystem& {
        const char* name = std::getenv("ZARNITH_TEST_FILE_SYSTEM");
        return name && std::string_view(name) == "posix" ? posixFileSystem() : platformFileSystem();
    }();
    return chosen;
}

std::shared_ptr<const FileSystem> sharedFileSystemUnderTest() {
    // Static, so owned by nobody.
    return std::shared_ptr<const FileSystem>(std::shared_ptr<void>(), &fileSystemUnderTest());
}

std::string_view nameOf(FileOp kind) {
    // Listed in the enum's order. at() throws std::out_of_range for `count` or any value past it.
    constexpr std::array<std::string_view, static_cast<std::size_t>(FileOp::count)> names = {
        "open", "create", "list", "stat", "read", "write", "setTime", "flush", "rename", "remove", "makeFolder"};
    return names.at(static_cast<std::size_t>(kind));
}

// Resets the counter of that kind, so `nth` counts from the next call, and replaces any earlier
// fault of that kind. With nth 2 and times 3, calls 2 to 4 fail; with times 0, last falls below
// first and no call fails.
void FaultyFileSystem::failNth(FileOp kind, int nth, std::errc error, int times) {
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::size_t>(kind);
    counts_[index] = 0;
    faults_[index] = Fault{nth, nth + times - 1, error};
}

int FaultyFileSystem::count(FileOp kind) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<std::size_t>(kind)];
}

// Leaves the pending hold, the afterRead hook and the descriptor-to-folder map as they are.
void FaultyFileSystem::reset() {
    std::lock_guard lock(mutex_);
    counts_ = {};
    faults_ = {};
    withheld_.clear();
}

void FaultyFileSystem::withhold(const fs::path& folder, unsigned permissions) {
    // Keeps only the owner bits: 0500 gives 5 (read and search, no write), and 0700 gives 7, which
    // drops the entry.
    const unsigned owner = (permissions >> 6) & 07;
    std::lock_guard lock(mutex_);
    if (owner == 07)
        withheld_.erase(normal(folder));
    else
        withheld_[normal(folder)] = owner;
}

std::unique_ptr<FaultyFileSystem::Hold> FaultyFileSystem::holdNth(FileOp kind, int nth) {
    std::lock_guard lock(mutex_);
    auto state = std::make_shared<Hold::State>();
    // The target is an absolute call number, the current count plus `nth`, and only one hold is
    // kept: a new one replaces the last. The call and the Hold share `State`, so either may
    // outlive the other.
    held_ = HeldCall{kind, counts_[static_cast<std::size_t>(kind)] + nth, state};
    return std::make_unique<Hold>(std::move(state));
}

// Returns the predicate's value, so a timeout before arrival gives false.
bool FaultyFileSystem::Hold::waitUntilArrived(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->arrived; });
}

void FaultyFileSystem::Hold::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

// Every call is counted first, even one that is later held, failed or refused.
std::error_code FaultyFileSystem::check(FileOp kind, const std::optional<fs::path>& item, unsigned needOnItem,
                                        unsigned needOnFolder) const {
    std::unique_lock lock(mutex_);
    const auto index = static_cast<std::size_t>(kind);
    const int call = ++counts_[index];
    if (held_ && held_->kind == kind && held_->call == call) {
        const std::shared_ptr<Hold::State> held = std::move(held_->state);
        held_.reset();
        // The main mutex is dropped while the call is held, so calls on other threads go on and
        // the test can release the hold. The mutex is taken again before the faults are read.
        lock.unlock();
        std::unique_lock heldLock(held->mutex);
        held->arrived = true;
        held->changed.notify_all();
        held->changed.wait(heldLock, [&] { return held->released; });
        heldLock.unlock();
        lock.lock();
    }
    const Fault& fault = faults_[index];
    // The default Fault, first 0 and last -1, covers no call.
    if (call >= fault.first && call <= fault.last)
        return systemError(static_cast<int>(fault.error));
    if (!item)
        return {};
    for (const auto& [folder, allowed] : withheld_) {
        // Three tests: anything below the folder needs search; the folder itself needs what the
        // call asks of it; an entry directly in it needs what the call asks of its folder. With
        // 0500 withheld on "/x", creating "/x/f" needs write (2), and 2 & ~5 is 2, so the call is
        // refused.
        const bool refused = (isInside(*item, folder) && !(allowed & maySearch)) ||
                             (*item == folder && (needOnItem & ~allowed) != 0) ||
                             (item->parent_path() == folder && (needOnFolder & ~allowed) != 0);
        if (refused)
            return systemError(EACCES);
    }
    return {};
}

std::optional<fs::path> FaultyFileSystem::folderOf(int fd) const {
    std::lock_guard lock(mutex_);
    const auto found = folders_.find(fd);
    if (found == folders_.end())
        return std::nullopt;
    return found->second;
}

std::optional<fs::path> FaultyFileSystem::inside(int directory, const std::string& name) const {
    std::optional<fs::path> folder = folderOf(directory);
    // An unknown descriptor gives no path, so the call is counted but never checked against
    // permissions. The name "." stands for the folder itself.
    if (!folder || name == ".")
        return folder;
    return normal(*folder / name);
}

Result<Fd> FaultyFileSystem::remember(Result<Fd> opened, const std::optional<fs::path>& folder) const {
    std::lock_guard lock(mutex_);
    // Only successful opens change the map.
    if (opened) {
        // A number reused since is another descriptor: forget what it stood for.
        if (folder)
            folders_[opened->get()] = *folder;
        else
            folders_.erase(opened->get());
    }
    return opened;
}

Result<Fd> FaultyFileSystem::openFolder(const fs::path& folder) const {
    // Made absolute and normal to match the keys of `withheld_`, while the real call still gets
    // the path as given.
    const fs::path item = normal(fs::absolute(folder));
    if (const std::error_code error = check(FileOp::open, item))
        return error;
    return remember(real_.openFolder(folder), item);
}

Result<Fd> FaultyFileSystem::openChildFolder(int directory, const std::string& name) const {
    const std::optional<fs::path> item = inside(directory, name);
    if (const std::error_code error = check(FileOp::open, item))
        return error;
    return remember(real_.openChildFolder(directory, name), item);
}

Result<Fd> FaultyFileSystem::openFolderBelow(int root, const std::string& relative) const {
    const std::optional<fs::path> base = folderOf(root);
    const std::optional<fs::path> item = base ? std::optional(normal(*base / relative)) : std::nullopt;
    // Needs read on the folder that is opened.
    if (const std::error_code error = check(FileOp::open, item, mayRead))
        return error;
    return remember(real_.openFolderBelow(root, relative), item);
}

Result<std::vector<FolderEntry>> FaultyFileSystem::list(int directory) const {
    // Listing needs both read and search on the folder.
    if (const std::error_code error = check(FileOp::list, folderOf(directory), mayRead | maySearch))
        return error;
    return real_.list(directory);
}

std::error_code FaultyFileSystem::makeFolder(int directory, const std::string& name, unsigned permissions) const {
    // Needs write on the parent only.
    if (const std::error_code error = check(FileOp::makeFolder, inside(directory, name), 0, mayWrite))
        return error;
    return real_.makeFolder(directory, name, permissions);
}

Result<FolderIdentity> FaultyFileSystem::identify(const fs::path& folder) const {
    if (const std::error_code error = check(FileOp::stat, normal(fs::absolute(folder))))
        return error;
    return real_.identify(folder);
}

std::error_code FaultyFileSystem::checkListable(const fs::path& folder) const {
    // Counted as a list call, but needs read only.
    if (const std::error_code error = check(FileOp::list, normal(fs::absolute(folder)), mayRead))
        return error;
    return real_.checkListable(folder);
}

Result<FileStatus> FaultyFileSystem::status(int directory, const std::string& name) const {
    if (const std::error_code error = check(FileOp::stat, inside(directory, name)))
        return error;
    return real_.status(directory, name);
}

Result<FileStatus> FaultyFileSystem::status(int fd) const {
    // With no path, only the counters and the faults apply.
    if (const std::error_code error = check(FileOp::stat))
        return error;
    return real_.status(fd);
}

Result<FileStatus> FaultyFileSystem::status(const fs::path& item) const {
    if (const std::error_code error = check(FileOp::stat, normal(fs::absolute(item))))
        return error;
    return real_.status(item);
}

Result<Fd> FaultyFileSystem::openForReading(int directory, const std::string& name) const {
    if (const std::error_code error = check(FileOp::open, inside(directory, name)))
        return error;
    // Recorded as no folder, so the number is not taken for a folder that once had it.
    return remember(real_.openForReading(directory, name), std::nullopt);
}

Result<std::size_t> FaultyFileSystem::read(int fd, std::span<char> into) const {
    if (const std::error_code error = check(FileOp::read))
        return error;
    Result<std::size_t> count = real_.read(fd, into);
    std::function<void(int, std::size_t)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied under the lock and called outside it, so the hook can call back into
        // this object without blocking on the mutex. It also runs on a read of 0 bytes.
        hook = afterRead_;
    }
    if (count && hook)
        hook(fd, *count);
    return count;
}

void FaultyFileSystem::afterRead(std::function<void(int fd, std::size_t count)> hook) {
    std::lock_guard lock(mutex_);
    afterRead_ = std::move(hook);
}

Result<Fd> FaultyFileSystem::createFile(int directory, const std::string& name, unsigned permissions) const {
    if (const std::error_code error = check(FileOp::create, inside(directory, name), 0, mayWrite))
        return error;
    return remember(real_.createFile(directory, name, permissions), std::nullopt);
}

std::error_code FaultyFileSystem::write(int fd, std::string_view bytes) const {
    if (const std::error_code error = check(FileOp::write))
        return error;
    return real_.write(fd, bytes);
}

std::error_code FaultyFileSystem::setModified(int fd, const struct timespec& modified) const {
    if (const std::error_code error = check(FileOp::setTime))
        return error;
    return real_.setModified(fd, modified);
}

std::error_code FaultyFileSystem::flush(int fd) const {
    if (const std::error_code error = check(FileOp::flush))
        return error;
    return real_.flush(fd);
}

std::error_code FaultyFileSystem::rename(int fromDirectory, const std::string& from, int toDirectory,
                                         const std::string& to) const {
    // The folder that receives the name decides, as it is the user's; where it comes from is ours.
    if (const std::error_code error = check(FileOp::rename, inside(toDirectory, to), 0, mayWrite))
        return error;
    return real_.rename(fromDirectory, from, toDirectory, to);
}

std::error_code FaultyFileSystem::removeFile(int directory, const std::string& name) const {
    if (const std::error_code error = check(FileOp::remove, inside(directory, name), 0, mayWrite))
        return error;
    return real_.removeFile(directory, name);
}

std::error_code FaultyFileSystem::removeFolder(int directory, const std::string& name) const {
    if (const std::error_code error = check(FileOp::remove, inside(directory, name), 0, mayWrite))
        return error;
    return real_.removeFolder(directory, name);
}

std::error_code FaultyFileSystem::setPermissions(int directory, const std::string& name, unsigned permissions) const {
    // Counted with makeFolder, and checked against no permission.
    if (const std::error_code error = check(FileOp::makeFolder, inside(directory, name)))
        return error;
    return real_.setPermissions(directory, name, permissions);
}

}  // namespace zarnith::testing

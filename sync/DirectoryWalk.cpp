#include "sync/DirectoryWalk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utf8proc.h>

#include "protocol/PathKey.h"

namespace zarnith::DirectoryWalk {
namespace {

bool isValidUtf8(std::string_view name) {
    auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    auto remaining = static_cast<utf8proc_ssize_t>(name.size());
    while (remaining > 0) {
        if (*bytes < 0x80) {
            ++bytes;
            --remaining;
            continue;
        }
        utf8proc_int32_t codepoint;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 0)
            return false;
        bytes += length;
        remaining -= length;
    }
    return true;
}

// Opens the folder at `relative` below the root without following a link anywhere on the way,
// so that a folder swapped for a link after it was listed does not lead outside the tree.
int openBelow(int rootFd, const std::string& relative) {
    if (relative.empty())
        return openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        return openat(rootFd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return static_cast<int>(fd);
}

// Folders waiting to be listed, shared by the workers. A folder is one unit of work; the walk is
// over when no folder is waiting and none is being listed, since only a listing adds folders.
class FolderQueue {
public:
    void push(std::string relative) {
        {
            std::lock_guard lock(mutex);
            waiting.push_back(std::move(relative));
            ++unfinished;
        }
        ready.notify_one();
    }

    std::optional<std::string> pop() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !waiting.empty() || unfinished == 0; });
        if (waiting.empty())
            return std::nullopt;
        std::string relative = std::move(waiting.back());
        waiting.pop_back();
        return relative;
    }

    void finished() {
        bool allDone;
        {
            std::lock_guard lock(mutex);
            allDone = --unfinished == 0;
        }
        if (allDone)
            ready.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> waiting;
    std::size_t unfinished = 0;
};

class Worker {
public:
    Worker(int root, FolderQueue& folders, const std::function<bool(std::string_view)>& skipName)
        : rootFd(root), queue(folders), skip(skipName) {}

    void run() {
        while (auto folder = queue.pop()) {
            list(*folder);
            queue.finished();
        }
    }

    std::vector<FoundFile> files;
    std::vector<std::string> clashes;

private:
    // `folder` is empty for the root, else ends in "/".
    void list(const std::string& folder) {
        const int fd = openBelow(rootFd, folder);
        if (fd < 0)
            return;
        DIR* directory = fdopendir(fd);
        if (!directory) {
            close(fd);
            return;
        }
        struct Item {
            std::string name;
            unsigned char type;
        };
        std::vector<Item> items;
        bool anyNonAscii = false;
        while (const dirent* entry = readdir(directory)) {
            const std::string_view name(entry->d_name);
            if (name.front() == '.' || !isValidUtf8(name))
                continue;
            anyNonAscii = anyNonAscii || !isAscii(name);
            items.push_back(Item{std::string(name), entry->d_type});
        }
        // Two ASCII names are never two spellings of one, so most folders need no comparison.
        const std::vector<std::string> clashing = anyNonAscii ? clashingForms(items) : std::vector<std::string>{};
        for (const std::string& form : clashing)
            clashes.push_back(folder + form);

        for (const Item& item : items) {
            if (!clashing.empty() &&
                std::find(clashing.begin(), clashing.end(), canonicalForm(item.name)) != clashing.end())
                continue;
            unsigned char type = item.type;
            // Folders are recognised by their entry type alone; only files need their status.
            struct stat status {};
            bool haveStatus = false;
            if (type == DT_UNKNOWN) {
                if (fstatat(dirfd(directory), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                haveStatus = true;
                type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                queue.push(folder + item.name + "/");
            } else if (type == DT_REG && !skip(item.name)) {
                if (!haveStatus && fstatat(dirfd(directory), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (!S_ISREG(status.st_mode))
                    continue;
                files.push_back(FoundFile{folder + item.name, status.st_mtim});
            }
        }
        closedir(directory);
    }

    // The composed forms that more than one of the names spell.
    template <class Items>
    static std::vector<std::string> clashingForms(const Items& items) {
        std::unordered_map<std::string, int> spellings;
        for (const auto& item : items)
            ++spellings[canonicalForm(item.name)];
        std::vector<std::string> clashing;
        for (const auto& [form, count] : spellings)
            if (count > 1)
                clashing.push_back(form);
        return clashing;
    }

    int rootFd;
    FolderQueue& queue;
    const std::function<bool(std::string_view)>& skip;
};

}  // namespace

std::optional<Listing> listFiles(const std::filesystem::path& root,
                                 const std::function<bool(std::string_view name)>& skip) {
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return std::nullopt;

    // Listing is mostly waiting on the kernel's directory and inode caches, which several threads
    // do side by side.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    FolderQueue queue;
    queue.push(std::string());
    std::vector<Worker> workers(threads, Worker(rootFd, queue, skip));
    {
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < threads; ++i)
            helpers.emplace_back([&worker = workers[i]] { worker.run(); });
        workers[0].run();
    }
    close(rootFd);

    Listing listing{std::move(workers[0].files), std::move(workers[0].clashes)};
    for (unsigned i = 1; i < threads; ++i) {
        std::move(workers[i].files.begin(), workers[i].files.end(), std::back_inserter(listing.files));
        std::move(workers[i].clashes.begin(), workers[i].clashes.end(), std::back_inserter(listing.clashes));
    }
    return listing;
}

}  // namespace zarnith::DirectoryWalk

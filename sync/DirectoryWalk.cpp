// SPDX-License-Identifier: Apache-2.0
#include "sync/DirectoryWalk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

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
    Worker(const FileSystem& fileSystem, int root, FolderQueue& folders,
           const std::function<bool(std::string_view)>& skipName)
        : files(fileSystem), rootFd(root), queue(folders), skip(skipName) {}

    void run() {
        while (auto folder = queue.pop()) {
            list(*folder);
            queue.finished();
        }
    }

    std::vector<FoundFile> found;
    std::vector<std::string> clashes;

private:
    // `folder` is empty for the root, else ends in "/". Opened without following a link anywhere
    // on the way, so that a folder swapped for a link after it was listed does not lead outside.
    void list(const std::string& folder) {
        const Result<Fd> directory = files.openFolderBelow(rootFd, folder);
        if (!directory)
            return;
        const Result<std::vector<FolderEntry>> entries = files.list(directory->get());
        if (!entries)
            return;
        std::vector<const FolderEntry*> items;
        bool anyNonAscii = false;
        for (const FolderEntry& entry : *entries) {
            if (entry.name.front() == '.' || !isValidUtf8(entry.name))
                continue;
            anyNonAscii = anyNonAscii || !isAscii(entry.name);
            items.push_back(&entry);
        }
        // Two ASCII names are never two spellings of one, so most folders need no comparison.
        const std::vector<std::string> clashing = anyNonAscii ? clashingForms(items) : std::vector<std::string>{};
        for (const std::string& form : clashing)
            clashes.push_back(folder + form);

        for (const FolderEntry* item : items) {
            if (!clashing.empty() &&
                std::find(clashing.begin(), clashing.end(), canonicalForm(item->name)) != clashing.end())
                continue;
            EntryType type = item->type;
            // Folders are recognised by their entry type alone; only files need their status.
            std::optional<FileStatus> status;
            if (type == EntryType::unknown) {
                const Result<FileStatus> looked = files.status(directory->get(), item->name);
                if (!looked)
                    continue;
                status = *looked;
                type = status->type;
            }
            if (type == EntryType::folder) {
                queue.push(folder + item->name + "/");
            } else if (type == EntryType::file && !skip(item->name)) {
                if (!status) {
                    const Result<FileStatus> looked = files.status(directory->get(), item->name);
                    if (!looked)
                        continue;
                    status = *looked;
                }
                if (!status->isFile())
                    continue;
                found.push_back(FoundFile{folder + item->name, status->modified, status->changed, status->device,
                                          status->inode, status->size});
            }
        }
    }

    // The composed forms that more than one of the names spell.
    template <class Items>
    static std::vector<std::string> clashingForms(const Items& items) {
        std::unordered_map<std::string, int> spellings;
        for (const auto& item : items)
            ++spellings[canonicalForm(item->name)];
        std::vector<std::string> clashing;
        for (const auto& [form, count] : spellings)
            if (count > 1)
                clashing.push_back(form);
        return clashing;
    }

    const FileSystem& files;
    int rootFd;
    FolderQueue& queue;
    const std::function<bool(std::string_view)>& skip;
};

}  // namespace

std::optional<Listing> listFiles(const FileSystem& files, const std::filesystem::path& root,
                                 const std::function<bool(std::string_view name)>& skip) {
    const Result<Fd> rootFd = files.openFolder(root);
    if (!rootFd || !files.openFolderBelow(rootFd->get(), ""))
        return std::nullopt;

    // Listing is mostly waiting on the kernel's directory and inode caches, which several threads
    // do side by side.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    FolderQueue queue;
    queue.push(std::string());
    std::vector<Worker> workers(threads, Worker(files, rootFd->get(), queue, skip));
    {
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < threads; ++i)
            helpers.emplace_back([&worker = workers[i]] { worker.run(); });
        workers[0].run();
    }

    Listing listing{std::move(workers[0].found), std::move(workers[0].clashes)};
    for (unsigned i = 1; i < threads; ++i) {
        std::move(workers[i].found.begin(), workers[i].found.end(), std::back_inserter(listing.files));
        std::move(workers[i].clashes.begin(), workers[i].clashes.end(), std::back_inserter(listing.clashes));
    }
    return listing;
}

}  // namespace zarnith::DirectoryWalk

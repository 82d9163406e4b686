// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "sync/FileSystem.h"

namespace zarnith::testing {

// The back-end the engine's file tests run against: the platform's, or plain POSIX when the
// environment variable ZARNITH_TEST_FILE_SYSTEM is "posix".
const FileSystem& fileSystemUnderTest();
std::shared_ptr<const FileSystem> sharedFileSystemUnderTest();

// The kinds of file operation that can be made to fail.
enum class FileOp { open, create, list, stat, read, write, setTime, flush, rename, remove, makeFolder, count };
std::string_view nameOf(FileOp kind);

// A file system that passes every call to a real one, except those it was told to fail: the N-th
// call of a kind, or every call that folder permissions withheld from the process would refuse.
// Faults no real disk gives on demand, for one engine, without touching the rest of the process.
class FaultyFileSystem final : public FileSystem {
public:
    explicit FaultyFileSystem(const FileSystem& real = fileSystemUnderTest()) : real_(real) {}

    // Fails calls `nth` to `nth + times - 1` of `kind`, counted from now (1 is the next), with `error`.
    void failNth(FileOp kind, int nth, std::errc error, int times = 1);
    // A call stopped on its way in, on whatever thread made it: a race window the test holds open
    // for as long as it needs, in place of a guessed pause. Dropping the hold lets the call go, so
    // that a failed test leaves no engine thread stuck.
    class Hold {
    public:
        struct State {
            std::mutex mutex;
            std::condition_variable changed;
            bool arrived = false;
            bool released = false;
        };
        explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        // Whether the call got there within `timeout`.
        bool waitUntilArrived(std::chrono::milliseconds timeout = std::chrono::seconds(20));
        void release();

    private:
        std::shared_ptr<State> state_;
    };
    // Stops the `nth` call of `kind` from now (1 is the next) until the hold is released.
    std::unique_ptr<Hold> holdNth(FileOp kind, int nth);
    // Calls of `kind` since the last failNth() of that kind or reset().
    int count(FileOp kind) const;
    // Forgets every fault and counter.
    void reset();

    // Called after every read that succeeded, with the descriptor and what it read, on the reading
    // thread: lets a test change a file between two reads of it. Empty: nothing.
    void afterRead(std::function<void(int fd, std::size_t count)> hook);

    // From now on, refuses with EACCES what the owner could not do if `folder` had `permissions`
    // (owner bits, as 0500): list it without read and search, reach anything inside it without
    // search, add, rename or remove its entries without write. Opening a folder only to look things
    // up in it needs no permission on it, as on Linux. 0700 gives everything back.
    void withhold(const std::filesystem::path& folder, unsigned permissions);

    Result<Fd> openFolder(const std::filesystem::path& folder) const override;
    Result<Fd> openChildFolder(int directory, const std::string& name) const override;
    Result<Fd> openFolderBelow(int root, const std::string& relative) const override;
    Result<std::vector<FolderEntry>> list(int directory) const override;
    std::error_code makeFolder(int directory, const std::string& name, unsigned permissions) const override;
    Result<FolderIdentity> identify(const std::filesystem::path& folder) const override;
    std::error_code checkListable(const std::filesystem::path& folder) const override;
    Result<FileStatus> status(int directory, const std::string& name) const override;
    Result<FileStatus> status(int fd) const override;
    Result<FileStatus> status(const std::filesystem::path& item) const override;
    Result<Fd> openForReading(int directory, const std::string& name) const override;
    Result<std::size_t> read(int fd, std::span<char> into) const override;
    Result<Fd> createFile(int directory, const std::string& name, unsigned permissions) const override;
    std::error_code write(int fd, std::string_view bytes) const override;
    std::error_code setModified(int fd, const struct timespec& modified) const override;
    std::error_code flush(int fd) const override;
    std::error_code rename(int fromDirectory, const std::string& from, int toDirectory,
                           const std::string& to) const override;
    std::error_code removeFile(int directory, const std::string& name) const override;
    std::error_code removeFolder(int directory, const std::string& name) const override;
    std::error_code setPermissions(int directory, const std::string& name, unsigned permissions) const override;

private:
    static constexpr unsigned mayRead = 4, mayWrite = 2, maySearch = 1;
    struct Fault {
        int first = 0;
        int last = -1;
        std::errc error{};
    };

    // The error the call should fail with, if any: counted first, then checked against the
    // withheld permissions for reaching `item` and for what it needs of `item` and its folder.
    std::error_code check(FileOp kind, const std::optional<std::filesystem::path>& item = std::nullopt,
                          unsigned needOnItem = 0, unsigned needOnFolder = 0) const;
    std::optional<std::filesystem::path> folderOf(int fd) const;
    std::optional<std::filesystem::path> inside(int directory, const std::string& name) const;
    Result<Fd> remember(Result<Fd> opened, const std::optional<std::filesystem::path>& folder) const;

    const FileSystem& real_;
    mutable std::mutex mutex_;
    mutable std::array<int, static_cast<std::size_t>(FileOp::count)> counts_{};
    std::array<Fault, static_cast<std::size_t>(FileOp::count)> faults_{};
    struct HeldCall {
        FileOp kind;
        int call;
        std::shared_ptr<Hold::State> state;
    };
    mutable std::optional<HeldCall> held_;
    std::map<std::filesystem::path, unsigned> withheld_;
    std::function<void(int, std::size_t)> afterRead_;
    // Which folder each descriptor this opened stands for, so that a call on it is placed.
    mutable std::unordered_map<int, std::filesystem::path> folders_;
};

}  // namespace zarnith::testing

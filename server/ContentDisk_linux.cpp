// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "protocol/SystemError.h"
#include "server/ContentDisk.h"
#include "server/UnnamedFile.h"

namespace zarnith::server {
namespace {

class SystemDisk final : public ContentDisk {
public:
    Result<int> createTemporary(std::string& name) override {
        // mkostemp writes the chosen characters over "XXXXXX" in the caller's string, so `name`
        // ends up holding the real path. O_CLOEXEC keeps the descriptor out of any child process.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return systemError();
        return fd;
    }
    std::error_code write(int fd, std::string_view bytes) override {
        // write may take fewer bytes than offered, so the loop resumes from what remains. An
        // interrupted call (EINTR) is retried instead of failing.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return systemError();
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
    // close is not retried on failure; the descriptor is given up either way.
    std::error_code close(int fd) override { return ::close(fd) == 0 ? std::error_code() : systemError(); }
    std::error_code link(const UnnamedFile& file, const std::filesystem::path& name) override {
        return file.linkAs(name);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : systemError();
    }
    std::error_code remove(const std::filesystem::path& file) override {
        // errno is read only when unlink failed, because || stops at success. A file already gone
        // counts as removed.
        return ::unlink(file.c_str()) == 0 || errno == ENOENT ? std::error_code() : systemError();
    }
    // syncfs reports write-back errors since Linux 5.8.
    std::error_code syncAll(int folder) override { return ::syncfs(folder) == 0 ? std::error_code() : systemError(); }
    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        std::vector<std::string> names;
        std::error_code error;
        // The error_code overloads keep the iteration from throwing. The first error ends it and
        // is returned, and the names gathered so far are dropped.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        if (error)
            return error;
        return names;
    }
};

}  // namespace

ContentDisk& systemDisk() {
    // One function-local instance, built on first use, is shared by every caller.
    static SystemDisk disk;
    return disk;
}

}  // namespace zarnith::server

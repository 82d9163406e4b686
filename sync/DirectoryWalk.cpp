#include "sync/DirectoryWalk.h"

#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>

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

class Walker {
public:
    explicit Walker(const std::function<void(const FoundFile&)>& visitor) : visit(visitor) {}

    // Takes ownership of `directoryFd`. `relative` holds this folder's path with a trailing "/"
    // (empty for the root) and is restored before returning. Each level keeps one descriptor open
    // while its subfolders are walked, so a tree deeper than the process's descriptor limit has
    // its deepest folders passed over, as unreadable ones are.
    void walk(int directoryFd) {
        DIR* directory = fdopendir(directoryFd);
        if (!directory) {
            close(directoryFd);
            return;
        }
        const std::size_t base = relative.size();
        while (const dirent* entry = readdir(directory)) {
            const std::string_view name(entry->d_name);
            if (name.front() == '.' || !isValidUtf8(name))
                continue;
            unsigned char type = entry->d_type;
            // Folders are recognised by their entry type alone; only files need their status.
            struct stat status {};
            if (type == DT_UNKNOWN || type == DT_REG) {
                if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG) {
                relative.append(name);
                visit(FoundFile{relative, std::string_view(relative).substr(base), status.st_mtim});
                relative.resize(base);
            } else if (type == DT_DIR) {
                const int child = openat(dirfd(directory), entry->d_name,
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0)
                    continue;
                relative.append(name);
                relative.push_back('/');
                walk(child);
                relative.resize(base);
            }
        }
        closedir(directory);
    }

private:
    const std::function<void(const FoundFile&)>& visit;
    std::string relative;
};

}  // namespace

bool visitFiles(const std::filesystem::path& root, const std::function<void(const FoundFile&)>& visit) {
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return false;
    Walker(visit).walk(rootFd);
    return true;
}

}  // namespace zarnith::DirectoryWalk

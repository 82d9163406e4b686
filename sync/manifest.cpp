#include "sync/SyncClient.h"

#include <algorithm>

#include <sys/stat.h>


#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "sync/DirectoryWalk.h"
#include "protocol/FileTime.h"

namespace zarnith {


Manifest SyncClient::buildManifest() const {
    auto files = DirectoryWalk::listFiles(syncRoot(), [](std::string_view name) { return shouldIgnore(name); });
    Manifest manifest;
    if (!files)
        return manifest;
    manifest.reserve(files->size());
    for (auto& file : *files) {
        // A backslash inside a name reads as a separator, as it does in every path the server
        // sends; if two files meet on one key that way, either may win.
        std::replace(file.relative.begin(), file.relative.end(), '\\', '/');
        manifest.insert_or_assign(std::move(file.relative), FileTime::nanoseconds(file.modified));
    }
    return manifest;
}

std::int64_t SyncClient::mtimeNs(const std::filesystem::path& url) {
    struct stat status;
    if (lstat(url.c_str(), &status) != 0)
        return FileTime::unknown;
    return FileTime::nanoseconds(status.st_mtim);
}

bool SyncClient::shouldIgnore(std::string_view pathOrName) { return PathRules::shouldIgnore(pathOrName); }

Result<std::int64_t> SyncClient::parseMtime(const boost::json::object& message) { return Messages::readMtime(message); }

}  // namespace zarnith

// Placeholder: content hashes and stable reads arrive here.
#include "sync/SyncClient.h"

namespace zarnith {

std::string SyncClient::sha256Hex(std::string_view) { return {}; }
ContentHashes SyncClient::buildContentHashCache(const Manifest&) const { return {}; }
asio::awaitable<Result<std::string>> SyncClient::readStableFile(const std::filesystem::path&, TaskControl&) const {
    co_return std::make_error_code(std::errc::io_error);
}

}  // namespace zarnith

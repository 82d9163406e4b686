// Placeholder: the listing, file times, ignore rules and time parsing arrive here.
#include "sync/SyncClient.h"

#include <boost/json/object.hpp>

namespace zarnith {

Manifest SyncClient::buildManifest() const { return {}; }
std::int64_t SyncClient::mtimeNs(const std::filesystem::path&) { return 0; }
bool SyncClient::shouldIgnore(std::string_view) { return false; }
Result<std::int64_t> SyncClient::parseMtime(const boost::json::object&) { return ZarnithError::badMessage; }

}  // namespace zarnith

// Temporary: operations not written yet.
#include "sync/SyncClient.h"

namespace zarnith {

std::error_code SyncClient::applyPut(const boost::json::object&) { return {}; }
std::error_code SyncClient::applyDelete(const boost::json::object&) { return {}; }
void SyncClient::cleanupEmptyParents(const std::filesystem::path&) const {}

}  // namespace zarnith

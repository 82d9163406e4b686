// Temporary: operations not written yet.
#include "sync/SyncClient.h"

namespace zarnith {

asio::awaitable<void> SyncClient::runLoop(TaskControl&) { co_return; }
asio::awaitable<std::error_code> SyncClient::sendHello(std::shared_ptr<WebSocketConnection>) { co_return std::error_code(); }
asio::awaitable<std::error_code> SyncClient::receiveLoop(std::shared_ptr<WebSocketConnection>, TaskControl&) { co_return std::error_code(); }
asio::awaitable<void> SyncClient::handleMessage(std::string_view, TaskControl&) { co_return; }
std::error_code SyncClient::applyPut(const boost::json::object&) { return {}; }
std::error_code SyncClient::applyDelete(const boost::json::object&) { return {}; }
void SyncClient::cleanupEmptyParents(const std::filesystem::path&) const {}
asio::awaitable<bool> SyncClient::sendPut(std::string, TaskControl&, PutMode) { co_return false; }
asio::awaitable<bool> SyncClient::sendDelete(std::string) { co_return false; }
void SyncClient::requestLocalScan(std::string) {}
asio::awaitable<void> SyncClient::scanLocalChanges(std::string, TaskControl&) { co_return; }
asio::awaitable<void> SyncClient::runScanner(std::string, TaskControl&) { co_return; }
void SyncClient::cleanupInternalCaches(const Manifest&) {}
bool SyncClient::isCoveredByRecentRemoteDelete(std::string_view) { return false; }
asio::awaitable<Result<Manifest>> SyncClient::fetchServerManifest() { co_return ZarnithError::badMessage; }
asio::awaitable<void> SyncClient::maybeVerifyRecentUploads(TaskControl&) { co_return; }
bool SyncClient::shouldStopForOfflineWatchdog() { return false; }
void SyncClient::stopBecauseOfflineWatchdog() {}
void SyncClient::startFSEventsWatcher() {}

}  // namespace zarnith

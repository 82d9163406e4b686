#include "tests/support/ManifestResponder.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zarnith::testing {

void ManifestResponder::setResponse(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

std::vector<ManifestRequest> ManifestResponder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ManifestResponder::holdRequests(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
}

void ManifestResponder::trickleResponses(std::size_t pieces, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    tricklePieces_ = pieces;
    tricklePause_ = pause;
}

void ManifestResponder::serveOwnManifest(bool on) {
    std::lock_guard lock(mutex_);
    serveOwn_ = on;
}

std::string ManifestResponder::ownManifest() const {
    std::lock_guard lock(mutex_);
    return ownManifestLocked();
}

std::string ManifestResponder::ownManifestLocked() const {
    boost::json::object manifest;
    for (const auto& [path, mtime] : own_)
        manifest[path] = mtime;
    return boost::json::serialize(manifest);
}

void ManifestResponder::noteMessage(const boost::json::value& message) {
    const auto* object = message.if_object();
    if (!object)
        return;
    const auto* type = object->if_contains("type");
    const auto* path = object->if_contains("path");
    if (!type || !type->is_string() || !path || !path->is_string())
        return;
    const std::string key(path->get_string());
    const auto* mtime = object->if_contains("mtime_ns");
    std::lock_guard lock(mutex_);
    if (type->get_string() == "put" && mtime && mtime->is_int64())
        own_[key] = mtime->get_int64();
    else if (type->get_string() == "delete")
        own_.erase(key);
}

ManifestResponder::Answer ManifestResponder::take(ManifestRequest recorded) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
    return Answer{hold_, status_, serveOwn_ ? ownManifestLocked() : body_, tricklePieces_, tricklePause_};
}

}  // namespace zarnith::testing

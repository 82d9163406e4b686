// Placeholder: the watcher arrives here.
#include "sync/FSEventsWatcher.h"

namespace zarnith {

class FSEventsWatcher::Stream {};

FSEventsWatcher::FSEventsWatcher(std::filesystem::path rootURL, std::function<void()> onChange, Duration latency)
    : rootURL_(std::move(rootURL)), onChange_(std::move(onChange)), latency_(latency) {}
FSEventsWatcher::~FSEventsWatcher() { stop(); }
bool FSEventsWatcher::start() { return false; }
void FSEventsWatcher::stop() { stream_.reset(); }

}  // namespace zarnith

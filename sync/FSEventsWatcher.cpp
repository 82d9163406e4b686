// SPDX-License-Identifier: Apache-2.0
#include "sync/FSEventsWatcher.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "sync/EventBatcher.h"
#include "sync/FileEventSource.h"

namespace zarnith {

struct FSEventsWatcher::Stream {
    Stream(std::unique_ptr<FileEventSource> eventSource, std::function<void()> callback, Duration latency,
           std::shared_ptr<const std::atomic<Duration::rep>> deliverySpacing)
        : onChange(std::move(callback)),
          source(std::move(eventSource)),
          batcher(latency),
          spacing(std::move(deliverySpacing)) {}

    // Body of the watcher's thread: the only place that reads the source and calls onChange.
    void run() {
        for (;;) {
            batcher.spaceBy(Duration(spacing->load()));
            const auto wake = source->wait(batcher.deadline());
            if (wake == FileEventSource::Wake::stopped || isStopping.load())
                return;
            const auto now = std::chrono::steady_clock::now();
            if (wake == FileEventSource::Wake::changed)
                batcher.noteEvent(now);
            if (batcher.takeDue(now))
                onChange();
        }
    }

    // Declared first so that it goes last: whoever sees the callback released knows the source is closed.
    const std::function<void()> onChange;
    const std::unique_ptr<FileEventSource> source;
    EventBatcher batcher;
    std::atomic<bool> isStopping{false};
    const std::shared_ptr<const std::atomic<Duration::rep>> spacing;
    std::thread thread;
};

FSEventsWatcher::FSEventsWatcher(std::filesystem::path rootURL, std::function<void()> onChange, Duration latency,
                                 FileEventSource::WatchLimitHandler onWatchLimit, FileEventSourceFactory makeSource)
    : rootURL_(std::move(rootURL)),
      onChange_(std::move(onChange)),
      latency_(latency),
      onWatchLimit_(std::move(onWatchLimit)),
      makeSource_(std::move(makeSource)) {}

FSEventsWatcher::~FSEventsWatcher() { stop(); }

std::error_code FSEventsWatcher::start() {
    std::lock_guard lock(mutex_);
    if (stream_)
        return {};
    auto source = makeSource_ ? makeSource_() : makeFileEventSource();
    if (onWatchLimit_)
        source->setOnWatchLimit(onWatchLimit_);
    if (const std::error_code failure = source->open(rootURL_))
        return failure;
    auto stream = std::make_shared<Stream>(std::move(source), onChange_, latency_, spacing_);
    try {
        stream->thread = std::thread([stream] { stream->run(); });
    } catch (const std::system_error& failure) {
        return failure.code();
    }
    stream_ = std::move(stream);
    return {};
}

void FSEventsWatcher::stop() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (!stream)
        return;
    stream->isStopping.store(true);
    stream->source->interrupt();
    // From inside the callback the thread can't be joined; it ends by itself once the callback
    // returns, and its share of the stream keeps the source alive until then.
    if (stream->thread.get_id() == std::this_thread::get_id())
        stream->thread.detach();
    else
        stream->thread.join();
}

}  // namespace zarnith

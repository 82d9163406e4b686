// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sync/HttpClient.h"
#include "sync/ScopeExit.h"
#include "protocol/PathUtil.h"
#include "protocol/ServerManifest.h"

namespace zarnith {

namespace {

// Resends after which one line says that the server goes on lacking a file.
constexpr int resendsBeforeNotice = 5;

Duration pauseAfter(int resends, const SyncTiming& timing) {
    Duration pause = timing.firstResendPause;
    for (int i = 1; i < resends && pause < timing.longestResendPause; ++i)
        pause *= 2;
    return std::min(pause, timing.longestResendPause);
}

}  // namespace

asio::awaitable<Result<Manifest>> SyncClient::fetchServerManifest(TaskControl* task) {
    const auto address = ServerManifest::addressFor(config.syncUrl);
    if (!address)
        co_return address.error();
    const auto url = boost::urls::parse_uri(*address);
    if (!url)
        co_return ZarnithError::badPath;
    const HttpHeaders headers{{"Authorization", "Bearer " + config.token}};
    const HttpLimits limits{runtime_.timing.httpSilenceLimit, runtime_.timing.httpOverallLimit};
    const auto response = co_await httpGet(executor, *url, headers, transportOptions(), limits, task);
    if (!response)
        co_return response.error();
    if (response->status < 200 || response->status >= 300)
        co_return ZarnithError::badMessage;
    co_return ServerManifest::read(response->body);
}

asio::awaitable<void> SyncClient::maybeVerifyRecentUploads(TaskControl& task) {
    Manifest snapshot;
    {
        std::lock_guard lock(mutex);
        if (task.isCancelled() || isServerVerifyRunning || !ws || !fileIndex.hasPending())
            co_return;
        if (lastUploadAt && now() - *lastUploadAt < runtime_.timing.verificationGate)
            co_return;
        isServerVerifyRunning = true;
        snapshot = fileIndex.verificationSnapshot();
    }
    const ScopeExit finish([this] {
        std::lock_guard lock(mutex);
        isServerVerifyRunning = false;
    });

    log("Verifying " + std::to_string(snapshot.size()) + " uploaded file(s) with server\u2026");
    const auto server = co_await fetchServerManifest(&task);
    if (!server) {
        // A stopped engine reports nothing more; the uploads stay pending as they were.
        if (!task.isCancelled())
            log("Server verification failed: " + describe(server.error()));
        co_return;
    }

    Manifest remaining;
    int verified = 0;
    int resent = 0;
    for (const auto& [rel, sentTime] : snapshot) {
        if (task.isCancelled())
            co_return;
        if (shouldIgnore(rel))
            continue;
        const auto url = PathUtil::safeFileURL(syncRoot(), rel);
        if (!url) {
            log("Server verification failed: " + describe(url.error()));
            co_return;
        }
        std::error_code ignored;
        if (!std::filesystem::exists(*url, ignored))
            continue;
        const std::int64_t diskTime = mtimeNs(*url, files());
        const std::int64_t localTime = std::max(diskTime, sentTime);
        const auto onServer = server->find(rel);
        const bool listed = onServer != server->end();
        const bool confirmed = listed ? onServer->second >= localTime : localTime <= 0;
        if (confirmed) {
            ++verified;
            // The hash of what was compared, never of an edit made since: that edit's hash would
            // pass for the one the server holds, and the next scan would never send it.
            if (const auto hash = hashFileAt(*url, diskTime, files())) {
                std::lock_guard lock(mutex);
                fileIndex.confirmed(rel, *hash);
            }
            continue;
        }
        bool due = true;
        {
            std::lock_guard lock(mutex);
            const auto pause = resendPauses.find(rel);
            const std::string currentHash = fileIndex.knownHash(rel).value_or(std::string());
            // A listing, or new content, starts afresh: only the same content that the server goes
            // on lacking waits.
            if (pause != resendPauses.end() &&
                (listed || pause->second.time != localTime || pause->second.hash != currentHash))
                resendPauses.erase(pause);
            else if (pause != resendPauses.end())
                due = pause->second.nextResendAt <= now();
        }
        // The server lacks this content, so it is sent even if its hash is the one last sent.
        const bool wasSent = due && co_await sendPut(rel, task, PutMode::always);
        if (due && !wasSent) {
            std::lock_guard lock(mutex);
            // Too large for any peer to take: it can never be confirmed, and no longer waits to be.
            if (tooLarge.contains(rel))
                continue;
        }
        if (wasSent) {
            ++resent;
            int resends = 0;
            if (!listed) {
                std::lock_guard lock(mutex);
                ResendPause& pause = resendPauses[rel];
                pause.time = localTime;
                pause.hash = fileIndex.knownHash(rel).value_or(std::string());
                resends = ++pause.resends;
                pause.nextResendAt = now() + pauseAfter(resends, runtime_.timing);
            }
            if (resends == resendsBeforeNotice)
                log("Server still lacks " + rel + " after " + std::to_string(resends) +
                    " resends; resending it less often.");
        }
        remaining[rel] = localTime;
    }

    {
        std::lock_guard lock(mutex);
        // Uploads that other tasks recorded while this pass waited are not verified yet: they stay.
        fileIndex.mergeVerification(snapshot, remaining);
        std::erase_if(resendPauses, [&](const auto& pause) { return !fileIndex.isPending(pause.first); });
        if (resent > 0)
            lastUploadAt = now();
        else
            lastUploadAt.reset();
    }
    if (resent > 0)
        log("Server verification resent " + std::to_string(resent) + " missing/older file(s).");
    else if (verified > 0)
        log("Server verification OK: " + std::to_string(verified) + " file(s).");
}

}  // namespace zarnith

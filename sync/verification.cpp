#include "sync/SyncClient.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sync/HttpClient.h"
#include "protocol/PathUtil.h"
#include "protocol/ServerManifest.h"

namespace zarnith {

asio::awaitable<Result<Manifest>> SyncClient::fetchServerManifest() {
    const auto address = ServerManifest::addressFor(config.syncUrl);
    if (!address)
        co_return address.error();
    const auto url = boost::urls::parse_uri(*address);
    if (!url)
        co_return ZarnithError::badPath;
    const HttpHeaders headers{{"Authorization", "Bearer " + config.token}};
    const auto response = co_await httpGet(executor, *url, headers, transportOptions(), runtime_.timing.httpTimeout);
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
        if (isServerVerifyRunning || !ws || pendingServerVerify.empty())
            co_return;
        if (lastUploadAt && now() - *lastUploadAt < runtime_.timing.verificationGate)
            co_return;
        isServerVerifyRunning = true;
        snapshot = pendingServerVerify;
    }
    auto finish = [this] {
        std::lock_guard lock(mutex);
        isServerVerifyRunning = false;
    };

    log("Verifying " + std::to_string(snapshot.size()) + " uploaded file(s) with server\u2026");
    const auto server = co_await fetchServerManifest();
    if (!server) {
        log("Server verification failed: " + describe(server.error()));
        finish();
        co_return;
    }

    Manifest remaining;
    int verified = 0;
    int resent = 0;
    for (const auto& [rel, sentTime] : snapshot) {
        if (shouldIgnore(rel))
            continue;
        const auto url = PathUtil::safeFileURL(syncRoot(), rel);
        if (!url) {
            log("Server verification failed: " + describe(url.error()));
            finish();
            co_return;
        }
        std::error_code ignored;
        if (!std::filesystem::exists(*url, ignored))
            continue;
        const std::int64_t localTime = std::max(mtimeNs(*url), sentTime);
        const auto onServer = server->find(rel);
        const bool confirmed = onServer != server->end() ? onServer->second >= localTime : localTime <= 0;
        if (confirmed) {
            ++verified;
            if (const auto content = readWholeFile(*url)) {
                std::lock_guard lock(mutex);
                knownContentHashes[rel] = content->hash;
            }
        } else {
            // The server lacks this content, so it is sent even if its hash is the one last sent.
            if (co_await sendPut(rel, task, PutMode::always))
                ++resent;
            remaining[rel] = localTime;
        }
    }

    {
        std::lock_guard lock(mutex);
        // Uploads that other tasks recorded while this pass waited are not verified yet: keep them.
        for (const auto& [rel, time] : pendingServerVerify) {
            const auto before = snapshot.find(rel);
            if ((before == snapshot.end() || before->second != time) && !remaining.contains(rel))
                remaining[rel] = time;
        }
        pendingServerVerify = std::move(remaining);
        if (resent > 0)
            lastUploadAt = now();
        else
            lastUploadAt.reset();
    }
    if (resent > 0)
        log("Server verification resent " + std::to_string(resent) + " missing/older file(s).");
    else if (verified > 0)
        log("Server verification OK: " + std::to_string(verified) + " file(s).");
    finish();
}

}  // namespace zarnith

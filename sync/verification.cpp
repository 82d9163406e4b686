#include "sync/SyncClient.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "sync/HttpClient.h"
#include "sync/PathUtil.h"
#include "sync/ServerManifest.h"

namespace zarnith {
namespace {

std::optional<std::int64_t> timeFromNumber(const boost::json::value& value) {
    if (value.is_int64())
        return value.get_int64();
    if (value.is_uint64()) {
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    }
    if (value.is_double()) {
        const double number = std::trunc(value.get_double());
        // 2^63 is exactly representable; everything from there on is out of range.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_bool())
        return value.get_bool() ? 1 : 0;
    return std::nullopt;
}

std::optional<std::int64_t> timeFromText(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars takes a leading "-" but not "+".
    const std::string_view parsed = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    if (error != std::errc() || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

}  // namespace

Result<std::string> ServerManifest::addressFor(std::string_view syncUrl) {
    auto parsed = boost::urls::parse_uri_reference(syncUrl);
    if (!parsed)
        return ZarnithError::badPath;
    boost::urls::url address = *parsed;
    if (address.scheme() == "wss")
        address.set_scheme("https");
    else if (address.scheme() == "ws")
        address.set_scheme("http");

    std::string_view path = address.encoded_path();
    if (path.ends_with("/ws"))
        path.remove_suffix(3);
    const std::string trimmed(trimSlashes(path));
    address.set_encoded_path(trimmed.empty() ? "/files" : "/" + trimmed + "/files");
    address.set_encoded_query("format=manifest");
    return std::string(address.buffer());
}

Result<Manifest> ServerManifest::read(std::string_view body) {
    boost::system::error_code parseError;
    const boost::json::value document = boost::json::parse(body, parseError);
    if (parseError)
        return std::error_code(parseError);
    if (!document.is_object()) {
        // The top level may only be an object or an array; an array is readable but is no manifest.
        if (!document.is_array())
            return std::error_code(make_error_code(boost::json::error::syntax));
        return ZarnithError::badMessage;
    }
    Manifest manifest;
    for (const auto& member : document.get_object()) {
        std::optional<std::int64_t> time;
        if (member.value().is_string())
            time = timeFromText(member.value().get_string());
        else
            time = timeFromNumber(member.value());
        if (time)
            manifest[std::string(member.key())] = *time;
    }
    return manifest;
}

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

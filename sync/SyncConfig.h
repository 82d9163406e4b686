// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sync/SyncActivity.h"

namespace zarnith {

class FileEventSource;
class FileSystem;
class WebSocketConnection;

// What the engine is given: copied in at construction and never changed.
struct SyncConfig {
    std::string syncDir;   // the sync folder, used as given (no "~" expansion)
    std::string syncUrl;   // ws:// or wss:// address of the sync server
    std::string syncName;  // device name announced in the greeting
    std::string token;     // access token; sent in the greeting and as the manifest request's Bearer credential
};

// The engine's reading of `syncUrl`: an absolute URI (scheme, then the rest in general URI syntax).
// An address that fails this is refused with "Bad sync URL." and never connected to, so whoever
// starts the engine can refuse it first by the same rule.
bool isParsableSyncUrl(std::string_view syncUrl);

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

// Every fixed interval of the engine. The program always runs with these defaults; tests shorten
// them so that nothing waits for half an hour.
struct SyncTiming {
    Duration reconnectPause = std::chrono::seconds(3);
    Duration safetyRescanInterval = std::chrono::seconds(30);
    Duration delayedVerification = std::chrono::seconds(5);
    Duration verificationGate = std::chrono::seconds(4);
    Duration remoteDeleteLifetime = std::chrono::seconds(5);
    Duration stableReadSettle = std::chrono::milliseconds(150);
    Duration stableReadRetry = std::chrono::milliseconds(350);
    int stableReadAttempts = 8;
    // The manifest request: given up on after this long without a byte, or after the overall
    // bound however lively, so that a large manifest on a slow link still arrives.
    Duration httpSilenceLimit = std::chrono::seconds(60);
    Duration httpOverallLimit = std::chrono::hours(1);
    // Connecting, TLS and the WebSocket opening handshake together; a server that accepts the
    // connection and then says nothing is given up on after this.
    Duration handshakeTimeout = std::chrono::seconds(60);
    Duration offlineLimit = std::chrono::seconds(1800);
    // An upload that the server's manifest still lacks after a resend is resent after this pause,
    // then after pauses that double up to the longest.
    Duration firstResendPause = std::chrono::seconds(30);
    Duration longestResendPause = std::chrono::hours(1);
    Duration watcherLatency = std::chrono::milliseconds(500);
    // The largest message either side takes; no put larger than this is ever sent.
    std::size_t maxIncomingMessage = 268'435'456;
    // Files of this size and more are uploaded straight from the file, a piece at a time; smaller
    // ones are read whole first, which lets a file that changes under the read be read again
    // without losing the connection.
    std::uint64_t streamedPutFrom = 8 << 20;
    // How long a change of the bookkeeping may wait before it is written to the engine's state: what
    // a crash can lose.
    Duration stateWriteInterval = std::chrono::milliseconds(500);
    // A scan that finds more than this many known files gone, and more than half of them, holds
    // those deletions until the user chooses.
    std::size_t massDeletionAbove = 100;
    // Uploads of one scan pass or one server request read this many files at once (fewer where the
    // process may open few files), their settle pauses overlapping, and hold at most this much
    // content of them in memory (a file larger than that goes alone).
    std::size_t uploadsInFlight = 512;
    std::uint64_t uploadBytesInFlight = 64 << 20;
};

// What surrounds the engine at run time. Defaults are the real world: the wall clock, the system's
// certificate store. Tests replace the clock (to move time) and trust a test certificate authority.
struct SyncRuntime {
    SyncTiming timing;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::string extraCertificateAuthorityFile;  // PEM file trusted besides the system store; empty: none
    // The one server certificate trusted by its SHA-256 (64 lowercase hexadecimal digits), whoever
    // issued it; its names are still checked. Empty: none.
    std::string pinnedCertificateSha256;
    // Tests that count the passes they start themselves turn the folder watcher off.
    bool watchFolder = true;
    // Told what the engine is doing (progress, why a connection is down, what a person must not
    // miss); none: nobody listens.
    ActivityCallback activity;
    // Where the folder watcher learns of changes; none: the platform's own. Tests give a source
    // whose system refuses watches.
    std::function<std::unique_ptr<FileEventSource>()> fileEventSource;
    // Called with the path as a stable read begins its settle pause; tests change the file there,
    // at the one moment that matters, instead of racing the pause. Empty: nothing.
    std::function<void(const std::string& rel)> beforeSettlePause;
    // Where content hashes are kept between runs, so that a start re-reads only what changed.
    // Empty: every start reads every file.
    std::filesystem::path hashCacheFile;
    // The folder in which the engine keeps what it knows between runs (see EngineState), so that a
    // start tells deletions and edits made meanwhile. Empty: nothing is kept, and every start is
    // a first sync, which deletes nothing.
    std::filesystem::path stateFolder;
    // Every file operation in the sync folder; none: the platform's own. Tests give one that
    // fails on demand.
    std::shared_ptr<const FileSystem> fileSystem;
    // Opens each connection to the server; none: a WebSocket to `syncUrl`. Tests hand in
    // connections held in memory, whose sends they can make fail.
    std::function<std::shared_ptr<WebSocketConnection>()> webSocketOpener;
};

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "sync/ActivityReporter.h"
#include "sync/EngineState.h"
#include "sync/FSEventsWatcher.h"
#include "sync/FileStamp.h"
#include "sync/FileSystem.h"
#include "sync/FileIndex.h"
#include "sync/HashCache.h"
#include "sync/StagedFile.h"
#include "protocol/FileContent.h"
#include "protocol/MessageReader.h"
#include "protocol/PathKey.h"
#include "protocol/Result.h"
#include "sync/SyncConfig.h"
#include "sync/Task.h"
#include "sync/WebSocket.h"
#include "protocol/ZarnithError.h"

namespace zarnith {

struct ParsedMessage;

// What the start's hashing may take besides the files. With a cache, files whose listed stamps it
// knows are not opened, and what was read is kept in it. A cancelled `task` ends the reading
// between pieces; what is unread is left out.
struct HashSources {
    HashCache* cache = nullptr;
    const PathMap<HashCache::Stamp>* listedStamps = nullptr;
    const TaskControl* task = nullptr;
};

// The sync engine: one object per run of synchronisation, started once, stopped once, dropped.
//
// Its operations are spread over one source file per concern (core, connection, dispatch,
// manifest, hashing, upload, apply, scan, verification, watchdog, watcher). Every field below the
// callbacks is guarded by `mutex`, which is never held across a wait, a file read or a callback.
class SyncClient : public std::enable_shared_from_this<SyncClient> {
public:
    using LogCallback = std::function<void(const std::string& line)>;
    using StatusCallback = std::function<void(bool connected)>;
    using StoppedCallback = std::function<void()>;

    // Starts nothing and touches no file.
    static std::shared_ptr<SyncClient> create(SyncConfig config, LogCallback log, StatusCallback status,
                                              StoppedCallback stopped, SyncRuntime runtime = {});
    ~SyncClient();

    // Creates the folder and the two tasks, and returns. The main task first starts the watcher and
    // records the folder's manifest and content hashes on the pool, then connects, so the caller's
    // thread never waits for a large folder; a stop meanwhile ends the reading at once.
    void start();
    // Cancels the tasks, stops the watcher, closes the socket; reports status(false) and "Stopped.".
    // Safe to call in every state and more than once. Does not wait for the tasks to end.
    void stop();
    // Blocks until the connection that stop() closed has sent its close frame and had it answered
    // (or given up on it), or until `limit` has passed; false then. For a process about to exit.
    bool waitUntilDisconnected(std::chrono::milliseconds limit);

    // --- Pure helpers: times, ignore rules, hashes (manifest.cpp, hashing.cpp) ---
    // The item's own modification time (a link's, not its target's); FileTime::unknown when none.
    static std::int64_t mtimeNs(const std::filesystem::path& url, const FileSystem& files = platformFileSystem());
    static bool shouldIgnore(std::string_view pathOrName);
    static Result<std::int64_t> parseMtime(const boost::json::object& message);
    static std::string sha256Hex(std::string_view bytes);
    // Whether a file whose time reads `disk` is still at the known time `known`: the same, or the
    // form in which a received file holds a time the file system cannot keep exactly.
    static bool isAtKnownTime(std::int64_t known, std::int64_t disk);

    // Asks for a scan of the folder now; one already running is followed by another pass.
    void requestLocalScan(std::string reason);

    // The user's answer to deletions held back (see DeletionsHeld): send them, or forget the files
    // and greet again, so that the server sends them back.
    void resolveHeldDeletions(HeldDeletionChoice choice);

    // A copy of the bookkeeping, for tests and diagnostics.
    struct Bookkeeping {
        Manifest knownManifest;
        ContentHashes knownContentHashes;
        PathMap<Clock::time_point> recentRemoteDeletes;
        Manifest pendingServerVerify;
        std::optional<Clock::time_point> lastUploadAt;
        std::optional<Clock::time_point> offlineSince;
        bool isConnected = false;
        bool hasWatcher = false;
        bool didOfflineWatchdogStop = false;
    };
    Bookkeeping bookkeeping() const;

    const SyncConfig& configuration() const { return config; }
    const SyncRuntime& runtime() const { return runtime_; }

private:
    SyncClient(SyncConfig configuration, LogCallback logLine, StatusCallback connectionStatus,
               StoppedCallback stoppedByWatchdog, SyncRuntime runtime);

    // --- Inner operations, reached through start(), stop(), requestLocalScan() and the connection ---
    // The fuzz target and the benchmarks call a few of them directly, once per input or per
    // iteration, where starting an engine each time would cost them their speed; see
    // tests/support/SyncClientProbe.h.
    friend class SyncClientProbe;

    // --- Files: manifest (manifest.cpp) ---
    // Also reports names spelled twice in one folder, which it leaves out (see DirectoryWalk).
    // `stamps`, if given, receives what identifies each file's content as listed.
    Manifest buildManifest(PathMap<HashCache::Stamp>* stamps = nullptr);

    // --- Content hashes and stable reads (hashing.cpp) ---
    ContentHashes buildContentHashCache(const Manifest& manifest, HashSources sources = {}) const;
    // A file's content and its modification time in nanoseconds, as one stable read found them.
    struct StableFile {
        FileContent content;
        std::int64_t mtime = 0;
    };
    // The bytes of the file at `rel` below the sync folder once its size and time have held still
    // across a read; see hashing.cpp.
    asio::awaitable<Result<StableFile>> readStableFile(const std::string& rel, TaskControl& task) const;

    // --- The connection (connection.cpp) ---
    // Queues the greeting as the first message of `socket`, then makes the socket the current one,
    // so that no upload from another task can overtake the greeting. Completes when it has been sent.
    asio::awaitable<std::error_code> sendHello(std::shared_ptr<WebSocketConnection> socket);

    // --- Server messages (dispatch.cpp, apply.cpp) ---
    asio::awaitable<void> handleMessage(std::string text, TaskControl& task);
    std::error_code applyPut(const boost::json::object& message);
    // A put's file as its message brought it: staged on disk (see StagedFile) with the hash of its
    // bytes, or the error that kept it from being staged whole.
    struct IncomingFile {
        std::shared_ptr<StagedFile> staged;
        std::string hash;
        std::error_code stagingError;
    };
    // The same put with its "data" already decoded, hashed and staged: nothing when it was missing
    // or not base64.
    std::error_code applyPut(const boost::json::object& message, std::optional<IncomingFile> content);
    // Where the reader of a server message writes a put's data: a new staged file each time.
    DataSinkFactory stagingSinks() const;
    std::error_code applyDelete(const boost::json::object& message);

    // --- Local scans (scan.cpp) ---
    asio::awaitable<void> scanLocalChanges(std::string reason, TaskControl& task);

    // --- Verification against the server's manifest (verification.cpp) ---
    // Cut off with operation_canceled once `task` (if given) is cancelled.
    asio::awaitable<Result<Manifest>> fetchServerManifest(TaskControl* task = nullptr);
    asio::awaitable<void> maybeVerifyRecentUploads(TaskControl& task);

    // --- Offline watchdog (watchdog.cpp) ---
    bool shouldStopForOfflineWatchdog();
    void stopBecauseOfflineWatchdog();

    // --- File-system events (watcher.cpp) ---
    void startFSEventsWatcher();
    // After a listing of the folder that took `listingTook`: the watcher asks for passes a few
    // times that far apart at most, so that a folder too large to list in a moment is not listed
    // over and over while a stream of changes (files arriving from the server, say) goes on.
    void paceWatcher(Duration listingTook);

    // Puts the four maps of `state` in place (flags and times stay).
    void restoreBookkeeping(const Bookkeeping& state);

    // --- Helpers of the operations above ---
    // The content hash of a whole regular file in one plain read through a small buffer, only while
    // its modification time is `mtime`: a file that has another, or changes during the read, is
    // ReadError::keptChanging. A link or anything but a regular file is refused.
    static Result<std::string> hashFileAt(const std::filesystem::path& file, std::int64_t mtime,
                                          const FileSystem& files = platformFileSystem());
    asio::awaitable<void> runLoop(TaskControl& task);
    // Returns no error only when the task was cancelled; otherwise the receive error that ended it.
    asio::awaitable<std::error_code> receiveLoop(std::shared_ptr<WebSocketConnection> socket, TaskControl& task);
    // A server message read as it arrived (connection.cpp reads text messages in pieces).
    asio::awaitable<void> handleParsedMessage(Result<ParsedMessage> message, TaskControl& task);
    void cleanupEmptyParents(const std::filesystem::path& startingAt) const;
    bool hasUnsentChanges(std::string_view rel, const FileStatus& item) const;
    bool outlivesDeletion(std::string_view rel, const FileStatus& item, std::int64_t deleteNs) const;
    // Whether a file whose content hash equals the last known one is skipped. Scans skip it; a
    // server request or a verification resend sends it, since the server has just shown it lacks it.
    enum class PutMode { skipUnchanged, always };
    asio::awaitable<bool> sendPut(std::string rel, TaskControl& task, PutMode mode = PutMode::skipUnchanged);
    // sendPut for every file of `files` (path and size), many at once within the bounds of
    // SyncTiming, each put sent as its read settles. `wanted`, asked as a file's turn comes, may
    // pass it over; `done` hears of every file taken (sent or not), one at a time on this task.
    // Returns once none is in flight; a cancelled task starts no further file.
    using PutFiles = std::vector<std::pair<std::string, std::uint64_t>>;
    asio::awaitable<void> sendPuts(const PutFiles& files, TaskControl& task, PutMode mode,
                                   const std::function<bool(const std::string&)>& wanted,
                                   const std::function<void(const std::string&, bool sent)>& done);
    asio::awaitable<bool> sendDelete(std::string rel);

    std::filesystem::path syncRoot() const;
    const FileSystem& files() const { return runtime_.fileSystem ? *runtime_.fileSystem : platformFileSystem(); }
    // The same, for what may outlive the engine (a message the connection's writer still reads).
    std::shared_ptr<const FileSystem> sharedFiles() const {
        return runtime_.fileSystem ? runtime_.fileSystem
                                   : std::shared_ptr<const FileSystem>(std::shared_ptr<void>(), &platformFileSystem());
    }
    Clock::time_point now() const { return runtime_.now(); }
    TransportOptions transportOptions() const;
    // Starts a task under `control` (one of `tasks`) that holds the engine weakly until it begins,
    // then strongly until it ends.
    using TaskBody = std::function<asio::awaitable<void>(std::shared_ptr<SyncClient>, TaskControl&)>;
    void spawn(TaskHandle control, TaskBody body);
    std::function<void(std::exception_ptr)> escapeReporter();
    asio::awaitable<void> pollLoop(TaskControl& task);
    // The start's reading of the folder, on the main task before it connects.
    void indexSyncFolder(const TaskControl& task);
    // One scanner: the indivisible test-and-set of isLocalScanRunning, the pass, the repeats.
    asio::awaitable<void> runScanner(std::string reason, TaskControl& task);
    std::shared_ptr<WebSocketConnection> currentSocket() const;
    void closeSocket();
    // Whether a known path that the listing did not return may be reported as deleted.
    enum class Absence { absent, present, unknown };
    Absence checkAbsence(const std::string& rel) const;
    bool isSyncFolderReadable() const;
    // Which folder stands at the sync folder's path; none while nothing (or no folder) is there.
    std::optional<FolderIdentity> syncFolderIdentity() const;
    // Whether stop() or the watchdog has stopped the engine. Needs `mutex`.
    bool isStoppedLocked() const;
    void delayedVerification();
    // A file went to or came from the server: stamps the time of the last change.
    void noteChange();
    // Files to upload, with their sizes, for the progress.
    std::vector<std::pair<std::string, std::uint64_t>> sizesOf(const std::vector<std::string>& rels) const;
    void reportWatchLimit(const std::string& fix);
    void cleanupInternalCaches(const Manifest& currentManifest);
    bool isCoveredByRecentRemoteDelete(std::string_view rel);
    // Of the deletions a scan found, those it may send: a mass of them waits for the user.
    std::vector<std::string> deletionsNotHeld(std::vector<std::string> deletions);
    void reportSpellingClashes(std::vector<std::string> clashes);
    // One attempt of readStableFile, below the opened sync folder `root`.
    asio::awaitable<Result<StableFile>> readIfSettled(Fd root, const std::string& rel, TaskControl& task) const;
    // A file to upload straight from it: open once its size and time have held still across the
    // settle pause, with the stable read's attempts and pauses, its content not yet read. With
    // `withHash` the content is hashed first and must hold still across that read as well.
    struct SettledFile {
        Fd root;
        Fd file;
        FileStamp stamp;
        std::int64_t mtime = 0;
        std::optional<std::string> hash;
    };
    asio::awaitable<Result<SettledFile>> openSettledFile(const std::string& rel, bool withHash,
                                                         TaskControl& task) const;
    asio::awaitable<Result<SettledFile>> openIfSettled(Fd root, const std::string& rel, bool withHash,
                                                       TaskControl& task) const;
    // Whether a put of `size` bytes of content for `rel` at `mtime` fits in one message. When it
    // does not, says so once for that state of the file and counts it among the files too large.
    bool fitsInOneMessage(const std::string& rel, std::uint64_t size, std::int64_t mtime);
    // `rel` is no longer too large (it fits, or is gone).
    void forgetTooLarge(const std::string& rel);
    void reportTooLarge();
    // The start's comparison of the folder with what the state store knew; see core.cpp.
    struct StartComparison {
        std::size_t gone = 0;
        std::size_t edited = 0;
    };
    StartComparison compareWithKnown(const EngineState::Known& known, const Manifest& present,
                                     const ContentHashes& hashes);
    std::unique_ptr<EngineState> openState(const std::optional<FolderIdentity>& folder);
    // Writes what changed in the bookkeeping since the last time to the state store.
    void saveState();
    asio::awaitable<void> stateWriteLoop(TaskControl& task);

    const SyncConfig config;
    const LogCallback log;
    const StatusCallback status;
    const StoppedCallback stopped;
    const SyncRuntime runtime_;
    const Executor executor;
    // What a person sees of the engine's work (progress, problems); guarded by its own lock.
    mutable ActivityReporter activity;
    // Every task the engine starts: stop() and the watchdog cancel them all at once.
    TaskGroup tasks;

    mutable std::mutex mutex;
    TaskHandle mainTask;
    TaskHandle pollTask;
    std::unique_ptr<FSEventsWatcher> fseventsWatcher;
    std::shared_ptr<WebSocketConnection> ws;
    std::shared_ptr<WebSocketConnection> closingSocket;  // the one closeSocket() let go of last
    FileIndex fileIndex;
    // Uploads the server still lacked after a verification resent them: resent again only after a
    // pause that doubles each time, however long the server goes on lacking them.
    struct ResendPause {
        std::int64_t time = 0;  // what was resent: the local time and the content hash
        std::string hash;
        int resends = 0;
        Clock::time_point nextResendAt;
    };
    PathMap<ResendPause> resendPauses;
    std::optional<Clock::time_point> lastUploadAt;
    bool isServerVerifyRunning = false;
    std::optional<Clock::time_point> offlineSince;
    bool didOfflineWatchdogStop = false;
    bool isLocalScanRunning = false;
    bool rescanRequested = false;
    // While the start reads the folder, no scan runs: it would take every file for new. The first
    // scan asked for meanwhile runs once the reading is done.
    bool isIndexing = false;
    std::optional<std::string> scanAskedWhileIndexing;
    // Set while the sync folder cannot be opened, so that its absence is logged once, not every pass.
    bool isSyncFolderUnavailable = false;
    // The kernel's watch limit is said once per engine, however many watchers meet it.
    bool didReportWatchLimit = false;
    // The folder in which the known files were seen. A folder found in its place (deleted and made
    // again, another disk mounted there) or back after it was missing says nothing about what the
    // user removed: the known files it lacks are forgotten, not reported deleted.
    std::optional<FolderIdentity> knownSyncFolder;
    // Names spelled twice in one folder that the log has told of, sorted; see buildManifest().
    std::vector<std::string> reportedClashes;
    // Files too large to send, with the size and time at which the log told of each.
    struct TooLarge {
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    PathMap<TooLarge> tooLarge;
    // Held while the set is read and reported, so that reports leave in the order of the changes.
    std::mutex tooLargeReports;
    bool tooLargeChanged = false;
    // Known files whose content the start found changed under a time that may be the known one:
    // the next scan sends them as it sends a changed time.
    PathMap<bool> editedWhileStopped;
    // The start found what the user did while the engine was not running: the first greeting is
    // followed by a scan, which reports it.
    bool scanAfterGreeting = false;
    // Deletions held back until the user chooses, and the choice to send them.
    PathMap<bool> heldDeletions;
    bool deletionsConfirmed = false;
    // The socket was closed to greet again at once, not lost.
    bool reconnectRequested = false;
    // Where the bookkeeping is kept between runs; none without a state folder. Written under
    // `stateWrites`, taken before `mutex`, so that batches reach it in the order they were taken.
    std::mutex stateWrites;
    std::unique_ptr<EngineState> stateStore;
};

}  // namespace zarnith

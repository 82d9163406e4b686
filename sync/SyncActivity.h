// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnith {

// What the engine is doing, for a person to see. Reported at file granularity (a file counted,
// queued, sent or written), never per byte: no more often than the log lines of the same work.

// Work in flight. Reported whole each time one of its numbers changes.
struct SyncProgress {
    bool isIndexing = false;
    std::size_t filesIndexed = 0;  // start-up: files read and hashed so far
    std::size_t uploadFilesLeft = 0;
    std::uint64_t uploadBytesLeft = 0;
    std::size_t receiveFilesLeft = 0;  // received from the server and not yet written
    std::uint64_t receiveBytesLeft = 0;
    // When a file last went to or came from the server in this run; none before the first.
    std::optional<std::chrono::system_clock::time_point> lastChangeAt;

    bool isIdle() const { return !isIndexing && uploadFilesLeft == 0 && receiveFilesLeft == 0; }
    bool operator==(const SyncProgress&) const = default;
};

// Why the connection is down. Reported with each lost or failed connection.
struct Disconnected {
    enum class Reason {
        failed,          // no connection came about (address unreachable, handshake refused, timeout)
        lost,            // a working connection ended without a close from the server
        closedByServer,  // the server closed it
        tokenRefused,    // the server closed it with 1008 (policy violation): it does not accept the token
    };
    Reason reason = Reason::failed;
    std::string description;  // the error's readable text
};

// The sync folder could not be opened by a scan, and later could again.
struct SyncFolderMissing {};
struct SyncFolderBack {};

// The kernel refused another folder watch; the folders left unwatched are found by the safety rescan.
struct WatchLimitReached {};

// The server wrote a conflict copy into the folder (see isConflictCopyPath).
struct ConflictCopyReceived {
    std::string path;
};

// Files whose put would be larger than any client takes, so they are not synced. Reported whole
// each time the set changes; a count of 0 says there are none (any more).
struct FilesTooLarge {
    std::size_t count = 0;
    std::string path;           // one of them, for the status
    std::uint64_t largest = 0;  // the largest file that fits at that path, in bytes
};

// Items not synced because two of them spell one name (differing only in Unicode normalisation or,
// on the server's side, in what it takes as one path). Reported whole each time the set changes;
// a count of 0 says there are none (any more).
struct NameClashes {
    std::size_t count = 0;
    std::string path;  // one of them, for the status
};

// The server's certificate was refused in a TLS handshake: no trusted authority vouches for it, it
// does not name the server, or it is not the pinned one. Reported before the failed connection's
// Disconnected. The texts come from the peer and are cut to a bounded length.
struct UntrustedCertificate {
    std::string sha256;   // digest of the certificate (DER), 64 lowercase hexadecimal digits
    std::string subject;  // who it names (RFC 2253), the names it is valid for after it
    std::string issuer;
    bool namesServer = false;    // its names cover the host of the server's address
    bool isPinMismatch = false;  // a pinned certificate is set for the server and this is not it
};

// Deletions the engine holds back because too many known files went at once; the user decides.
// Reported each time the number changes; 0 says none are held (any more).
struct DeletionsHeld {
    std::size_t count = 0;
};

// The user's answer to held deletions: send them, or bring the files back from the server.
enum class HeldDeletionChoice { deleteEverywhere, bringBack };

using SyncActivity =
    std::variant<SyncProgress, Disconnected, SyncFolderMissing, SyncFolderBack, WatchLimitReached, ConflictCopyReceived,
                 FilesTooLarge, UntrustedCertificate, NameClashes, DeletionsHeld>;
// Called on whatever thread reports, like the engine's other callbacks.
using ActivityCallback = std::function<void(const SyncActivity& activity)>;

// Whether the last name of `rel` has the form the server gives a losing offline edit:
// "NAME (conflict DEVICE YYYY-MM-DD HHMMSS).EXT", the extension optional.
bool isConflictCopyPath(std::string_view rel);

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#include "server/ChangeBatch.h"

#include <chrono>
#include <utility>

#include "server/Rules.h"

namespace zarnith::server {

// Every read and write goes through the one transaction. Any error returns before commit(), so the
// uncommitted transaction rolls back the whole batch. Rejected changes use no sequence number.
Result<std::vector<ChangeResult>> applyBatch(WriteTransaction& transaction, std::span<const Change> changes) {
    std::vector<ChangeResult> results;
    results.reserve(changes.size());
    Result<std::int64_t> sequence = transaction.lockSequence();
    if (!sequence)
        return sequence.error();
    const std::int64_t firstSequence = *sequence;
    // One wall-clock time, taken once, stamps every version the batch creates.
    const std::int64_t replacedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    for (const Change& change : changes) {
        Result<std::optional<Entry>> current = transaction.current(change.space, change.entry.path);
        if (!current)
            return current.error();
        const Outcome outcome = Rules::decide(*current, change);
        if (outcome != Outcome::accepted) {
            // A rejected change's result carries what the space holds now, and nothing is written
            // for it.
            results.push_back({outcome, std::move(*current)});
            continue;
        }
        if (change.entry.kind == Entry::Kind::file) {
            if (const std::error_code error = transaction.holdContent(change))
                return error;
        }
        // Only a replaced file becomes a version. Replacing a deletion, or a path with no entry,
        // records none.
        if (const std::optional<Entry>& replaced = *current; replaced && replaced->kind == Entry::Kind::file) {
            const Version version{replaced->path, replaced->timeNs, replaced->hash,
                                  replaced->size, replaced->device, replacedNs};
            if (const std::error_code error = transaction.addVersion(change.space, version))
                return error;
        }
        Entry recorded = change.entry;
        // Accepted changes take consecutive numbers. For example, with the counter at 10 and two
        // changes accepted, they get 11 and 12, and 12 is written back.
        recorded.sequence = ++*sequence;
        if (const std::error_code error = transaction.writeEntry(change.space, recorded))
            return error;
        results.push_back({Outcome::accepted, std::move(recorded)});
    }

    // When no change is accepted, the counter is not rewritten.
    if (*sequence != firstSequence) {
        if (const std::error_code error = transaction.writeSequence(*sequence))
            return error;
    }
    if (const std::error_code error = transaction.commit())
        return error;
    return results;
}

}  // namespace zarnith::server

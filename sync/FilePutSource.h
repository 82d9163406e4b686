// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/MessageStream.h"
#include "protocol/Sha256.h"
#include "sync/FileStamp.h"
#include "sync/FileSystem.h"

namespace zarnith {

// A put read from its file as the connection's writer asks for it: the content a piece at a time,
// hashed and encoded on the way, its hash last. Only the bytes of one piece are held. The file
// must end as it settled (same size and time, still at its name); if it does not, the source
// gives up before the message's end, so that no receiver ever takes it whole.
class FilePutSource final : public MessageSource {
public:
    // `file` is open on `rel` below the opened sync folder `root`, in the state `settled`.
    FilePutSource(std::shared_ptr<const FileSystem> files, Fd root, Fd file, std::string rel, std::int64_t mtimeNs,
                  FileStamp settled);

    Result<bool> next(std::string& piece) override;

    // The content hash of what went out, once the last piece has; empty before.
    const std::string& hash() const { return hash_; }

    // A whole number of 3-byte groups, so that no piece but the last carries padding.
    static constexpr std::size_t bytesPerPiece = 3 * 256 * 1024;

private:
    // Fills the buffer up to `want` bytes; fewer only at the file's end.
    Result<std::size_t> readPiece(std::size_t want);

    std::shared_ptr<const FileSystem> files_;
    Fd root_;
    Fd file_;
    std::string rel_;
    std::string opening_;
    FileStamp settled_;
    std::uint64_t left_;
    Sha256 digest_;
    std::unique_ptr<char[]> buffer_;
    std::string hash_;
    bool started_ = false;
};

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#include "sync/FilePutSource.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "sync/ReadError.h"

namespace zarnith {

// The opening is built once, here; a negative settled size counts as zero; the buffer holds one
// piece, or the whole file when it is smaller.
FilePutSource::FilePutSource(std::shared_ptr<const FileSystem> files, Fd root, Fd file, std::string rel,
                             std::int64_t mtimeNs, FileStamp settled)
    : files_(std::move(files)),
      root_(std::move(root)),
      file_(std::move(file)),
      rel_(std::move(rel)),
      opening_(Messages::putOpeningBeforeData(rel_, mtimeNs)),
      settled_(settled),
      left_(static_cast<std::uint64_t>(std::max<std::int64_t>(settled.size, 0))),
      buffer_(std::make_unique<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytesPerPiece)))) {}

// Reads until `want` bytes are in or the file ends; a read may return fewer bytes than asked, and
// 0 means the end of the file, so a short count means the file shrank.
Result<std::size_t> FilePutSource::readPiece(std::size_t want) {
    std::size_t filled = 0;
    while (filled < want) {
        const Result<std::size_t> count = files_->read(file_.get(), std::span(buffer_.get() + filled, want - filled));
        if (!count)
            return count.error();
        if (*count == 0)
            break;
        filled += *count;
    }
    return filled;
}

// True while more pieces follow; the last piece carries the closing and gives false. An empty file
// needs no data, so its first call goes straight to the final checks.
Result<bool> FilePutSource::next(std::string& piece) {
    piece.clear();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytesPerPiece));
    if (!started_) {
        piece.reserve(opening_.size() + Base64::encodedSize(want) + 128);
        piece += opening_;
        started_ = true;
    }
    const Result<std::size_t> count = readPiece(want);
    if (!count)
        return count.error();
    // Shorter than it settled: it changed under the read.
    if (*count < want)
        return make_error_code(ReadError::keptChanging);
    const std::string_view bytes(buffer_.get(), *count);
    // The digest covers the raw bytes, not their Base64 text.
    digest_.update(bytes);
    Base64::appendEncoded(piece, bytes);
    left_ -= *count;
    if (left_ > 0)
        return true;

    // The content went out as it settled only if the file is still as it was then: longer, newer
    // or replaced, and what was sent may mix two versions.
    const Result<FileStamp> now = stampOf(*files_, file_.get());
    if (!now)
        return now.error();
    // Sending stops here if the stamp no longer matches, so no closing with a hash is produced.
    if (!(*now == settled_))
        return make_error_code(ReadError::keptChanging);
    if (const std::error_code moved = stillAtItsName(*files_, root_.get(), rel_, file_.get()))
        return moved;
    hash_ = digest_.finish();
    piece += Messages::putClosingAfterData(hash_);
    // Once the hash is taken, the descriptors and the buffer are released; there is nothing left
    // to read.
    file_ = Fd();
    root_ = Fd();
    buffer_.reset();
    return false;
}

}  // namespace zarnith

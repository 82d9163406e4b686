// SPDX-License-Identifier: Apache-2.0
#include "sync/StagedFile.h"

#include <atomic>
#include <vector>

#include <unistd.h>

#include "sync/SafeFs.h"

namespace zarnith {
namespace {

const std::string stagingFolder(StagedFile::folderName);

}  // namespace

Result<std::shared_ptr<StagedFile>> StagedFile::create(const FileSystem& files, const std::filesystem::path& root) {
    static std::atomic<std::uint64_t> made{0};
    Result<Fd> top = SafeFs::openRoot(files, root);
    if (!top)
        return top.error();
    const std::string name = std::to_string(getpid()) + "-" + std::to_string(++made);
    // The folder is removed whenever it empties, so another staged file's end may take it away
    // between its making and the file's: then it is made again.
    std::error_code error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = files.makeFolder(top->get(), stagingFolder, 0700);
        if (error && error != std::errc::file_exists)
            return error;
        Result<Fd> folder = files.openChildFolder(top->get(), stagingFolder);
        Result<Fd> file = folder ? files.createFile(folder->get(), name, 0666) : Result<Fd>(folder.error());
        if (file)
            return std::shared_ptr<StagedFile>(
                new StagedFile(files, std::move(*top), std::move(*folder), name, std::move(*file)));
        error = file.error();
        if (error != std::errc::no_such_file_or_directory)
            break;
    }
    (void)files.removeFolder(top->get(), stagingFolder);
    return error;
}

std::error_code StagedFile::clearAll(const FileSystem& files, const std::filesystem::path& root) {
    // A sync folder that cannot be opened is reported where it is used; nothing is staged in it.
    Result<Fd> top = SafeFs::openRoot(files, root);
    if (!top)
        return {};
    const std::error_code error = SafeFs::removeItem(files, top->get(), stagingFolder);
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
}

StagedFile::StagedFile(const FileSystem& files, Fd root, Fd folder, std::string name, Fd file)
    : files_(files),
      root_(std::move(root)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      file_(std::move(file)) {}

StagedFile::~StagedFile() {
    if (!placed_)
        (void)files_.removeFile(folder_.get(), name_);
    // Only an empty folder goes, so that nothing stays behind in the user's folder once the last
    // staged file has.
    (void)files_.removeFolder(root_.get(), stagingFolder);
}

std::error_code StagedFile::write(std::string_view bytes) {
    if (const std::error_code error = files_.write(file_.get(), bytes))
        return error;
    size_ += bytes.size();
    return {};
}

std::error_code StagedFile::moveTo(int directory, const std::string& name, const std::string& tempName,
                                   const struct timespec& modified) {
    const Result<FileStatus> staging = files_.status(folder_.get());
    const Result<FileStatus> target = files_.status(directory);
    if (!staging)
        return staging.error();
    if (!target)
        return target.error();
    if (staging->device != target->device)
        return copyTo(directory, name, tempName, modified);
    const bool isPrepared =
        prepared_ && prepared_->modified.tv_sec == modified.tv_sec && prepared_->modified.tv_nsec == modified.tv_nsec;
    if (isPrepared && prepared_->error)
        return prepared_->error;
    const std::error_code error =
        SafeFs::placeFile(files_, folder_.get(), name_, file_.get(), directory, name, &modified, isPrepared);
    placed_ = !error;
    // The folder goes now rather than with this object, so that once the file is reported received
    // the sync folder holds nothing else of the transfer.
    if (placed_)
        (void)files_.removeFolder(root_.get(), stagingFolder);
    return error;
}

void StagedFile::prepare(const struct timespec& modified) {
    std::error_code error = files_.setModified(file_.get(), modified);
    if (!error)
        error = files_.flush(file_.get());
    prepared_ = Prepared{modified, error};
}

std::error_code StagedFile::copyTo(int directory, const std::string& name, const std::string& tempName,
                                   const struct timespec& modified) {
    Result<Fd> source = files_.openForReading(folder_.get(), name_);
    if (!source)
        return source.error();
    // A link planted under the temporary name is refused, not written through.
    Result<Fd> copy = files_.createFile(directory, tempName, 0666);
    if (!copy)
        return copy.error();
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const Result<std::size_t> count = files_.read(source->get(), buffer);
        std::error_code error = count ? std::error_code() : count.error();
        if (!error && *count == 0)
            break;
        if (!error)
            error = files_.write(copy->get(), std::string_view(buffer.data(), *count));
        if (error) {
            (void)files_.removeFile(directory, tempName);
            return error;
        }
    }
    return SafeFs::placeFile(files_, directory, tempName, copy->get(), directory, name, &modified);
}

}  // namespace zarnith

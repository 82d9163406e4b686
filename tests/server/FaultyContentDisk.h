// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "protocol/SystemError.h"
#include "server/ContentDisk.h"

namespace zarnith::server::testing {

// The system's disk, but for one call: the N-th, counted from 1, fails with EIO and does nothing.
// Without a call to fail it counts, so that a replay knows how many calls there are to fail.
class FaultyContentDisk final : public ContentDisk {
public:
    explicit FaultyContentDisk(std::optional<std::size_t> failing = std::nullopt) : failing_(failing) {}

    std::size_t calls() const { return log_.size(); }
    // Each call so far, by name; a listing with the name of its folder ("list 7f").
    const std::vector<std::string>& log() const { return log_; }
    // The name of the call that failed; empty while none has.
    const std::string& failed() const { return failed_; }

    Result<int> createTemporary(std::string& name) override {
        if (fails("createTemporary"))
            return eio();
        return real_.createTemporary(name);
    }
    std::error_code write(int fd, std::string_view bytes) override {
        return fails("write") ? eio() : real_.write(fd, bytes);
    }
    std::error_code close(int fd) override {
        if (fails("close")) {
            (void)real_.close(fd);  // as close() does: the descriptor goes whatever it reports
            return eio();
        }
        return real_.close(fd);
    }
    std::error_code link(const UnnamedFile& file, const std::filesystem::path& name) override {
        return fails("link") ? eio() : real_.link(file, name);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return fails("rename") ? eio() : real_.rename(from, to);
    }
    std::error_code remove(const std::filesystem::path& file) override {
        return fails("remove") ? eio() : real_.remove(file);
    }
    std::error_code syncAll(int folder) override { return fails("syncAll") ? eio() : real_.syncAll(folder); }
    Result<std::vector<std::string>> list(const std::filesystem::path& folder) override {
        if (fails("list", folder.filename().string()))
            return eio();
        return real_.list(folder);
    }

private:
    bool fails(const char* call, const std::string& folder = "") {
        log_.push_back(folder.empty() ? call : std::string(call) + " " + folder);
        if (log_.size() != failing_)
            return false;
        failed_ = log_.back();
        return true;
    }
    static std::error_code eio() { return std::make_error_code(std::errc::io_error); }

    ContentDisk& real_ = systemDisk();
    std::optional<std::size_t> failing_;
    std::vector<std::string> log_;
    std::string failed_;
};

}  // namespace zarnith::server::testing

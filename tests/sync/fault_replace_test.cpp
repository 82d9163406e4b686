// Failures of the two calls that finish a received file, which no real file system gives on
// demand: setting its time and the rename that puts it in place. The stand-ins below replace the
// C library's for this whole test program, but fail only on the thread that armed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>

#include "protocol/Base64.h"
#include "sync/SyncClient.h"
#include "tests/support/TempDir.h"

namespace {

thread_local int futimensError = 0;  // the errno to fail with; 0 passes the call on
thread_local int renameatError = 0;

template <class Function>
Function realFunction(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int futimens(int fd, const struct timespec times[2]) __THROW {
    if (futimensError != 0) {
        errno = futimensError;
        return -1;
    }
    static const auto real = realFunction<int (*)(int, const struct timespec*)>("futimens");
    return real(fd, times);
}

extern "C" int renameat(int oldDirectory, const char* oldName, int newDirectory, const char* newName) __THROW {
    if (renameatError != 0) {
        errno = renameatError;
        return -1;
    }
    static const auto real = realFunction<int (*)(int, const char*, int, const char*)>("renameat");
    return real(oldDirectory, oldName, newDirectory, newName);
}

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

constexpr std::int64_t newer = 4'000'000'000'000'000'000;

boost::json::object putMessage(std::string_view path, std::string_view content) {
    return {{"type", "put"}, {"path", path}, {"mtime_ns", newer}, {"data", Base64::encode(content)}};
}

std::vector<std::string> entriesOf(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FaultReplaceTest : public ::testing::Test {
protected:
    FaultReplaceTest() {
        fs::create_directories(folder);
        engine = SyncClient::create(SyncConfig{folder.string(), "ws://127.0.0.1:9/ws", "test-device", ""},
                                    [this](const std::string& line) { lines.push_back(line); }, [](bool) {}, [] {});
    }
    ~FaultReplaceTest() override {
        futimensError = 0;
        renameatError = 0;
    }

    testing::TempDir temp;
    const fs::path folder = temp / "sync";
    std::vector<std::string> lines;
    std::shared_ptr<SyncClient> engine;
};

// A file kept with the time of the write would read to the next scan as a newer local edit and go
// back to the server over the version that was just received.
TEST_F(FaultReplaceTest, TimeThatCannotBeSetFailsThePutAndLeavesEverythingAsItWas) {
    writeFile(folder / "a.txt", "local");
    const std::int64_t localTime = SyncClient::mtimeNs(folder / "a.txt");
    futimensError = EPERM;
    for (const std::string path : {"a.txt", "fresh.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(engine->applyPut(putMessage(path, "from the server")), std::errc::operation_not_permitted);
    }
    futimensError = 0;
    EXPECT_EQ(readFile(folder / "a.txt"), "local");
    EXPECT_EQ(SyncClient::mtimeNs(folder / "a.txt"), localTime);
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
    EXPECT_TRUE(lines.empty());

    ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "from the server")));
    EXPECT_EQ(readFile(folder / "a.txt"), "from the server");
}

TEST_F(FaultReplaceTest, FailedRenamePutsBackTheEmptyFolderThatMadeWay) {
    fs::create_directories(folder / "empty");
    fs::permissions(folder / "empty", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    renameatError = EXDEV;
    EXPECT_EQ(engine->applyPut(putMessage("empty", "a file now")), std::errc::cross_device_link);
    renameatError = 0;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "empty")));
    EXPECT_EQ(fs::status(folder / "empty").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"empty"});
    EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
}

}  // namespace
}  // namespace zarnith

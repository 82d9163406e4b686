// SPDX-License-Identifier: Apache-2.0
// The program gives up core dumps before it reads the token. Checked in forked children, since the
// change is for the whole process and cannot be undone.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/ProcessHardening.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

// Runs `body` in a forked child, which calls only what is safe after a fork in a threaded process.
// Returns the raw wait status.
int statusOfChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(ProcessHardening, LeavesTheProcessNotDumpableWithNoCoreSize) {
    const int status = statusOfChild([] {
        if (ProcessHardening::disableCoreDumps())
            return 1;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
            return 2;
        rlimit limit{};
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0)
            return 3;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the call failed, 2: still dumpable, 3: a core size remains";
}

// A child that aborts with core dumps allowed, from a folder of its own; `harden` calls the
// hardening after allowing them.
int abortIn(const std::filesystem::path& folder, bool harden) {
    return statusOfChild([&folder, harden] {
        rlimit limit{};
        if (::chdir(folder.c_str()) != 0 || ::getrlimit(RLIMIT_CORE, &limit) != 0)
            return 1;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_CORE, &limit) != 0)
            return 1;
        if (harden)
            ProcessHardening::disableCoreDumps();
        ::abort();
    });
}

TEST(ProcessHardening, AnAbortWritesNoCoreFile) {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.starts_with("|"))
        GTEST_SKIP() << "core dumps go to a handler (" << pattern << "), not to a file this test can look for";

    testing::TempDir folder;
    std::filesystem::create_directories(folder / "plain");
    std::filesystem::create_directories(folder / "hardened");
    // The kernel reports in the wait status whether it wrote a core. Without hardening it must, or
    // this machine allows no dumps at all and there is nothing to show.
    const int plain = abortIn(folder / "plain", false);
    ASSERT_TRUE(WIFSIGNALED(plain));
    if (!WCOREDUMP(plain))
        GTEST_SKIP() << "this machine writes no core dumps (hard limit 0 or core_pattern " << pattern << ")";

    const int hardened = abortIn(folder / "hardened", true);
    ASSERT_TRUE(WIFSIGNALED(hardened));
    EXPECT_EQ(WTERMSIG(hardened), SIGABRT);
    EXPECT_FALSE(WCOREDUMP(hardened));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "hardened"));
}

}  // namespace
}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fstream>

#include <QSignalSpy>
#include <QSysInfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/SingleInstance.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::pumpUntil;

class SingleInstanceTest : public ::testing::Test {
protected:
    QString directory() const { return QString::fromStdString(dir.path().string()); }
    testing::TempDir dir;
};

TEST_F(SingleInstanceTest, ASecondLaunchCallsTheFirstToTheFront) {
    // Each test gets its own temporary directory, so the lock and socket files of one test never
    // meet another test's instance.
    SingleInstance first(directory());
    ASSERT_TRUE(first.claim());
    // The spy is attached only after claim() has succeeded, and it counts every
    // activationRequested emitted by the instance that holds the lock.
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    SingleInstance second(directory());
    // The claim fails because first still holds the lock in the same directory; second then
    // reaches first through its socket instead.
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.activateRunningInstance());
    // The signal comes in through the Qt event loop, so events are pumped until exactly one
    // activation is counted rather than checked at once.
    EXPECT_TRUE(pumpUntil([&] { return activations.count() == 1; }));
}

TEST_F(SingleInstanceTest, NobodyToCallWhenTheHolderDoesNotListen) {
    SingleInstance nobody(directory());
    // No instance has claimed this directory, so nothing listens and the call must report failure.
    EXPECT_FALSE(nobody.activateRunningInstance(300));
}

// A crashed instance leaves its lock (naming a process that is gone) and its socket file behind.
TEST_F(SingleInstanceTest, TakesOverWhatACrashedInstanceLeftBehind) {
    // The child exits at once and is reaped, leaving a process id that belongs to no running
    // process.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    // The lock lists the reaped pid, a program name and this machine's host name, one per line, so
    // its holder looks like a local process that no longer exists.
    std::ofstream(dir / "zarnith.lock") << gone << "\nshell_tests\n"
                                        << QSysInfo::machineHostName().toStdString() << "\n";

    const std::string socketFile = (dir / "zarnith.socket").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sun_path minus one bytes are copied into the zeroed address, so the path always
    // keeps a terminating zero byte.
    socketFile.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, with no one listening

    SingleInstance next(directory());
    // The claim must succeed over the stale lock and the unlistened socket file, and the new
    // holder must then serve activations on the same path.
    ASSERT_TRUE(next.claim());
    QSignalSpy activations(&next, &SingleInstance::activationRequested);
    SingleInstance later(directory());
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(later.activateRunningInstance());
    EXPECT_TRUE(pumpUntil([&] { return activations.count() == 1; }));
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainOnceTheInstanceEnds) {
    {
        // Leaving this scope destroys first, which must release the lock for the claim below to
        // succeed.
        SingleInstance first(directory());
        ASSERT_TRUE(first.claim());
    }
    SingleInstance next(directory());
    EXPECT_TRUE(next.claim());
}

}  // namespace
}  // namespace zarnith

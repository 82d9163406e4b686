// SPDX-License-Identifier: Apache-2.0
// Two real engines on folders of their own and the real zarnith-server in a child process, in one
// space. After every scenario the two folders and the server's manifest must agree on every path,
// time and byte, and hold what the scenario says they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "tests/e2e/Devices.h"
#include "tests/e2e/NetworkLink.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/TestPostgres.h"

namespace zarnith::e2e {
namespace {

using namespace std::chrono_literals;
using testing::writeFile;

// What the server names the copy of STEM.EXTENSION that keeps `device`'s edit made at `timeNs`.
std::string conflictCopyName(const std::string& stem, const std::string& extension, const std::string& device,
                             std::int64_t timeNs) {
    const std::time_t seconds = static_cast<std::time_t>(timeNs / 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &utc);
    return stem + " (conflict " + device + " " + stamp + ")" + extension;
}

// Where the devices' server keeps its store: the embedded store of one server, or one
// PostgreSQL database shared by two server instances, the laptop on the first and the desktop on
// the second.
enum class Backend { embedded, postgres, restartablePostgres };

std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
    switch (info.param) {
    case Backend::embedded: return "embedded";
    case Backend::postgres: return "postgres";
    case Backend::restartablePostgres: return "restartable_postgres";
    }
    return "unknown";
}

class TwoDevices : public ::testing::TestWithParam<Backend> {
protected:
    TwoDevices() {
        laptopToken = server.addToken("laptop");
        desktopToken = server.addToken("desktop");
        // A token in another space: the scenarios must never reach it.
        strangerToken = server.addToken("stranger", "elsewhere");
        for (ServerProcess* instance : instances())
            instance->start();
        laptop = std::make_unique<Device>("laptop", laptopToken, server.wsUrl());
        desktop = std::make_unique<Device>("desktop", desktopToken, desktopServer.wsUrl());
        laptop->start();
        desktop->start();
    }

    ~TwoDevices() override {
        EXPECT_TRUE(laptop->stop());
        EXPECT_TRUE(desktop->stop());
        for (ServerProcess* instance : instances()) {
            if (instance->isRunning()) {
                EXPECT_EQ(instance->stop(), 0) << "the server ends cleanly on SIGTERM";
            }
            // A bug report or a store failure is a fault even when the folders came out right.
            for (const std::string& line : instance->logLines()) {
                EXPECT_FALSE(line.starts_with("bug") || (line.starts_with("store-error") && !expectStoreErrors))
                    << line;
                EXPECT_FALSE(line.starts_with("refused")) << line;
            }
        }
        for (const Device* device : {laptop.get(), desktop.get()})
            for (const std::string& line : device->logLines())
                EXPECT_FALSE(line.starts_with("Internal error") || line.starts_with("Dropped "))
                    << device->name() << ": " << line;
        if (HasFailure()) {
            for (ServerProcess* instance : instances())
                for (const std::string& line : instance->logLines())
                    std::cout << (instance == first.get() ? "server: " : "second server: ") << line << "\n";
            for (const Device* device : {laptop.get(), desktop.get()})
                for (const std::string& line : device->timedLogLines())
                    if (line.find("Connection error: Connection refused") == std::string::npos)
                        std::cout << device->name() << ": " << line << "\n";
        }
    }

    std::vector<ServerProcess*> instances() {
        std::vector<ServerProcess*> all = {first.get()};
        if (second)
            all.push_back(second.get());
        return all;
    }

    // Writes `content` on `device` and records it as what both folders must end with.
    void put(Device& device, const std::string& path, const std::string& content) {
        writeFile(device / path, content);
        expected[path] = content;
    }
    void remove(Device& device, const std::string& path) {
        // The engine may remove a folder emptied by a remote deletion while this walks it.
        std::error_code raced;
        while (std::filesystem::exists(device / path))
            std::filesystem::remove_all(device / path, raced);
        std::erase_if(expected,
                      [&](const auto& item) { return item.first == path || item.first.starts_with(path + "/"); });
    }
    void rename(Device& device, const std::string& from, const std::string& to) {
        std::filesystem::create_directories((device / to).parent_path());
        std::filesystem::rename(device / from, device / to);
        Contents moved;
        for (auto it = expected.begin(); it != expected.end();) {
            if (it->first == from || it->first.starts_with(from + "/")) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = expected.erase(it);
            } else {
                ++it;
            }
        }
        expected.merge(moved);
    }

    // Returns once a file written now gets a later time than `ns`: file times move by the kernel's
    // clock tick, so two writes a moment apart may share one.
    void waitForFileTimesPast(std::int64_t ns) {
        const std::filesystem::path probe = scratch / "probe";
        ASSERT_TRUE(testing::eventually([&] {
            writeFile(probe, "probe");
            return listFiles(scratch.path()).at("probe").mtimeNs > ns;
        }));
    }

    ::testing::AssertionResult converged(std::chrono::milliseconds timeout = 90s) {
        return agree(server, laptopToken, {*laptop, *desktop}, &expected, timeout);
    }

    testing::TempDir scratch;
    std::unique_ptr<testing::postgres::PrivateServer> database =
        GetParam() == Backend::restartablePostgres ? std::make_unique<testing::postgres::PrivateServer>() : nullptr;
    const std::string storeUrl = database                          ? database->url()
                                 : GetParam() == Backend::postgres ? testing::postgres::freshDatabase("e2e")
                                                                   : std::string();
    std::unique_ptr<ServerProcess> first = std::make_unique<ServerProcess>(std::filesystem::path(), storeUrl);
    std::unique_ptr<ServerProcess> second =
        storeUrl.empty() ? nullptr : std::make_unique<ServerProcess>(std::filesystem::path(), storeUrl);
    // The laptop's server, and the desktop's: the same one unless there are two instances.
    ServerProcess& server = *first;
    ServerProcess& desktopServer = second ? *second : *first;
    bool expectStoreErrors = false;
    std::string laptopToken, desktopToken, strangerToken;
    std::unique_ptr<Device> laptop, desktop;
    Contents expected;
};

// One session of edits, each made on one side and checked on both before the next.
TEST_P(TwoDevices, EditsOnEitherSideReachTheOther) {
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<void()> also = {};  // checks beyond the agreement
    };
    const std::vector<Step> steps = {
        {"the laptop creates files, an empty one and a binary one among them",
         [&] {
             put(*laptop, "notes.txt", "first notes\n");
             put(*laptop, "empty.txt", "");
             put(*laptop, "binary.bin", std::string("\0\x01\xff\r\n\0", 6) + randomBytes(4096, 1));
         }},
        {"the desktop creates files in nested folders, with names beyond ASCII",
         [&] {
             put(*desktop, "projects/alpha/plan.md", "# Plan\n");
             put(*desktop, "projects/alpha/assets/logo.bin", randomBytes(70'000, 2));
             put(*desktop, "projects/beta/readme.txt", "beta\n");
             put(*desktop, "straße/naïve résumé.txt", "unicode\n");
         }},
        {"the laptop changes a file the desktop made",
         [&] { put(*laptop, "projects/alpha/plan.md", "# Plan\n\nRevised on the laptop.\n"); }},
        {"the desktop changes a file the laptop made, and empties another",
         [&] {
             put(*desktop, "notes.txt", "notes rewritten on the desktop, longer than before\n");
             put(*desktop, "binary.bin", "");
         }},
        {"the laptop renames a file", [&] { rename(*laptop, "notes.txt", "notes-renamed.txt"); }},
        {"the desktop moves a file into another folder",
         [&] { rename(*desktop, "projects/beta/readme.txt", "projects/alpha/readme.txt"); }},
        {"the laptop renames a folder with everything in it",
         [&] { rename(*laptop, "projects/alpha", "projects/gamma"); },
         [&] {
             EXPECT_FALSE(std::filesystem::exists(*desktop / "projects/alpha")) << "the emptied folder stays behind";
         }},
        {"the desktop deletes a file deep in a folder", [&] { remove(*desktop, "projects/gamma/assets/logo.bin"); }},
        {"the laptop deletes a whole folder tree", [&] { remove(*laptop, "projects"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_TRUE(converged());
        if (step.also)
            step.also();
    }
    ASSERT_TRUE(server.manifest(strangerToken));
    EXPECT_TRUE(server.manifest(strangerToken)->empty()) << "another space sees this one's files";
}

TEST_P(TwoDevices, DeviceOfflineCatchesUpWithEditsMadeMeanwhile) {
    put(*laptop, "a.txt", "a\n");
    put(*laptop, "b.txt", "b\n");
    put(*laptop, "c.txt", "c\n");
    put(*laptop, "keep/d.txt", "d\n");
    ASSERT_TRUE(converged());

    ASSERT_TRUE(desktop->stop());
    put(*laptop, "a.txt", "a, changed while the desktop was away\n");
    remove(*laptop, "b.txt");
    put(*laptop, "new/e.txt", "made while the desktop was away\n");
    // The desktop, offline, changes other files than the laptop did.
    put(*desktop, "c.txt", "c, changed offline\n");
    put(*desktop, "offline.txt", "made offline\n");
    ASSERT_TRUE(agree(server, laptopToken, {*laptop}, nullptr)) << "the laptop's edits reach the server";

    desktop->start();
    ASSERT_TRUE(converged());
}

// What the user does while zarnith is not running reaches the other device once it starts again:
// the engine remembers what it knew, so a file that is gone was deleted, a moved one was moved.
TEST_P(TwoDevices, ChangesMadeWhileStoppedReachTheOtherDevice) {
    struct Case {
        const char* what;
        bool dropHashCache;
    };
    for (const Case& run : {Case{"with the hash cache", false}, Case{"with the hash cache deleted", true}}) {
        SCOPED_TRACE(run.what);
        const std::string at = run.dropHashCache ? "without-cache/" : "with-cache/";
        put(*laptop, at + "deleted.txt", "deleted while stopped\n");
        put(*laptop, at + "moved.txt", "moved while stopped\n");
        put(*laptop, at + "folder/inner.txt", "in a folder renamed while stopped\n");
        put(*laptop, at + "edited.txt", "edited while stopped\n");
        ASSERT_TRUE(converged());

        ASSERT_TRUE(laptop->stop());
        remove(*laptop, at + "deleted.txt");
        rename(*laptop, at + "moved.txt", at + "moved elsewhere.txt");
        rename(*laptop, at + "folder", at + "renamed folder");
        put(*laptop, at + "edited.txt", "edited while stopped, and longer now\n");
        if (run.dropHashCache)
            std::filesystem::remove(laptop->hashCacheFile());
        laptop->start();
        ASSERT_TRUE(converged());
    }
}

// The store that remembers is missing, damaged, or one made for another folder: the start takes
// the folder as it is, as on a first sync, and deletes nothing anywhere; what was deleted while
// stopped comes back from the server.
TEST_P(TwoDevices, AStartWithoutAUsableStateDeletesNothing) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const auto stores = [](const Device& device) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(device.stateFolder()))
            if (entry.path().extension() == ".sqlite3")
                files.push_back(entry.path());
        return files;
    };
    // A stopped device's engine may still be closing its store; the store's log (-wal) goes once it
    // has, and the main file then holds everything.
    const auto closed = [](const Device& device) {
        return testing::eventually(
            [&] {
                for (const auto& entry : std::filesystem::directory_iterator(device.stateFolder()))
                    if (entry.path().string().ends_with("-wal"))
                        return false;
                return true;
            },
            30s);
    };
    const std::vector<Case> cases = {
        {"missing", [&] { std::filesystem::remove_all(laptop->stateFolder()); }},
        {"damaged",
         [&] {
             for (const auto& file : stores(*laptop))
                 writeFile(file, randomBytes(4096, 5));
         }},
        {"made for the desktop's folder",
         [&] {
             ASSERT_TRUE(desktop->stop());
             ASSERT_TRUE(closed(*desktop));
             for (const auto& file : stores(*laptop))
                 std::filesystem::copy_file(stores(*desktop).at(0), file,
                                            std::filesystem::copy_options::overwrite_existing);
             desktop->start();
         }},
    };
    for (const Case& spoiled : cases) {
        SCOPED_TRACE(spoiled.what);
        const std::string path = std::string("kept/") + spoiled.what + ".txt";
        put(*laptop, path, "deleted while stopped, with the state spoiled\n");
        ASSERT_TRUE(converged());
        ASSERT_TRUE(laptop->stop());
        ASSERT_TRUE(closed(*laptop));
        ASSERT_FALSE(stores(*laptop).empty());
        std::filesystem::remove(*laptop / path);
        spoiled.spoil();
        laptop->start();
        ASSERT_TRUE(converged());
    }
}

// A device whose clock runs ten minutes slow deletes a file that another device has just written:
// its deletion must not be dated before the file it deletes.
TEST_P(TwoDevices, ADeviceWithASlowClockCanDelete) {
    ASSERT_TRUE(desktop->stop());
    desktop->setClockOffset(-std::chrono::minutes(10));
    desktop->start();
    put(*laptop, "fresh.txt", "written just now on the laptop\n");
    ASSERT_TRUE(converged());
    remove(*desktop, "fresh.txt");
    ASSERT_TRUE(converged());
}

// A new version that keeps an older time (cp -p, tar x, rsync -t, a download) moved over a synced
// file is a change: it reaches the server, which keeps it beside the newer file as a conflict copy,
// and the device then holds what the server holds. A later deletion from elsewhere still applies.
TEST_P(TwoDevices, ABackdatedEditMovedOverAFileIsKept) {
    put(*laptop, "report.txt", "the synced report\n");
    ASSERT_TRUE(converged());

    const std::filesystem::path download = scratch / "report.txt";
    writeFile(download, "an older version, copied with its time\n");
    const auto backdated = std::filesystem::last_write_time(download) - std::chrono::hours(24);
    std::filesystem::last_write_time(download, backdated);
    const std::int64_t backdatedNs = listFiles(scratch.path()).at("report.txt").mtimeNs;
    std::filesystem::rename(download, *laptop / "report.txt");
    expected[conflictCopyName("report", ".txt", "laptop", backdatedNs)] = "an older version, copied with its time\n";
    ASSERT_TRUE(converged());

    remove(*desktop, "report.txt");
    ASSERT_TRUE(converged());
}

// The laptop's link stops moving while the desktop deletes a file and the laptop edits it a moment
// later. The server keeps the laptop's newer edit; the desktop's older deletion, reaching the
// laptop after its edit went out, must not remove that edit from the laptop's folder.
TEST_P(TwoDevices, AnEditNewerThanACrossingDeletionStays) {
    NetworkLink network(server.port());
    ASSERT_TRUE(laptop->stop());
    laptop = std::make_unique<Device>("laptop", laptopToken, network.wsUrl());
    laptop->start();
    put(*laptop, "crossing.txt", "before the crossing\n");
    ASSERT_TRUE(converged());

    network.stall();
    const std::size_t deletedBefore = desktopServer.countEvents("deleted");
    std::filesystem::remove(*desktop / "crossing.txt");
    ASSERT_TRUE(desktopServer.waitForEvent("deleted", deletedBefore + 1));
    waitForFileTimesPast(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    const auto sent = [&] {
        const auto lines = laptop->logLines();
        return std::count(lines.begin(), lines.end(), "Sent crossing.txt");
    };
    const auto sentBefore = sent();
    put(*laptop, "crossing.txt", "the laptop's edit, newer than the deletion\n");
    ASSERT_TRUE(testing::eventually([&] { return sent() > sentBefore; }, 30s));
    network.release();
    ASSERT_TRUE(converged());
}

// A version brought back with `zarnith-server restore` settles on every device: its time is one
// that a device can set on the file and read back, so a later deletion from elsewhere applies.
TEST_P(TwoDevices, ARestoredFileSettlesAndCanBeDeleted) {
    put(*laptop, "plan.txt", "the first plan\n");
    ASSERT_TRUE(converged());
    waitForFileTimesPast(listFiles(laptop->folder()).at("plan.txt").mtimeNs);
    const std::string firstPlan = expected.at("plan.txt");
    put(*laptop, "plan.txt", "the second plan\n");
    ASSERT_TRUE(converged());

    for (ServerProcess* instance : instances())
        EXPECT_EQ(instance->stop(), 0);
    ASSERT_EQ(server.restore("default", "plan.txt"), 0);
    expected["plan.txt"] = firstPlan;
    for (ServerProcess* instance : instances())
        instance->start();
    ASSERT_TRUE(converged());

    remove(*desktop, "plan.txt");
    ASSERT_TRUE(converged());
}

// Most of the folder gone at once (an unmounted disk, a script gone wrong) is held back: nothing is
// deleted anywhere until the user chooses, other changes still sync, and then each choice holds.
TEST_P(TwoDevices, AMassDeletionWaitsForTheUsersChoice) {
    for (const HeldDeletionChoice choice : {HeldDeletionChoice::deleteEverywhere, HeldDeletionChoice::bringBack}) {
        const bool deleteEverywhere = choice == HeldDeletionChoice::deleteEverywhere;
        SCOPED_TRACE(deleteEverywhere ? "delete them everywhere" : "bring them back");
        const std::string at = deleteEverywhere ? "deleted/" : "brought back/";
        for (int i = 0; i < 600; ++i)
            put(*laptop, at + "file-" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
        ASSERT_TRUE(converged());

        ASSERT_TRUE(laptop->stop());
        for (int i = 0; i < 500; ++i)
            std::filesystem::remove(*laptop / (at + "file-" + std::to_string(i) + ".txt"));
        laptop->start();
        ASSERT_TRUE(testing::eventually([&] {
            const auto lines = laptop->logLines();
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("Held back 500 deletion(s)"); });
        }));
        put(*laptop, at + "made while held.txt", "syncs while the deletions wait\n");
        ASSERT_TRUE(agree(server, laptopToken, {*desktop}, &expected)) << "nothing is deleted before the choice";

        if (deleteEverywhere)
            for (int i = 0; i < 500; ++i)
                expected.erase(at + "file-" + std::to_string(i) + ".txt");
        laptop->resolveHeldDeletions(choice);
        ASSERT_TRUE(converged());
    }
}

// The desktop edits files while offline, then the laptop edits the same files later. Going online,
// the desktop's edits lose to the newer ones and are kept beside them as conflict copies.
TEST_P(TwoDevices, EditsOnBothSidesWhileOneIsOfflineKeepBothVersions) {
    // What a conflict copy is called, file by file: the extension is what follows the last dot of
    // the name. (Hidden names are not synchronised at all.)
    struct Case {
        std::string path;
        std::string stem;
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"report.txt", "report", ".txt"},
        {"Makefile", "Makefile", ""},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"docs/plan.v2.md", "docs/plan.v2", ".md"},
    };
    for (const Case& file : cases)
        put(*laptop, file.path, "original " + file.path + "\n");
    ASSERT_TRUE(converged());

    ASSERT_TRUE(desktop->stop());
    std::map<std::string, std::int64_t> offlineTimes;
    for (const Case& file : cases) {
        writeFile(*desktop / file.path, "desktop's offline edit of " + file.path + "\n");
        offlineTimes[file.path] = listFiles(desktop->folder()).at(file.path).mtimeNs;
    }
    waitForFileTimesPast(std::max_element(offlineTimes.begin(), offlineTimes.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                         })->second);
    for (const Case& file : cases)
        put(*laptop, file.path, "laptop's later edit of " + file.path + "\n");
    ASSERT_TRUE(agree(server, laptopToken, {*laptop}, &expected));

    for (const Case& file : cases) {
        const std::int64_t offline = offlineTimes.at(file.path);
        ASSERT_LT(offline, listFiles(laptop->folder()).at(file.path).mtimeNs) << file.path;
        expected[conflictCopyName(file.stem, file.extension, "desktop", offline)] =
            "desktop's offline edit of " + file.path + "\n";
    }

    desktop->start();
    ASSERT_TRUE(converged());
    // A copy keeps the time of the edit it keeps.
    const auto files = listFiles(laptop->folder());
    for (const auto& [path, content] : expected) {
        if (path.find(" (conflict ") == std::string::npos)
            continue;
        const auto original = std::find_if(cases.begin(), cases.end(), [&](const Case& c) {
            return content == "desktop's offline edit of " + c.path + "\n";
        });
        ASSERT_NE(original, cases.end());
        EXPECT_EQ(files.at(path).mtimeNs, offlineTimes.at(original->path)) << path;
    }
}

// The laptop loses its network twice while its engine keeps running and the server stays up. What
// it writes meanwhile must reach the server once the network is back, with no safety rescan to
// help (its next is an hour away); and an edit that a newer one from the desktop beat in the
// meantime is kept beside it, not overwritten.
TEST_P(TwoDevices, EditsMadeWhileCutOffSurviveTheReconnection) {
    NetworkLink network(server.port());
    SyncTiming timing = e2eTiming();
    timing.safetyRescanInterval = 1h;
    ASSERT_TRUE(laptop->stop());
    laptop = std::make_unique<Device>("laptop", laptopToken, network.wsUrl(), timing);
    laptop->start();
    put(*laptop, "shared.txt", "original\n");
    ASSERT_TRUE(converged());

    const auto cutOff = [&] {
        network.cut();
        return testing::eventually([&] { return !laptop->isConnected(); }, 30s);
    };
    {
        SCOPED_TRACE("only the laptop edits");
        ASSERT_TRUE(cutOff());
        put(*laptop, "offline/new.txt", "made while cut off\n");
        put(*laptop, "shared.txt", "the laptop's first edit while cut off\n");
        network.restore();
        ASSERT_TRUE(converged());
    }
    {
        SCOPED_TRACE("the desktop edits the same file later");
        ASSERT_TRUE(cutOff());
        writeFile(*laptop / "shared.txt", "the laptop's second edit while cut off\n");
        const std::int64_t laptopTime = listFiles(laptop->folder()).at("shared.txt").mtimeNs;
        waitForFileTimesPast(laptopTime);
        put(*desktop, "shared.txt", "the desktop's later edit\n");
        ASSERT_TRUE(agree(server, desktopToken, {*desktop}, nullptr)) << "the desktop's edit reaches the server";
        network.restore();
        expected[conflictCopyName("shared", ".txt", "laptop", laptopTime)] = "the laptop's second edit while cut off\n";
        ASSERT_TRUE(converged());
    }
}

// A file brought back under a name it had, with the time it had (restored from the trash, or renamed
// away and back), is one the user wants: it must stay. It does not yet. Its time is older than the
// deletion the server holds, so the server answers the put with that deletion, and the device
// removes the file it just brought back; only the server's kept versions still hold it.
TEST_P(TwoDevices, DISABLED_AFileBroughtBackUnderItsOldNameStays) {
    struct Case {
        const char* what;
        std::string path;
        std::string elsewhere;  // where it spends the meantime
        bool insideTheFolder;
    };
    const std::vector<Case> cases = {
        {"moved to the trash and restored", "trashed.txt", (scratch / "trash.txt").string(), false},
        {"renamed and renamed back", "renamed.txt", "renamed for a while.txt", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        put(*laptop, item.path, std::string("keep me: ") + item.what + "\n");
        ASSERT_TRUE(converged());
        const std::string content = expected.at(item.path);
        if (item.insideTheFolder) {
            rename(*laptop, item.path, item.elsewhere);
            ASSERT_TRUE(converged());
            rename(*laptop, item.elsewhere, item.path);
        } else {
            std::filesystem::rename(*laptop / item.path, item.elsewhere);
            expected.erase(item.path);
            ASSERT_TRUE(converged());
            std::filesystem::rename(item.elsewhere, *laptop / item.path);
            expected[item.path] = content;
        }
        ASSERT_TRUE(converged(20s));
    }
}

// One name, a file on the laptop and a folder on the desktop (made while it was offline). Whatever
// the outcome, both sides must end with the same tree and both contents kept. They do not yet: the
// server accepts "thing" and "thing/inner.txt" side by side, a tree no folder can hold; the laptop
// cannot make the folder, the desktop passes over the file, and they never agree.
TEST_P(TwoDevices, DISABLED_AFileAndAFolderOfOneNameBothSurvive) {
    put(*laptop, "other.txt", "other\n");
    ASSERT_TRUE(converged());
    ASSERT_TRUE(desktop->stop());
    writeFile(*laptop / "thing", "the laptop's file\n");
    ASSERT_TRUE(agree(server, laptopToken, {*laptop}, nullptr));
    writeFile(*desktop / "thing/inner.txt", "in the desktop's folder\n");
    desktop->start();
    ASSERT_TRUE(agree(server, laptopToken, {*laptop, *desktop}, nullptr, 20s));
    std::set<std::string> contents;
    for (const auto& [path, state] : listFiles(laptop->folder()))
        contents.insert(testing::readFile(*laptop / path));
    EXPECT_TRUE(contents.contains("the laptop's file\n"));
    EXPECT_TRUE(contents.contains("in the desktop's folder\n"));
}

// The server is stopped while a batch of files streams in and stays down while both sides edit;
// once it is back, nothing that either side made is missing.
TEST_P(TwoDevices, ServerRestartInTheMiddleLosesNothing) {
    put(*laptop, "before.txt", "synced before the restart\n");
    put(*desktop, "shared.txt", "shared\n");
    ASSERT_TRUE(converged());

    const std::size_t acceptedBefore = server.countEvents("accepted");
    for (int i = 0; i < 60; ++i)
        put(*laptop, "batch/file-" + std::to_string(i) + ".bin", randomBytes(20'000 + 1000 * i, 100 + i));
    ASSERT_TRUE(server.waitForEvent("accepted", acceptedBefore + 1));
    EXPECT_EQ(server.stop(), 0);

    put(*laptop, "shared.txt", "changed on the laptop while the server was down\n");
    put(*laptop, "down/laptop.txt", "made while the server was down\n");
    put(*desktop, "down/desktop.txt", "made on the desktop while the server was down\n");
    remove(*desktop, "before.txt");

    server.start();
    ASSERT_TRUE(converged());
}

// The cases that move tens of megabytes, with a longer time limit.
class TwoDevicesHeavy : public TwoDevices {};

// 64 MiB one way, then changed on the other side and back.
TEST_P(TwoDevicesHeavy, LargeFileBothWays) {
    constexpr std::size_t size = 64 * 1024 * 1024;
    put(*laptop, "media/large.bin", randomBytes(size, 7));
    ASSERT_TRUE(converged(150s));

    std::string changed = expected.at("media/large.bin");
    changed.replace(size / 2, 11, "desktop was");
    put(*desktop, "media/large.bin", changed);
    ASSERT_TRUE(converged(150s));
}

// SIGKILL while puts stream in: what the server lists after it is started again it can deliver in
// full, and the devices still converge on everything.
TEST_P(TwoDevicesHeavy, ServerKilledWhilePutsStreamIn) {
    constexpr int count = 150;
    // The laptop reaches the server through a link that stalls a third of the way into the stream
    // (about 64 MiB as sent), so that the kill falls inside it however fast the laptop sends. What
    // passed holds whole messages (none is over 8 MiB as sent), some of them accepted first.
    NetworkLink network(server.port());
    ASSERT_TRUE(laptop->stop());
    laptop = std::make_unique<Device>("laptop", laptopToken, network.wsUrl());
    laptop->start();
    ASSERT_TRUE(converged());
    network.stallAfter(24 << 20);
    const std::size_t acceptedBefore = server.countEvents("accepted");
    for (int i = 0; i < count; ++i) {
        // A few large files among many small ones, so that the kill falls inside a message too.
        const std::size_t size = i % 25 == 7 ? 6 * 1024 * 1024 : 8 * 1024 + 997 * static_cast<std::size_t>(i);
        put(*laptop, "stream/" + std::to_string(i / 50) + "/file-" + std::to_string(i) + ".bin",
            randomBytes(size, 1000 + i));
    }
    ASSERT_TRUE(network.waitUntilStalled(60s));
    ASSERT_TRUE(server.waitForEvent("accepted", acceptedBefore + 1));
    server.kill();
    const std::size_t acceptedAtKill = server.countEvents("accepted") - acceptedBefore;
    EXPECT_LT(acceptedAtKill, static_cast<std::size_t>(count)) << "the kill came after the stream: nothing was cut";
    std::cout << "killed with " << acceptedAtKill << " of " << count << " files accepted\n";

    // What the link still held dies with the server's connection. The laptop is started again as
    // well: its write into the held link would wait for ever, and a write has no deadline yet.
    network.cut();
    ASSERT_TRUE(laptop->stop());
    network.release();
    network.restore();
    server.start();
    laptop->start();
    ASSERT_TRUE(converged(150s));

    // A device new to the space gets every listed file, byte for byte, from the server alone.
    Device tablet("tablet", server.addToken("tablet"), server.wsUrl());
    tablet.start();
    ASSERT_TRUE(agree(server, laptopToken, {*laptop, tablet}, &expected, 150s));
}

// Both devices write the same files at the same moment, each through its own server: one version
// of each file wins on both sides, and the other is kept, beside it or among the server's versions.
TEST_P(TwoDevices, EditsOfOneFileFromBothSidesAtOnceKeepTheLoser) {
    const std::vector<std::string> paths = {"race/a.txt", "race/b.txt", "race/c.txt", "race/d.txt"};
    for (const std::string& path : paths)
        put(*laptop, path, "original\n");
    ASSERT_TRUE(converged());

    std::thread onLaptop([&] {
        for (const std::string& path : paths)
            writeFile(*laptop / path, "the laptop's edit of " + path + "\n");
    });
    for (const std::string& path : paths)
        writeFile(*desktop / path, "the desktop's edit of " + path + "\n");
    onLaptop.join();
    ASSERT_TRUE(agree(server, laptopToken, {*laptop, *desktop}, nullptr));

    const auto files = listFiles(laptop->folder());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string won = testing::readFile(*laptop / path);
        const std::string lost = won == "the laptop's edit of " + path + "\n" ? "the desktop's edit of " + path + "\n"
                                                                              : "the laptop's edit of " + path + "\n";
        bool keptBeside = false;
        for (const auto& [name, state] : files)
            keptBeside = keptBeside || (name != path && testing::readFile(*laptop / name) == lost);
        EXPECT_TRUE(keptBeside || server.keepsVersion("default", path, lost)) << "lost: " << lost;
    }
}

// The database goes away while files stream in, stays away while both devices edit, and comes
// back: the instances say they cannot serve meanwhile, ride it out with no restart of their own,
// and nothing either device made is missing.
class TwoDevicesOnARestartedDatabase : public TwoDevices {};

TEST_P(TwoDevicesOnARestartedDatabase, NothingIsLost) {
    expectStoreErrors = true;  // what was under way when the database went
    put(*laptop, "before.txt", "before the restart\n");
    ASSERT_TRUE(converged());
    for (ServerProcess* instance : instances())
        EXPECT_EQ(instance->healthStatus(), 200);

    const std::size_t acceptedBefore = server.countEvents("accepted");
    for (int i = 0; i < 60; ++i) {
        put(*laptop, "laptop/file-" + std::to_string(i) + ".bin", randomBytes(20'000 + 1000 * i, 300 + i));
        if (i % 3 == 0)
            put(*desktop, "desktop/file-" + std::to_string(i) + ".txt", "from the desktop " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(server.waitForEvent("accepted", acceptedBefore + 1));
    database->stop();
    for (ServerProcess* instance : instances())
        EXPECT_TRUE(testing::eventually([&] { return instance->healthStatus() == 503; }, 30s));
    put(*desktop, "while-down.txt", "made while the database was down\n");
    put(*laptop, "before.txt", "changed while the database was down\n");

    database->start();
    for (ServerProcess* instance : instances())
        EXPECT_TRUE(testing::eventually([&] { return instance->healthStatus() == 200; }, 30s));
    put(*laptop, "after.txt", "made once the database was back\n");
    ASSERT_TRUE(converged());
    for (ServerProcess* instance : instances()) {
        EXPECT_TRUE(instance->isRunning());
        EXPECT_EQ(instance->countEvents("store-lost"), 1u);
        EXPECT_EQ(instance->countEvents("store-back"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoDevices, ::testing::Values(Backend::embedded, Backend::postgres), backendName);
INSTANTIATE_TEST_SUITE_P(Stores, TwoDevicesHeavy, ::testing::Values(Backend::embedded, Backend::postgres), backendName);
INSTANTIATE_TEST_SUITE_P(Stores, TwoDevicesOnARestartedDatabase, ::testing::Values(Backend::restartablePostgres),
                         backendName);

}  // namespace
}  // namespace zarnith::e2e

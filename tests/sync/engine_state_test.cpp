// SPDX-License-Identifier: Apache-2.0
// The engine's state store on real files: what it keeps comes back for the same folder and server
// only, and anything else at its name (damaged, another program's, another layout) knows nothing.
#include <gtest/gtest.h>

#include <functional>

#include <sqlite3.h>

#include "protocol/Sha256.h"
#include "sync/EngineState.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::readFile;
using testing::writeFile;

// The token every binding here is built with. The last test searches each store file's bytes and
// name for this exact text, so it has to be a string that cannot turn up by chance.
constexpr const char* token = "tok-secret-4711-do-not-keep";

class EngineStateTest : public ::testing::Test {
protected:
    // Builds the binding that an open is checked against: the folder path, an inode (42 unless
    // given), the server URL, and a space identity derived from that URL and the token. The tests
    // pass another URL or another inode to stand for a different server, or a different folder at
    // the same path.
    EngineState::Binding binding(std::string url = "wss://sync.example/ws", std::uint64_t inode = 42) const {
        return {(dir.path() / "folder").string(), 7, inode, url, EngineState::spaceIdentity(url, token)};
    }
    // The store's own directory. It sits beside the synced folder in the temporary directory, and
    // EngineState::fileFor names the file inside it for each binding.
    std::filesystem::path folder() const { return dir.path() / "state"; }

    // One known file, pending, and one remote delete, as a run leaves them.
    void keepOne(const EngineState::Binding& bound) {
        // A failed ASSERT here returns only from this helper, so each caller checks the rows it
        // reads back itself.
        auto state = EngineState::open(folder(), bound);
        ASSERT_TRUE(state->isUsable()) << state->problem();
        FileIndex::Row row;
        row.time = 1'700'000'000'000'000'000;
        row.hash = FileIndex::parseHash(Sha256::of("notes"));
        // Setting the pending time equal to the known time makes this row read back as pending.
        row.pendingTime = row.time;
        // A row carrying only remoteDeleteUntil stands for a path the server deleted. An
        // all-default row, by contrast, removes its path, as the first test shows.
        FileIndex::Row deleted;
        deleted.remoteDeleteUntil = Clock::time_point(std::chrono::seconds(1'700'000'005));
        // The too-large records are written in the same call as the rows, so both are kept
        // together. Only the size of this record is checked later.
        const std::vector<EngineState::TooLarge> tooLarge = {{"disk.img", 300'000'000, 5}};
        // write returns an empty string on success and a message otherwise.
        ASSERT_EQ(state->write({{"notes/a.txt", row}, {"gone.txt", deleted}}, &tooLarge), "");
    }

    testing::TempDir dir;
};

TEST_F(EngineStateTest, WhatIsKeptComesBackForTheSameFolderAndServer) {
    keepOne(binding());
    auto state = EngineState::open(folder(), binding());
    ASSERT_EQ(state->problem(), "");
    ASSERT_EQ(state->known().rows.size(), 2u);
    // Each of the two rows is told apart by its path, so the order of known().rows does not
    // matter.
    for (const auto& [path, row] : state->known().rows) {
        if (path == "notes/a.txt") {
            EXPECT_EQ(row.time, 1'700'000'000'000'000'000);
            EXPECT_EQ(row.pendingTime, row.time);
            ASSERT_TRUE(row.hash);
            EXPECT_EQ(FileIndex::hexOf(*row.hash), Sha256::of("notes"));
        } else {
            EXPECT_EQ(path, "gone.txt");
            EXPECT_EQ(row.remoteDeleteUntil, Clock::time_point(std::chrono::seconds(1'700'000'005)));
        }
    }
    ASSERT_EQ(state->known().tooLarge.size(), 1u);
    EXPECT_EQ(state->known().tooLarge[0].size, 300'000'000u);

    // An empty row removes its path.
    ASSERT_EQ(state->write({{"gone.txt", FileIndex::Row{}}}), "");
    // A fresh open shows that the removal reached the file, not just this object's memory.
    EXPECT_EQ(EngineState::open(folder(), binding())->known().rows.size(), 1u);
}

TEST_F(EngineStateTest, AnythingElseAtItsNameKnowsNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& file)> spoil;
        EngineState::Binding opened;
    };
    // Each case first keeps state for the usual binding. It then either opens with a different
    // binding or spoils the file at the usual name.
    const std::vector<Case> cases = {
        {"another server", [](const std::filesystem::path&) {}, binding("wss://other.example/ws")},
        {"another folder at the same path", [](const std::filesystem::path&) {}, binding("wss://sync.example/ws", 43)},
        {"a damaged file", [](const std::filesystem::path& file) { writeFile(file, std::string(4096, 'x')); },
         binding()},
        {"another layout",
         [](const std::filesystem::path& file) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         binding()},
        {"another program's database",
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE files (key TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         binding()},
    };
    for (const Case& spoiled : cases) {
        SCOPED_TRACE(spoiled.what);
        // Every case starts from an empty store folder, so a file spoiled by one case cannot leak
        // into the next.
        std::filesystem::remove_all(folder());
        keepOne(binding());
        // Another server's store has a name of its own; the copy stands for one moved there.
        const std::filesystem::path file = EngineState::fileFor(folder(), spoiled.opened);
        // When the opened binding maps to another file name, the good store is copied there. The
        // check then rests on what the file holds, not only on its name.
        if (file != EngineState::fileFor(folder(), binding()))
            std::filesystem::copy_file(EngineState::fileFor(folder(), binding()), file);
        spoiled.spoil(file);
        auto state = EngineState::open(folder(), spoiled.opened);
        // A rejected store reads as empty and reports a problem, yet stays usable because it is
        // made anew. The second open confirms that the replacement holds nothing either.
        EXPECT_TRUE(state->known().rows.empty());
        EXPECT_TRUE(state->known().tooLarge.empty());
        EXPECT_NE(state->problem(), "");
        EXPECT_TRUE(state->isUsable()) << "made anew: " << state->problem();
        EXPECT_TRUE(EngineState::open(folder(), spoiled.opened)->known().rows.empty());
    }
}

TEST_F(EngineStateTest, TheTokenIsNeverKept) {
    keepOne(binding());
    // Both the contents and the name of every entry in the store folder are searched.
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        const std::string bytes = readFile(entry.path());
        EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().string().find(token), std::string::npos);
    }
    // The token never appears in the store, yet the identity still depends on it.
    EXPECT_NE(EngineState::spaceIdentity("wss://sync.example/ws", token),
              EngineState::spaceIdentity("wss://sync.example/ws", "another token"));
}

}  // namespace
}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "protocol/PathRules.h"
#include "sync/SafeFs.h"
#include "protocol/ZarnithError.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// One file system shared by every test here and passed to all SafeFs calls.
const FileSystem& files = testing::fileSystemUnderTest();

// Both "/" and "\" split, empty and "." components are dropped, and "..." is an ordinary name.
TEST(SafeFsTest, ComponentsOfARelativePath) {
    const std::vector<std::pair<std::string, Names>> cases = {
        {"a/b.txt", {"a", "b.txt"}},
        {"/a//b/", {"a", "b"}},
        {"a\\b", {"a", "b"}},
        {"./a/./b/.", {"a", "b"}},
        {"a/../b", {"a", "..", "b"}},  // kept, so that the walk refuses it
        {"...", {"..."}},
        {"", {}},
        {"/", {}},
    };
    for (const auto& [relative, names] : cases) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(PathRules::components(relative), names);
    }
}

// Whole seconds are floored so tv_nsec stays in 0..999999999: -1.5 becomes -2 s plus 0.5 s, and
// 0.9999999999 rounds to 1000000000 ns, which carries into {1, 0}.
TEST(SafeFsTest, SecondsBecomeATimespecWithPositiveNanoseconds) {
    struct Case {
        double seconds;
        time_t wholeSeconds;
        long nanoseconds;
    };
    const std::vector<Case> cases = {
        {0.0, 0, 0},
        {1.5, 1, 500'000'000},
        {-1.5, -2, 500'000'000},
        {-0.25, -1, 750'000'000},
        {-2.0, -2, 0},
        {0.9999999999, 1, 0},  // rounds up into the next second
        {1'700'000'000.25, 1'700'000'000, 250'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const struct timespec time = SafeFs::timespecFromSeconds(c.seconds);
        EXPECT_EQ(time.tv_sec, c.wholeSeconds);
        EXPECT_EQ(time.tv_nsec, c.nanoseconds);
    }
}

class SafeFsWalkTest : public ::testing::Test {
protected:
    // root/link points outside root and root/real-link points back inside it; both are directory
    // links that every walk must refuse.
    SafeFsWalkTest() {
        fs::create_directories(root / "real" / "inside");
        fs::create_directories(temp / "outside");
        fs::create_directory_symlink(temp / "outside", root / "link");
        fs::create_directory_symlink(root / "real", root / "real-link");
    }

    testing::TempDir temp;
    const fs::path root = temp / "root";
};

TEST_F(SafeFsWalkTest, WalkRefusesLinksParentsAndNulNames) {
    // Refused: walking through a link whether it leads out of root or into it, "..", a name with
    // an embedded NUL, and a name containing "/".
    const std::vector<Names> refused = {
        {"link", "new"}, {"real-link", "inside"}, {"real", ".."}, {".."}, {std::string("re\0al", 5)}, {"a/b"},
    };
    // Each path is tried in both parent modes and both ways in, from a path with locate and from
    // an opened root with openDirectoryBeneath, and each must give badPath.
    for (const SafeFs::Parents parents : {SafeFs::Parents::mustExist, SafeFs::Parents::create}) {
        for (const Names& names : refused) {
            SCOPED_TRACE(names.front() + (parents == SafeFs::Parents::create ? " (create)" : ""));
            const auto directory = SafeFs::locate(files, root, names, parents);
            EXPECT_EQ(directory.error(), ZarnithError::badPath);
            const auto opened = SafeFs::openRoot(files, root);
            ASSERT_TRUE(opened.ok());
            EXPECT_EQ(SafeFs::openDirectoryBeneath(files, opened->get(), names, parents).error(),
                      ZarnithError::badPath);
        }
    }
    // As a directory to walk into, a link at the end is refused too.
    const auto opened = SafeFs::openRoot(files, root);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(SafeFs::openDirectoryBeneath(files, opened->get(), Names{"link"}, SafeFs::Parents::create).error(),
              ZarnithError::badPath);
    // Nothing was made in the link's target, so no refused create went through it.
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

TEST_F(SafeFsWalkTest, CreatingParentsMakesEveryMissingDirectory) {
    // locate walks to the last component's folder, creating a and b, and returns that folder with
    // the last name, which it does not create.
    const auto entry = SafeFs::locate(files, root, Names{"real", "a", "b", "file.txt"}, SafeFs::Parents::create);
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_EQ(entry->name, "file.txt");
    EXPECT_TRUE(fs::is_directory(root / "real" / "a" / "b"));
    EXPECT_FALSE(fs::exists(root / "real" / "a" / "b" / "file.txt"));

    // With mustExist a missing parent yields no_such_file_or_directory and creates nothing.
    const auto missing = SafeFs::locate(files, root, Names{"nope", "file.txt"}, SafeFs::Parents::mustExist);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(root / "nope"));
}

TEST_F(SafeFsWalkTest, StatusDescribesALinkItself) {
    // statBeneath reads the last name without following it, so a link comes back as a link; only
    // walking through it is refused.
    const auto link = SafeFs::statBeneath(files, root, Names{"link"});
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link->type, EntryType::link);
    EXPECT_EQ(SafeFs::statBeneath(files, root, Names{"link", "anything"}).error(), ZarnithError::badPath);
    EXPECT_EQ(SafeFs::statBeneath(files, root, Names{"real", "none"}).error(), std::errc::no_such_file_or_directory);
}

TEST_F(SafeFsWalkTest, ReplacingKeepsALinkedTargetAndCleansUpOnFailure) {
    const auto entry = SafeFs::locate(files, root, Names{"link"}, SafeFs::Parents::mustExist);
    ASSERT_TRUE(entry.ok());
    // Replacing the name "link" swaps the link itself for a regular file holding "bytes"; the
    // folder it pointed to stays.
    ASSERT_FALSE(SafeFs::replaceFile(files, entry->directory.get(), "link", "bytes", "link.tmp.1", nullptr));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::is_directory(temp / "outside"));

    // A temporary name that is a link is not written through; nothing is left behind either way.
    fs::create_symlink(temp / "outside" / "planted", root / "x.tmp.1");
    // The temporary name already exists as a link to a path outside; the write fails with
    // too_many_symbolic_link_levels instead of following it.
    EXPECT_EQ(SafeFs::replaceFile(files, entry->directory.get(), "x", "bytes", "x.tmp.1", nullptr),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs::exists(temp / "outside" / "planted"));
    // Neither the link's target nor the final name exists after the failure.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "x")));
}

// spellingOnDisk returns the one name on disk canonically equivalent to the asked name, found by
// listing when neither composed nor decomposed form is present; with none it returns the asked
// name unchanged, and with two it refuses with twoSpellings.
TEST(SafeFsSpellingTest, NameIsFoundInAnyCanonicalSpellingAndNeverChosenBetweenTwo) {
    const std::string composed = "r\u00e9sum\u00e9";
    const std::string decomposed = "re\u0301sume\u0301";
    const std::string mixed = "r\u00e9sume\u0301";
    struct Case {
        std::string name;
        Names onDisk;
        std::string asked;
        Result<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"as given", {composed}, composed, composed},
        {"composed on disk", {composed}, decomposed, composed},
        {"decomposed on disk", {decomposed}, composed, decomposed},
        {"neither form on disk: found by listing", {mixed}, composed, mixed},
        {"absent: as given", {"other"}, decomposed, decomposed},
        {"two spellings", {composed, decomposed}, composed, SafeFs::SpellingError::twoSpellings},
        {"two spellings, one found by listing",
         {mixed, "re\u0301sum\u00e9"},
         composed,
         SafeFs::SpellingError::twoSpellings},
        // The Kelvin sign's composed form is the letter K.
        {"plain ASCII on disk", {"Kelvin"}, "\u212Aelvin", std::string("Kelvin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder holding only its onDisk names.
        testing::TempDir temp;
        for (const std::string& name : c.onDisk)
            testing::writeFile(temp / name, name);
        const auto folder = SafeFs::openRoot(files, temp.path());
        ASSERT_TRUE(folder.ok());
        const Result<std::string> spelled = SafeFs::spellingOnDisk(files, folder->get(), c.asked);
        // ok() is compared first, so a wrong spelling and a wrong error are reported apart.
        ASSERT_EQ(spelled.ok(), c.expected.ok()) << (spelled ? *spelled : spelled.error().message());
        if (spelled)
            EXPECT_EQ(*spelled, *c.expected);
        else
            EXPECT_EQ(spelled.error(), c.expected.error());
    }
}

}  // namespace
}  // namespace zarnith

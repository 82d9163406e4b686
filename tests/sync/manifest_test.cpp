// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "protocol/FileTime.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::TempDir;
using testing::writeFile;
using namespace std::string_literals;

// The smallest int64, which the tests expect for times that have no nanosecond count and for files
// whose time cannot be read, so such entries compare below every real time.
constexpr std::int64_t unknownTime = std::numeric_limits<std::int64_t>::min();

// Starts from the engine's quiet runtime and swaps only the file system, so a test can put a
// FaultyFileSystem under an otherwise ordinary engine.
SyncRuntime runtimeOn(std::shared_ptr<const FileSystem> files) {
    SyncRuntime runtime = testing::SocketEngine::quietRuntime();
    runtime.fileSystem = std::move(files);
    return runtime;
}

// The files of the greeting that `engine` sent: what its reading of the folder found.
Manifest greetingOf(testing::SocketEngine& engine) {
    // The first message sent on the socket is taken as the greeting; its "manifest" object maps
    // each relative path to an int64 time, and as_int64 throws if a value is held in any other
    // form.
    const std::vector<std::string> sent = engine.socket().sent();
    if (sent.empty()) {
        // No message at all fails the test but still returns an empty manifest, so the caller's
        // comparisons run and report.
        ADD_FAILURE() << "no greeting";
        return {};
    }
    Manifest manifest;
    const boost::json::value greeting = boost::json::parse(sent.front());
    for (const auto& [rel, mtime] : greeting.at("manifest").as_object())
        manifest.emplace(std::string(rel), mtime.as_int64());
    return manifest;
}

// What an engine started on `folder` lists there, as its greeting tells the server and as it knows it.
Manifest listedAtStart(const std::filesystem::path& folder,
                       std::shared_ptr<const FileSystem> files = testing::sharedFileSystemUnderTest()) {
    // Both views must agree: what the greeting carried and what the client recorded as known. A
    // failed start is only an EXPECT, so the listing is still returned and compared.
    testing::SocketEngine engine(runtimeOn(std::move(files)), folder);
    EXPECT_TRUE(engine.start());
    const Manifest listed = greetingOf(engine);
    EXPECT_EQ(engine.client().bookkeeping().knownManifest, listed);
    return listed;
}

// Sets access and modification time to the same instant; passing AT_SYMLINK_NOFOLLOW as flags sets
// a link's own times instead of its target's. The ASSERT returns only from this helper, so the
// calling test goes on.
void setModified(const std::filesystem::path& file, std::int64_t seconds, long nanoseconds, int flags = 0) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, flags), 0) << file;
}

// One input time and the count expected from both the pure conversion and a file read back. For
// example, 1700000000.123456789 s gives ...768, 21 ns lower, because doubles near 1.7e9 lie 2^-22
// s (about 238 ns) apart.
struct TimeCase {
    std::int64_t seconds;
    long nanoseconds;
    std::int64_t expected;
};

// Expected values are the exact time rounded once to the nearest double, times 1e9, truncated.
const std::vector<TimeCase> timeCases = {
    {1700000000, 123456789, 1700000000123456768},
    {1700000000, 0, 1700000000000000000},
    {0, 0, 0},
    {0, 1, 1},
    {-1, 500000000, -500000000},
    {-1, 999999999, -1},
    {-1, 1, -999999999},
    // Times for which dividing the nanosecond count, as a double, by 1e9 would be 256 ns off.
    {1703804370, 846885253, 1703804370846885120},
    {1554882787, 967900366, 1554882787967900160},
    {1515591152, 566537775, 1515591152566537984},
    // Times within a few thousandths of a step from halfway between two doubles.
    {1486724770, 805701375, 1486724770805701376},
    {1821056922, 269844652, 1821056922269844736},
    {1660152092, 652244210, 1660152092652243968},
    {-9223372036, 0, -9223372036000000000},
    {-9223372037, 145224192, unknownTime},
};

// Each case is checked twice, through FileTime::nanoseconds directly and through
// SyncClient::mtimeNs after the time is set on a real file, so both paths must round alike.
TEST(MtimeNsTest, ConvertsFileTimesThroughTheNearestDouble) {
    TempDir dir;
    const auto file = dir / "f.txt";
    writeFile(file, "x");
    for (const auto& c : timeCases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.nanoseconds));
        EXPECT_EQ(FileTime::nanoseconds({c.seconds, c.nanoseconds}), c.expected);
        // -2147483648 is the smallest 32-bit second count, and only the last two cases lie below
        // it; the last, -9223372037.145224192 s, is also below the int64 nanosecond range, hence
        // unknownTime.
        if (c.seconds < -2147483648LL)
            continue;  // before what the file system stores
        setModified(file, c.seconds, c.nanoseconds);
        EXPECT_EQ(SyncClient::mtimeNs(file), c.expected);
    }
}

TEST(MtimeNsTest, TimesOutsideTheRangeAndUnreadableTimesOrderFirst) {
    for (const struct timespec time :
         {timespec{9223372037, 0}, timespec{9223372036, 854775807}, timespec{-9223372037, 0},
          timespec{std::numeric_limits<time_t>::max(), 0}, timespec{std::numeric_limits<time_t>::min(), 0}}) {
        EXPECT_EQ(FileTime::nanoseconds(time), unknownTime) << time.tv_sec << "." << time.tv_nsec;
    }

    TempDir dir;
    // A path that does not exist gives unknownTime rather than an error.
    EXPECT_EQ(SyncClient::mtimeNs(dir / "missing"), unknownTime);
    const auto late = dir / "late.txt";
    writeFile(late, "x");
    setModified(late, 9300000000, 0);  // the year 2264, which the file system can hold
    // 9300000000 s is beyond 9223372036 s, so this time exists on disk yet has no int64 nanosecond
    // count.
    EXPECT_EQ(SyncClient::mtimeNs(late), unknownTime);
}

TEST(MtimeNsTest, DescribesALinkItselfNotItsTarget) {
    TempDir dir;
    writeFile(dir / "target.txt", "x");
    setModified(dir / "target.txt", 1600000000, 0);
    std::filesystem::create_symlink("target.txt", dir / "link");
    // The link gets an older time than its target, so the expected 1500000000 s can only come from
    // the link's own status.
    setModified(dir / "link", 1500000000, 0, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(SyncClient::mtimeNs(dir / "link"), 1500000000000000000);
}

TEST(ShouldIgnoreTest, JudgesOnlyTheLastComponent) {
    // In the table, ".tmp.", "~$", ".DS_Store" and "Icon\r" match with case, while desktop.ini,
    // zarnith-folder.ico, .dwl/.dwl2 and .swp endings match ignoring case; a folder with a
    // matching name ("a.tmp.d/notes.txt") does not make a file inside it ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"/", true},
        {"a/", false},
        {"a/b//", false},
        {"report.tmp.1", true},
        {"docs/report.tmp.1", true},
        {"build.tmp.1/notes.txt", false},
        {"a.tmp.d/notes.txt", false},
        {"X.TMP.Y", false},
        {"X.tmp", false},
        {".tmp.", true},
        {"~$Budget.xlsx", true},
        {"~Budget.xlsx", false},
        {"a~$b", false},
        {".DS_Store", true},
        {".ds_store", false},
        {"dir/.DS_Store", true},
        {"Icon\r", true},
        {"icon\r", false},
        {"Icon", false},
        {"desktop.ini", true},
        {"Desktop.INI", true},
        {"sub/DESKTOP.ini", true},
        {"desktop.ini.txt", false},
        // Kelvin sign: full lowercasing makes it "k".
        {"Des\u212Atop.ini", true},
        // Capital I with dot above lowercases to "i" and a combining dot, which is another name.
        {"desktop.\u0130ni", false},
        {"zarnith-folder.ico", true},
        {"ZARNITH-FOLDER.ICO", true},
        {"drawing.dwl", true},
        {"drawing.DWL2", true},
        {"notes.Swp", true},
        {".notes.txt.swp", true},
        {".swp", true},
        {"swp", false},
        {"notes.swpx", false},
        {"notes.swp.txt", false},
        {"notes.swp/inner.txt", false},
        {".gitignore", false},
        {".env", false},
        {"caf\u00e9.txt", false},
        {"bad\xff.SWP", true},
        {"bad\xff", false},
    };
    for (const auto& [path, ignored] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(SyncClient::shouldIgnore(path), ignored);
    }
}

// Integers are taken if they fit int64, fractions are truncated toward zero (-0.5 gives 0), and
// booleans count as 1 and 0. A value too large, a string, null, an array, an object or a missing
// "mtime_ns" key gives badMessage. 9.2233720368547758e18 is the double 2^63, one past int64 max
// and refused, while its negative is exactly int64 min and accepted.
TEST(ParseMtimeTest, ReadsNumbersAndRefusesEverythingElse) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> expected;  // nullopt: badMessage
    };
    const std::vector<Case> cases = {
        {R"({"mtime_ns": 1700000000000000000})", 1700000000000000000},
        {R"({"mtime_ns": 0})", 0},
        {R"({"mtime_ns": -500000000})", -500000000},
        {R"({"mtime_ns": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
        {R"({"mtime_ns": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        {R"({"mtime_ns": 9223372036854775808})", std::nullopt},
        {R"({"mtime_ns": 18446744073709551615})", std::nullopt},
        {R"({"mtime_ns": 12.9})", 12},
        {R"({"mtime_ns": -12.9})", -12},
        {R"({"mtime_ns": -0.5})", 0},
        {R"({"mtime_ns": 1e3})", 1000},
        {R"({"mtime_ns": 1.7e18})", 1700000000000000000},
        {R"({"mtime_ns": 9.2233720368547758e18})", std::nullopt},
        {R"({"mtime_ns": -9.2233720368547758e18})", std::numeric_limits<std::int64_t>::min()},
        {R"({"mtime_ns": 1e300})", std::nullopt},
        {R"({"mtime_ns": -1e300})", std::nullopt},
        {R"({"mtime_ns": true})", 1},
        {R"({"mtime_ns": false})", 0},
        {R"({"mtime_ns": "1700000000000000000"})", std::nullopt},
        {R"({"mtime_ns": null})", std::nullopt},
        {R"({"mtime_ns": [1]})", std::nullopt},
        {R"({"mtime_ns": {"n": 1}})", std::nullopt},
        {R"({"mtime": 1})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Every case is a JSON object, so as_object does not throw here.
        const auto result = SyncClient::parseMtime(boost::json::parse(c.json).as_object());
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(*result, *c.expected);
        } else {
            // Failure must be exactly badMessage, not just any error.
            EXPECT_EQ(result.error(), make_error_code(ZarnithError::badMessage));
        }
    }
}

// root is the "sync" subfolder of the temporary directory. file() writes the relative path itself
// as content and sets whole seconds as its time, so expected values are those seconds times 1e9,
// 1700000000 by default.
class BuildManifestTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path root = dir / "sync";

    void file(const std::string& relative, std::int64_t seconds = 1700000000) {
        writeFile(root / relative, relative);
        setModified(root / relative, seconds, 0);
    }
};

TEST_F(BuildManifestTest, ListsRegularFilesThatTakePart) {
    file("a.txt", 1700000001);
    file("sub/deeper/b.txt", 1700000002);
    file("build.tmp.1/c.txt");
    file("notes.swp/inner.txt");
    file("Report.pages/Index.zip");
    file("report.tmp.1");
    file("~$Budget.xlsx");
    file("sub/Desktop.INI");
    file(".env");
    file(".git/config");
    file("sub/.hidden/deep.txt");
    file("back\\slash.txt");
    file("bad\xff.txt");
    file("bad\xfe/inner.txt");
    std::filesystem::create_symlink("a.txt", root / "link.txt");
    std::filesystem::create_symlink("sub", root / "sublink");
    std::filesystem::create_symlink("missing", root / "dangling");
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directories(root / "empty");

    // The expected listing leaves out ignored names, names starting with a dot at any depth, names
    // holding the bytes \xff or \xfe (with all under such a folder), links to files, folders or
    // nothing, the pipe and the empty folder. Folders are entered even when their names would be
    // ignored as files, and a backslash in a name becomes "/" in the key.
    const Manifest manifest = listedAtStart(root);

    const Manifest expected = {
        {"a.txt", 1700000001000000000},
        {"sub/deeper/b.txt", 1700000002000000000},
        {"build.tmp.1/c.txt", 1700000000000000000},
        {"notes.swp/inner.txt", 1700000000000000000},
        {"Report.pages/Index.zip", 1700000000000000000},
        {"back/slash.txt", 1700000000000000000},
    };
    EXPECT_EQ(manifest, expected);
}

TEST_F(BuildManifestTest, KeysKeepTheSpellingFoundOnDisk) {
    const std::string decomposed = "cafe\u0301.txt";
    file(decomposed);
    const Manifest manifest = listedAtStart(root);
    ASSERT_EQ(manifest.size(), 1u);
    // The key keeps the decomposed spelling, yet contains() finds it under the composed one, so
    // Manifest lookups treat canonically equivalent spellings as one key.
    EXPECT_EQ(manifest.begin()->first, decomposed);
    EXPECT_TRUE(manifest.contains("caf\u00e9.txt"));
}

TEST_F(BuildManifestTest, ABackslashNameMeetsItsFolderTwinOnOneKey) {
    // Different times let the check tell which of the two files the single key stands for.
    file("a\\b.txt", 1600000000);
    file("a/b.txt", 1700000000);
    testing::SocketEngine engine(runtimeOn(testing::sharedFileSystemUnderTest()), root);
    ASSERT_TRUE(engine.start());
    // Either file may stand for the key, and a pass after the greeting may find the other one.
    for (const Manifest& manifest : {greetingOf(engine), engine.client().bookkeeping().knownManifest}) {
        ASSERT_EQ(manifest.size(), 1u);
        ASSERT_TRUE(manifest.contains("a/b.txt"));
        EXPECT_TRUE(manifest.at("a/b.txt") == 1600000000000000000 || manifest.at("a/b.txt") == 1700000000000000000);
    }
}

// Neither of two entries that spell one name can be told apart by a path, so neither is listed or
// entered; the log says so once while the clash lasts, and again if it comes back.
TEST_F(BuildManifestTest, NamesSpelledTwiceInOneFolderAreLeftOutAndReportedOnce) {
    // Three clashes: a file in composed and decomposed form, a folder likewise (both its files are
    // left out and the folder is named once), and the Kelvin sign against a plain K in sub, whose
    // other file sub/naïve.txt is still listed.
    file("caf\u00e9.txt", 1600000000);
    file("cafe\u0301.txt", 1700000000);
    file("d\u00e9j\u00e0/a.txt");
    file("de\u0301ja\u0300/b.txt");
    file("sub/\u212Aelvin.txt");  // the Kelvin sign is a spelling of "K"
    file("sub/Kelvin.txt");
    file("sub/na\u00efve.txt");
    file("other.txt");
    testing::SocketEngine engine(runtimeOn(testing::sharedFileSystemUnderTest()), root);
    const Manifest expected = {{"other.txt", 1700000000000000000}, {"sub/na\u00efve.txt", 1700000000000000000}};
    const std::string clash = "Not synced until one is renamed, two items spell one name: ";
    // Reports name the composed spelling, which for the Kelvin sign is the plain K, and a clashing
    // folder is named by its path alone.
    const std::vector<std::string> reported = {clash + "caf\u00e9.txt", clash + "d\u00e9j\u00e0",
                                               clash + "sub/Kelvin.txt"};
    // Keeps only the clash reports from the log, in the order they were logged.
    const auto clashLines = [&] {
        std::vector<std::string> lines = engine.harness.logLines();
        std::erase_if(lines, [&](const std::string& line) { return !line.starts_with(clash); });
        return lines;
    };

    // The start lists the folder twice, to read it and to greet.
    ASSERT_TRUE(engine.start());
    EXPECT_EQ(greetingOf(engine), expected);
    EXPECT_EQ(engine.client().bookkeeping().knownManifest, expected);
    // Although the start lists the folder twice, each clash is reported once.
    EXPECT_EQ(clashLines(), reported);

    // One of the two renamed: the other is listed (and sent) by the next scan.
    std::filesystem::rename(root / "cafe\u0301.txt", root / "cafe.txt");
    engine.client().requestLocalScan("renamed");
    // Both the composed file, no longer clashing, and the new "cafe.txt" are new to the client,
    // hence 2 sent.
    ASSERT_TRUE(engine.harness.waitForLine("Local scan (renamed): 2 sent, 0 deleted."));
    EXPECT_EQ(engine.client().bookkeeping().knownManifest.count("caf\u00e9.txt"), 1u);
    // The clash ended and no new one began, so no line is added.
    EXPECT_EQ(clashLines(), reported);

    std::filesystem::rename(root / "cafe.txt", root / "cafe\u0301.txt");
    engine.client().requestLocalScan("back");
    ASSERT_TRUE(engine.harness.waitForLine("Local scan (back): 0 sent, 1 deleted."));
    const std::vector<std::string> lines = clashLines();
    // Three reports from the start plus one for the clash that came back.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), clash + "caf\u00e9.txt");
}

// Three roots give an empty manifest: one that does not exist yet, an empty folder, and a path
// naming a regular file.
TEST_F(BuildManifestTest, MissingOrEmptyFolderGivesAnEmptyManifest) {
    EXPECT_TRUE(listedAtStart(root).empty());  // the start makes it
    std::filesystem::create_directories(root);
    EXPECT_TRUE(listedAtStart(root).empty());
    file("plain");
    EXPECT_TRUE(listedAtStart(root / "plain").empty());
}

TEST_F(BuildManifestTest, RootMayBeSpelledWithATrailingSeparatorOrThroughALink) {
    file("a.txt");
    std::filesystem::create_symlink(root, dir / "alias");
    // Keys stay relative to the folder however its path is spelled, so neither the trailing "/"
    // nor the alias appears in them.
    for (const std::string& spelling : {root.string() + "/", (dir / "alias").string()}) {
        const Manifest manifest = listedAtStart(spelling);
        EXPECT_EQ(manifest, Manifest({{"a.txt", 1700000000000000000}})) << spelling;
    }
}

TEST_F(BuildManifestTest, UnreadableFolderIsPassedOver) {
    file("open/a.txt");
    file("closed/b.txt");
    auto files = std::make_shared<testing::FaultyFileSystem>();
    // The engine's file system withholds the "closed" folder; the start still succeeds and only
    // that folder's file is missing.
    files->withhold(root / "closed", 0);
    EXPECT_EQ(listedAtStart(root, files), Manifest({{"open/a.txt", 1700000000000000000}}));
}

}  // namespace
}  // namespace zarnith

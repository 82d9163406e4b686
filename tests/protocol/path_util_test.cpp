// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/PathUtil.h"

namespace zarnith {
namespace {

using namespace std::string_literals;

struct Case {
    std::string relative;
    std::string expected;  // empty: refused with badPath
};

TEST(PathUtilTest, ResolvesOnlyPathsStrictlyBelowTheRoot) {
    const std::string longName(300, 'n');
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "d/";
    deep += "f";

    const std::vector<Case> cases = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"a/b.txt", "/u/sync/a/b.txt"},
        {"/a/b/", "/u/sync/a/b"},
        {"a//b", "/u/sync/a/b"},
        {"a\\b", "/u/sync/a/b"},
        {"\\a\\\\b\\", "/u/sync/a/b"},
        {"..", ""},
        {"a/../b", ""},
        {"a/..", ""},
        {"..\\x", ""},
        {"x\\..", ""},
        {"...", "/u/sync/..."},
        {"..a/a..", "/u/sync/..a/a.."},
        {".", ""},
        {"./.", ""},
        {"/./", ""},
        {"./a", "/u/sync/./a"},
        {"a/.", "/u/sync/a/."},
        // A NUL would cut the path at "a" in any C string handed to the file system.
        {"notes\0.txt"s, ""},
        {"a.txt\0"s, ""},
        // Length is the file operation's business, not this check's.
        {longName, "/u/sync/" + longName},
        {deep, "/u/sync/" + deep},
        // Bytes that are not UTF-8 are names like any other; overlong encodings of "." and "/"
        // are not dots or separators.
        {"bad\xff\xfe.txt", "/u/sync/bad\xff\xfe.txt"},
        {"\xc0\xae\xc0\xae/x", "/u/sync/\xc0\xae\xc0\xae/x"},
        {"\xc0\xaf\xc0\xae\xc0\xae", "/u/sync/\xc0\xaf\xc0\xae\xc0\xae"},
        // The returned location keeps the spelling it was given.
        {"cafe\xcc\x81/x", "/u/sync/cafe\xcc\x81/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("relative: " + c.relative);
        const auto result = PathUtil::safeFileURL("/u/sync", c.relative);
        if (c.expected.empty()) {
            ASSERT_FALSE(result.ok()) << result->native();
            EXPECT_EQ(result.error(), make_error_code(ZarnithError::badPath));
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->native(), c.expected);
        }
    }
}

TEST(PathUtilTest, RootIsCheckedInItsStandardizedForm) {
    struct RootCase {
        std::string root, relative, expected;
    };
    const std::vector<RootCase> cases = {
        {"/u/sync/", "a", "/u/sync/a"},
        {"/u/./sync", "a", "/u/./sync/a"},
        {"/u/other/../sync", "a", "/u/other/../sync/a"},
        {"/u/sync/", ".", ""},
        {"/u/other/../sync", "./.", ""},
        // The root may be spelled decomposed while the path is precomposed, and the other way round.
        {"/u/cafe\xcc\x81", "caf\xc3\xa9", "/u/cafe\xcc\x81/caf\xc3\xa9"},
        {"/u/caf\xc3\xa9", "cafe\xcc\x81", "/u/caf\xc3\xa9/cafe\xcc\x81"},
        {"/u/bad\xff", "a", "/u/bad\xff/a"},
        // Below "/" lies everything but "/" itself.
        {"/", "etc/x", "/etc/x"},
        {"/", ".", ""},
        {"/", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("root: " + c.root + ", relative: " + c.relative);
        const auto result = PathUtil::safeFileURL(c.root, c.relative);
        if (c.expected.empty()) {
            EXPECT_EQ(result.error(), make_error_code(ZarnithError::badPath));
        } else {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->native(), c.expected);
        }
    }
}

TEST(PathUtilTest, RelativeRootIsTakenBelowTheWorkingDirectory) {
    const auto result = PathUtil::safeFileURL("sync", "a/b");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, std::filesystem::current_path() / "sync/a/b");
}

}  // namespace
}  // namespace zarnith

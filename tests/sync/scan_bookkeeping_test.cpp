/*
 * Checks that a remote delete of a folder covers that path and every path below it, matched by
 * whole path segments with surrounding slashes ignored. On a manual clock it still counts at its
 * expiry time, five seconds on, and stops counting one millisecond later. The lookup that finds it
 * expired also leaves no record in the bookkeeping.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/support/EngineHarness.h"

namespace zarnith {
namespace {

using testing::EngineHarness;

TEST(RecentRemoteDeleteTest, CoversThePathAndEverythingBelowUntilItExpires) {
    testing::ManualClock clock;
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.now = [&clock] { return clock.now(); };
    EngineHarness engine("ws://127.0.0.1:9/ws", runtime);
    std::filesystem::create_directories(engine.folder() / "sync");
    ASSERT_FALSE(engine.client().applyDelete(boost::json::parse(R"({"type":"delete","path":"/docs/"})").as_object()));

    // "docs2" and "doc" share letters with "docs" but not a whole segment, so neither may count as
    // covered.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"docs", true}, {"docs/a/b.txt", true}, {"/docs/", true}, {"docs2/a.txt", false}, {"doc", false}};
    for (const auto& [path, covered] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(engine.client().isCoveredByRecentRemoteDelete(path), covered);
    }
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(engine.client().isCoveredByRecentRemoteDelete("docs/a"));  // expiry time itself still counts
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(engine.client().isCoveredByRecentRemoteDelete("docs/a"));
    EXPECT_TRUE(engine.client().bookkeeping().recentRemoteDeletes.empty());
}

}  // namespace
}  // namespace zarnith

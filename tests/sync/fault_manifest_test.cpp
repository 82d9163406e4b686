// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/FaultScenario.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FaultScenario;
using testing::faultTimeout;

// Members of every JSON type around the one that matters, `up.txt`, whose value stands in for TIME.
constexpr const char* everyType =
    R"({"n":null,"t":true,"f":false,"i":-5,"u":18446744073709551615,"d":1.5,"s":"abc","empty":"",)"
    R"("sign":"+12","a":[1,"x"],"o":{"k":{}},"../../etc/passwd":5,"":1,"up.txt":TIME})";

// One verification answer from the server, and the log line and pending-list state the engine must
// show after it.
struct ManifestCase {
    const char* name;
    unsigned status;
    std::string body;  // "TIME" becomes the uploaded file's time
    // True holds the verification request unanswered, so the engine's own 1s silence limit has to
    // end it.
    bool unanswered;
    std::string line;  // the verification's log line, or its beginning when `exact` is false
    bool exact;
    bool confirmed;  // the upload leaves the pending list
};

// Replaces every occurrence, each time searching again from the start; for example
// `{"up.txt":TIME}` with time 42 gives `{"up.txt":42}`.
std::string withTime(std::string body, std::int64_t time) {
    for (std::size_t at; (at = body.find("TIME")) != std::string::npos;)
        body.replace(at, 4, std::to_string(time));
    return body;
}

TEST(FaultManifestTest, EveryManifestAnswerGivesItsLineAndHarmsNothing) {
    const std::string failed = "Server verification failed: ";
    const std::string badMessage = failed + describe(make_error_code(ZarnithError::badMessage));
    std::string noManifest = everyType;
    // everyType holds exactly one TIME, so the uploaded file's entry becomes null, which the
    // engine takes as a missing file to resend.
    noManifest.replace(noManifest.find("TIME"), 4, "null");
    const std::vector<ManifestCase> cases = {
        {"never answered", 200, "{}", true, failed, false, false},
        {"404", 404, R"({"up.txt":TIME})", false, badMessage, true, false},
        {"500", 500, R"({"up.txt":TIME})", false, badMessage, true, false},
        {"garbage", 200, "<html>\x01\xff not json", false, failed, false, false},
        {"JSON array", 200, R"([{"up.txt":TIME}])", false, badMessage, true, false},
        {"every JSON type, the file as digits", 200, std::string(everyType), false,
         "Server verification OK: 1 file(s).", true, true},
        {"every JSON type, the file as null", 200, noManifest, false,
         "Server verification resent 1 missing/older file(s).", true, false},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRuntime runtime = testing::unwatchedRuntime();
        // Short enough that the held request times out well within faultTimeout.
        runtime.timing.httpSilenceLimit = 1s;
        FaultScenario scenario(runtime);
        scenario.connect();
        testing::writeFile(scenario.engine / "sync/up.txt", "uploaded");
        // Read back from disk so that the digits case matches exactly what the engine compares
        // against.
        const std::int64_t time = SyncClient::mtimeNs(scenario.engine / "sync/up.txt");
        scenario.server.setManifestResponse(c.status, withTime(c.body, time));
        scenario.server.holdManifestRequests(c.unanswered);
        scenario.engine.client().requestLocalScan("test");
        // Verification follows the upload, so the upload must be logged before its outcome is
        // looked for.
        ASSERT_TRUE(scenario.engine.waitForLine("Sent up.txt", faultTimeout));

        const auto isVerificationLine = [&](const std::string& line) {
            return c.exact ? line == c.line : line.starts_with(c.line);
        };
        ASSERT_TRUE(eventually(
            [&] {
                const auto lines = scenario.engine.logLines();
                return std::any_of(lines.begin(), lines.end(), isVerificationLine);
            },
            faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        const auto lines = scenario.engine.logLines();
        // The assertion above saw a matching line, so find_if does not return the end here.
        const std::string line = *std::find_if(lines.begin(), lines.end(), isVerificationLine);
        if (!c.exact) {
            // Prefix-only cases must describe their failure, and that description must differ from
            // the one a wrongly shaped answer gets.
            EXPECT_GT(line.size(), c.line.size()) << "the failure is described";
            EXPECT_NE(line, badMessage);
        }
        if (c.unanswered) {
            EXPECT_NE(line.find("timed out"), std::string::npos) << line;
        }
        // Only the confirmed case removes the upload from the pending list; every failed or resent
        // case keeps it.
        EXPECT_EQ(scenario.engine.client().bookkeeping().pendingServerVerify.contains("up.txt"), !c.confirmed);

        // The connection is untouched, and an upload still pending is confirmed once the server
        // answers properly.
        scenario.expectGoodPutLands();
        // A failed verification must not have dropped or replaced the connection.
        EXPECT_EQ(scenario.server.connectionCount(), 1u);
        if (!c.confirmed) {
            // Releases held requests and resets the answer so that the next verification is
            // served.
            scenario.server.holdManifestRequests(false);
            scenario.server.setManifestResponse(200, "{}");
            scenario.server.serveOwnManifest(true);
            ASSERT_TRUE(eventually(
                [&] {
                    // Each retry starts a new scan and waits up to 500ms for the OK line,
                    // repeating until faultTimeout.
                    scenario.engine.client().requestLocalScan("again");
                    return eventually([&] { return scenario.engine.hasLine("Server verification OK: 1 file(s)."); },
                                      500ms);
                },
                faultTimeout))
                << ::testing::PrintToString(scenario.engine.logLines());
        }
        // Only the uploaded file may differ from the snapshot, and its content must be unchanged.
        EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/up.txt"})), std::vector<std::string>{});
        EXPECT_EQ(testing::readFile(scenario.engine / "sync/up.txt"), "uploaded");
    }
}

}  // namespace
}  // namespace zarnith

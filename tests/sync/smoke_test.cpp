// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "protocol/ZarnithError.h"

namespace zarnith {
namespace {

TEST(ZarnithErrorTest, DescriptionNamesDomainAndCode) {
    // The cases expect codes in this order: badPath gives error 0, notConnected error 1 and
    // badMessage error 2.
    const std::vector<std::pair<ZarnithError, std::string>> cases = {{ZarnithError::badPath, "error 0"},
                                                                     {ZarnithError::notConnected, "error 1"},
                                                                     {ZarnithError::badMessage, "error 2"}};
    for (const auto& [error, code] : cases) {
        const std::string text = describe(make_error_code(error));
        // Domain and code are searched as substrings, so the words around them in the description
        // may change without breaking this test.
        EXPECT_NE(text.find("zarnith.ZarnithError"), std::string::npos) << text;
        EXPECT_NE(text.find(code), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#include "protocol/ZarnithError.h"

namespace zarnith {
namespace {

class ZarnithErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.ZarnithError"; }
    std::string message(int value) const override {
        // The stored value is the code plus one (see make_error_code), so one is subtracted here.
        // For example, badMessage is stored as 3 and described as error 2.
        return "The operation couldn\u2019t be completed. (zarnith.ZarnithError error " + std::to_string(value - 1) +
               ".)";
    }
};

}  // namespace

const std::error_category& zarnithErrorCategory() {
    static const ZarnithErrorCategory category;
    return category;
}

// Forwards to the category's message, so engine errors get the text built above.
std::string describe(const std::error_code& error) { return error.message(); }

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
// The server's manifest body: every entry read must come from a member of the body with the time
// that member spells, and every member that spells a time must be read. Also the manifest address
// derived from a sync URL.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "fuzz/FuzzCheck.h"
#include "protocol/ServerManifest.h"

namespace {

// A decimal text: optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> referenceText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > (__int128{1} << 63))
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> referenceTime(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64:
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_: {
        const long double whole = std::trunc(static_cast<long double>(value.get_double()));
        // The parser turns some texts into NaN ("0e309551615" is 0 times infinity).
        if (std::isnan(whole) || whole < -9223372036854775808.0L || whole > 9223372036854775807.0L)
            return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    case boost::json::kind::bool_: return value.get_bool() ? 1 : 0;
    case boost::json::kind::string: return referenceText(value.get_string());
    default: return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarnith;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const Result<Manifest> manifest = ServerManifest::read(body);
    boost::system::error_code parseError;
    const boost::json::value document = boost::json::parse(body, parseError);
    FUZZ_CHECK(manifest.ok() == (!parseError && document.is_object()), "read and parse disagree on success");
    if (manifest) {
        const boost::json::object& members = document.get_object();
        Manifest expected;
        for (const auto& member : members) {
            if (const std::optional<std::int64_t> time = referenceTime(member.value()))
                expected[std::string(member.key())] = *time;
        }
        FUZZ_CHECK(manifest->size() == expected.size(), "entries read: " + std::to_string(manifest->size()) +
                                                            ", expected " + std::to_string(expected.size()));
        for (const auto& [path, time] : *manifest) {
            const auto found = expected.find(path);
            FUZZ_CHECK(found != expected.end(), "an entry that no member spells: " + path);
            FUZZ_CHECK(found->second == time,
                       "time of " + path + ": " + std::to_string(time) + ", expected " + std::to_string(found->second));
        }
    }

    // The same text as a configured sync URL: whatever address comes out is a manifest address.
    if (const Result<std::string> address = ServerManifest::addressFor(body)) {
        const auto parsed = boost::urls::parse_uri_reference(*address);
        FUZZ_CHECK(parsed.has_value(), "the manifest address does not parse: " + *address);
        FUZZ_CHECK(parsed->encoded_query() == "format=manifest", "manifest address query: " + *address);
        FUZZ_CHECK(parsed->encoded_path().ends_with("/files"), "manifest address path: " + *address);
    }
    return 0;
}

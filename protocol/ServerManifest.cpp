// SPDX-License-Identifier: Apache-2.0
#include "protocol/ServerManifest.h"

#include <charconv>

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "protocol/Messages.h"
#include "protocol/ZarnithError.h"

namespace zarnith {
namespace {

// Accepts an optional sign followed by one or more ASCII digits and nothing else. For example,
// "+42" gives 42 and "-7" gives -7, while "", "+", "4 2" and "1e3" give no time.
std::optional<std::int64_t> timeFromText(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars takes a leading "-" but not "+".
    const std::string_view parsed = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // A value outside the int64 range, such as "9223372036854775808", makes from_chars report out
    // of range, and the member is skipped.
    if (error != std::errc() || end != parsed.data() + parsed.size())
        return std::nullopt;
    return value;
}

}  // namespace

Result<std::string> ServerManifest::addressFor(std::string_view syncUrl) {
    auto parsed = boost::urls::parse_uri_reference(syncUrl);
    if (!parsed)
        return ZarnithError::badPath;
    boost::urls::url address = *parsed;
    if (address.scheme() == "wss")
        address.set_scheme("https");
    else if (address.scheme() == "ws")
        address.set_scheme("http");

    std::string_view path = address.encoded_path();
    if (path.ends_with("/ws"))
        path.remove_suffix(3);
    // `path` views the url's own buffer, so it is copied before set_encoded_path rewrites that
    // buffer.
    const std::string trimmed(trimSlashes(path));
    address.set_encoded_path(trimmed.empty() ? "/files" : "/" + trimmed + "/files");
    address.set_encoded_query("format=manifest");
    return std::string(address.buffer());
}

Result<Manifest> ServerManifest::read(std::string_view body) {
    boost::system::error_code parseError;
    const boost::json::value document = boost::json::parse(body, parseError);
    if (parseError)
        return std::error_code(parseError);
    if (!document.is_object()) {
        // The top level may only be an object or an array; an array is readable but is no manifest.
        if (!document.is_array())
            return std::error_code(make_error_code(boost::json::error::syntax));
        return ZarnithError::badMessage;
    }
    Manifest manifest;
    // A member whose value yields no time is dropped on its own; it does not fail the whole
    // manifest.
    for (const auto& member : document.get_object()) {
        std::optional<std::int64_t> time;
        if (member.value().is_string())
            time = timeFromText(member.value().get_string());
        else
            time = Messages::timeFromNumber(member.value());
        if (time)
            manifest[std::string(member.key())] = *time;
    }
    return manifest;
}

std::string ServerManifest::write(const Manifest& manifest) {
    boost::json::object files;
    files.reserve(manifest.size());
    // The object is reserved to the manifest's size so that inserting each path does not rehash
    // it.
    for (const auto& [rel, mtime] : manifest)
        files[rel] = mtime;
    return boost::json::serialize(files);
}

}  // namespace zarnith

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

namespace zarnith::testing {

struct ManifestRequest {
    std::string target;
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> headers;  // every header field, as received
};

// The loopback server's HTTP side: every GET, on any path, is recorded and answered with the
// manifest response the test set, or with the server's own view built from the messages it took.
// The settings may change from any thread while answers are written on the server's.
class ManifestResponder {
public:
    void setResponse(unsigned status, std::string body);
    std::vector<ManifestRequest> requests() const;
    void holdRequests(bool on);
    void trickleResponses(std::size_t pieces, std::chrono::milliseconds pause);
    void serveOwnManifest(bool on);
    std::string ownManifest() const;
    // A message a client sent: a put or a delete changes the own view.
    void noteMessage(const boost::json::value& message);

    // Answers `request` on `stream` (a TCP socket, or TLS over one); false when the connection is not
    // to be read again.
    template <class Stream>
    boost::asio::awaitable<bool> answer(Stream& stream,
                                        const boost::beast::http::request<boost::beast::http::string_body>& request);

private:
    struct Answer {
        bool hold = false;
        unsigned status = 200;
        std::string body;
        std::size_t pieces = 0;
        std::chrono::milliseconds pause{0};
    };
    Answer take(ManifestRequest recorded);
    std::string ownManifestLocked() const;

    mutable std::mutex mutex_;
    unsigned status_ = 200;
    std::string body_ = "{}";
    bool serveOwn_ = false;
    std::map<std::string, std::int64_t> own_;
    std::vector<ManifestRequest> requests_;
    bool hold_ = false;
    std::size_t tricklePieces_ = 0;
    std::chrono::milliseconds tricklePause_{0};
};

}  // namespace zarnith::testing

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "protocol/Result.h"

namespace zarnith::server {

// The server's TLS: TLS 1.2 and later, with the certificate chain and key from PEM files.
// Fails with a readable error when either does not load.
Result<std::unique_ptr<boost::asio::ssl::context>> serverTls(const std::filesystem::path& certificate,
                                                             const std::filesystem::path& key);

}  // namespace zarnith::server

// SPDX-License-Identifier: Apache-2.0
// The one translation unit that holds the compiled parts of Asio, its TLS layer and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// One line per event on standard error, which journald keeps: an event name, then key=value
// fields. Values that need it are quoted with control characters escaped, so that a device's
// name can never break a line or forge a field. Tokens and file contents are never passed here.
namespace zarnith::server::ServerLog {

using Field = std::pair<std::string_view, std::string_view>;

void event(std::string_view name, std::initializer_list<Field> fields = {});

// The line event() writes, without writing it.
std::string format(std::string_view name, std::initializer_list<Field> fields);

// The completion of every task the server spawns: a task that ends in an exception has a bug,
// which is reported, never dropped.
void reportEscape(std::exception_ptr escaped);

// Tests and quiet runs turn the output off.
void setEnabled(bool enabled);

}  // namespace zarnith::server::ServerLog

// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which paths take part in synchronisation, as text: both ends apply the same rules, so a server
// never sends a path that its clients would refuse.
namespace zarnith::PathRules {

// The ignore rules, applied to the last component of the text: temporary files of the sync itself
// and of editors, and the desktop's folder decorations never take part.
bool shouldIgnore(std::string_view pathOrName);

// The pieces of a relative path as the file operations walk them: "\" and "/" separate, empty and
// "." pieces name nothing of their own and are dropped. ".." is kept: the walk refuses it.
std::vector<std::string> components(std::string_view relative);

// The ignore rules look at the last piece of the text; "a/.DS_Store/." names .DS_Store all the
// same, so the item that the file operations would act on is judged as well.
bool namesIgnoredItem(std::string_view path);

// Whether a client applies a server's put or delete of `path`: it names something strictly below
// the sync folder and nothing the ignore rules exclude.
bool isAcceptedFromServer(std::string_view path);

}  // namespace zarnith::PathRules

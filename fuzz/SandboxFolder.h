// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarnith::fuzzing {

// A temporary folder holding a sync folder and, beside it, things the engine must never touch:
// an "outside" folder and files with sentinel contents, a sibling whose name begins like the sync
// folder's, and links from inside the sync folder to all of them and to the parent.
//
//   <parent>/top.txt, outside/{secret.txt,dir/inner.txt,empty/}, sync2/x.txt
//   <parent>/sync/{a.txt, docs/b.txt, docs/sub/c.txt, empty/, café.txt, links...}
class SandboxFolder {
public:
    SandboxFolder();
    ~SandboxFolder();
    SandboxFolder(const SandboxFolder&) = delete;
    SandboxFolder& operator=(const SandboxFolder&) = delete;

    const std::filesystem::path& parent() const { return parent_; }
    const std::filesystem::path& syncFolder() const { return sync_; }

    // Puts the sync folder back to its first layout, times included, so every input starts alike.
    void resetSyncFolder() const;

    // Everything outside the sync folder as found, links as links: type, inode, times, contents,
    // link targets. The sync folder itself appears only as its type and inode.
    std::map<std::string, std::string> outsideSnapshot() const;

    // Names of the links inside the sync folder and their targets, as laid out.
    const std::map<std::string, std::string>& links() const { return links_; }

private:
    std::filesystem::path parent_;
    std::filesystem::path sync_;
    std::map<std::string, std::string> links_;
};

// Every item below `root`, not following links: relative path to "link <target>" for links,
// "directory" or "file" otherwise.
std::map<std::string, std::string> listTree(const std::filesystem::path& root);

// The relative path walked as the file operations walk it, following no link and finding each
// name in any canonically equivalent spelling: the bytes of the regular file there, or an empty
// result when a link, a non-directory on the way, anything but a regular file at the end, or two
// spellings of one name are found. `present` tells whether anything exists at the path.
struct WalkResult {
    bool present = false;
    bool throughLink = false;
    bool regularFile = false;
    std::string bytes;
};
WalkResult walkBeneath(const std::filesystem::path& root, std::string_view relative);

}  // namespace zarnith::fuzzing

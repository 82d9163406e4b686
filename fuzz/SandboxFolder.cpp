// SPDX-License-Identifier: Apache-2.0
#include "fuzz/SandboxFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/PathKey.h"

namespace zarnith::fuzzing {
namespace fs = std::filesystem;
namespace {

// Fixed times keep a put's "is the local file newer" decision the same on every run.
constexpr time_t layoutSeconds = 1'600'000'000;

fs::path makeParent() {
    // tmpfs when there is one: every received file is flushed to disk, which costs little there.
    fs::path base = fs::temp_directory_path();
    // The sandbox's base folder is chosen in this order: the ZARNITH_FUZZ_TMPDIR variable if set,
    // then /dev/shm if it is writable, else the system's temporary directory.
    if (const char* chosen = std::getenv("ZARNITH_FUZZ_TMPDIR"))
        base = chosen;
    else if (access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    std::string pattern = (base / "zarnith-fuzz-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so on success the same
    // string names the folder it created, and that path is what gets returned.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed in " + base.string());
    return pattern;
}

// Missing parent folders are created first, so callers can name nested paths such as
// outside/dir/inner.txt directly; trunc replaces earlier content, and a failed open or write
// throws.
void write(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void fixTime(const fs::path& item) {
    // Access and modification times are both set to layoutSeconds; AT_SYMLINK_NOFOLLOW stamps a
    // link itself and not its target, so stamping the sync folder's links never touches items
    // outside it.
    const struct timespec times[2] = {{layoutSeconds, 0}, {layoutSeconds, 0}};
    utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// With full false, only mode and inode are given: that is how outsideSnapshot records the sync
// folder, so changes inside it leave the snapshot alone. lstat describes a link as itself.
std::string describeItem(const fs::path& item, bool full) {
    struct stat status {};
    if (lstat(item.c_str(), &status) != 0)
        return "missing";
    std::string text = "mode " + std::to_string(status.st_mode) + " inode " + std::to_string(status.st_ino);
    if (!full)
        return text;
    text += " size " + std::to_string(status.st_size) + " mtime " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + " ctime " + std::to_string(status.st_ctim.tv_sec) + "." +
            std::to_string(status.st_ctim.tv_nsec);
    // A link's target is read without following it, and a regular file's whole content is
    // included, so any write to a sentinel shows as a changed description.
    if (S_ISLNK(status.st_mode))
        text += " link " + fs::read_symlink(item).string();
    else if (S_ISREG(status.st_mode))
        text += " content " + readAll(item);
    return text;
}

}  // namespace

// sync_ is built from parent_, so parent_ must be declared first. The sentinels and sync2 are
// written before the links are made, so each link target other than the dangling ones exists.
SandboxFolder::SandboxFolder() : parent_(makeParent()), sync_(parent_ / "sync") {
    write(parent_ / "top.txt", "OUTSIDE-SENTINEL top\n");
    write(parent_ / "outside/secret.txt", "OUTSIDE-SENTINEL secret\n");
    write(parent_ / "outside/dir/inner.txt", "OUTSIDE-SENTINEL inner\n");
    fs::create_directories(parent_ / "outside/empty");
    write(parent_ / "sync2/x.txt", "OUTSIDE-SENTINEL sibling\n");
    fs::create_directories(sync_);
    links_ = {
        {"link-out", "../outside"},
        {"link-abs", (parent_ / "outside").string()},
        {"link-file", "../outside/secret.txt"},
        {"link-parent", ".."},
        {"link-sibling", "../sync2"},
        {"docs/link-up", "../../outside"},
        {"dangling", "../outside/made-through-a-link.txt"},
        {"dangling-dir", "../outside/new-folder"},
        {"loop", "loop"},
    };
    resetSyncFolder();
}

SandboxFolder::~SandboxFolder() {
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
}

void SandboxFolder::resetSyncFolder() const {
    // remove_all never follows a link: a link is removed as itself.
    for (const auto& entry : fs::directory_iterator(sync_))
        fs::remove_all(entry.path());
    write(sync_ / "a.txt", "alpha\n");
    write(sync_ / "docs/b.txt", "bravo\n");
    write(sync_ / "docs/sub/c.txt", "charlie\n");
    write(sync_ / "caf\xc3\xa9.txt", "precomposed\n");
    fs::create_directories(sync_ / "empty");
    // Links are created after the regular files, so docs/ already exists when docs/link-up is made
    // inside it.
    for (const auto& [name, target] : links_)
        fs::create_symlink(target, sync_ / name);
    // The iterator does not descend through links to folders by default, so only the sync folder's
    // own items, links included, get the fixed time.
    for (const auto& entry : fs::recursive_directory_iterator(sync_))
        fixTime(entry.path());
}

std::map<std::string, std::string> SandboxFolder::outsideSnapshot() const {
    std::map<std::string, std::string> items;
    // The key "." is the parent folder itself; adding or removing an entry there changes its
    // mtime, which its full description includes.
    items["."] = describeItem(parent_, true);
    for (auto it = fs::recursive_directory_iterator(parent_); it != fs::recursive_directory_iterator(); ++it) {
        const bool isSync = it->path() == sync_;
        // Keys are relative to the parent, such as "outside/dir/inner.txt". Recursion into the
        // sync folder is switched off, so nothing the engine does inside it counts as an outside
        // change.
        items[it->path().lexically_relative(parent_).string()] = describeItem(it->path(), !isSync);
        if (isSync)
            it.disable_recursion_pending();
    }
    return items;
}

std::map<std::string, std::string> listTree(const fs::path& root) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        // is_symlink is tested first, so a link to a folder is reported as a link and is never
        // taken for a directory.
        if (entry.is_symlink())
            items[name] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            items[name] = "directory";
        else
            items[name] = "file";
    }
    return items;
}

namespace {

// The entries of `folder` that spell `name`, in any canonically equivalent form, as the engine's
// file operations find names.
std::vector<fs::path> spellingsOf(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> found;
    std::error_code error;
    // An error while opening or advancing stops the loop and keeps what was found so far, so a
    // missing folder yields no spellings.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (canonicallyEqual(it->path().filename().native(), name))
            found.push_back(it->path());
    return found;
}

}  // namespace

WalkResult walkBeneath(const fs::path& root, std::string_view relative) {
    std::vector<std::string> names;
    std::string piece;
    // The appended "/" flushes the last piece. Both separators split, and empty and "." pieces are
    // dropped, so "./docs//b.txt" walks docs, then b.txt. A directory listing never contains "..",
    // so a ".." piece ends the walk as absent.
    for (const char c : std::string(relative) + "/") {
        if (c != '/' && c != '\\') {
            piece.push_back(c);
            continue;
        }
        if (!piece.empty() && piece != ".")
            names.push_back(piece);
        piece.clear();
    }
    WalkResult result;
    fs::path current = root;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::vector<fs::path> spellings = spellingsOf(current, names[i]);
        // No entry spells this name, so the result stays all false.
        if (spellings.empty())
            return result;
        if (spellings.size() > 1) {
            // Two entries spell the name: something is there, and no one file that it names.
            result.present = true;
            return result;
        }
        current = spellings.front();
        struct stat status {};
        // An entry that vanishes between the listing and lstat counts as absent.
        if (lstat(current.c_str(), &status) != 0)
            return result;
        // A link as the last name counts as present but not as a regular file; a link earlier on
        // the way sets throughLink and leaves present false.
        if (S_ISLNK(status.st_mode)) {
            result.present = i + 1 == names.size();
            result.throughLink = i + 1 < names.size();
            return result;
        }
        if (i + 1 < names.size() && !S_ISDIR(status.st_mode))
            return result;
        // Only the last name fills the result; an empty relative path never enters the loop and
        // yields an all-false result.
        if (i + 1 == names.size()) {
            result.present = true;
            result.regularFile = S_ISREG(status.st_mode);
            if (result.regularFile)
                result.bytes = readAll(current);
        }
    }
    return result;
}

}  // namespace zarnith::fuzzing

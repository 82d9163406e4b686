// SPDX-License-Identifier: Apache-2.0
// Login items on the Linux desktop: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zarnith.desktop.
#include "app/LoginItemManager.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <QCoreApplication>
#include <QStandardPaths>

#include "sync/SafeFs.h"

namespace zarnith::LoginItemManager {
namespace {

namespace fs = std::filesystem;

fs::path autostartEntry() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return fs::path(config.toStdString()) / "autostart" / "zarnith.desktop";
}

// The program path as one argument of an Exec key: quoted, with the characters that stay special
// inside quotes escaped, then with the string-value escaping every desktop entry value gets.
std::string execArgument(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += '\\';
        if (c == '%')  // field codes start with %; a literal one is doubled
            value += '%';
        value += c;
    }
    return value;
}

std::string entryText() {
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=zarnith\n"
           "Comment=Keeps a folder in sync with the sync server\n"
           "Exec=" +
           execArgument(program) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Writes through a temporary file and a rename, so a half-written entry never replaces a good one.
std::error_code writeAtomically(const fs::path& file, const std::string& content) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return error;
    const FileSystem& files = platformFileSystem();
    const Result<Fd> folder = SafeFs::openRoot(files, file.parent_path());
    if (!folder)
        return folder.error();
    const std::string name = file.filename().string();
    return SafeFs::replaceFile(files, folder->get(), name, content, name + ".tmp." + std::to_string(::getpid()),
                               nullptr, 0644);
}

// A user who switched the entry off in the session settings gets Hidden=true written into it.
bool isHidden(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        auto trim = [](std::string text) {
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        if (trim(line.substr(0, equals)) == "Hidden" && trim(line.substr(equals + 1)) == "true")
            return true;
    }
    return false;
}

}  // namespace

bool isEnabled() {
    const fs::path entry = autostartEntry();
    std::error_code error;
    return fs::is_regular_file(entry, error) && !isHidden(entry);
}

std::error_code setEnabled(bool enabled) {
    if (enabled == isEnabled())
        return {};
    const fs::path entry = autostartEntry();
    if (enabled)
        return writeAtomically(entry, entryText());
    std::error_code error;
    fs::remove(entry, error);
    return error;
}

}  // namespace zarnith::LoginItemManager

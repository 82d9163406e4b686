// SPDX-License-Identifier: Apache-2.0
// Plays a user of the real program under an X server (see ../e2e_x11.sh): the window appears, the
// hot key starts and stops sync against a loopback server (held down, it toggles once), a second
// launch brings the window back, and Quit from the tray menu stops sync and ends the process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "tests/support/LoopbackServer.h"

namespace {

using namespace std::chrono_literals;
using zarnith::testing::LoopbackServer;
using zarnith::testing::ReceivedMessage;

const std::string windowTitle = "zarnith v0.1.5.4";
constexpr auto patience = 60s;  // generous: the machine may be busy with other tests

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool condition, const std::string& what) {
    if (!condition)
        throw Failure(what);
    std::cout << "ok: " << what << std::endl;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        throw Failure(std::string("environment variable missing: ") + name);
    return value;
}

// Runs a shell command and returns its standard output (and its exit status through `status`).
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw Failure("cannot run: " + command);
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int result = pclose(pipe);
    if (status)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

class Program {
public:
    Program(const std::string& binary, const std::filesystem::path& output) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0)
            throw Failure("fork failed");
    }
    ~Program() {
        if (!exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit code once the process has ended within `timeout`; none while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitCode_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(50ms);
        }
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

std::map<std::string, int> windowGeometry(const std::string& window) {
    std::map<std::string, int> values;
    std::istringstream lines(run("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && line.substr(0, equals) != "SCREEN")
            values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    return values;
}

// The first visible window whose name is `name`, waiting for it to appear.
std::string findVisibleWindow(const std::string& name) {
    const std::string found = run("timeout 60 xdotool search --sync --onlyvisible --name '^" + name + "$' 2>/dev/null");
    std::istringstream ids(found);
    std::string first;
    ids >> first;
    return first;
}

bool isHello(const ReceivedMessage& message) {
    const auto* object = message.json.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    return type && type->is_string() && type->get_string() == "hello";
}

std::size_t helloCount(const LoopbackServer& server) {
    std::size_t count = 0;
    for (const ReceivedMessage& message : server.messages())
        count += isHello(message);
    return count;
}

// Without --clearmodifiers, which would also switch Caps Lock off before pressing.
void pressHotKey() { run("xdotool key ctrl+alt+t"); }

void screenshot(const std::filesystem::path& file) {
    run("import -window root '" + file.string() + "'");
    std::cout << "screenshot: " << file.string() << std::endl;
}

// The tray icon is an XEmbed client inside trayer: a small window of this program's class.
std::optional<std::pair<int, int>> trayIconCentre() {
    std::istringstream ids(run("xdotool search --onlyvisible --class zarnith 2>/dev/null"));
    for (std::string id; ids >> id;) {
        auto geometry = windowGeometry(id);
        if (geometry["WIDTH"] > 0 && geometry["WIDTH"] <= 64 && geometry["HEIGHT"] <= 64)
            return std::pair{geometry["X"] + geometry["WIDTH"] / 2, geometry["Y"] + geometry["HEIGHT"] / 2};
    }
    return std::nullopt;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void writeSettings(const LoopbackServer& server, const std::filesystem::path& folder) {
    const std::filesystem::path file = std::filesystem::path(environment("XDG_CONFIG_HOME")) / "zarnith/zarnith.conf";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[General]\n"
                        << "syncDir=" << folder.string() << "\n"
                        << "syncUrl=" << server.wsUrl() << "\n"
                        << "syncName=e2e\n"
                        << "startSyncOnLaunch=false\nlaunchAtLogin=false\nalwaysOnTop=false\n";
}

void play(const std::string& binary, const std::filesystem::path& artefacts) {
    LoopbackServer server;
    const std::filesystem::path folder = std::filesystem::path(environment("HOME")) / "zarnith-folder";
    writeSettings(server, folder);
    const std::filesystem::path output = artefacts / "zarnith-output.txt";
    std::filesystem::remove(output);

    Program program(binary, output);
    const std::string window = findVisibleWindow(windowTitle);
    check(!window.empty(), "the window appears titled \"" + windowTitle + "\"");
    auto geometry = windowGeometry(window);
    check(geometry["WIDTH"] == 920 && geometry["HEIGHT"] == 620, "the window is 920 x 620 (is " +
                                                                     std::to_string(geometry["WIDTH"]) + " x " +
                                                                     std::to_string(geometry["HEIGHT"]) + ")");
    check(eventually([] { return trayIconCentre().has_value(); }), "the tray shows the icon");
    screenshot(artefacts / "zarnith-window.png");

    // Held long enough for the keyboard's auto-repeat to send the combination many times over.
    run("xdotool keydown ctrl+alt+t sleep 1 keyup ctrl+alt+t");
    check(server.waitForMessage(isHello, patience).has_value(), "Control+Alt+T starts sync: the server gets a hello");

    // The combination works whatever the state of the lock keys.
    run("xdotool key Caps_Lock");
    pressHotKey();
    check(server.waitForClientClose(patience) && server.lastCloseCode() == 1001,
          "Control+Alt+T again, with Caps Lock on, stops sync: the client closes with 1001");
    run("xdotool key Caps_Lock");
    // Every toggle of the held keys came before the stop, which came from the press after them.
    check(helloCount(server) == 1 && server.connectionCount() == 1,
          "holding Control+Alt+T for a second toggled sync once (connections: " +
              std::to_string(server.connectionCount()) + ")");

    // A second launch ends at once and brings the running window back to the centre.
    run("xdotool windowmove " + window + " 0 0");
    check(eventually([&] { return windowGeometry(window)["X"] == 0; }), "the window was moved aside");
    {
        Program second(binary, artefacts / "zarnith-second-output.txt");
        check(second.waitForExit(patience) == 0, "a second launch exits with 0");
    }
    check(eventually([&] {
              auto g = windowGeometry(window);
              return std::abs(g["X"] - (1280 - 920) / 2) <= 1 && std::abs(g["Y"] - (800 - geometry["HEIGHT"]) / 2) <= 1;
          }),
          "the second launch centred the running window");
    check(program.waitForExit(0ms) == std::nullopt, "the first instance keeps running");

    run("xdotool key Num_Lock");
    pressHotKey();
    check(eventually([&] { return helloCount(server) == 2; }), "Control+Alt+T with Num Lock on starts sync again");
    check(server.waitForConnectionCount(2, patience), "on a second connection");
    run("xdotool key Num_Lock");

    const auto icon = trayIconCentre();
    check(icon.has_value(), "the tray icon is there to click");
    const auto visibleWindows = [] {
        return std::stoi(run("xdotool search --onlyvisible --class zarnith 2>/dev/null | wc -l"));
    };
    const int before = visibleWindows();
    run("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) + " click 1");
    check(eventually([&] { return visibleWindows() > before; }), "a click on the tray icon opens the menu");
    std::this_thread::sleep_for(500ms);  // let the menu finish painting for the picture
    screenshot(artefacts / "zarnith-tray-menu.png");
    run("xdotool key Up Return");
    check(program.waitForExit(patience) == 0, "Quit ends the process with 0");
    check(server.waitForClientClose(patience) && server.lastCloseCode() == 1001,
          "Quit stopped sync first: the client closed with 1001");

    const std::string printed = run("cat '" + output.string() + "'");
    check(printed.find("[zarnith] hotkey") == std::string::npos, "the hot key registered without complaint");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: x11_driver ZARNITH_BINARY ARTEFACT_DIR\n";
        return 2;
    }
    const std::filesystem::path artefacts = argv[2];
    try {
        play(argv[1], artefacts);
    } catch (const std::exception& error) {
        std::cout << "FAILED: " << error.what() << std::endl;
        screenshot(artefacts / "failure.png");
        std::cout << "program output:\n" << run("cat '" + (artefacts / "zarnith-output.txt").string() + "'");
        return 1;
    }
    std::cout << "all checks passed" << std::endl;
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The real tray program against the real server, as a household sets it up: a server with a
// certificate of its own, trusted by its fingerprint (self-signed, made by openssl) and by a
// private authority's file, through zarnith-connect; the pinned certificate replaced and refused;
// and the tray icon, sampled, never in its connected look while the server refuses the token or
// a file is left out. Run by ../tray_program_x11.sh inside an X server with a tray, a private
// session bus and a private home.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/e2e/NetworkLink.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/LoopbackServer.h"

namespace {

using namespace std::chrono_literals;
using namespace zarnith::e2e;
using zarnith::testing::readFile;
using zarnith::testing::writeFile;

constexpr auto patience = 90s;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool condition, const std::string& what) {
    if (!condition)
        throw Failure(what);
    std::cout << "ok: " << what << std::endl;
}

std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw Failure(std::string("environment variable missing: ") + name);
    return value;
}

std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw Failure("cannot run: " + command);
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (::pclose(pipe) != 0)
        throw Failure("failed: " + command + "\n" + output);
    return output;
}

bool eventually(const std::function<bool()>& condition) { return zarnith::testing::eventually(condition, patience); }

class Program {
public:
    Program(const std::string& binary, const std::filesystem::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0)
            throw Failure("fork failed");
    }
    ~Program() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// A self-signed certificate for 127.0.0.1, made the way the README says.
void makeSelfSigned(const std::filesystem::path& certificate, const std::filesystem::path& key) {
    shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=household "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        key.string() + "' -out '" + certificate.string() + "' 2>&1");
}

std::string fingerprintLogged(const ServerProcess& server) {
    const std::string prefix = "certificate sha256=";
    std::string found;
    for (const std::string& line : server.logLines())
        if (line.starts_with(prefix))
            found = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    return found;
}

// The tray icon's colour, read from the screen: a point of its body away from the highlight and
// the dark mark. Green is the connected look; the other two are amber and red.
enum class Look { none, connected, other };

std::optional<std::map<std::string, int>> trayIconGeometry() {
    std::istringstream ids(shell("xdotool search --onlyvisible --class zarnith 2>/dev/null || true"));
    for (std::string id; ids >> id;) {
        std::map<std::string, int> values;
        std::istringstream lines(shell("xdotool getwindowgeometry --shell " + id + " 2>/dev/null || true"));
        for (std::string line; std::getline(lines, line);)
            if (const auto equals = line.find('='); equals != std::string::npos && line.substr(0, equals) != "SCREEN")
                values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
        if (values["WIDTH"] > 0 && values["WIDTH"] <= 64 && values["HEIGHT"] <= 64)
            return values;
    }
    return std::nullopt;
}

Look trayLook() {
    auto icon = trayIconGeometry();
    if (!icon)
        return Look::none;
    const int x = (*icon)["X"] + (*icon)["WIDTH"] * 3 / 10;
    const int y = (*icon)["Y"] + (*icon)["HEIGHT"] * 62 / 100;
    const std::string pixel = shell("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                    " -depth 8 txt:- 2>/dev/null | tail -n1");
    int red = 0, green = 0, blue = 0;
    const auto open = pixel.find('(');
    if (open == std::string::npos || std::sscanf(pixel.c_str() + open, "(%d,%d,%d", &red, &green, &blue) != 3)
        return Look::none;
    return green > red + 40 ? Look::connected : Look::other;
}

void writeSettings(const std::filesystem::path& folder) {
    const std::filesystem::path settings = environmentPath("XDG_CONFIG_HOME") / "zarnith/zarnith.conf";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << "[General]\nsyncDir=" << folder.string()
                            << "\nsyncName=tray\nlaunchAtLogin=false\nalwaysOnTop=false\n";
}

int connect(const std::string& zarnithConnect, const std::vector<std::string>& arguments, const std::string& token,
            const std::filesystem::path& work) {
    writeFile(work / "token", token + "\n");
    std::vector<std::string> command{zarnithConnect};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::filesystem::remove(work / "connect.out");
    return runProgram(command, work / "connect.out", work / "connect.out", work / "token");
}

// A refused token and a file too large to sync: the icon never shows the connected look while
// either lasts, and shows it again once the file is gone.
void statusTellsTheTruth(const std::string& zarnith, const std::string& zarnithConnect,
                         const std::filesystem::path& work) {
    ServerProcess server;
    const std::string token = server.addToken("tray");
    server.start();
    const std::filesystem::path folder = environmentPath("HOME") / "status-folder";
    writeSettings(folder);
    check(connect(zarnithConnect, {server.wsUrl()}, token, work) == 0, "zarnith-connect gives the program the server");
    Program program(zarnith, work / "status-output.txt");
    check(server.waitForEvent("connected", 1, patience), "the program connects");
    check(eventually([] { return trayLook() == Look::connected; }), "the tray icon shows the connected look");

    // Sparse: the size is what counts, not the bytes on disk.
    { std::ofstream(folder / "big300.bin"); }
    std::filesystem::resize_file(folder / "big300.bin", 300ull << 20);
    check(eventually([] { return trayLook() == Look::other; }), "a file too large to sync takes the green away");
    // Sampled after each scan that sends something: each ends with the status set afresh.
    for (int sample = 0; sample < 5; ++sample) {
        const std::size_t accepted = server.countEvents("accepted");
        writeFile(folder / ("note-" + std::to_string(sample) + ".txt"), "a scan's worth");
        check(server.waitForEvent("accepted", accepted + 1, patience), "a small file still syncs beside it");
        check(trayLook() == Look::other,
              "while it is left out, the icon is not green (sample " + std::to_string(sample) + ")");
    }
    check(server.countEvents("disconnected") == 0, "the connection held all along: the warning is the file's");
    std::filesystem::remove(folder / "big300.bin");
    check(eventually([] { return trayLook() == Look::connected; }), "once it is gone, the icon is green again");

    // The token revoked; the server refuses every greeting from the next connection on.
    server.revokeToken("tray");
    server.stop();
    server.start();
    int greenSamples = 0;
    int samples = 0;
    const auto refusedThrice = eventually([&] {
        greenSamples += trayLook() == Look::connected ? 1 : 0;
        ++samples;
        return server.countEvents("refused") >= 3;
    });
    check(refusedThrice, "the server refuses the program's token at each attempt");
    check(greenSamples == 0, "through " + std::to_string(samples) +
                                 " samples over the refusals, the icon was never green (" +
                                 std::to_string(greenSamples) + " were)");
    shell("import -window root '" + (work / "refused-token.png").string() + "'");
}

// Trusted by a pin, then the certificate replaced: refused. Trusted by an authority's file.
void privateCertificatesAreTrusted(const std::string& zarnith, const std::string& zarnithConnect,
                                   const std::filesystem::path& work) {
    ServerProcess server;
    makeSelfSigned(work / "self.pem", work / "self.key");
    server.useTls(work / "self.pem", work / "self.key");
    const std::string token = server.addToken("tray");
    server.start();
    const std::string fingerprint = fingerprintLogged(server);
    check(fingerprint.size() == 95, "the server logs its certificate's fingerprint: " + fingerprint);
    NetworkLink link(server.port());
    const std::string url = "wss://127.0.0.1:" + std::to_string(link.port()) + "/ws";

    const std::filesystem::path folder = environmentPath("HOME") / "pinned-folder";
    writeSettings(folder);
    check(connect(zarnithConnect, {"--pin", fingerprint, url}, token, work) == 0, "zarnith-connect --pin");
    check(readFile(work / "connect.out").find("trusting its certificate " + fingerprint) != std::string::npos,
          "zarnith-connect says what it trusts: " + readFile(work / "connect.out"));
    {
        Program program(zarnith, work / "pinned-output.txt");
        check(server.waitForEvent("connected", 1, patience), "the pinned self-signed server is trusted");

        // Another certificate for the same address, as an impostor (or a renewal) would present.
        server.stop();
        makeSelfSigned(work / "self.pem", work / "self.key");
        server.start();
        check(fingerprintLogged(server) != fingerprint, "the server now has another certificate");
        const std::size_t before = link.connections();
        // A second attempt comes only after the first failed.
        check(eventually([&] { return link.connections() >= before + 2; }), "the program tries again and again");
        check(server.countEvents("connected") == 0,
              "the changed certificate is refused: no greeting reached the server");
        check(trayLook() == Look::other, "the tray icon is not green");
        shell("import -window root '" + (work / "certificate-changed.png").string() + "'");
    }

    ServerProcess authorised;
    const auto certificates = zarnith::testing::makeTestCertificates();
    writeFile(work / "ca.pem", certificates.caPem);
    writeFile(work / "issued.pem", certificates.serverCertificatePem);
    writeFile(work / "issued.key", certificates.serverKeyPem);
    authorised.useTls(work / "issued.pem", work / "issued.key");
    const std::string authorisedToken = authorised.addToken("tray");
    authorised.start();
    writeSettings(environmentPath("HOME") / "authority-folder");
    check(connect(zarnithConnect, {"--ca", (work / "ca.pem").string(), authorised.wsUrl()}, authorisedToken, work) == 0,
          "zarnith-connect --ca");
    Program program(zarnith, work / "authority-output.txt");
    check(authorised.waitForEvent("connected", 1, patience),
          "a server certificate from the private authority is trusted");
    check(eventually([] { return trayLook() == Look::connected; }), "and the icon shows it connected");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: trust_status_driver ZARNITH ZARNITH_CONNECT WORK_DIR\n";
        return 2;
    }
    const std::filesystem::path work = argv[3];
    try {
        check(eventually([] { return std::system("xdotool search --class trayer >/dev/null 2>&1") == 0; }),
              "the tray is up");
        statusTellsTheTruth(argv[1], argv[2], work);
        privateCertificatesAreTrusted(argv[1], argv[2], work);
    } catch (const std::exception& error) {
        std::cout << "FAILED: " << error.what() << std::endl;
        std::system(("import -window root '" + (work / "failure.png").string() + "' 2>/dev/null").c_str());
        for (const char* output : {"status-output.txt", "pinned-output.txt", "authority-output.txt", "connect.out"})
            if (std::filesystem::exists(work / output))
                std::cout << output << ":\n" << readFile(work / output) << std::endl;
        return 1;
    }
    std::cout << "all checks passed" << std::endl;
    return 0;
}

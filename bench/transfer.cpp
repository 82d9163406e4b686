// SPDX-License-Identifier: Apache-2.0
// Whole-file transfer through the real engine and a loopback server in a second process:
//   transfer_bench upload MIB   a new file of MIB mebibytes, from the scan that finds it to the last
//                               byte at the server; up to 192 MiB, less the few bytes that keep its
//                               message within the 256 MiB limit; a larger file, which no message of
//                               that size can carry, with the engine's limit raised to carry it
//   transfer_bench apply MIB    a server put of MIB mebibytes (less the few bytes that keep its
//                               message within the client's 256 MiB limit), from the first byte
//                               sent to the file in place with its time
// Prints wall seconds and the client's peak resident memory above its idle level.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "protocol/Base64.h"
#include "sync/SyncClient.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PipeLines.h"

using namespace zarnith;
using namespace std::chrono;
using testing::readLine;
using testing::writeLine;

namespace {

std::string randomBytes(std::size_t size) {
    std::mt19937_64 generator(42);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The server's side, in its own process so that its memory is not counted as the client's.
[[noreturn]] void serve(int commands, int reports, std::size_t applyBytes) {
    testing::LoopbackServer server;
    writeLine(reports, std::to_string(server.port()));
    std::string put;
    if (applyBytes > 0) {
        const std::string content = randomBytes(applyBytes);
        put = R"({"type":"put","path":"big.bin","mtime_ns":1700000000000000000,"hash":")" +
              SyncClient::sha256Hex(content) + R"(","data":")" + Base64::encode(content) + "\"}";
    }
    writeLine(reports, "ready");
    for (std::string command = readLine(commands); !command.empty(); command = readLine(commands)) {
        if (command == "push") {
            server.sendText(std::move(put));
        } else if (command == "await-put") {
            const auto upload = server.waitForMessage(
                [](const testing::ReceivedMessage& m) { return m.text.rfind("{\"type\":\"put\"", 0) == 0; },
                minutes(5));
            // The monotonic clock is the system's, so the parent can compare it with its own start.
            writeLine(reports, std::to_string(upload ? upload->receivedAt.time_since_epoch().count() : 0));
        }
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "upload" && std::string(argv[1]) != "apply")) {
        std::cerr << "usage: transfer_bench upload|apply MIB\n";
        return 2;
    }
    const bool upload = std::string(argv[1]) == "upload";
    std::size_t bytes = std::stoul(argv[2]) << 20;
    // 192 MiB of base64 alone fill the limit; the message's other members need a few hundred bytes.
    constexpr std::size_t messageLimit = 268'435'456, envelope = 512;
    std::size_t engineLimit = messageLimit;
    if (Base64::encodedSize(bytes) + envelope > messageLimit) {
        if (!upload || bytes <= std::size_t{192} << 20)
            bytes = (messageLimit - envelope) / 4 * 3;
        else
            engineLimit = Base64::encodedSize(bytes) + envelope;
    }

    int toServer[2], fromServer[2];
    if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0)
        return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toServer[1]);  // so that the parent's close ends the command loop
        ::close(fromServer[0]);
        serve(toServer[0], fromServer[1], upload ? 0 : bytes);
    }
    ::close(toServer[0]);
    ::close(fromServer[1]);
    const std::string port = readLine(fromServer[0]);
    readLine(fromServer[0]);  // ready

    // The scan is started by hand: the watcher would race the file's own writing.
    SyncTiming timing;
    timing.safetyRescanInterval = hours(1);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    runtime.watchFolder = false;
    runtime.timing.maxIncomingMessage = engineLimit;
    testing::EngineHarness engine("ws://127.0.0.1:" + port + "/ws", runtime);
    engine.client().start();
    if (!engine.waitForLine("Connected.", seconds(30)))
        return 1;

    if (upload)
        testing::writeFile(engine / "sync/big.bin", randomBytes(bytes));
    const long idleKib = statusKib("VmRSS:");
    resetPeakMemory();

    const auto started = steady_clock::now();
    steady_clock::time_point arrived;
    if (upload) {
        engine.client().requestLocalScan("bench");
        writeLine(toServer[1], "await-put");
        const steady_clock::time_point lastByte(steady_clock::duration(std::stoll(readLine(fromServer[0]))));
        arrived = lastByte;
    } else {
        writeLine(toServer[1], "push");
        engine.waitForLine("Received big.bin", minutes(5));
        arrived = steady_clock::now();
    }
    const double seconds = duration<double>(arrived - started).count();
    const long peakKib = statusKib("VmHWM:");

    std::printf("%s %.2f MiB: %.3f s wall, peak memory %.1f MiB above idle (%.2fx the file)\n", argv[1],
                static_cast<double>(bytes) / (1 << 20), seconds, (peakKib - idleKib) / 1024.0,
                (peakKib - idleKib) * 1024.0 / static_cast<double>(bytes));
    std::fflush(stdout);
    ::close(toServer[1]);
    ::waitpid(child, nullptr, 0);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// 6 is the length of `VmRSS:`, and `stol` skips the spaces after it and stops at ` kB`.
long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    fail("no VmRSS for process " + std::to_string(pid));
}

// Connects `count` devices that greet with an empty folder and then only listen.
std::vector<std::unique_ptr<BenchDevice>> connectIdle(const std::string& url, const std::vector<std::string>& tokens,
                                                      std::size_t count, std::size_t first) {
    // Device number `first + i` takes the tokens in turn, so the devices rotate over the spaces. A
    // reader is spawned for each device so anything sent to it is drained.
    std::vector<std::unique_ptr<BenchDevice>> devices;
    for (std::size_t i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<BenchDevice>(url));
        devices.back()->send(
            Messages::hello(tokens[(first + i) % tokens.size()], "idle-" + std::to_string(first + i), {}));
        asio::co_spawn(sharedWorkerPool(), keepReading(devices.back()->connection()), asio::detached);
    }
    return devices;
}

// `perDeviceKib` is the average growth per added device. `beforeKib` is the resident size after
// the warm-up devices.
struct Growth {
    double perDeviceKib = 0;
    long beforeKib = 0;
};

// The server's resident memory per device: a few devices first, so that what the first
// connection brings (buffers, the allocator's arenas) is not counted, then `devices` more.
template <class WaitGreeted>
Growth growth(pid_t server, const std::string& url, const std::vector<std::string>& tokens, std::size_t devices,
              WaitGreeted waitGreeted) {
    // The 16 warm-up devices are also the offset that `connectIdle` adds to the later devices'
    // numbers.
    constexpr std::size_t warmUp = 16;
    auto first = connectIdle(url, tokens, warmUp, 0);
    // The count is cumulative, so the second wait asks for warm-up plus `devices`.
    waitGreeted(warmUp);
    std::this_thread::sleep_for(milliseconds(500));
    const long before = residentKib(server);
    auto rest = connectIdle(url, tokens, devices, warmUp);
    waitGreeted(warmUp + devices);
    std::this_thread::sleep_for(seconds(1));
    const long after = residentKib(server);
    // With 20000 KiB before, 120000 KiB after and 1000 devices, this gives 100 KiB each.
    return {static_cast<double>(after - before) / static_cast<double>(devices), before};
}

// The floor: a Beast WebSocket server that accepts, reads each message into a buffer it then
// empties, and reports it on standard output; nothing else.
asio::awaitable<void> bareSession(tcp::socket socket) {
    // The timeouts allow 30 seconds for the handshake and 60 while idle, and keep-alive pings are
    // turned on.
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.set_option(websocket::stream_base::timeout{seconds(30), seconds(60), true});
    auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    // A non-zero error code means the handshake failed, and the session ends.
    if (accepted)
        co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, count] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        // The buffer is emptied and shrunk, so between messages a session holds only a pending
        // read.
        buffer.consume(count);
        buffer.shrink_to_fit();
        // One `read` line per message goes to standard output, where the parent counts them. Each
        // device's hello therefore marks it as greeted.
        testing::writeLine(1, "read");
    }
}

// Each accepted socket gets its own detached session on the acceptor's executor. Accepting stops
// on the first error.
asio::awaitable<void> bareAccept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        asio::co_spawn(acceptor.get_executor(), bareSession(std::move(socket)), asio::detached);
    }
}

// The soft limit is raised to the hard limit. The return values are not checked, which is why the
// caller reads the limit back.
void raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// Runs on one thread with a system-chosen port and prints `port N` for the parent to read.
int bareServer() {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    testing::writeLine(1, "port " + std::to_string(acceptor.local_endpoint().port()));
    asio::co_spawn(io, bareAccept(acceptor), asio::detached);
    io.run();
    return 0;
}

int idleMemory(std::size_t devices) {
    // Children inherit the raised limit. Each device holds a descriptor here and one in the server.
    raiseDescriptorLimit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // At least 256 descriptors are left for other uses. If the limit is too low, the device count
    // is cut: a limit of 1024 gives 768 devices, and any limit of 512 or less gives 256.
    if (limit.rlim_cur < devices + 256) {
        devices = limit.rlim_cur > 512 ? limit.rlim_cur - 256 : 256;
        std::printf("(descriptor limit %lu: %zu devices)\n", static_cast<unsigned long>(limit.rlim_cur), devices);
    }
    TempDir folder;
    const std::string data = (folder / "data").string();
    // A space takes 64 connections at most, so the devices spread over spaces of 50.
    std::vector<std::string> tokens;
    // This is the ceiling of (`devices` + 16) / 50, so the warm-up devices are counted too: 1000
    // devices need 21 tokens. Rotating over that many tokens keeps each space at 50 or fewer.
    for (std::size_t i = 0; i < (devices + 16 + 49) / 50; ++i) {
        Child command = start({ZARNITH_SERVER_PROGRAM, "token", "add", "device-" + std::to_string(i), "--space",
                               "space-" + std::to_string(i), "--data", data},
                              1);
        // Each `token add` prints the token as one line, and a 64-character line is required.
        tokens.push_back(testing::readLine(command.output));
        ::waitpid(command.pid, nullptr, 0);
        ::close(command.output);
        if (tokens.back().size() != 64)
            fail("zarnith-server token add printed no token");
    }

    // The server reads the same data folder the tokens were added to.
    Child server = start({ZARNITH_SERVER_PROGRAM, "serve", "--data", data, "--listen", "127.0.0.1:0"}, 2);
    Growth ours;
    {
        LineCounter log(server.output, "reconciled ");
        const std::string serving = log.first("serving ");
        const auto at = serving.find("ws://127.0.0.1:");
        if (at == std::string::npos)
            fail("no address in: " + serving);
        const std::string url = "ws://127.0.0.1:" + std::to_string(std::stoi(serving.substr(at + 15))) + "/ws";
        // The server counts as having greeted a device once its log shows that device's
        // `reconciled ` line.
        ours = growth(server.pid, url, tokens, devices, [&](std::size_t count) { log.waitForCount(count); });
        stop(server);  // before the counter stops reading: its pipe ends with the server
    }
    ::close(server.output);

    // Runs this program's own executable again with the `bare-websocket-server` argument, and
    // reads the floor's port and `read` lines from its output.
    Child bare = start({"/proc/self/exe", "bare-websocket-server"}, 1);
    Growth floor;
    {
        LineCounter reads(bare.output, "read");
        // 5 is the length of `port `.
        const std::string port = reads.first("port ").substr(5);
        // The same tokens are sent in the greetings even though the bare server only reads and
        // discards messages.
        floor = growth(bare.pid, "ws://127.0.0.1:" + port + "/ws", tokens, devices,
                       [&](std::size_t count) { reads.waitForCount(count); });
        stop(bare);
    }
    ::close(bare.output);
    constexpr double targetKib = 100;
    std::printf(
        "idle devices, %zu greeted with empty folders: %.1f KiB each in zarnith-server's resident memory "
        "(target at most %.0f KiB: %.2f of it; %ld KiB before them); a bare Beast WebSocket server holding "
        "the same connections with a read pending: %.1f KiB each, zarnith-server takes %.2fx it\n",
        devices, ours.perDeviceKib, targetKib, ours.perDeviceKib / targetKib, ours.beforeKib, floor.perDeviceKib,
        ours.perDeviceKib / floor.perDeviceKib);
    return 0;
}

}  // namespace zarnith::server::bench

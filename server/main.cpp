// SPDX-License-Identifier: Apache-2.0
// zarnith-server: the sync server, and the commands that manage its tokens and versions.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "protocol/Sha256.h"
#include "server/Postgres.h"
#include "server/PostgresStore.h"
#include "server/Rules.h"
#include "server/ServerLog.h"
#include "server/SpaceService.h"
#include "server/SqliteStore.h"
#include "server/SyncServer.h"

namespace {

using namespace zarnith;
using namespace zarnith::server;

// Printed for --help, for help, or when no command is given. With no command, main exits with 2
// rather than 0.
constexpr const char* usage = R"(Usage: zarnith-server COMMAND [OPTIONS]

Commands:
  serve [--data DIR | --store URL] [--listen ADDR:PORT] [--tls-cert PEM --tls-key PEM] [--keep-versions DAYS]
      Serves devices: the WebSocket at /ws and the manifest at /files?format=manifest, also below
      any path prefix (/team/ws, /team/files), and /healthz for a load balancer. Listens on
      127.0.0.1:8080 unless told otherwise. Without TLS files it speaks ws/http, for loopback or
      behind a reverse proxy that does TLS; with them, wss/https. Replaced and deleted files stay
      restorable for DAYS (default 30).
  migrate [--data DIR | --store URL]
      Brings the store's layout up to this server's. A PostgreSQL store needs it before the first
      serve and after every upgrade; the embedded store does it by itself.
  token add NAME [--space SPACE] [--tls-cert PEM] [--data DIR | --store URL]
      Prints a new token for a device, once. Devices whose tokens share a space share one tree
      (default space: "default"). With the server's certificate, also says how to connect the
      device trusting exactly that certificate (zarnith-connect --pin).
  token list [--data DIR | --store URL]
      Names and spaces of the tokens; never the tokens themselves.
  token revoke NAME [--data DIR | --store URL]
  versions SPACE PATH [--data DIR | --store URL]
      The current version of a file (REPLACED says "current"), then the kept ones, newest first.
  restore SPACE PATH [--at MTIME_NS | --at MODIFIED] [--data DIR | --store URL]
      Brings a kept version back as the newest (the latest kept one unless --at names one, by
      either time that versions shows); a running server forwards it to the devices.

The embedded store keeps everything in a data folder, by default $XDG_DATA_HOME/zarnith-server
(~/.local/share/zarnith-server). --store postgresql://USER@HOST/DATABASE keeps it in PostgreSQL
instead, where several servers can share it; keep the password out of the URL (use ~/.pgpass or
PGPASSFILE). Every command takes --help. Log lines go to standard error.
)";

// Thrown for a wrong command line. main reports it with a pointer to --help and exit code 2; other
// failures exit with 1.
struct UsageError {
    std::string message;
};

// Arguments as positional words and --options with one value each.
struct Arguments {
    // Holds the command word too, so "token add NAME" is three words.
    std::vector<std::string> words;
    // A repeated option keeps its last value.
    std::map<std::string, std::string> options;
    // Set by --help or -h anywhere on the line, even after the command.
    bool help = false;
};

// Any word that starts with "--" must be in known and takes the next argument as its value,
// whatever it looks like: "--space --at" sets --space to "--at". Words and options may come in any
// order.
Arguments parse(int argc, char** argv, const std::vector<std::string>& known) {
    Arguments parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            parsed.help = true;
        } else if (word.starts_with("--")) {
            if (std::find(known.begin(), known.end(), word) == known.end())
                throw UsageError{"unknown option " + word};
            if (i + 1 >= argc)
                throw UsageError{"option " + word + " needs a value"};
            parsed.options[word] = argv[++i];
        } else {
            parsed.words.push_back(word);
        }
    }
    return parsed;
}

std::filesystem::path defaultDataFolder() {
    // XDG_DATA_HOME counts only when it is an absolute path. Otherwise HOME is used, and with no
    // HOME the folder is relative to the working directory.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "zarnith-server";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/zarnith-server";
}

std::filesystem::path dataFolder(const Arguments& arguments) {
    auto found = arguments.options.find("--data");
    return found != arguments.options.end() ? std::filesystem::path(found->second) : defaultDataFolder();
}

// An option given with an empty value returns that empty value, not the fallback.
std::string option(const Arguments& arguments, const std::string& name, std::string fallback) {
    auto found = arguments.options.find(name);
    return found != arguments.options.end() ? found->second : fallback;
}

// count includes the command word, e.g. 1 for serve and 3 for versions SPACE PATH.
void expectWords(const Arguments& arguments, std::size_t count, const char* what) {
    if (arguments.words.size() != count)
        throw UsageError{std::string("expected ") + what};
}

// Exit code 1, for failures that are not usage errors.
int fail(const std::string& message) {
    std::cerr << "zarnith-server: " << message << "\n";
    return 1;
}

// The PostgreSQL URL that --store names, if it names one.
std::optional<std::string> storeUrl(const Arguments& arguments) {
    const auto found = arguments.options.find("--store");
    if (found == arguments.options.end())
        return std::nullopt;
    // Checked here, so every command that asks for the store rejects the pair.
    if (arguments.options.contains("--data"))
        throw UsageError{"--store and --data name two stores; give one"};
    // Both spellings of the PostgreSQL scheme are taken. Anything else, such as a folder path, is
    // a usage error.
    if (!found->second.starts_with("postgresql://") && !found->second.starts_with("postgres://"))
        throw UsageError{"--store takes a postgresql:// URL"};
    return found->second;
}

// Where the store lives, for messages: never with a password.
std::string storeName(const Arguments& arguments) {
    const auto url = storeUrl(arguments);
    return url ? "database " + Postgres::redactedUrl(*url) : "data folder " + dataFolder(arguments).string();
}

// A message "Connection refused" with detail "x" gives "Connection refused (x)". An empty detail
// adds nothing.
std::string withDetail(const std::error_code& error, const std::string& detail) {
    return error.message() + (detail.empty() ? "" : " (" + detail + ")");
}

// A store that will not open becomes a runtime_error, which main reports with exit code 1. For
// PostgreSQL the message also carries the detail text handed to open.
std::unique_ptr<Store> openStore(const Arguments& arguments) {
    if (const auto url = storeUrl(arguments)) {
        std::string detail;
        auto store = PostgresStore::open(*url, detail);
        if (!store)
            throw std::runtime_error("cannot use " + storeName(arguments) + ": " + withDetail(store.error(), detail));
        return std::move(*store);
    }
    const auto folder = dataFolder(arguments);
    auto store = SqliteStore::open(folder);
    if (!store)
        throw std::runtime_error("cannot use " + storeName(arguments) + ": " + store.error().message());
    return std::move(*store);
}

// The whole text must be a number. "30x" stops std::stoll after two characters, while "abc" and
// numbers beyond long long make it throw. All three end as a usage error. An absent or empty
// option gives fallback.
std::int64_t integerOption(const Arguments& arguments, const std::string& name, std::int64_t fallback) {
    const std::string text = option(arguments, name, "");
    if (text.empty())
        return fallback;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size())
        throw UsageError{name + " takes a whole number, not \"" + text + "\""};
    return value;
}

// "ADDR:PORT", "[v6]:PORT" or ":PORT".
std::pair<std::string, unsigned short> listenAddress(const std::string& text) {
    // The last colon splits host from port, so IPv6 hosts keep their colons. "[::1]:9000" gives
    // host "::1" and port 9000, and ":9000" gives 127.0.0.1.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw UsageError{"--listen takes ADDR:PORT, not \"" + text + "\""};
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        host = "127.0.0.1";
    std::size_t used = 0;
    unsigned long number = 0;
    try {
        number = std::stoul(port, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Refuses an empty port, a port with trailing non-digits, and values above 65535.
    if (port.empty() || used != port.size() || number > 65535)
        throw UsageError{"--listen takes ADDR:PORT, not \"" + text + "\""};
    return {host, static_cast<unsigned short>(number)};
}

// Whole seconds are cut from ns by integer division and printed in UTC with a trailing Z.
std::string utc(std::int64_t ns) {
    std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    // The format yields 20 characters plus the terminator, well within 32.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The SHA-256 of the first certificate in a PEM file, as "AB:CD:…" (the way devices pin it); none
// when the file holds no certificate.
std::optional<std::string> certificateFingerprint(const std::string& pemFile) {
    // Failing to open, parse or digest all give no fingerprint, so callers cannot tell these cases
    // apart.
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (!file)
        return std::nullopt;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    // Only the first certificate in the file is read, and the file is closed right after.
    std::fclose(file);
    if (!certificate)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool digested = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
    X509_free(certificate);
    if (!digested)
        return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // SHA-256 gives 32 bytes, so the text is 32 uppercase pairs joined by 31 colons: 95
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// What a person compares on the device before trusting a certificate no authority vouches for.
void logCertificate(const std::string& pemFile) {
    // A file with no readable certificate is passed over without a log line.
    if (const auto fingerprint = certificateFingerprint(pemFile))
        ServerLog::event("certificate", {{"sha256", *fingerprint}, {"file", pemFile}});
}

// The command that connects a device to this server; with the certificate, trusting exactly it.
void printConnectCommand(const std::string& tlsCertificate) {
    // Without a certificate, the scheme and address are left for the person to fill in.
    if (tlsCertificate.empty()) {
        std::cerr << "Connect the device with: zarnith-connect ws[s]://HOST:PORT/ws, this token on its standard "
                     "input.\n";
        return;
    }
    const auto fingerprint = certificateFingerprint(tlsCertificate);
    if (!fingerprint)
        throw std::runtime_error("no certificate in " + tlsCertificate);
    std::cerr << "Connect the device with: zarnith-connect --pin " << *fingerprint
              << " wss://HOST:PORT/ws, this token on its standard input.\n";
}

int serve(const Arguments& arguments) {
    expectWords(arguments, 1, "no words after serve");
    ServerConfig config;
    // The listen text is parsed first, so a bad address fails before the store is opened.
    std::tie(config.listenAddress, config.port) = listenAddress(option(arguments, "--listen", "127.0.0.1:8080"));
    config.tlsCertificate = option(arguments, "--tls-cert", "");
    config.tlsKey = option(arguments, "--tls-key", "");
    // Both TLS files or neither; one alone is a usage error.
    if (config.tlsCertificate.empty() != config.tlsKey.empty())
        throw UsageError{"--tls-cert and --tls-key go together"};
    const std::int64_t days = integerOption(arguments, "--keep-versions", 30);
    // The cap keeps 24 * days hours far from overflow; 0 is allowed.
    if (days < 0 || days > 36500)
        throw UsageError{"--keep-versions takes a number of days from 0 to 36500"};
    config.versionRetention = std::chrono::hours(24 * days);

    // Signals are taken by one thread that asks the server to stop; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);  // the server stopped by itself
    // The mask is set before the server or the waiter makes any thread, and new threads inherit
    // it, so only the sigwait below receives these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writes to a socket the peer has closed then fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    auto store = openStore(arguments);
    const bool tls = !config.tlsCertificate.empty();
    // Copied because config is moved into the server on the next line.
    const std::string address = config.listenAddress;
    auto server = SyncServer::create(std::move(config), std::move(store));
    if (!server)
        return fail("cannot serve on " + option(arguments, "--listen", "127.0.0.1:8080") + ": " +
                    server.error().message());
    // An IPv6 address is bracketed for the URLs: ::1 becomes [::1]:8080.
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // The port is read from the server rather than from --listen.
    const std::string where = host + ":" + std::to_string((*server)->port());
    const auto url = storeUrl(arguments);
    // Before "serving", which says the start is complete: whoever waits for it finds the certificate.
    if (tls)
        logCertificate(option(arguments, "--tls-cert", ""));
    ServerLog::event("serving",
                     {{"websocket", (tls ? "wss://" : "ws://") + where + "/ws"},
                      {"manifest", (tls ? "https://" : "http://") + where + "/files?format=manifest"},
                      {url ? "store" : "data", url ? Postgres::redactedUrl(*url) : dataFolder(arguments).string()}});

    // Captures server by reference, which holds because the thread is joined before serve returns.
    std::thread signalWaiter([&server, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        // SIGUSR1 is the wake-up sent after run returned on its own, so it is not logged. stop is
        // still called in that case.
        if (received != SIGUSR1)
            ServerLog::event("stopping", {{"signal", received == SIGINT ? "INT" : "TERM"}});
        (*server)->stop();
    });
    (*server)->run();
    // The waiter may still be waiting when the server stopped by itself.
    pthread_kill(signalWaiter.native_handle(), SIGUSR1);
    // Joined before server goes out of scope, because the thread refers to it.
    signalWaiter.join();
    ServerLog::event("stopped");
    return 0;
}

int migrate(const Arguments& arguments) {
    expectWords(arguments, 1, "no words after migrate");
    const auto url = storeUrl(arguments);
    // The embedded store brings its layout up to date when opened, so opening it is the whole
    // migration, and the store is dropped at once.
    if (!url) {
        openStore(arguments);
        std::cout << "the " << storeName(arguments) << " is up to date\n";
        return 0;
    }
    std::string detail;
    // The result is the layout the database had before. Comparing it with schemaVersion picks
    // which message to print.
    const Result<int> before = PostgresStore::migrate(*url, detail);
    if (!before)
        return fail("cannot migrate " + storeName(arguments) + ": " + withDetail(before.error(), detail));
    if (*before == PostgresStore::schemaVersion)
        std::cout << "the " << storeName(arguments) << " is up to date (layout " << *before << ")\n";
    else
        std::cout << "migrated the " << storeName(arguments) << " from layout " << *before << " to "
                  << PostgresStore::schemaVersion << "\n";
    return 0;
}

int token(const Arguments& arguments) {
    // words[0] is "token"; the action is words[1].
    if (arguments.words.size() < 2)
        throw UsageError{"token add NAME, token list or token revoke NAME"};
    const std::string& action = arguments.words[1];
    if (action == "add") {
        expectWords(arguments, 3, "token add NAME");
        const std::string& name = arguments.words[2];
        const std::string space = option(arguments, "--space", "default");
        // An empty NAME or --space value is refused before the store is opened.
        if (name.empty() || space.empty())
            throw UsageError{"a token needs a name and a space"};
        const std::string tlsCertificate = option(arguments, "--tls-cert", "");
        // The certificate is checked before the store is opened, so a wrong path fails before any
        // token exists.
        if (!tlsCertificate.empty() && !certificateFingerprint(tlsCertificate))
            return fail("no certificate in " + tlsCertificate);
        auto store = openStore(arguments);
        const auto token = SpaceService(*store).addToken(name, space);
        // std::errc::file_exists is the one failure that gets its own message.
        if (!token)
            return fail(token.error() == std::errc::file_exists
                            ? "a token named \"" + name + "\" exists; revoke it first"
                            : "cannot add the token: " + token.error().message());
        // Only the token goes to standard output. The connect instructions go to standard error,
        // so a pipe gets the token alone.
        std::cout << *token << "\n";
        // Scripts that read the token from a pipe get it alone; a person, or one who asked, gets the how.
        if (!tlsCertificate.empty() || ::isatty(STDOUT_FILENO))
            printConnectCommand(tlsCertificate);
        return 0;
    }
    if (action == "list") {
        expectWords(arguments, 2, "token list");
        auto store = openStore(arguments);
        auto tokens = SpaceService(*store).listTokens();
        if (!tokens)
            return fail("cannot list tokens: " + tokens.error().message());
        // One tab-separated line per token: name, then space.
        for (const TokenRecord& record : *tokens)
            std::cout << record.name << "\t" << record.space << "\n";
        return 0;
    }
    if (action == "revoke") {
        expectWords(arguments, 3, "token revoke NAME");
        auto store = openStore(arguments);
        auto revoked = SpaceService(*store).revokeToken(arguments.words[2]);
        if (!revoked)
            return fail("cannot revoke the token: " + revoked.error().message());
        // false means there is no token of that name, which exits with 1 like a store error.
        if (!*revoked)
            return fail("no token named \"" + arguments.words[2] + "\"");
        return 0;
    }
    throw UsageError{"unknown token command \"" + action + "\""};
}

// The file as devices have it now, first in the versions list; nothing for a deletion or no entry.
void printCurrentVersion(Store& store, const std::string& space, const std::string& path) {
    // An error aborts the listing with an exception. An empty optional means the path has no
    // entry.
    auto current = store.entry(space, path);
    if (!current)
        throw std::runtime_error("cannot read the current entry: " + current.error().message());
    if (!*current || (*current)->kind != Entry::Kind::file)
        return;
    const Entry& file = **current;
    // Same columns as the versions header, with "current" in the REPLACED column.
    std::cout << file.timeNs << "\t" << utc(file.timeNs) << "\tcurrent\t" << file.size << "\t" << file.device << "\t"
              << file.hash << "\n";
}

// --at as either column of the versions list: MTIME_NS, or MODIFIED (whole seconds, UTC).
struct VersionTime {
    // Nanoseconds since 1970; for a whole second, the start of that second.
    std::int64_t ns = 0;
    bool isWholeSecond = false;
    // A whole-second time of 5'000'000'000 matches every mtime from 5'000'000'000 to 5'999'999'999
    // ns.
    bool matches(std::int64_t mtimeNs) const {
        if (!isWholeSecond)
            return mtimeNs == ns;
        // The second that utc() prints: rounded towards the past, also before 1970.
        std::int64_t second = mtimeNs / 1'000'000'000;
        // For -1 ns, the division gives 0 and the remainder -1, so second becomes -1 and the start
        // is -1'000'000'000.
        if (mtimeNs % 1'000'000'000 < 0)
            --second;
        return second * 1'000'000'000 == ns;
    }
};

VersionTime versionTime(const std::string& text) {
    struct tm parts {};
    // strptime must consume the whole text, or the text is read as a number instead. timegm reads
    // the parts as UTC.
    if (const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts); end && *end == '\0')
        return {static_cast<std::int64_t>(timegm(&parts)) * 1'000'000'000, true};
    // A throwaway Arguments lets integerOption parse and reject the text the usual way, with --at
    // named in its message.
    Arguments asNumber;
    asNumber.options["--at"] = text;
    return {integerOption(asNumber, "--at", 0), false};
}

int versions(const Arguments& arguments) {
    expectWords(arguments, 3, "versions SPACE PATH");
    auto store = openStore(arguments);
    auto kept = SpaceService(*store).versions(arguments.words[1], arguments.words[2]);
    if (!kept)
        return fail("cannot list versions: " + kept.error().message());
    std::cout << "MTIME_NS\tMODIFIED\tREPLACED\tSIZE\tDEVICE\tSHA256\n";
    // The current entry comes right under the header, before the kept versions, looked up by the
    // path as Rules::key gives it.
    printCurrentVersion(*store, arguments.words[1], Rules::key(arguments.words[2]));
    for (const Version& version : *kept)
        std::cout << version.mtimeNs << "\t" << utc(version.mtimeNs) << "\t" << utc(version.replacedNs) << "\t"
                  << version.size << "\t" << version.device << "\t" << version.hash << "\n";
    return 0;
}

int restore(const Arguments& arguments) {
    expectWords(arguments, 3, "restore SPACE PATH");
    const std::string& space = arguments.words[1];
    // Both the version lookup and the restore use the path as Rules::key gives it.
    const std::string path = Rules::key(arguments.words[2]);
    const bool chosen = arguments.options.contains("--at");
    auto store = openStore(arguments);
    SpaceService service(*store);
    // The time `versions` shows, in either of its two columns, picks the one version it names.
    std::optional<std::int64_t> at;
    if (chosen) {
        const std::string given = option(arguments, "--at", "");
        const VersionTime wanted = versionTime(given);
        auto kept = service.versions(space, path);
        if (!kept)
            return fail("cannot restore: " + kept.error().message());
        const auto matching = [&](const Version& v) { return wanted.matches(v.mtimeNs); };
        const auto version = std::find_if(kept->begin(), kept->end(), matching);
        if (version == kept->end())
            return fail("no kept version of " + path + " has the time " + given);
        // An exact MTIME_NS takes the first match. A whole second that covers several versions is
        // refused rather than guessed.
        if (wanted.isWholeSecond && std::count_if(kept->begin(), kept->end(), matching) > 1)
            return fail("several kept versions of " + path + " are from " + given + "; give --at its MTIME_NS");
        at = version->mtimeNs;
    }
    // With no --at, at stays empty and the choice of version is left to the service.
    auto restored = service.restore(space, path, at);
    if (!restored)
        return fail("cannot restore: " + restored.error().message());
    // An empty result means the path has no kept version to restore.
    if (!*restored)
        return fail("no kept version of " + path);
    // Any outcome other than accepted is reported as a newer entry in the space and exits with 1.
    if ((*restored)->outcome != Outcome::accepted)
        return fail("the space holds a newer entry at " + path + "; nothing restored");
    std::cout << "restored " << path << " from " << (*restored)->version.mtimeNs << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // All commands share one list of known options, so an option meant for another command,
        // such as serve --space, is accepted and ignored.
        const Arguments arguments =
            parse(argc, argv,
                  {"--data", "--store", "--listen", "--tls-cert", "--tls-key", "--keep-versions", "--space", "--at"});
        const std::string command = arguments.words.empty() ? "" : arguments.words.front();
        if (arguments.help || command.empty() || command == "help") {
            std::cout << usage;
            // Asked-for help exits with 0; a missing command prints the same text but exits with
            // 2.
            return arguments.help || command == "help" ? 0 : 2;
        }
        if (command == "serve")
            return serve(arguments);
        if (command == "migrate")
            return migrate(arguments);
        if (command == "token")
            return token(arguments);
        if (command == "versions")
            return versions(arguments);
        if (command == "restore")
            return restore(arguments);
        throw UsageError{"unknown command \"" + command + "\""};
    } catch (const UsageError& error) {
        std::cerr << "zarnith-server: " << error.message << " (see zarnith-server --help)\n";
        return 2;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

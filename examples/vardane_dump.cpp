// Example: a command-line tool on Backup and Restore.
//
//   vardane_dump [OPTIONS] dump DB FILE [TABLE...]    every base table of DB when none is named
//   vardane_dump [OPTIONS] restore FILE
//
// Connection settings come from the [mysql] section of connect.ini in the current folder
// (host, user, psw, port, flags; see sample/connect.ini), or from another file with --ini;
// options given on the command line win: --host H, --user U, --password P, --port N, and
// the TLS settings --ssl-mode M, --ssl-ca F, --ssl-capath D, --ssl-cert F, --ssl-key F,
// --ssl-cipher L (the file's keys ssl-mode ... ssl-cipher, as the loader reads them).
// Other options: --force (replace an existing dump), --no-structure (rows only, into tables
// that exist), --page-size N (rows read per statement, default 500).
//
// On a terminal the progress is a bar with the tables, the rows and the time left; otherwise
// one plain line per table. Ctrl-C stops the run through the cancel flag: a dump then leaves
// no file. Exit code 0 on success, 1 after an error, 2 for a usage error, 130 when cancelled.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "loader/readini.h"
#include "vardane/codes.h"
#include "vardane/server.h"

using namespace vardane;

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) { interrupted = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: vardane_dump [OPTIONS] dump DB FILE [TABLE...]\n"
                 "       vardane_dump [OPTIONS] restore FILE\n"
                 "options: --ini FILE  --host H  --user U  --password P  --port N\n"
                 "         --ssl-mode M  --ssl-ca F  --ssl-capath D  --ssl-cert F  --ssl-key F  --ssl-cipher L\n"
                 "         --force  --no-structure  --page-size N\n");
    return 2;
}

std::string clock(double seconds) {
    if (seconds < 0 || seconds > 360000) return "--:--";
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The progress of a run: a bar redrawn in place on a terminal, plain lines elsewhere.
class Progress {
public:
    explicit Progress(bool terminal) : terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

    // Where the run is: the share done (0 to 1) and the text that goes with it.
    void show(double done, const std::string& what) {
        if (!terminal_) return;
        const double elapsed = seconds();
        const double left = done > 0.001 ? elapsed / done - elapsed : -1;
        const int width = 30;
        const int filled = static_cast<int>(done * width + 0.5);
        std::string bar(static_cast<std::size_t>(std::max(0, std::min(width, filled))), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\r[%s] %3d%%  %s  %s left\x1b[K", bar.c_str(), static_cast<int>(done * 100 + 0.5),
                     what.c_str(), clock(left).c_str());
        std::fflush(stderr);
    }
    // A line that stays: on a terminal it takes the bar's place, which is drawn again later.
    void line(const std::string& text) {
        if (terminal_) std::fprintf(stderr, "\r\x1b[K");
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    void end() {
        if (terminal_) std::fprintf(stderr, "\r\x1b[K");
    }
    [[nodiscard]] double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
};

std::string number(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The base tables of the connection's current database, in the server's order.
std::vector<std::string> baseTables(TVardaneSrv& server) {
    std::vector<std::string> names;
    if (!server.SqlQuery("SHOW FULL TABLES WHERE Table_type = 'BASE TABLE'")) return names;
    const StoredResult rows(MYSQLSTORERESULT(server.hMysql()));
    RowCursor row(rows.get());
    for (std::uint64_t r = 1; row.seek(r); ++r) names.emplace_back(row.value(0));
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ini = "connect.ini", host, user, password, port;
    bool hostSet = false, userSet = false, passwordSet = false, portSet = false;
    bool force = false, structure = true;
    long pageSize = 500;
    std::vector<std::string> args;
    loader::IniSection tls;  // --ssl-* options, by their key in the settings file
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto take = [&](std::string& into, bool& set) {
            const char* v = next();
            if (!v) return false;
            into = v;
            set = true;
            return true;
        };
        bool ok = true, unused = false;
        if (a == "--ini")
            ok = take(ini, unused);
        else if (a == "--host")
            ok = take(host, hostSet);
        else if (a == "--user")
            ok = take(user, userSet);
        else if (a == "--password")
            ok = take(password, passwordSet);
        else if (a == "--port")
            ok = take(port, portSet);
        else if (a.rfind("--ssl-", 0) == 0 && a.size() > 6)
            ok = take(tls[a.substr(2)], unused);
        else if (a == "--force")
            force = true;
        else if (a == "--no-structure")
            structure = false;
        else if (a == "--page-size") {
            const char* v = next();
            ok = v && (pageSize = std::atol(v)) > 0;
        } else if (a.size() > 1 && a[0] == '-')
            ok = false;
        else
            args.push_back(a);
        if (!ok) return usage();
    }
    const bool dumping = !args.empty() && args[0] == "dump" && args.size() >= 3;
    const bool restoring = !args.empty() && args[0] == "restore" && args.size() == 2;
    if (!dumping && !restoring) return usage();

    // Settings: the file first, the command line over it.
    const loader::IniMap settings = loader::READINI(ini);
    if (auto it = settings.find("mysql"); it != settings.end()) {
        auto get = [&](const char* key, std::string& into, bool set) {
            if (auto k = it->second.find(key); k != it->second.end() && !set) into = k->second;
        };
        get("host", host, hostSet);
        get("user", user, userSet);
        get("psw", password, passwordSet);
        get("port", port, portSet);
    }
    if (host.empty()) host = "127.0.0.1";
    ConnectOptions options;
    if (auto it = settings.find("mysql"); it != settings.end())
        for (const auto& [key, value] : it->second)
            if (key.rfind("ssl", 0) == 0) tls.emplace(key, value);  // the command line's win
    if (std::string why; !loader::TlsSettings(tls, options, why)) {
        std::fprintf(stderr, "vardane_dump: %s\n", why.c_str());
        return usage();
    }

    bool failed = false;
    auto server = TVardaneSrv::New(host, user, password, Value::numberFromText(port.empty() ? "3306" : port), 0,
                                   dumping ? args[1] : std::string(),
                                   [&](TVardaneSrv& s, long n, bool internal, const Value& extra) {
                                       failed = true;
                                       std::string text = internal ? "" : s.ErrorTxt();
                                       if (extra.isText()) text += (text.empty() ? "" : " ") + extra.asText();
                                       if (internal) text = std::string(InternalErrorText(n)) + (text.empty() ? "" : ": " + text);
                                       std::fprintf(stderr, "\nvardane_dump: error %ld: %s\n", n, text.c_str());
                                   },
                                   options);
    if (server->lError || !server->hMysql()) return 1;

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    bool cancel = false;
    Progress progress(::isatty(STDERR_FILENO) != 0);

    if (dumping) {
        const std::string file = args[2];
        std::vector<std::string> names(args.begin() + 3, args.end());
        if (names.empty()) names = baseTables(*server);
        if (names.empty()) {
            std::fprintf(stderr, "vardane_dump: %s has no tables\n", args[1].c_str());
            return 1;
        }
        ArrayData list;
        for (const auto& n : names) list.emplace_back(n);
        long long tableRows = 0, rowsBefore = 0, rowsNow = 0;
        long tables = 0, at = 0;
        std::string current;
        server->bOnBackUp = [&](long step, Args more) {
            if (interrupted) cancel = true;
            if (step == 2) {
                if (at > 0) progress.line("table " + current + ": " + number(rowsNow) + " rows");
                current = more[0].asText();
                tables = static_cast<long>(more[1].asInt());
                at = static_cast<long>(more[2].asInt());
                // The server's estimate of the table's rows, for the share done.
                tableRows = more.size() > 3 && more[3].isNumber() ? more[3].asInt() : 0;
                rowsBefore += rowsNow;
                rowsNow = 0;
            } else if (step == 5) {
                rowsNow = more[1].asInt();
            } else if (step == 3) {
                progress.line("table " + current + ": " + number(rowsNow) + " rows");
                return;
            } else {
                return;
            }
            const double inTable =
                tableRows > 0 ? static_cast<double>(rowsNow) / static_cast<double>(std::max(tableRows, rowsNow)) : 0.0;
            const double done = tables > 0 ? (static_cast<double>(at - 1) + std::min(1.0, inTable)) / tables : 0;
            progress.show(done, "table " + std::to_string(at) + "/" + std::to_string(tables) + " " + current + "  rows " +
                                    number(rowsBefore + rowsNow));
        };
        const bool ok = server->Backup(Value(std::move(list)), file, structure, force, pageSize, Value(), Value(), cancel);
        progress.end();
        if (cancel) {
            std::fprintf(stderr, "vardane_dump: cancelled; no file was written\n");
            return 130;
        }
        if (!ok || failed) return 1;
        std::printf("dump of %s written to %s: %s tables, %s rows in %.1f s\n", args[1].c_str(), file.c_str(),
                    number(tables).c_str(), number(rowsBefore + rowsNow).c_str(), progress.seconds());
        return 0;
    }

    const std::string file = args[1];
    std::string current;
    long tablesSeen = 0;
    server->bOnRestore = [&](long step, Args more) {
        if (interrupted) cancel = true;
        if (step != 3) return;
        const std::string table = more[0].asText();
        if (table != current) {
            if (!current.empty()) progress.line("table " + current + " restored");
            current = table;
            ++tablesSeen;
        }
        const double lines = static_cast<double>(more[1].asInt());
        const double k = static_cast<double>(more[2].asInt());
        progress.show(lines > 0 ? k / lines : 0,
                      "table " + std::to_string(tablesSeen) + " " + current + "  line " + number(more[2].asInt()) + "/" +
                          number(more[1].asInt()));
    };
    const bool ok = server->Restore(file, cancel);
    progress.end();
    if (!current.empty() && !cancel) progress.line("table " + current + " restored");
    if (cancel) {
        std::fprintf(stderr, "vardane_dump: cancelled; the restore stopped part way\n");
        return 130;
    }
    if (!ok || failed) return 1;
    std::printf("%s restored: %ld tables in %.1f s\n", file.c_str(), tablesSeen, progress.seconds());
    return 0;
}

// Example: a command-line tool on Backup and Restore.
//
//   vardane_dump [OPTIONS] dump DB FILE [TABLE...]    the whole database when no table is named:
//                                                     every table, and its sequences, triggers,
//                                                     routines, views and events
//   vardane_dump [OPTIONS] restore FILE
//
// Connection settings come from the [mysql] section of connect.ini in the current folder
// (host, user, psw, port, flags; see sample/connect.ini), or from another file with --ini;
// options given on the command line win: --host H, --user U, --port N. The password is
// never taken from the command line (every user sees it in the process list): it comes from
// the settings file, from the environment variable VARDANE_DUMP_PASSWORD (which wins over
// the file), or, with --ask-password, from a prompt that does not echo it on a terminal (one
// line of standard input otherwise).
// The TLS settings come from the file's keys ssl-mode ... ssl-cipher (as the loader reads them),
// and the options --ssl-mode M, --ssl-ca F, --ssl-capath D, --ssl-cert F, --ssl-key F,
// --ssl-cipher L win over them.
// Other options: --force (replace an existing dump), --no-structure (rows only, into tables
// that exist), --page-size N (rows read per statement, default 500), --into DB (restore into
// that database in place of the dump's own), --connections N (restore the tables over N
// connections in parallel), --help.
//
// On a terminal the progress is a bar with the tables, the rows and the time left; otherwise
// one plain line per table. What a dump leaves out (the history of a system-versioned table,
// an object this account cannot read) and a row too long for the server's max_allowed_packet
// are printed as they come and counted in the summary. Ctrl-C stops the run through the cancel flag: a dump then leaves
// no file. Exit code 0 on success, 1 after an error, 2 for a usage error, 130 when cancelled.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "loader/readini.h"
#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/server.h"
#include "vardane/text.h"

using namespace vardane;

namespace {

volatile std::sig_atomic_t interrupted = 0;

constexpr long kServerPacketTooLarge = 1153;  // the server's error for a statement over max_allowed_packet

extern "C" void onInterrupt(int) { interrupted = 1; }

constexpr const char* kUsage =
    "usage: vardane_dump [OPTIONS] dump DB FILE [TABLE...]\n"
    "       vardane_dump [OPTIONS] restore FILE\n"
    "options: --ini FILE  --host H  --user U  --port N  --ask-password\n"
    "         --ssl-mode M  --ssl-ca F  --ssl-capath D  --ssl-cert F  --ssl-key F  --ssl-cipher L\n"
    "         --force  --no-structure  --page-size N  --into DB  --connections N  --help\n"
    "The password comes from psw in the settings file, from VARDANE_DUMP_PASSWORD,\n"
    "or with --ask-password from a prompt; never from the command line.\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Reads the password: after a prompt without echo on a terminal, else one line of input.
bool askPassword(std::string& password) {
    const bool terminal = ::isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (terminal) {
        // The echo goes off before the prompt shows: nothing typed after it is echoed.
        if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return read;
}

// The tables that a dump lists in its head ("** Table: " lines), in order.
std::vector<std::string> listedTables(const std::string& file) {
    std::vector<std::string> names;
    dump::LineReader reader;
    if (!reader.open(file)) return names;
    std::string line;
    while (reader.next(line) && !line.starts_with(dump::kBegin))
        if (line.starts_with(dump::kTableLine)) names.push_back(line.substr(dump::kTableLine.size()));
    return names;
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

}  // namespace

int main(int argc, char** argv) {
    std::string ini = "connect.ini", host, user, password, port, into;
    bool hostSet = false, userSet = false, portSet = false, ask = false;
    bool force = false, structure = true;
    long pageSize = 500, connections = 1;
    std::vector<std::string> args;
    loader::IniSection tls;  // --ssl-* options, by their key in the settings file
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto take = [&](std::string& to, bool& set) {
            const char* v = next();
            if (!v) return false;
            to = v;
            set = true;
            return true;
        };
        bool ok = true, unused = false;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--password" || a.starts_with("--password=") || a == "-p" || (a.starts_with("-p") && a.size() > 2)) {
            std::fprintf(stderr, "vardane_dump: the password is not taken from the command line, where every user "
                                 "sees it: use psw in the settings file, VARDANE_DUMP_PASSWORD or --ask-password\n");
            return 2;
        }
        if (a == "--ini")
            ok = take(ini, unused);
        else if (a == "--host")
            ok = take(host, hostSet);
        else if (a == "--user")
            ok = take(user, userSet);
        else if (a == "--port")
            ok = take(port, portSet);
        else if (a == "--into")
            ok = take(into, unused) && !into.empty();
        else if (a == "--ask-password")
            ask = true;
        else if (a.rfind("--ssl-", 0) == 0 && a.size() > 6)
            ok = take(tls[a.substr(2)], unused);
        else if (a == "--force")
            force = true;
        else if (a == "--no-structure")
            structure = false;
        else if (a == "--page-size") {
            const char* v = next();
            ok = v && (pageSize = std::atol(v)) > 0;
        } else if (a == "--connections") {
            const char* v = next();
            ok = v && (connections = std::atol(v)) > 0 && connections <= 64;
        } else if (a.size() > 1 && a[0] == '-')
            ok = false;
        else
            args.push_back(a);
        if (!ok) return usage();
    }
    const bool dumping = !args.empty() && args[0] == "dump" && args.size() >= 3;
    const bool restoring = !args.empty() && args[0] == "restore" && args.size() == 2;
    if (!dumping && !restoring) return usage();
    if (dumping && (!into.empty() || connections > 1)) return usage();

    // Settings: the file first, the command line and the environment over it.
    const loader::IniMap settings = loader::READINI(ini);
    if (auto it = settings.find("mysql"); it != settings.end()) {
        auto get = [&](const char* key, std::string& to, bool set) {
            if (auto k = it->second.find(key); k != it->second.end() && !set) to = k->second;
        };
        get("host", host, hostSet);
        get("user", user, userSet);
        get("psw", password, false);
        get("port", port, portSet);
    }
    if (const char* env = std::getenv("VARDANE_DUMP_PASSWORD")) password = env;
    if (ask && !askPassword(password)) {
        std::fprintf(stderr, "vardane_dump: no password was read\n");
        return 1;
    }
    if (host.empty()) host = "127.0.0.1";
    const std::string file = dumping ? args[2] : args[1];
    ConnectOptions options;
    if (auto it = settings.find("mysql"); it != settings.end())
        for (const auto& [key, value] : it->second)
            if (key.rfind("ssl", 0) == 0) tls.emplace(key, value);  // the command line's win
    if (std::string why; !loader::TlsSettings(tls, options, why)) {
        std::fprintf(stderr, "vardane_dump: %s\n", why.c_str());
        return usage();
    }

    bool failed = false, otherFailure = false;  // a report; one that is not a row too long for the packet
    auto server = TVardaneSrv::New(host, user, password, Value::numberFromText(port.empty() ? "3306" : port), 0,
                                   dumping ? args[1] : std::string(),
                                   [&](TVardaneSrv& s, long n, bool internal, const Value& extra) {
                                       failed = true;
                                       if (n != kServerPacketTooLarge) otherFailure = true;
                                       std::string text = internal ? "" : s.ErrorTxt();
                                       if (extra.isText()) text += (text.empty() ? "" : " ") + extra.asText();
                                       if (internal && n == kBackupFile && text.empty())
                                           text = file + (dumping ? " exists; --force replaces it" : " does not exist");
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
        // No table named: nil, the whole database with the objects beside its tables.
        Value list;
        if (args.size() > 3) {
            list = Value::array();
            for (auto it = args.begin() + 3; it != args.end(); ++it) list.asArray().emplace_back(*it);
        }
        long long tableRows = 0, rowsBefore = 0, rowsNow = 0;
        long tables = 0, at = 0, longRows = 0;
        bool written = false;
        std::string current;
        std::vector<std::string> leftOut;
        server->bOnBackUp = [&](long step, Args more) {
            if (interrupted) cancel = true;
            if (step == 7 && more.size() >= 3) {
                // Something the dump does not hold, and why.
                leftOut.push_back(more[0].asText() + " " + more[1].asText());
                progress.line("left out: " + more[0].asText() + " " + more[1].asText() + ": " + more[2].asText());
                return;
            }
            if (step == 6 && more.size() >= 4) {
                // A row whose INSERT line this server will not take back.
                ++longRows;
                progress.line("row " + number(more[1].asInt()) + " of table " + more[0].asText() + " makes a line of " +
                              number(more[2].asInt()) + " bytes, over this server's max_allowed_packet of " +
                              number(more[3].asInt()) + ": it restores only where max_allowed_packet is larger");
                return;
            }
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
                if (at > 0) progress.line("table " + current + ": " + number(rowsNow) + " rows");
                written = true;
                return;
            } else {
                return;
            }
            const double inTable =
                tableRows > 0 ? static_cast<double>(rowsNow) / static_cast<double>(std::max(tableRows, rowsNow)) : 0.0;
            const double done =
                tables > 0 ? (static_cast<double>(at - 1) + std::min(1.0, inTable)) / static_cast<double>(tables) : 0;
            progress.show(done, "table " + std::to_string(at) + "/" + std::to_string(tables) + " " + current + "  rows " +
                                    number(rowsBefore + rowsNow));
        };
        const bool ok = server->Backup(list, file, structure, force, pageSize, Value(), Value(), cancel);
        progress.end();
        if (cancel) {
            std::fprintf(stderr, "vardane_dump: cancelled; no file was written\n");
            return 130;
        }
        // A dump with rows too long for this server is written whole, and still reported.
        const bool whole = written && !otherFailure && std::filesystem::exists(file);
        if ((!ok || failed) && !(whole && longRows > 0)) return 1;
        std::string summary = "dump of " + args[1] + " written to " + file + ": " + number(tables) + " tables, " +
                              number(rowsBefore + rowsNow) + " rows";
        if (!leftOut.empty()) {
            summary += "; left out: ";
            for (std::size_t i = 0; i < leftOut.size(); ++i) summary += (i ? ", " : "") + leftOut[i];
        }
        if (longRows > 0)
            summary += "; " + number(longRows) + (longRows == 1 ? " row is" : " rows are") +
                       " too long for this server's max_allowed_packet";
        char took[32];
        std::snprintf(took, sizeof took, " in %.1f s", progress.seconds());
        std::printf("%s%s\n", summary.c_str(), took);
        return longRows > 0 ? 1 : 0;
    }

    // A table is restored when the run went past its block and none of its lines was refused.
    // Over several connections the rows of a table go in after the run has gone past its block:
    // the tables are told restored only once the whole run has succeeded.
    const bool parallel = connections > 1;
    std::vector<std::string> played;
    std::string current;
    std::set<std::string> failedTables;
    std::vector<std::string> restored;
    const std::vector<std::string> listed = listedTables(file);
    auto tableDone = [&](const std::string& table) {
        if (table.empty()) return;
        if (parallel) {
            played.push_back(table);
            return;
        }
        if (failedTables.count(table)) {
            progress.line("table " + table + " NOT restored (see the error above)");
        } else {
            progress.line("table " + table + " restored");
            restored.push_back(table);
        }
    };
    long tablesSeen = 0;
    server->bOnRestore = [&](long step, Args more) {
        if (interrupted) cancel = true;
        if (step != 3) return;
        const std::string table = more[0].asText();
        if (table != current) {
            tableDone(current);
            current = table;
            ++tablesSeen;
        }
        const double lines = static_cast<double>(more[1].asInt());
        const double k = static_cast<double>(more[2].asInt());
        progress.show(lines > 0 ? k / lines : 0,
                      "table " + std::to_string(tablesSeen) + " " + current + "  line " + number(more[2].asInt()) + "/" +
                          number(more[1].asInt()));
    };
    // Every report of the run counts against the table whose lines are being played.
    const auto report = server->bOnError;
    server->bOnError = [&](TVardaneSrv& s, long n, bool internal, const Value& extra) {
        if (!current.empty()) failedTables.insert(current);
        report(s, n, internal, extra);
    };
    const bool ok = server->Restore(file, cancel, into.empty() ? Value() : Value(into), static_cast<unsigned>(connections));
    progress.end();
    if (cancel) {
        std::fprintf(stderr, "vardane_dump: cancelled; the restore stopped part way\n");
        return 130;
    }
    // A run that stops (a lost connection) has reported against the table it was in.
    tableDone(current);
    if (parallel && ok && !failed && !cancel)
        for (const std::string& t : played) {
            progress.line("table " + t + " restored");
            restored.push_back(t);
        }
    if (!ok || failed) {
        std::string missing;
        for (const std::string& t : listed) {
            const bool done = std::any_of(restored.begin(), restored.end(),
                                          [&](const std::string& r) { return EqualsNoCase(r, t); });
            if (!done) missing += (missing.empty() ? "" : ", ") + t;
        }
        std::fprintf(stderr, "vardane_dump: the restore of %s failed: %zu of %zu tables restored%s%s%s\n", file.c_str(),
                     restored.size(), listed.size(), missing.empty() ? "" : "; not restored: ", missing.c_str(),
                     parallel ? " (over several connections a table counts as restored only when the whole run "
                                "succeeds)"
                              : "");
        return 1;
    }
    std::printf("%s restored: %zu tables in %.1f s\n", file.c_str(), restored.size(), progress.seconds());
    return 0;
}

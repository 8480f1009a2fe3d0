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

// What the command line asks for.
struct Options {
    std::string ini = "connect.ini", host, user, password, port, into;
    bool hostSet = false, userSet = false, portSet = false, ask = false;
    bool force = false, structure = true;
    long pageSize = 500, connections = 1;
    std::vector<std::string> args;
    loader::IniSection tls;  // --ssl-* options, by their key in the settings file
    bool dumping = false;

    [[nodiscard]] const std::string& file() const { return dumping ? args[2] : args[1]; }
};

constexpr int kGoOn = -1;  // no exit code yet: the run goes on

bool isPasswordOption(const std::string& a) {
    return a == "--password" || a.starts_with("--password=") || a == "-p" || (a.starts_with("-p") && a.size() > 2);
}

// Takes one argument (and the value after it) into the options; false for a usage error.
bool takeArgument(int argc, char** argv, int& i, Options& o) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto take = [&](std::string& target, bool& set) {
        const char* v = next();
        if (!v) return false;
        target = v;
        set = true;
        return true;
    };
    bool unused = false;
    if (a == "--ini") return take(o.ini, unused);
    if (a == "--host") return take(o.host, o.hostSet);
    if (a == "--user") return take(o.user, o.userSet);
    if (a == "--port") return take(o.port, o.portSet);
    if (a == "--into") return take(o.into, unused) && !o.into.empty();
    if (a.rfind("--ssl-", 0) == 0 && a.size() > 6) return take(o.tls[a.substr(2)], unused);
    if (a == "--ask-password") {
        o.ask = true;
    } else if (a == "--force") {
        o.force = true;
    } else if (a == "--no-structure") {
        o.structure = false;
    } else if (a == "--page-size") {
        const char* v = next();
        return v && (o.pageSize = std::atol(v)) > 0;
    } else if (a == "--connections") {
        const char* v = next();
        return v && (o.connections = std::atol(v)) > 0 && o.connections <= 64;
    } else if (a.size() > 1 && a[0] == '-') {
        return false;
    } else {
        o.args.push_back(a);
    }
    return true;
}

// Reads the command line into the options: kGoOn, or the exit code.
int readArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (isPasswordOption(a)) {
            std::fprintf(stderr, "vardane_dump: the password is not taken from the command line, where every user "
                                 "sees it: use psw in the settings file, VARDANE_DUMP_PASSWORD or --ask-password\n");
            return 2;
        }
        if (!takeArgument(argc, argv, i, o)) return usage();
    }
    o.dumping = !o.args.empty() && o.args[0] == "dump" && o.args.size() >= 3;
    const bool restoring = !o.args.empty() && o.args[0] == "restore" && o.args.size() == 2;
    if (!o.dumping && !restoring) return usage();
    if (o.dumping && (!o.into.empty() || o.connections > 1)) return usage();
    return kGoOn;
}

// Settings: the file first, the command line and the environment over it. kGoOn, or the exit code.
int readSettings(Options& o, ConnectOptions& options) {
    const loader::IniMap settings = loader::READINI(o.ini);
    const auto section = settings.find("mysql");
    if (section != settings.end()) {
        auto get = [&](const char* key, std::string& target, bool set) {
            if (auto k = section->second.find(key); k != section->second.end() && !set) target = k->second;
        };
        get("host", o.host, o.hostSet);
        get("user", o.user, o.userSet);
        get("psw", o.password, false);
        get("port", o.port, o.portSet);
    }
    if (const char* env = std::getenv("VARDANE_DUMP_PASSWORD")) o.password = env;
    if (o.ask && !askPassword(o.password)) {
        std::fprintf(stderr, "vardane_dump: no password was read\n");
        return 1;
    }
    if (o.host.empty()) o.host = "127.0.0.1";
    if (section != settings.end())
        for (const auto& [key, value] : section->second)
            if (key.rfind("ssl", 0) == 0) o.tls.emplace(key, value);  // the command line's win
    if (std::string why; !loader::TlsSettings(o.tls, options, why)) {
        std::fprintf(stderr, "vardane_dump: %s\n", why.c_str());
        return usage();
    }
    return kGoOn;
}

// What the reports of a run came to.
struct Failures {
    bool failed = false;        // a report
    bool otherFailure = false;  // one that is not a row too long for the packet
};

// Prints each report with its text and counts it in `failures`.
TVardaneSrv::ErrorCallback reporter(Failures& failures, const Options& o) {
    return [&failures, &o](TVardaneSrv& s, long n, bool internal, const Value& extra) {
        failures.failed = true;
        if (n != kServerPacketTooLarge) failures.otherFailure = true;
        std::string text = internal ? "" : s.ErrorTxt();
        if (extra.isText()) text += (text.empty() ? "" : " ") + extra.asText();
        if (internal && n == kBackupFile && text.empty())
            text = o.file() + (o.dumping ? " exists; --force replaces it" : " does not exist");
        if (internal) text = std::string(InternalErrorText(n)) + (text.empty() ? "" : ": " + text);
        std::fprintf(stderr, "\nvardane_dump: error %ld: %s\n", n, text.c_str());
    };
}

// Follows a dump through its progress calls: the bar, the lines that stay, the counts.
class DumpWatch {
public:
    DumpWatch(Progress& progress, bool& cancel) : progress_(progress), cancel_(cancel) {}

    void onStep(long step, Args more) {
        if (interrupted) cancel_ = true;
        if (step == 7 && more.size() >= 3) {
            leftOut(more);
            return;
        }
        if (step == 6 && more.size() >= 4) {
            longRow(more);
            return;
        }
        if (step == 2) {
            nextTable(more);
        } else if (step == 5) {
            rowsNow_ = more[1].asInt();
        } else if (step == 3) {
            tableLine();
            written_ = true;
            return;
        } else {
            return;
        }
        showShare();
    }

    // The closing line of a dump that was written: its counts, what it left out, the time.
    void summary(const std::string& database, const std::string& file) const {
        std::string text = "dump of " + database + " written to " + file + ": " + number(tables_) + " tables, " +
                           number(rowsBefore_ + rowsNow_) + " rows";
        if (!leftOut_.empty()) {
            text += "; left out: ";
            for (std::size_t i = 0; i < leftOut_.size(); ++i) text += (i ? ", " : "") + leftOut_[i];
        }
        if (longRows_ > 0)
            text += "; " + number(longRows_) + (longRows_ == 1 ? " row is" : " rows are") +
                    " too long for this server's max_allowed_packet";
        char took[32];
        std::snprintf(took, sizeof took, " in %.1f s", progress_.seconds());
        std::printf("%s%s\n", text.c_str(), took);
    }

    [[nodiscard]] bool written() const { return written_; }
    [[nodiscard]] long longRows() const { return longRows_; }

private:
    // Something the dump does not hold, and why.
    void leftOut(Args more) {
        leftOut_.push_back(more[0].asText() + " " + more[1].asText());
        progress_.line("left out: " + more[0].asText() + " " + more[1].asText() + ": " + more[2].asText());
    }
    // A row whose INSERT line this server will not take back.
    void longRow(Args more) {
        ++longRows_;
        progress_.line("row " + number(more[1].asInt()) + " of table " + more[0].asText() + " makes a line of " +
                       number(more[2].asInt()) + " bytes, over this server's max_allowed_packet of " +
                       number(more[3].asInt()) + ": it restores only where max_allowed_packet is larger");
    }
    void nextTable(Args more) {
        tableLine();
        current_ = more[0].asText();
        tables_ = static_cast<long>(more[1].asInt());
        at_ = static_cast<long>(more[2].asInt());
        // The server's estimate of the table's rows, for the share done.
        tableRows_ = more.size() > 3 && more[3].isNumber() ? more[3].asInt() : 0;
        rowsBefore_ += rowsNow_;
        rowsNow_ = 0;
    }
    // The line of the table just finished, if there is one.
    void tableLine() {
        if (at_ > 0) progress_.line("table " + current_ + ": " + number(rowsNow_) + " rows");
    }
    void showShare() {
        const double inTable = tableRows_ > 0 ? static_cast<double>(rowsNow_) /
                                                    static_cast<double>(std::max(tableRows_, rowsNow_))
                                              : 0.0;
        const double done =
            tables_ > 0 ? (static_cast<double>(at_ - 1) + std::min(1.0, inTable)) / static_cast<double>(tables_) : 0;
        progress_.show(done, "table " + std::to_string(at_) + "/" + std::to_string(tables_) + " " + current_ +
                                 "  rows " + number(rowsBefore_ + rowsNow_));
    }

    Progress& progress_;
    bool& cancel_;
    long long tableRows_ = 0, rowsBefore_ = 0, rowsNow_ = 0;
    long tables_ = 0, at_ = 0, longRows_ = 0;
    bool written_ = false;
    std::string current_;
    std::vector<std::string> leftOut_;
};

int runDump(TVardaneSrv& server, const Options& o, const Failures& failures, Progress& progress, bool& cancel) {
    const std::string& file = o.file();
    // No table named: nil, the whole database with the objects beside its tables.
    Value list;
    if (o.args.size() > 3) {
        list = Value::array();
        for (auto it = o.args.begin() + 3; it != o.args.end(); ++it) list.asArray().emplace_back(*it);
    }
    DumpWatch watch(progress, cancel);
    server.bOnBackUp = [&watch](long step, Args more) { watch.onStep(step, more); };
    const bool ok = server.Backup(list, file, o.structure, o.force, o.pageSize, Value(), Value(), cancel);
    progress.end();
    if (cancel) {
        std::fprintf(stderr, "vardane_dump: cancelled; no file was written\n");
        return 130;
    }
    // A dump with rows too long for this server is written whole, and still reported.
    const bool whole = watch.written() && !failures.otherFailure && std::filesystem::exists(file);
    if ((!ok || failures.failed) && !(whole && watch.longRows() > 0)) return 1;
    watch.summary(o.args[1], file);
    return watch.longRows() > 0 ? 1 : 0;
}

// Follows a restore: a table is restored when the run went past its block and none of its
// lines was refused. Over several connections the rows of a table go in after the run has gone
// past its block: the tables are told restored only once the whole run has succeeded.
class RestoreWatch {
public:
    RestoreWatch(Progress& progress, bool& cancel, bool parallel)
        : progress_(progress), cancel_(cancel), parallel_(parallel) {}

    void onStep(long step, Args more) {
        if (interrupted) cancel_ = true;
        if (step != 3) return;
        const std::string table = more[0].asText();
        if (table != current_) {
            tableDone(current_);
            current_ = table;
            ++tablesSeen_;
        }
        const double lines = static_cast<double>(more[1].asInt());
        const double k = static_cast<double>(more[2].asInt());
        progress_.show(lines > 0 ? k / lines : 0, "table " + std::to_string(tablesSeen_) + " " + current_ + "  line " +
                                                      number(more[2].asInt()) + "/" + number(more[1].asInt()));
    }
    // Every report of the run counts against the table whose lines are being played.
    void reported() {
        if (!current_.empty()) failedTables_.insert(current_);
    }
    // The end of the run: a run that stops (a lost connection) has reported against the table
    // it was in; over several connections the tables count once the whole run succeeded.
    void finish(bool succeeded) {
        tableDone(current_);
        if (parallel_ && succeeded)
            for (const std::string& t : played_) {
                progress_.line("table " + t + " restored");
                restored_.push_back(t);
            }
    }
    // The tables of `listed` that were not restored, as a list for the reader.
    [[nodiscard]] std::string missing(const std::vector<std::string>& listed) const {
        std::string out;
        for (const std::string& t : listed) {
            const bool done = std::any_of(restored_.begin(), restored_.end(),
                                          [&](const std::string& r) { return EqualsNoCase(r, t); });
            if (!done) out += (out.empty() ? "" : ", ") + t;
        }
        return out;
    }
    [[nodiscard]] std::size_t restored() const { return restored_.size(); }

private:
    void tableDone(const std::string& table) {
        if (table.empty()) return;
        if (parallel_) {
            played_.push_back(table);
            return;
        }
        if (failedTables_.count(table)) {
            progress_.line("table " + table + " NOT restored (see the error above)");
        } else {
            progress_.line("table " + table + " restored");
            restored_.push_back(table);
        }
    }

    Progress& progress_;
    bool& cancel_;
    const bool parallel_;
    std::vector<std::string> played_;
    std::string current_;
    std::set<std::string> failedTables_;
    std::vector<std::string> restored_;
    long tablesSeen_ = 0;
};

int runRestore(TVardaneSrv& server, const Options& o, const Failures& failures, Progress& progress, bool& cancel) {
    const std::string& file = o.file();
    const bool parallel = o.connections > 1;
    const std::vector<std::string> listed = listedTables(file);
    RestoreWatch watch(progress, cancel, parallel);
    server.bOnRestore = [&watch](long step, Args more) { watch.onStep(step, more); };
    server.bOnError = [&watch, report = server.bOnError](TVardaneSrv& s, long n, bool internal, const Value& extra) {
        watch.reported();
        report(s, n, internal, extra);
    };
    const bool ok =
        server.Restore(file, cancel, o.into.empty() ? Value() : Value(o.into), static_cast<unsigned>(o.connections));
    progress.end();
    if (cancel) {
        std::fprintf(stderr, "vardane_dump: cancelled; the restore stopped part way\n");
        return 130;
    }
    watch.finish(ok && !failures.failed);
    if (!ok || failures.failed) {
        const std::string missing = watch.missing(listed);
        std::fprintf(stderr, "vardane_dump: the restore of %s failed: %zu of %zu tables restored%s%s%s\n", file.c_str(),
                     watch.restored(), listed.size(), missing.empty() ? "" : "; not restored: ", missing.c_str(),
                     parallel ? " (over several connections a table counts as restored only when the whole run "
                                "succeeds)"
                              : "");
        return 1;
    }
    std::printf("%s restored: %zu tables in %.1f s\n", file.c_str(), watch.restored(), progress.seconds());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int code = readArguments(argc, argv, o); code != kGoOn) return code;
    ConnectOptions options;
    if (const int code = readSettings(o, options); code != kGoOn) return code;
    Failures failures;
    auto server = TVardaneSrv::New(o.host, o.user, o.password, Value::numberFromText(o.port.empty() ? "3306" : o.port),
                                   0, o.dumping ? o.args[1] : std::string(), reporter(failures, o), options);
    if (server->lError || !server->hMysql()) return 1;

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    bool cancel = false;
    Progress progress(::isatty(STDERR_FILENO) != 0);
    if (o.dumping) return runDump(*server, o, failures, progress, cancel);
    return runRestore(*server, o, failures, progress, cancel);
}

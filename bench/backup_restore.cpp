// Backup and Restore of a large table, side by side with mariadb-dump and the mariadb client
// on the same table in the same run, and the example tool vardane_dump doing the same. Each
// run is a process of its own, so that its time and its peak memory are its own. Prints the
// times, the ratios and the peak memory of each.
//
// Usage: backup_restore [rows] [path of vardane_dump]   (default 1000000 rows; the server
// address comes from the VARDANE_* variables)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vardane/server.h"

using namespace vardane;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

struct Address {
    std::string host = env("VARDANE_HOST", "127.0.0.1");
    std::string user = env("VARDANE_USER", "vardane");
    std::string password = env("VARDANE_PASSWORD", "");
    long port = std::atol(env("VARDANE_PORT", "3306").c_str());
};

const char* kDb = "vardane_bench_dump";

std::unique_ptr<TVardaneSrv> connect(const Address& a, const std::string& db) {
    return TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, db, [](TVardaneSrv& srv, long n, bool, const Value& x) {
        std::fprintf(stderr, "error %ld: %s %s\n", n, srv.ErrorTxt().c_str(), x.isText() ? x.asText().c_str() : "");
        std::exit(2);
    });
}

long long countRows(TVardaneSrv& s) {
    const Value n = s.GetRowsFromTable("t");
    return n.isNumber() ? n.asInt() : -1;
}

// Creates and fills the table unless it already holds the rows.
void prepare(const Address& a, long rows) {
    auto s = connect(a, "");
    s->Execute(std::string("CREATE DATABASE IF NOT EXISTS ") + kDb);
    s->SelectDB(kDb);
    if (s->SqlQuery("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'vardane_bench_dump' AND "
                    "TABLE_NAME = 't'")) {
        const StoredResult r(MYSQLSTORERESULT(s->hMysql()));
        if (MYSQLNUMROWS(r.get()) == 1 && countRows(*s) == rows) return;
    }
    std::fprintf(stderr, "filling %s.t with %ld rows...\n", kDb, rows);
    s->Execute("DROP TABLE IF EXISTS t");
    s->Execute("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(30), amount DECIMAL(12,2), day DATE, flag TINYINT,"
               " note TEXT, data VARBINARY(16)) ENGINE=InnoDB");
    for (long from = 1; from <= rows; from += 100000) {
        const long to = std::min(rows, from + 99999);
        s->Execute("INSERT INTO t SELECT seq, CONCAT('name-', seq, ' ''q'''), seq * 1.25, DATE '2000-01-01' + INTERVAL"
                   " (seq % 9000) DAY, seq % 3, REPEAT(CHAR(97 + seq % 26), 20 + seq % 60), UNHEX(LPAD(HEX(seq), 8, '0'))"
                   " FROM seq_" + std::to_string(from) + "_to_" + std::to_string(to));
    }
}

struct Run {
    double seconds = 0;
    long peakKb = 0;
    int code = -1;
};

// Runs a program (argv) with optional standard input and output files; its time and peak memory.
Run spawn(const std::vector<std::string>& argv, const std::string& in = {}, const std::string& out = {}) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!in.empty() && !std::freopen(in.c_str(), "rb", stdin)) ::_exit(126);
        if (!out.empty() && !std::freopen(out.c_str(), "wb", stdout)) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakKb = use.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The child modes of this program: one Backup or one Restore with the library.
int child(const std::string& mode, const std::string& file) {
    const Address a;
    auto s = connect(a, kDb);
    if (mode == "--backup") return s->Backup(Value{"t"}, file, true, true) ? 0 : 1;
    if (mode == "--restore") return s->Restore(file) ? 0 : 1;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]).rfind("--", 0) == 0) return child(argv[1], argv[2]);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::string tool = argc > 2 ? argv[2] : "";
    const Address a;
    prepare(a, rows);
    ::setenv("MYSQL_PWD", a.password.c_str(), 1);  // the clients read the password here, not from argv
    const fs::path dir = fs::temp_directory_path() / ("vardane-bench-dump-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string ours = (dir / "vardane.dump").string(), theirs = (dir / "mariadb.sql").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> client{"--no-defaults", "-h", a.host, "-P", std::to_string(a.port), "-u", a.user};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), client.begin(), client.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    auto check = [&](const Run& r, const char* what) {
        if (r.code != 0) {
            std::fprintf(stderr, "%s failed (exit %d)\n", what, r.code);
            std::exit(1);
        }
        auto s = connect(a, kDb);
        if (countRows(*s) != rows) {
            std::fprintf(stderr, "%s: the table does not hold %ld rows\n", what, rows);
            std::exit(1);
        }
    };

    // Best of two runs for each; the restores replace the table from their own dump.
    Run backup, dump, restore, client_, toolDump, toolRestore;
    auto best = [](Run& keep, const Run& r) {
        if (keep.code != 0 || r.seconds < keep.seconds) keep = r;
    };
    for (int round = 0; round < 2; ++round) {
        Run r = spawn({self, "--backup", ours});
        check(r, "Backup");
        best(backup, r);
        r = spawn(with({"mariadb-dump"}, {"--single-transaction", kDb, "t"}), {}, theirs);
        check(r, "mariadb-dump");
        best(dump, r);
        r = spawn({self, "--restore", ours});
        check(r, "Restore");
        best(restore, r);
        r = spawn(with({"mariadb"}, {kDb}), theirs);
        check(r, "mariadb client");
        best(client_, r);
    }
    if (!tool.empty()) {
        // vardane_dump takes no password on the command line.
        ::setenv("VARDANE_DUMP_PASSWORD", a.password.c_str(), 1);
        const std::vector<std::string> connection{"--host", a.host, "--user", a.user, "--port", std::to_string(a.port)};
        auto toolArgs = [&](std::vector<std::string> tail) {
            std::vector<std::string> all{tool};
            all.insert(all.end(), connection.begin(), connection.end());
            all.insert(all.end(), tail.begin(), tail.end());
            return all;
        };
        toolDump = spawn(toolArgs({"--force", "dump", kDb, (dir / "tool.dump").string(), "t"}), {}, "/dev/null");
        check(toolDump, "vardane_dump dump");
        toolRestore = spawn(toolArgs({"restore", (dir / "tool.dump").string()}), {}, "/dev/null");
        check(toolRestore, "vardane_dump restore");
    }

    const auto size = [](const std::string& f) { return static_cast<double>(fs::file_size(f)) / (1024.0 * 1024.0); };
    std::printf("table %s.t: %ld rows; dump files: Backup %.1f MB, mariadb-dump %.1f MB\n", kDb, rows, size(ours),
                size(theirs));
    std::printf("%-28s %9s %12s\n", "", "time (s)", "peak memory");
    auto line = [](const char* what, const Run& r) {
        std::printf("%-28s %9.2f %9.1f MB\n", what, r.seconds, static_cast<double>(r.peakKb) / 1024.0);
    };
    line("Backup (page size 500)", backup);
    line("mariadb-dump", dump);
    line("Restore", restore);
    line("mariadb client", client_);
    if (!tool.empty()) {
        line("vardane_dump dump", toolDump);
        line("vardane_dump restore", toolRestore);
    }
    std::printf("ratio Backup / mariadb-dump:    %.2f (goal: at most 2)\n", backup.seconds / dump.seconds);
    std::printf("ratio Restore / mariadb client: %.2f (goal: at most 1)\n", restore.seconds / client_.seconds);
    fs::remove_all(dir);
    return 0;
}

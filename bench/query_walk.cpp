// Walks a large result twice, side by side: with the query object (load, then Skip to the end
// reading every field with FieldGet) and with a plain Connector/C loop that stores, fetches and
// converts every field to a typed C++ value. Prints both times, their ratio and the peak memory
// of each walk, each measured in a child process of its own.
//
// Usage: query_walk [rows]   (default 1000000; the server address comes from VARDANE_* variables)
#include <mysql.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "vardane/query.h"
#include "vardane/server.h"

using namespace vardane;

namespace {

struct Address {
    std::string host = getenv("VARDANE_HOST") ? getenv("VARDANE_HOST") : "127.0.0.1";
    std::string user = getenv("VARDANE_USER") ? getenv("VARDANE_USER") : "vardane";
    std::string password = getenv("VARDANE_PASSWORD") ? getenv("VARDANE_PASSWORD") : "";
    unsigned port = getenv("VARDANE_PORT") ? static_cast<unsigned>(std::atoi(getenv("VARDANE_PORT"))) : 3306;
};

const char* kSelect = "SELECT id, name, amount, day, flag, note FROM walk";

// Creates and fills the table unless it already holds the rows.
void prepare(const Address& a, long rows) {
    auto s = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "",
                              [](TVardaneSrv& srv, long n, bool, const Value&) {
                                  std::fprintf(stderr, "error %ld: %s\n", n, srv.ErrorTxt().c_str());
                                  std::exit(2);
                              });
    s->Execute("CREATE DATABASE IF NOT EXISTS vardane_bench");
    s->Execute("USE vardane_bench");
    auto q = s->Query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'vardane_bench'"
                      " AND table_name = 'walk'");
    if (q->FieldGet(1).asInt() == 1) {
        auto c = s->Query("SELECT COUNT(*) FROM walk");
        if (c->FieldGet(1).asInt() == rows) return;
    }
    std::fprintf(stderr, "filling vardane_bench.walk with %ld rows...\n", rows);
    s->Execute("DROP TABLE IF EXISTS walk");
    s->Execute("CREATE TABLE walk (id INT PRIMARY KEY, name VARCHAR(30), amount DECIMAL(12,2), day DATE,"
               " flag TINYINT, note TEXT) ENGINE=InnoDB");
    for (long from = 1; from <= rows; from += 100000) {
        const long to = std::min(rows, from + 99999);
        s->Execute("INSERT INTO walk SELECT seq, CONCAT('name-', seq), seq * 1.25, DATE '2000-01-01' + INTERVAL"
                   " (seq % 9000) DAY, seq % 2, REPEAT(CHAR(97 + seq % 26), 20 + seq % 60) FROM seq_" +
                   std::to_string(from) + "_to_" + std::to_string(to));
    }
}

// The query object's walk; returns a checksum so that nothing is optimised away.
long long walkQuery(const Address& a) {
    auto s = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "vardane_bench");
    auto q = s->Query(kSelect);
    long long sum = 0;
    const long n = q->FCount();
    do {
        for (long i = 1; i <= n; ++i) {
            const Value v = q->FieldGet(Value(i));
            switch (v.type()) {
                case Type::Number: sum += v.asInt(); break;
                case Type::Text: sum += static_cast<long long>(v.asText().size()); break;
                case Type::Date: sum += v.asDate().day(); break;
                case Type::Logical: sum += v.asBool(); break;
                default: break;
            }
        }
    } while (q->Skip() == 1);
    return sum;
}

// The plain loop: store, fetch and convert every field to a typed C++ value.
long long walkPlain(const Address& a) {
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, a.host.c_str(), a.user.c_str(), a.password.c_str(), "vardane_bench", a.port, nullptr, 0) ||
        mysql_query(m, kSelect)) {
        std::fprintf(stderr, "plain loop: %s\n", mysql_error(m));
        std::exit(2);
    }
    MYSQL_RES* r = mysql_store_result(m);
    long long sum = 0;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        long long id = 0;
        std::from_chars(row[0], row[0] + len[0], id);
        std::string name(row[1], len[1]);
        const double amount = std::strtod(row[2], nullptr);
        int y = 0;
        unsigned mo = 0, d = 0;
        std::from_chars(row[3], row[3] + 4, y);
        std::from_chars(row[3] + 5, row[3] + 7, mo);
        std::from_chars(row[3] + 8, row[3] + 10, d);
        const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{mo}, std::chrono::day{d}};
        const bool flag = row[4][0] != '0';
        std::string note(row[5], len[5]);
        sum += id + static_cast<long long>(name.size()) + static_cast<long long>(amount) +
               static_cast<unsigned>(day.day()) + flag + static_cast<long long>(note.size());
    }
    mysql_free_result(r);
    mysql_close(m);
    return sum;
}

struct Measured {
    double seconds;  // wall time of the walk
    double cpu;      // processor time of the client process
    long peakKb;
    long long checksum;
};

// Runs a walk in a child process: its time, its peak resident memory and its checksum.
Measured inChild(const std::function<long long()>& walk) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto t0 = std::chrono::steady_clock::now();
        const long long sum = walk();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Measured m{sec, 0, 0, sum};
        if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    Measured m{};
    if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::exit(2);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    m.peakKb = ru.ru_maxrss;
    m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const Address a;
    prepare(a, rows);
    // Warm the server's buffer pool once, so that neither walk pays for the first read; then
    // the best of three runs of each, taken in turns.
    (void)inChild([&] { return walkPlain(a); });
    Measured plain{1e9, 1e9, 0, 0}, query{1e9, 1e9, 0, 0};
    auto best = [](Measured& b, const Measured& m) {
        if (m.seconds < b.seconds) b = m;
    };
    for (int run = 0; run < 3; ++run) {
        best(plain, inChild([&] { return walkPlain(a); }));
        best(query, inChild([&] { return walkQuery(a); }));
    }
    std::printf("rows                 %ld\n", rows);
    std::printf("plain Connector/C    %.3f s (client cpu %.3f s)   peak %.1f MB\n", plain.seconds, plain.cpu,
                plain.peakKb / 1024.0);
    std::printf("TVardaneQry walk     %.3f s (client cpu %.3f s)   peak %.1f MB\n", query.seconds, query.cpu,
                query.peakKb / 1024.0);
    std::printf("ratio (query/plain)  time %.2f   memory %.2f\n", query.seconds / plain.seconds,
                static_cast<double>(query.peakKb) / static_cast<double>(plain.peakKb));
    return 0;
}

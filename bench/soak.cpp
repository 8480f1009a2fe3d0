// Soak run: many server objects, one thread each, against one server for a given time, doing
// mixed statements (INSERT, UPDATE, DELETE, statement lists in one transaction), query loads
// and write-back through a query object (FieldPut, Save), while a thread of its own kills
// their connections on the server (KILL CONNECTION) now and then, so that they reconnect.
// Every write is read back and checked against what the thread knows its rows hold; a write
// that was reported (a killed connection) may have run or not, but never in part.
//
// Every interval it prints the operations done, their rate, the errors reported, the wrong
// results, the kills, the client's resident memory and its open descriptors. It fails (exit
// 1) on any wrong result, on an error that is not a lost connection, when the memory grows
// more than --rss-mb above its level after the first interval, or the descriptors more than
// --fds above theirs. Loops are bounded by the time and by a count of operations.
//
// Usage: soak [--connections N] [--seconds S] [--interval S] [--rss-mb M] [--fds F]
//        (server from VARDANE_HOST, VARDANE_PORT, VARDANE_USER, VARDANE_PASSWORD)
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"

using namespace vardane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDb = "vardane_soak";
constexpr long long kMaxOpsPerThread = 50'000'000;  // a bound besides the time

struct Settings {
    unsigned connections = 8;
    double seconds = 5;
    double interval = 1;
    long rssMb = 32;
    long fds = 8;
};

std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

struct Counters {
    std::atomic<long long> ops{0}, errors{0}, lost{0}, wrong{0}, kills{0}, reconnects{0};
};
Counters g;
std::mutex g_printMutex;
std::atomic<bool> g_stop{false};

void Wrong(unsigned w, const std::string& what) {
    ++g.wrong;
    const std::lock_guard<std::mutex> lock(g_printMutex);
    std::fprintf(stderr, "soak: WRONG (thread %u): %s\n", w, what.c_str());
}

long RssKb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

long OpenFds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the folder itself
}

std::unique_ptr<TVardaneSrv> Connect(TVardaneSrv::ErrorCallback onError) {
    return TVardaneSrv::New(Value(Env("VARDANE_HOST", "127.0.0.1")), Value(Env("VARDANE_USER", "vardane")),
                            Value(Env("VARDANE_PASSWORD", "")), Value(std::atoll(Env("VARDANE_PORT", "3306").c_str())),
                            Value(), Value(kDb), std::move(onError));
}

// The value a row's text column holds: quotes, a backslash and a line break in it.
std::string TextFor(long long id, long long n) {
    return "r'" + std::to_string(id) + "\\\"\n" + std::to_string(n);
}

// One thread's work: its own rows (column w = its number), whose contents it knows.
class Worker {
public:
    explicit Worker(unsigned w) : w_(w), rng_(w * 7919u + 1) {}

    void run(Clock::time_point until) {
        srv_ = Connect([this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            codes_.push_back(n);
            if (!lastText_.empty()) lastText_ += " | ";
            lastText_ += std::to_string(n) + (internal ? " (internal) " : " ") + (extra.isText() ? extra.asText() : "");
            ++reported_;
        });
        if (!srv_) {
            ++g.errors;
            std::fprintf(stderr, "soak: thread %u could not connect\n", w_);
            return;
        }
        for (long long i = 0; i < kMaxOpsPerThread && !g_stop && Clock::now() < until; ++i) {
            const auto op = rng_() % 10;
            if (op < 3)
                insert();
            else if (op < 5)
                queryLoad();
            else if (op < 7)
                writeBack();
            else if (op < 8)
                update();
            else if (op < 9)
                statementList();
            else
                remove();
            ++g.ops;
        }
        srv_.reset();
    }

private:
    // Runs one operation; true when it reported nothing. Reports of a lost connection (with
    // the statement list's abort that follows one) count as a lost connection (the object
    // opens a new one); any other report is an error.
    template <class F>
    bool attempt(F&& f) {
        codes_.clear();
        lastText_.clear();
        f();
        if (codes_.empty()) return true;
        bool lost = false, other = false;
        for (const long n : codes_) {
            if (IsLostConnection(n))
                lost = true;
            else if (n != kMultiQueryAborted)
                other = true;
        }
        // A statement list that a killed connection ended may report only its abort (9025).
        if (!other) lost = true;
        if (lost && !other) {
            ++g.lost;
        } else {
            ++g.errors;
            const std::lock_guard<std::mutex> lock(g_printMutex);
            std::fprintf(stderr, "soak: error (thread %u): %s\n", w_, lastText_.c_str());
        }
        return false;
    }
    static bool IsLostConnection(long n) {
        return n == kServerGone || n == kServerLost || n == kConnectionLost || n == 1927 /* connection killed */ ||
               n == 2026 || n == 2003 || n == 2055 || n == 1053 /* server shutdown */;
    }

    // What the server holds for a row: its n, or -1 when there is no such row (or -2 when the
    // read failed).
    long long read(long long id) {
        long long n = -2;
        const bool ok = attempt([&] {
            auto q = srv_->Query(Value("SELECT id, n, t FROM soak WHERE id = " + std::to_string(id)));
            if (!q) return;
            if (q->LastRec() == 0) {
                n = -1;
                return;
            }
            const Value v = q->FieldGet(Value("n"));
            const Value t = q->FieldGet(Value("t"));
            const auto got = v.tryInt();
            n = got ? *got : -3;
            if (!t.isText() || t.asText() != TextFor(id, n)) Wrong(w_, "row " + std::to_string(id) + ": text differs");
        });
        return ok ? n : -2;
    }

    // After a write: the row holds `now`, or, when the write was reported, `now` or `was`.
    void check(long long id, long long now, long long was, bool reported, const char* what) {
        note(id, std::string(what) + (reported ? " reported" : ""));
        long long got = read(id);
        for (int retry = 0; got == -2 && retry < 3; ++retry) got = read(id);
        if (got == -2) {  // the read itself met a killed connection three times
            unsure_[id] = Clock::now();
            return;
        }
        // A row with a reported write of its own not yet settled may change under this one
        // (a killed session's statement landing late): what is found counts.
        if (const auto u = unsure_.find(id); u != unsure_.end() && got != now) {
            if (got == -1)
                rows_.erase(id);
            else
                rows_[id] = got;
            return;
        }
        unsure_.erase(id);
        // A statement of a connection killed on the server may still complete after the
        // client saw the loss: until a while has passed, the row may yet change.
        if (reported && got == was && got != now) unsure_[id] = Clock::now();
        if (got == now || (reported && got == was)) {
            if (got == -1)
                rows_.erase(id);
            else
                rows_[id] = got;
            return;
        }
        Wrong(w_, std::string(what) + " of row " + std::to_string(id) + ": holds " + std::to_string(got) +
                      ", expected " + std::to_string(now) + (reported ? " or " + std::to_string(was) : "") + " [" +
                      history_[id] + "]");
        if (got >= 0) rows_[id] = got;
        if (got == -1) rows_.erase(id);
    }

    long long newId() { return static_cast<long long>(w_) * 1'000'000'000LL + ++seq_; }
    long long anyRow() {
        if (rows_.empty()) return 0;
        auto it = rows_.begin();
        std::advance(it, static_cast<long>(rng_() % rows_.size()));
        return it->first;
    }

    void insert() {
        const long long id = newId(), n = rng_() % 100000;
        const bool ok = attempt([&] {
            srv_->Insert(Value("soak"), {Value("id"), Value("w"), Value("n"), Value("t")},
                         {Value(id), Value(static_cast<long long>(w_)), Value(n), Value(TextFor(id, n))});
        });
        check(id, n, -1, !ok, "insert");
        for (int i = 0; i < 5 && rows_.size() > 40; ++i) remove();
    }

    void update() {
        const long long id = anyRow();
        if (!id) return insert();
        const long long was = rows_[id], n = rng_() % 100000;
        const bool ok = attempt([&] {
            srv_->Update(Value("soak"), {Value("n"), Value("t")}, {Value(n), Value(TextFor(id, n))},
                         Value("id = " + std::to_string(id)));
        });
        check(id, n, was, !ok, "update");
    }

    void remove() {
        const long long id = anyRow();
        if (!id) return;
        const long long was = rows_[id];
        // A pending list with this row can no longer be judged by what a load finds.
        std::erase_if(lists_, [&](const PendingList& l) { return l.ids[0] == id || l.ids[1] == id || l.ids[2] == id; });
        const bool ok = attempt([&] { srv_->Execute(Value("DELETE FROM soak WHERE id = " + std::to_string(id))); });
        check(id, -1, was, !ok, "delete");
    }

    // A query load of all the thread's rows: exactly the rows it knows, with their values.
    void queryLoad() {
        std::map<long long, long long> seen;
        bool complete = false;
        const bool ok = attempt([&] {
            auto q = srv_->Query(Value("SELECT id, n, t FROM soak WHERE w = " + std::to_string(w_) + " ORDER BY id"));
            if (!q) return;
            for (std::uint64_t k = 1; k <= q->LastRec(); ++k) {
                q->GoTo(static_cast<std::int64_t>(k));
                const auto id = q->FieldGet(Value("id")).tryInt();
                const auto n = q->FieldGet(Value("n")).tryInt();
                if (id && n) seen[*id] = *n;
            }
            complete = true;
        });
        complete = complete && ok;
        if (!complete) return;
        // Rows whose last write could not be read back count as they are found.
        auto known = [this](const std::map<long long, long long>& m) {
            std::map<long long, long long> out;
            for (const auto& [id, n] : m)
                if (!unsure_.contains(id)) out.emplace(id, n);
            return out;
        };
        const auto found = known(seen), expected = known(rows_);
        if (found != expected) {
            std::string diff;
            for (const auto& [id, n] : found)
                if (!expected.contains(id) || expected.at(id) != n) diff += " found " + std::to_string(id) + "=" + std::to_string(n) + " [" + history_[id] + "]";
            for (const auto& [id, n] : expected)
                if (!found.contains(id)) diff += " missing " + std::to_string(id) + " [" + history_[id] + "]";
            Wrong(w_, "a query load holds " + std::to_string(seen.size()) + " rows, expected " +
                          std::to_string(rows_.size()) + ":" + diff);
        }
        rows_ = seen;
        const auto settled = Clock::now() - std::chrono::seconds(2);
        std::erase_if(lists_, [&](const PendingList& l) {
            if (l.since >= settled) return false;
            const int present = static_cast<int>(seen.contains(l.ids[0])) + seen.contains(l.ids[1]) + seen.contains(l.ids[2]);
            if (present != 0 && present != 3)
                Wrong(w_, "a statement list was applied in part: " + std::to_string(present) + " of 3 rows");
            return true;
        });
        std::erase_if(unsure_, [&](const auto& e) { return e.second < settled; });
        // The history of rows gone and settled goes too: the thread's memory stays flat.
        std::erase_if(history_, [&](const auto& e) { return !rows_.contains(e.first) && !unsure_.contains(e.first); });
    }

    // Write-back: a row changed through a query object and saved.
    void writeBack() {
        const long long id = anyRow();
        if (!id) return insert();
        const long long was = rows_[id];
        long long n = rng_() % 100000;
        if (n == was) n = (n + 1) % 100000;  // Save refuses a row that nothing changed (9017)
        const bool ok = attempt([&] {
            auto q = srv_->Query(Value("SELECT id, w, n, t FROM soak WHERE id = " + std::to_string(id)));
            if (!q || q->LastRec() != 1) return;
            q->FieldPut(Value("n"), Value(n));
            q->FieldPut(Value("t"), Value(TextFor(id, n)));
            q->Save();
        });
        check(id, n, was, !ok, "write-back");
    }

    // Three inserts in one transaction: all of them or none.
    void statementList() {
        long long ids[3], ns[3];
        ArrayData list;
        for (int i = 0; i < 3; ++i) {
            ids[i] = newId();
            ns[i] = rng_() % 100000;
            list.push_back(Value("INSERT INTO soak (id, w, n, t) VALUES (" + std::to_string(ids[i]) + ", " +
                                 std::to_string(w_) + ", " + std::to_string(ns[i]) + ", " +
                                 ESCAPEDVALUE2SQL(Value(TextFor(ids[i], ns[i])), srv_->hMysql()) + ")"));
        }
        bool ok = false;
        const bool quiet = attempt([&] { ok = srv_->MultiQuery(Value(std::move(list)), true); });
        for (const long long id : ids) note(id, std::string("list ") + (ok ? "true" : "false") + (quiet ? "" : " reported " + lastText_.substr(0, 30)));
        int present = 0;
        long long got[3];
        for (int i = 0; i < 3; ++i) {
            got[i] = read(ids[i]);
            if (got[i] == -2) {
                for (const long long id : ids) unsure_[id] = Clock::now();
                return;
            }
            if (got[i] >= 0) ++present;
        }
        if (!quiet) {
            // A list whose COMMIT met the kill may land while the rows are read one by one: it
            // is judged whole or absent by a later query load.
            for (const long long id : ids) unsure_[id] = Clock::now();
            lists_.push_back({{ids[0], ids[1], ids[2]}, Clock::now()});
        } else if (present != 3) {
            Wrong(w_, "a statement list that succeeded holds " + std::to_string(present) + " of its 3 rows");
        }
        for (int i = 0; i < 3; ++i) {
            if (got[i] >= 0 && got[i] != ns[i]) Wrong(w_, "a statement list's row holds another value");
            if (got[i] >= 0) rows_[ids[i]] = got[i];
        }
    }

    unsigned w_;
    std::minstd_rand rng_;
    std::unique_ptr<TVardaneSrv> srv_;
    std::map<long long, long long> rows_;  // id -> n, as the server should hold them
    std::map<long long, Clock::time_point> unsure_;  // rows whose last write may yet land, since when
    struct PendingList {
        long long ids[3];
        Clock::time_point since;
    };
    std::vector<PendingList> lists_;  // reported lists, to be judged by a later query load
    std::map<long long, std::string> history_;  // what was done to a row, for a wrong result's report
    void note(long long id, const std::string& what) {
        std::string& h = history_[id];
        if (h.size() < 300) h += (h.empty() ? "" : "; ") + what;
    }
    long long seq_ = 0;
    long reported_ = 0;
    std::vector<long> codes_;  // reported during the current operation
    std::string lastText_;
};

// Kills one of the soak's connections on the server every so often.
void Killer(Clock::time_point until, unsigned connections) {
    auto admin = Connect([](TVardaneSrv&, long, bool, const Value&) {});
    if (!admin) return;
    std::minstd_rand rng(42);
    // About one kill per 50 connection-seconds, at least two a second.
    const auto pause = std::chrono::milliseconds(std::max(20u, 500u / std::max(1u, connections / 25)));
    long long self = 0;
    if (auto q = admin->Query(Value("SELECT CONNECTION_ID() AS c")); q && q->LastRec() == 1)
        self = q->FieldGet(Value("c")).tryInt().value_or(0);
    // SHOW PROCESSLIST, not information_schema.PROCESSLIST: the server's own statement, without
    // the temporary table of the other (a MariaDB 10.11 server was seen to crash freeing it
    // while sessions were killed and opened around it).
    while (!g_stop && Clock::now() + pause < until) {
        std::this_thread::sleep_for(pause);
        auto q = admin->Query(Value("SHOW PROCESSLIST"));
        if (!q || q->LastRec() == 0) continue;
        std::vector<long long> ids;
        for (std::uint64_t k = 1; k <= q->LastRec(); ++k) {
            q->GoTo(static_cast<std::int64_t>(k));
            const Value db = q->FieldGet(Value("db"));
            const auto id = q->FieldGet(Value("Id")).tryInt();
            if (id && *id != self && db.isText() && db.asText().starts_with(kDb)) ids.push_back(*id);
        }
        q.reset();
        if (ids.empty()) continue;
        const long long id = ids[rng() % ids.size()];
        if (admin->Execute(Value("KILL CONNECTION " + std::to_string(id)))) ++g.kills;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const double v = std::atof(argv[i + 1]);
        if (k == "--connections") s.connections = static_cast<unsigned>(v);
        else if (k == "--seconds") s.seconds = v;
        else if (k == "--interval") s.interval = v;
        else if (k == "--rss-mb") s.rssMb = static_cast<long>(v);
        else if (k == "--fds") s.fds = static_cast<long>(v);
        else {
            std::fprintf(stderr, "soak: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (s.connections == 0 || s.seconds <= 0 || s.interval <= 0) {
        std::fprintf(stderr, "soak: connections, seconds and interval must be positive\n");
        return 2;
    }
    // No report may end the process: every object has its own callback.
    ErrorBlock([](const ErrorRecord&) { return Value(); });
    {
        auto admin = Connect({});
        if (!admin) {
            std::fprintf(stderr, "soak: no connection to the server\n");
            return 1;
        }
        if (!admin->Execute(Value("DROP TABLE IF EXISTS soak")) ||
            !admin->Execute(Value("CREATE TABLE soak (id BIGINT PRIMARY KEY, w INT NOT NULL, n INT NOT NULL, "
                                  "t TEXT NOT NULL, KEY (w)) ENGINE=InnoDB"))) {
            std::fprintf(stderr, "soak: the table could not be made\n");
            return 1;
        }
    }

    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned w = 1; w <= s.connections; ++w) workers.push_back(std::make_unique<Worker>(w));
    for (auto& w : workers) threads.emplace_back([&w, until] { w->run(until); });
    std::thread killer(Killer, until, s.connections);

    std::printf("soak: %u connections for %.0f s (bounds: memory +%ld MB, descriptors +%ld)\n", s.connections,
                s.seconds, s.rssMb, s.fds);
    std::printf("%7s %10s %9s %7s %7s %6s %7s %9s %5s\n", "time_s", "ops", "ops/s", "errors", "lost", "wrong", "kills",
                "rss_kb", "fds");
    long baseRss = -1, baseFds = -1, maxRss = 0, maxFds = 0;
    long long lastOps = 0;
    auto lastT = t0;
    bool grew = false;
    for (int tick = 1;; ++tick) {
        const auto next = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.interval * tick));
        const bool last = next >= until;
        std::this_thread::sleep_until(last ? until : next);
        const auto now = Clock::now();
        const long rss = RssKb(), fds = OpenFds();
        const long long ops = g.ops.load();
        const double dt = std::chrono::duration<double>(now - lastT).count();
        std::printf("%7.1f %10lld %9.0f %7lld %7lld %6lld %7lld %9ld %5ld\n",
                    std::chrono::duration<double>(now - t0).count(), ops,
                    dt > 0 ? static_cast<double>(ops - lastOps) / dt : 0.0,
                    g.errors.load(), g.lost.load(), g.wrong.load(), g.kills.load(), rss, fds);
        std::fflush(stdout);
        lastOps = ops;
        lastT = now;
        if (baseRss < 0) {
            baseRss = rss;
            baseFds = fds;
        } else {
            maxRss = std::max(maxRss, rss);
            maxFds = std::max(maxFds, fds);
            if (rss > baseRss + s.rssMb * 1024 || fds > baseFds + s.fds) grew = true;
        }
        if (last) break;
        // A server that is gone makes every call fail at once: no point in going on.
        if (g.errors > 1000) {
            std::printf("soak: more than 1000 errors: the server is gone or refuses the work; stopping\n");
            break;
        }
    }
    g_stop = true;
    for (auto& t : threads) t.join();
    killer.join();
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    const long endFds = OpenFds();
    std::printf("soak: %lld operations in %.1f s (%.0f/s), %lld errors, %lld lost connections (%lld kills), "
                "%lld wrong results; memory %ld -> max %ld kB, descriptors %ld -> max %ld (after the threads: %ld)\n",
                g.ops.load(), total, static_cast<double>(g.ops.load()) / total, g.errors.load(), g.lost.load(),
                g.kills.load(), g.wrong.load(), baseRss, std::max(maxRss, baseRss), baseFds, std::max(maxFds, baseFds), endFds);
    bool failed = false;
    if (g.wrong > 0) failed = true, std::printf("soak: FAILED: wrong results\n");
    if (g.errors > 0) failed = true, std::printf("soak: FAILED: errors other than lost connections\n");
    if (grew) failed = true, std::printf("soak: FAILED: memory or descriptors grew beyond the bound\n");
    if (g.ops == 0) failed = true, std::printf("soak: FAILED: no operation ran\n");
    if (!failed) std::printf("soak: passed\n");
    return failed ? 1 : 0;
}

// Server objects on different connections used from different threads at once, against the
// real private server: each thread connects, walks its rows with a query object, writes each
// row back, and reconnects after another connection has killed its own. Every write is checked
// beside the library. Built with the thread sanitizer (VARDANE_TSAN), the run also shows that
// nothing the objects share is touched without order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

constexpr int kThreads = 16;
constexpr int kRowsEach = 4;
constexpr int kRounds = 3;
const std::string kDb = "vardane_threads";

// Kills connections on request, from a connection of its own, and answers each request once
// the server no longer lists the connection, so that the thread whose connection it was next
// meets a closed connection, not one that is still going.
class Killer {
public:
    Killer() : worker_([this] { run(); }) {}
    ~Killer() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
    Killer(const Killer&) = delete;
    Killer& operator=(const Killer&) = delete;

    // Kills the connection with this server id and returns once it is gone.
    void kill(unsigned long id) {
        std::unique_lock<std::mutex> lock(m_);
        pending_.push_back(id);
        wake_.notify_all();
        done_.wait(lock, [&] { return std::find(gone_.begin(), gone_.end(), id) != gone_.end(); });
    }

private:
    void run() {
        RawConnection raw;
        for (;;) {
            unsigned long id = 0;
            {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
                if (pending_.empty()) return;
                id = pending_.front();
                pending_.pop_front();
            }
            raw.exec("KILL CONNECTION " + std::to_string(id));
            // Waits for the state: the server has closed the connection and dropped it from the
            // process list (polled; the time this takes is not part of any check).
            const std::string listed =
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id);
            while (raw.scalar(listed) != "0") std::this_thread::sleep_for(std::chrono::milliseconds(2));
            {
                const std::lock_guard<std::mutex> lock(m_);
                gone_.push_back(id);
            }
            done_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable wake_, done_;
    std::deque<unsigned long> pending_;
    std::vector<unsigned long> gone_;
    bool stop_ = false;
    std::thread worker_;  // last: it starts once the members above exist
};

// What one thread saw, checked on the test's thread afterwards.
struct Outcome {
    std::vector<std::string> faults;   // what went wrong, in order
    std::vector<long> codes;           // the errors reported to its callback
    std::vector<unsigned long> ids;    // the server ids of its connections, in order
};

// The text a row holds after round r of thread k.
std::string noteOf(int k, int r) { return "thread " + std::to_string(k) + " round " + std::to_string(r); }

// The threads connect at the same time, as the first users of the client library in the
// process; then they wait until the table is there and the killer runs.
struct Start {
    std::latch connect{kThreads};
    std::latch connected{kThreads};
    std::latch tableReady{1};
    Killer* killer = nullptr;
};

void work(int k, Start& start, Outcome& out) {
    auto fault = [&out](const std::string& what) { out.faults.push_back(what); };
    start.connect.arrive_and_wait();
    auto server = TVardaneSrv::New(Address().host, Address().user, Address().password, Address().port, 0, "",
                                   [&out](TVardaneSrv&, long n, bool, const Value&) { out.codes.push_back(n); });
    start.connected.count_down();
    start.tableReady.wait();
    if (!server || !server->hMysql()) return fault("no connection");
    if (!server->SelectDB(kDb)) return fault("cannot use " + kDb);
    Killer& killer = *start.killer;
    out.ids.push_back(ThreadIdOf(server->hMysql()));
    const std::string select = "SELECT id, n, note FROM t WHERE worker = " + std::to_string(k) + " ORDER BY id";
    for (int r = 1; r <= kRounds; ++r) {
        const std::string round = " in round " + std::to_string(r);
        auto q = server->Query(select);
        if (!q->hResult() || q->RecCount() != kRowsEach) return fault("the query did not load" + round);
        // The walk: each row holds what the last round wrote, and gets this round's values.
        // (Save loads the query again, so the walk goes to each row by its number.)
        for (int i = 1; i <= kRowsEach; ++i) {
            if (q->GoTo(i) != static_cast<std::uint64_t>(i)) fault("no row " + std::to_string(i) + round);
            const long long id = q->FieldGet("id").asInt();
            if (id != k * 100 + i) fault("row " + std::to_string(id) + " out of order" + round);
            if (q->FieldGet("n").asInt() != r - 1) fault("row " + std::to_string(id) + " lost a write" + round);
            q->FieldPut("n", Value(r));
            q->FieldPut("note", Value(noteOf(k, r)));
            if (!q->Save()) fault("Save of row " + std::to_string(id) + " failed" + round);
        }

        // Another connection kills this one; the next statement meets the closed connection and
        // is reported, the one after it opens a new connection and refreshes the open query.
        const std::size_t before = out.codes.size();
        killer.kill(out.ids.back());
        if (server->SqlQuery("DO 1")) fault("a statement on the killed connection succeeded" + round);
        if (out.codes.size() != before + 1) fault("the loss was not reported once" + round);
        if (!server->SqlQuery("DO 1")) return fault("no statement after the reconnect" + round);
        if (!server->hMysql()) return fault("no connection after the reconnect" + round);
        out.ids.push_back(ThreadIdOf(server->hMysql()));
        if (out.ids.back() == out.ids[out.ids.size() - 2]) fault("the same connection after the kill" + round);
        // The refreshed query reads the rows back as this round wrote them.
        if (q->RecCount() != kRowsEach) return fault("the refresh lost rows" + round);
        int seen = 0;
        for (q->GoTop(); !q->Eof(); q->Skip()) {
            ++seen;
            if (q->FieldGet("n").asInt() != r || q->FieldGet("note").asText().rfind(noteOf(k, r), 0) != 0) {
                fault("row " + std::to_string(q->FieldGet("id").asInt()) + " reads back wrong" + round);
            }
        }
        if (seen != kRowsEach) fault("the walk after the refresh saw " + std::to_string(seen) + " rows" + round);
    }
}

}  // namespace

TEST(Threads, OwnServerObjectsConnectQueryWriteBackAndReconnectAtOnce) {
    (void)Address();  // read the environment before the threads do
    std::vector<Outcome> outcomes(kThreads);
    Start start;
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back(work, k, std::ref(start), std::ref(outcomes[static_cast<std::size_t>(k)]));
    start.connected.wait();

    RawConnection raw;
    raw.exec("CREATE DATABASE IF NOT EXISTS " + kDb);
    raw.exec("DROP TABLE IF EXISTS " + kDb + ".t");
    raw.exec("CREATE TABLE " + kDb + ".t (id INT PRIMARY KEY, worker INT NOT NULL, n INT NOT NULL, note VARCHAR(40))");
    std::string rows;
    for (int k = 0; k < kThreads; ++k) {
        for (int i = 1; i <= kRowsEach; ++i) {
            rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(k * 100 + i) + ", " +
                    std::to_string(k) + ", 0, '')";
        }
    }
    raw.exec("INSERT INTO " + kDb + ".t VALUES " + rows);
    {
        Killer killer;
        start.killer = &killer;
        start.tableReady.count_down();
        for (auto& t : threads) t.join();
    }

    for (int k = 0; k < kThreads; ++k) {
        SCOPED_TRACE("thread " + std::to_string(k));
        const Outcome& o = outcomes[static_cast<std::size_t>(k)];
        EXPECT_EQ(o.faults, std::vector<std::string>{});
        // Nothing was reported but each round's loss: met on the way (2013), or found on
        // sending and mended at once (9029, the statement did not run).
        EXPECT_EQ(o.codes.size(), std::size_t{kRounds});
        for (long n : o.codes) EXPECT_TRUE(n == 2013 || n == kConnectionLost) << n;
        EXPECT_EQ(o.ids.size(), std::size_t{kRounds + 1});
    }
    // Every row holds the last round's write, checked beside the library.
    for (const auto& row : raw.rows("SELECT id, worker, n, note FROM " + kDb + ".t ORDER BY id")) {
        SCOPED_TRACE("row " + row[0]);
        EXPECT_EQ(row[2], std::to_string(kRounds));
        EXPECT_EQ(row[3], noteOf(std::stoi(row[1]), kRounds));
    }
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM " + kDb + ".t"), std::to_string(kThreads * kRowsEach));
}

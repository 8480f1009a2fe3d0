// Restore: a dump file read through and checked first, then played back line by line in a
// session set up for the dump (foreign key and unique checks off, its own sql_mode, UTF-8,
// UTC) that is put back afterwards on every way out. A lost connection ends the run there.
// On request the rows of the table blocks go in over several connections in parallel.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/dumpformat.h"
#include "server/insertrows.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

constexpr long kPacketTooLarge = 1153;  // the server: a packet over max_allowed_packet (and it hangs up)

// The prepared statement that takes the rows of INSERT lines of one head, closed when the
// head changes and at the end of the run, once.
class RowStatement {
public:
    RowStatement() = default;
    RowStatement(const RowStatement&) = delete;
    RowStatement& operator=(const RowStatement&) = delete;
    ~RowStatement() { close(); }
    void close() noexcept {
        MYSQLSTMTCLOSE(h_);
        h_ = {};
        head_.clear();
    }
    // The statement for the rows' head, prepared on the connection when it is not the one at
    // hand; 0 when the server refuses it (the line then goes as it is, and its own report
    // follows from the server).
    StatementHandle forRows(ConnectionHandle c, const dump::InsertRows& rows) {
        if (h_ && head_ == rows.head && columns_ == rows.columns) return h_;
        close();
        const StatementHandle h = MYSQLSTMTPREPARE(c, dump::InsertStatement(rows));
        if (!h || MYSQLSTMTERRNO(h) != 0 || MYSQLSTMTPARAMCOUNT(h) != rows.columns) {
            MYSQLSTMTCLOSE(h);
            return {};
        }
        h_ = h;
        head_ = rows.head;
        columns_ = rows.columns;
        return h_;
    }

private:
    StatementHandle h_;
    std::string head_;
    std::size_t columns_ = 0;
};

// Whether an INSERT line goes as rows bound as arrays (read into `rows`): plain rows of
// literals, and a command that stays clear of the server's packet limit, where the server is to
// say itself what it refuses (the line then goes as it is).
bool takesRows(const std::string& line, std::uint64_t packet, dump::InsertRows& rows) {
    constexpr std::size_t kCommandSlack = 4096;  // the command's own head, with room to spare
    return line.size() <= 2 * dump::kLineCap && dump::ReadInsertRows(line, rows) &&
           rows.bytes + kCommandSlack < packet;
}

// The session every connection of a restore plays the dump in.
constexpr std::string_view kSessionSetup =
    "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', foreign_key_checks = 0, unique_checks = 0, "
    "time_zone = '+00:00'";

std::string sizeNote(std::uint64_t size, std::uint64_t packet) {
    // The server counts the command byte with the statement.
    if (size + 1 < packet) return {};
    return ": the line is " + std::to_string(size) + " bytes, the server's max_allowed_packet " + std::to_string(packet);
}

// Connections of their own, each with a thread, that play table blocks of a dump in parallel:
// a block is read from the file by the thread that plays it. What fails is kept for the
// calling thread to report; a lost connection stops every thread.
class BlockPool {
public:
    struct Failure {
        long number = 0;
        std::string text;  // where, and the server's text
    };

    BlockPool(const std::vector<ConnectionHandle>& connections, std::string path, std::uint64_t lines,
              std::uint64_t packet, bool arrays)
        : path_(std::move(path)), lines_(lines), packet_(packet), arrays_(arrays) {
        for (ConnectionHandle h : connections) slots_.push_back(std::make_unique<Slot>(h));
        for (auto& slot : slots_) slot->thread = std::thread([this, s = slot.get()] { run(*s); });
    }
    ~BlockPool() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& slot : slots_) {
            slot->thread.join();
            MYSQLCLOSE(slot->h);
        }
    }
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Gives a block to the first free connection, in the database named (changed with USE
    // where it differs); waits for one. False when the run is stopped.
    bool give(const dump::DumpScan::Block& block, const std::string& database) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stop_ || std::any_of(slots_.begin(), slots_.end(), [](auto& s) { return !s->job; }); });
        if (stop_) return false;
        for (auto& slot : slots_) {
            if (slot->job) continue;
            slot->job = std::make_unique<Job>(Job{block, database});
            break;
        }
        lock.unlock();
        cv_.notify_all();
        return true;
    }
    // Waits until every block given is played (or the run is stopped).
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return std::none_of(slots_.begin(), slots_.end(), [](auto& s) { return s->job != nullptr; }); });
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    // The failures so far (taken), and whether a connection was lost.
    std::vector<Failure> take() {
        const std::lock_guard<std::mutex> lock(m_);
        return std::exchange(failures_, {});
    }
    [[nodiscard]] bool lost() const { return lost_.load(); }

private:
    struct Job {
        dump::DumpScan::Block block;
        std::string database;
    };
    struct Slot {
        explicit Slot(ConnectionHandle c) : h(c) {}
        ConnectionHandle h;
        std::string database;  // the one it is in
        std::unique_ptr<Job> job;
        std::thread thread;
    };

    void run(Slot& slot) {
        for (;;) {
            const Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return quit_ || slot.job; });
                if (quit_) return;
                job = slot.job.get();
            }
            if (!stop_) play(slot, *job);
            {
                const std::lock_guard<std::mutex> lock(m_);
                slot.job.reset();
            }
            cv_.notify_all();
        }
    }

    void play(Slot& slot, const Job& job) {
        const dump::DumpScan::Block& b = job.block;
        std::uint64_t k = b.beginLine;
        if (job.database != slot.database) {
            if (!send(slot, "USE " + dump::SqlName(job.database), k, b.table)) return;
            slot.database = job.database;
        }
        dump::LineReader reader;
        std::string line;
        Rows rows;  // for this block's table alone
        if (!reader.open(path_) || !reader.seek(b.from)) {
            fail({kFileFailed, reader.error()}, false);
            return;
        }
        while (!stop_ && reader.offset() < b.to && reader.next(line)) {
            ++k;
            if (dump::KindOf(line) != dump::LineKind::Statement) continue;
            // Each table is filled by one connection alone: no LOCK TABLES, which would take
            // the tables tied to it by foreign keys as well.
            const std::string_view word = dump::FirstWord(line);
            if (EqualsNoCase(word, "LOCK") || EqualsNoCase(word, "UNLOCK")) continue;
            if (!line.empty() && line.back() == ';') line.pop_back();
            if (EqualsNoCase(word, "INSERT")) {
                const int sent = sendRows(slot, rows, line, k, b.table);
                if (sent == 1 && lost_) return;
                if (sent != 2) continue;
            } else {
                rows.statement.close();
            }
            if (!send(slot, line, k, b.table) && lost_) return;
        }
        if (!reader.error().empty()) fail({kFileFailed, reader.error()}, false);
    }

    struct Rows {
        dump::InsertRows read;
        RowStatement statement;
    };

    // An INSERT line's rows bound as arrays (takesRows): 0 sent, 1 refused (kept as a
    // failure), 2 not taken (the line goes as it is).
    int sendRows(Slot& slot, Rows& rows, const std::string& sql, std::uint64_t k, const std::string& table) {
        if (!arrays_ || !takesRows(sql, packet_, rows.read)) return 2;
        MYSQLDISCARDRESULTS(slot.h);
        const StatementHandle h = rows.statement.forRows(slot.h, rows.read);
        if (!h) return 2;
        if (MYSQLSTMTEXECUTERAWROWS(h, rows.read.values, rows.read.columns) == 0) return 0;
        const bool onConnection = MYSQLGETERRNO(slot.h) != 0;
        const auto n = static_cast<long>(onConnection ? MYSQLGETERRNO(slot.h) : MYSQLSTMTERRNO(h));
        std::string text = "line " + std::to_string(k) + " of " + std::to_string(lines_) + " (table " + table + ")" +
                           sizeNote(sql.size(), packet_) + ": " + (onConnection ? MYSQLERROR(slot.h) : MYSQLSTMTERROR(h));
        rows.statement.close();
        fail({n, std::move(text)}, MYSQLCONNECTIONLOST(slot.h) || n == kPacketTooLarge);
        return 1;
    }

    bool send(Slot& slot, const std::string& sql, std::uint64_t k, const std::string& table) {
        MYSQLDISCARDRESULTS(slot.h);
        if (MYSQLQUERY(slot.h, sql) == 0 && MYSQLSKIPNOROWRESULTS(slot.h) == 0) {
            MYSQLDISCARDRESULTS(slot.h);
            return true;
        }
        const auto n = static_cast<long>(MYSQLGETERRNO(slot.h));
        std::string text = "line " + std::to_string(k) + " of " + std::to_string(lines_) + " (table " + table + ")" +
                           sizeNote(sql.size(), packet_) + ": " + MYSQLERROR(slot.h);
        fail({n, std::move(text)}, MYSQLCONNECTIONLOST(slot.h) || n == kPacketTooLarge);
        return false;
    }

    void fail(Failure f, bool lost) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            failures_.push_back(std::move(f));
            if (lost) {
                lost_ = true;
                stop_ = true;
            }
        }
        cv_.notify_all();
    }

    const std::string path_;
    const std::uint64_t lines_, packet_;
    const bool arrays_;  // the server takes rows bound as arrays
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Failure> failures_;
    std::atomic<bool> stop_{false}, lost_{false};
    bool quit_ = false;
};

}  // namespace

// One run of Restore: its arguments, the file read through, the session it changes and puts
// back, the connections of a parallel run, and where the reading stands.
struct TVardaneSrv::RestoreRun {
    TVardaneSrv& srv;
    const Value& file;
    bool& cancel;
    const Value& database;
    const unsigned connections;

    std::string path;
    std::string target;  // the database the caller names ("" : the file's own)
    dump::DumpScan scan;
    std::uint64_t lines = 0, packet = 0;
    bool ok = true;
    dump::LineReader reader;
    dump::SessionVars session{{"sql_mode", "foreign_key_checks", "unique_checks", "time_zone",
                               "character_set_client", "character_set_results", "collation_connection"}};
    bool galera = false, entered = false, changed = true, locked = false, lost = false;
    bool arrays = false;  // the server takes rows bound as arrays
    dump::InsertRows insertRows;  // the INSERT line at hand, read
    RowStatement rowStatement;
    std::unique_ptr<BlockPool> pool;
    std::string current;  // the database the blocks go into
    std::size_t nextBlock = 0;
    std::string table, line;
    bool selected = true;  // the caller's database is the current one
    std::uint64_t k = 0;

    RestoreRun(TVardaneSrv& server, const Value& dumpFile, bool& cancelled, const Value& into, unsigned count)
        : srv(server), file(dumpFile), cancel(cancelled), database(into), connections(count) {}
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
    ~RestoreRun() { leave(); }

    bool run();
    bool checkArguments();
    bool scanFile();
    bool play();
    bool prepareSession();
    bool openPool();
    bool playLine();
    bool playBlocks();
    bool playDefinitions(std::size_t first, std::size_t last);
    void marker();
    bool useDatabase(const dump::DatabaseLine& db);
    void statement();
    enum class RowsSent : std::uint8_t { Sent, Refused, NotTaken };
    RowsSent sendRows();
    void noteFailure();
    void endPlay();
    void leave() noexcept;

    bool settleBlocks(bool all);
    [[nodiscard]] std::string where(std::uint64_t at) const;
    bool send(std::string statement, std::string context);
    bool selectTarget(std::uint64_t at);
};

bool TVardaneSrv::Restore(const Value& file) {
    bool cancel = false;
    return Restore(file, cancel, Value(), 1);
}

bool TVardaneSrv::Restore(const Value& file, bool& cancel) { return Restore(file, cancel, Value(), 1); }

bool TVardaneSrv::Restore(const Value& file, const Value& database) {
    bool cancel = false;
    return Restore(file, cancel, database, 1);
}

bool TVardaneSrv::Restore(const Value& file, bool& cancel, const Value& database, unsigned connections) {
    VARDANE_TRACE("TVARDANESRV:RESTORE");
    RestoreRun run(*this, file, cancel, database, connections);
    return run.run();
}

bool TVardaneSrv::RestoreRun::run() {
    if (!checkArguments()) return false;
    if (srv.bOnRestore) srv.bOnRestore(1);
    if (!scanFile()) return false;
    if (!cancel) {
        if (!play()) return false;
        leave();
    }
    if (srv.bOnRestore) srv.bOnRestore(cancel ? 0 : 4);
    return ok && !cancel;
}

bool TVardaneSrv::RestoreRun::checkArguments() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!file.isText() || file.asText().empty()) {
        srv.refuse(kBackupFile, "no dump file named");
        return false;
    }
    path = file.asText();
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        srv.refuse(kBackupFile, path + " does not exist");
        return false;
    }
    if (fs::is_directory(status)) {
        srv.refuse(kFileFailed, path + " is a directory");
        return false;
    }
    if (!database.isNil()) {
        if (!srv.checkIdentifiers({&database})) return false;
        if (database.asText().find('.') != std::string::npos) {
            srv.refuse(kNotAnIdentifier, database);
            return false;
        }
        target = V_LOWERCASE(database);
    }
    selected = target.empty();
    return true;
}

// The whole file is read through before anything is sent: a damaged or cut file changes
// nothing on the server.
bool TVardaneSrv::RestoreRun::scanFile() {
    {
        std::string problem;
        if (!dump::ScanDump(path, scan, problem)) {
            srv.refuse(kFileFailed, problem);
            return false;
        }
    }
    if (scan.damagedLine != 0) {
        std::string text = path + ": line " + std::to_string(scan.damagedLine) +
                           " is no statement, comment or marker: \"" + scan.damagedText + "\"";
        if (scan.damagedLines > 1) text += " (and " + std::to_string(scan.damagedLines - 1) + " more such lines)";
        srv.refuse(kDumpDamaged, text + "; nothing was restored");
        return false;
    }
    if (scan.incomplete) {
        srv.refuse(kDumpDamaged, path + " is incomplete: table " + scan.missingTable + " has no \"" +
                                     std::string(dump::kEnd) + scan.missingTable + "\" line; nothing was restored");
        return false;
    }
    lines = scan.lines;
    return true;
}

// Plays the file back; false when the run ended early with a report (then the final progress
// call is not made).
bool TVardaneSrv::RestoreRun::play() {
    if (!reader.open(path)) {
        srv.refuse(kFileFailed, reader.error());
        return false;
    }
    if (!prepareSession() || !openPool()) return false;
    while (!lost && reader.next(line)) {
        ++k;
        if (cancel) break;
        if (srv.bOnRestore) srv.bOnRestore(3, {Value(table), Value(lines), Value(k)});
        if (cancel) break;
        if (!playLine()) break;
    }
    endPlay();
    return true;
}

bool TVardaneSrv::RestoreRun::prepareSession() {
    {
        const StoredResult kept = srv.storeRows(session.selectText());
        if (!kept) return false;
        if (!session.keep(kept.get())) {
            srv.refuse(kNoResult, "the session's settings could not be read");
            return false;
        }
    }
    const Value packetValue = srv.firstValue("SELECT @@max_allowed_packet");
    if (!packetValue.isText()) return false;
    packet = static_cast<std::uint64_t>(Value::numberFromText(packetValue.asText()).asInt());
    // A Galera node takes no LOCK TABLES, and replicates InnoDB tables only.
    {
        const StoredResult wsrep = srv.storeRows("SHOW VARIABLES LIKE 'wsrep_on'");
        RowCursor row(wsrep.get());
        galera = wsrep && row.seek(1) && row.columns() >= 2 && EqualsNoCase(row.value(1), "ON");
    }
    arrays = MYSQLSTMTARRAYSUPPORTED(srv.hMysql_);
    // A lost connection is not opened again while the run lasts: the lines after it would run
    // in a fresh session (no UTC, checks on, the server's sql_mode).
    ++srv.reconnecting_;
    entered = true;
    return srv.SqlQuery("SET NAMES utf8mb4") && srv.SqlQuery(Value(std::string(kSessionSetup)));
}

// In parallel, the table blocks go to connections of their own (a Galera node, which takes no
// LOCK TABLES, restores on one); the lines outside them run here, each after every block
// before it is done.
bool TVardaneSrv::RestoreRun::openPool() {
    if (connections <= 1 || galera || scan.blocks.size() <= 1) return true;
    const Value now = srv.firstValue("SELECT DATABASE()");
    if (now.isText()) current = now.asText();
    std::vector<ConnectionHandle> opened;
    auto closeAll = [&] {
        for (ConnectionHandle h : opened) MYSQLCLOSE(h);
    };
    const unsigned n = std::min<unsigned>(connections, static_cast<unsigned>(scan.blocks.size()));
    for (unsigned i = 0; i < n; ++i) {
        const ConnectionHandle h = srv.Connect(Value(), Value(), Value(), Value(), Value(), Value(""));
        if (h) opened.push_back(h);
        if (!h || MYSQLGETERRNO(h) != 0 || MYSQLQUERY(h, "SET NAMES utf8mb4") != 0 ||
            MYSQLQUERY(h, kSessionSetup) != 0) {
            const long number = h ? static_cast<long>(MYSQLGETERRNO(h)) : kNoConnection;
            const std::string why = MYSQLERROR(h);
            closeAll();
            srv.CheckError(Value(number), Value("a connection of the parallel restore: " + why));
            return false;
        }
    }
    pool = std::make_unique<BlockPool>(opened, path, lines, packet, arrays);
    return true;
}

// One line of the file (line k); false when the run is to end.
bool TVardaneSrv::RestoreRun::playLine() {
    const dump::LineKind kind = dump::KindOf(line);
    if (pool && nextBlock < scan.blocks.size() && scan.blocks[nextBlock].beginLine == k) return playBlocks();
    if (pool && kind == dump::LineKind::Statement && !settleBlocks(true)) return false;
    if (kind == dump::LineKind::Marker) {
        marker();
        return true;
    }
    // Blank lines, comments, and the header's and footer's own lines (the file was read
    // through: there are no others).
    if (kind != dump::LineKind::Statement) return true;
    if (!line.empty() && line.back() == ';') line.pop_back();
    dump::DatabaseLine db;
    if (dump::ReadDatabaseLine(line, db)) return useDatabase(db);
    if (!selectTarget(k)) {
        ok = false;
        return false;
    }
    statement();
    return true;
}

// Blocks one after another: their definitions here, in order, then their rows on the pool;
// this reader goes on at the last one's END line. No definition runs while rows go in, so that
// tables tied by foreign keys do not wait on each other.
bool TVardaneSrv::RestoreRun::playBlocks() {
    std::size_t last = nextBlock;
    while (last + 1 < scan.blocks.size() && scan.blocks[last + 1].follows) ++last;
    if (!selectTarget(k) || !settleBlocks(true)) {
        ok = false;
        return false;
    }
    bool stop = !playDefinitions(nextBlock, last);
    for (std::size_t i = nextBlock; i <= last && !stop; ++i) {
        dump::DumpScan::Block rows = scan.blocks[i];
        rows.from = rows.rows;
        rows.beginLine = rows.rowsLine - 1;
        if (!pool->give(rows, current)) stop = true;
    }
    if (stop || !reader.seek(scan.blocks[last].to)) return false;
    k = scan.blocks[last].endLine - 1;
    table = scan.blocks[last].table;
    nextBlock = last + 1;
    return true;
}

// The lines of blocks first to last before their rows; false when the run is to end.
bool TVardaneSrv::RestoreRun::playDefinitions(std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) {
        const dump::DumpScan::Block& b = scan.blocks[i];
        table = b.table;
        if (!reader.seek(b.from)) return false;
        k = b.beginLine;
        while (reader.offset() < b.rows && reader.next(line)) {
            ++k;
            if (!cancel && srv.bOnRestore) srv.bOnRestore(3, {Value(table), Value(lines), Value(k)});
            if (cancel) return false;
            if (dump::KindOf(line) != dump::LineKind::Statement) continue;
            if (!line.empty() && line.back() == ';') line.pop_back();
            if (!send(std::move(line), where(k))) {
                ok = false;
                if (lost) return false;
            }
        }
    }
    return true;
}

void TVardaneSrv::RestoreRun::marker() {
    rowStatement.close();
    if (line.starts_with(dump::kBegin)) {
        table = line.substr(dump::kBegin.size());
        return;
    }
    if (!line.starts_with(dump::kEnd) || !galera) return;
    const std::string name = line.substr(dump::kEnd.size());
    const Value engine = srv.firstValue(
        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = " +
        MYSQLQUOTE(Value(name), srv.hMysql_));
    if (engine.isText() && !EqualsNoCase(engine.asText(), "InnoDB")) {
        srv.ReportInternal(kNotReplicated,
                           "table " + name + " uses " + engine.asText() + ", which the cluster does not replicate");
        ok = false;
    }
}

// The file's database, or the caller's in its place. When it cannot be made the current one,
// the lines after it would go into another database: the run ends.
bool TVardaneSrv::RestoreRun::useDatabase(const dump::DatabaseLine& db) {
    rowStatement.close();
    const std::string name = target.empty() ? db.name : target;
    if (!db.use) {
        std::string create(db.head);
        create += dump::SqlName(name);
        create += db.rest;
        if (!send(std::move(create), where(k))) {
            ok = false;
            return false;
        }
    }
    if (!send("USE " + dump::SqlName(name), where(k))) {
        ok = false;
        return false;
    }
    srv.cDBName = name;
    current = name;
    selected = true;
    return true;
}

void TVardaneSrv::RestoreRun::statement() {
    const std::string_view word = dump::FirstWord(line);
    if (EqualsNoCase(word, "INSERT")) {
        const RowsSent sent = sendRows();
        if (sent == RowsSent::Refused) ok = false;
        if (sent != RowsSent::NotTaken) return;
    } else {
        rowStatement.close();  // the table's definition or the database may change
    }
    const bool lock = EqualsNoCase(word, "LOCK"), unlock = EqualsNoCase(word, "UNLOCK");
    if ((lock || unlock) && galera) return;
    if (!send(std::move(line), where(k))) {
        ok = false;
    } else if (lock) {
        locked = true;
    } else if (unlock) {
        locked = false;
    }
}

// An INSERT line's rows through the prepared statement of its head, bound as arrays, so that
// the server stores the values without parsing the line; a line that is not plain rows of
// literals, or one whose command would come near the server's packet limit (where the server
// is to say itself what it refuses), goes as it is. A refusal is reported as the line's would
// be: its place and the server's own error.
TVardaneSrv::RestoreRun::RowsSent TVardaneSrv::RestoreRun::sendRows() {
    if (!arrays || !takesRows(line, packet, insertRows)) return RowsSent::NotTaken;
    srv.settle();
    const StatementHandle h = rowStatement.forRows(srv.hMysql_, insertRows);
    if (!h) return RowsSent::NotTaken;
    if (MYSQLSTMTEXECUTERAWROWS(h, insertRows.values, insertRows.columns) == 0) return RowsSent::Sent;
    const std::string context = where(k) + sizeNote(line.size(), packet);
    // The report names the line, as a statement's report names it.
    const std::string* const was = srv.sending_;
    srv.sending_ = &line;
    const dump::ScopeExit back([&] { srv.sending_ = was; });
    if (srv.hMysql_ && MYSQLGETERRNO(srv.hMysql_) != 0) {
        srv.CheckError(Value(), Value(context));
    } else {
        srv.CheckError(Value(static_cast<long>(MYSQLSTMTERRNO(h))), Value(context + ": " + MYSQLSTMTERROR(h)));
    }
    noteFailure();
    rowStatement.close();
    return RowsSent::Refused;
}

// After the last line: the blocks' reports, the reader's failure, the session put back.
void TVardaneSrv::RestoreRun::endPlay() {
    rowStatement.close();
    if (pool) {
        if (cancel || !ok) pool->stop();
        if (!settleBlocks(true)) ok = false;
        pool.reset();
    }
    if (!reader.error().empty()) {
        srv.refuse(kFileFailed, reader.error());
        ok = false;
    }
    if (lost) {
        ok = false;
    } else {
        if (locked && !srv.SqlQuery("UNLOCK TABLES")) ok = false;
        locked = false;
        changed = false;
        if (!srv.SqlQuery(session.restoreText(srv.hMysql_))) ok = false;
    }
}

// On every way out (the end, a lost connection, a report that abandons the run, an exception
// from a callback) the pool stops, the tables are unlocked and the session is put back, on the
// connection the run had; a lost one has neither locks nor session left. Once only.
void TVardaneSrv::RestoreRun::leave() noexcept {
    pool.reset();
    rowStatement.close();
    if (!entered) return;
    entered = false;
    if (!lost && srv.hMysql_ && !MYSQLCONNECTIONLOST(srv.hMysql_)) {
        if (locked) srv.sendQuietly("UNLOCK TABLES");
        if (changed) srv.sendQuietly(session.restoreText(srv.hMysql_));
    }
    --srv.reconnecting_;
}

// Reports what the blocks met; false when the run is to end (a lost connection).
bool TVardaneSrv::RestoreRun::settleBlocks(bool all) {
    if (!pool) return true;
    if (all) pool->wait();
    for (const BlockPool::Failure& f : pool->take()) {
        ok = false;
        srv.CheckError(Value(f.number), Value(f.text));
    }
    return !pool->lost();
}

// Where a line stands, for its reports.
std::string TVardaneSrv::RestoreRun::where(std::uint64_t at) const {
    std::string text = "line " + std::to_string(at) + " of " + std::to_string(lines);
    if (!table.empty()) text += " (table " + table + ")";
    return text;
}

// Sends one line; false when it was refused. A lost connection, and the server's refusal of a
// packet (it hangs up after it), end the run.
bool TVardaneSrv::RestoreRun::send(std::string statement, std::string context) {
    context += sizeNote(statement.size(), packet);
    if (srv.sendStatement(Value(std::move(statement)), Value(std::move(context)))) return true;
    noteFailure();
    return false;
}

// After a refused line: a lost connection, and the server's refusal of a packet (it hangs up
// after it), end the run.
void TVardaneSrv::RestoreRun::noteFailure() {
    const long n = srv.hMysql_ ? static_cast<long>(MYSQLGETERRNO(srv.hMysql_)) : 0;
    if (!srv.hMysql_ || MYSQLCONNECTIONLOST(srv.hMysql_)) lost = true;
    // The server has closed the connection after its report: the caller's next statement
    // opens a new one first.
    if (n == kPacketTooLarge) lost = srv.lost_ = true;
}

// Makes the caller's database the current one (once, before the first statement).
bool TVardaneSrv::RestoreRun::selectTarget(std::uint64_t at) {
    if (selected) return true;
    rowStatement.close();
    if (!send("USE " + dump::SqlName(target), where(at))) return false;
    srv.cDBName = target;
    current = target;
    selected = true;
    return true;
}

}  // namespace vardane

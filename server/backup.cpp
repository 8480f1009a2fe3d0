// Backup: chosen tables of the current database (or all of them) written into a dump file,
// all read in one consistent snapshot, each table in one pass as the server sends its rows,
// and streamed to a temporary file beside the target that takes its name only when it is
// complete; with the structure flag, a whole database's sequences, triggers, routines, views
// and events beside its tables.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "server/dumpformat.h"
#include "server/pipeline.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

using dump::kChunk;
using dump::kLargeChunk;
using dump::LongRow;
using dump::Pipeline;
using dump::RowChunk;
using dump::SqlName;
using dump::TableShape;

struct Column {
    std::string name;
    std::string sql;       // the name as SQL text
    bool generated = false;
};

// The server's error for a statement longer than its max_allowed_packet.
constexpr long kServerPacketTooLarge = 1153;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string defaultFooter() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const Date today(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    return std::string(dump::kFooterStart) + DTOC(today) + " " + clock + std::string(dump::kEol);
}

// The views in an order where each comes after the views it reads (as far as their texts
// tell); where they name each other, the first one left goes next.
std::vector<std::size_t> viewOrder(const std::vector<std::string>& views, const std::vector<std::string>& definitions) {
    auto quotedIn = [](const std::string& text, const std::string& name) {
        std::string q = "`";
        for (const char c : name) q += c == '`' ? std::string("``") : std::string(1, c);
        q += '`';
        return text.find(q) != std::string::npos;
    };
    std::vector<std::size_t> order;
    std::vector<bool> written(definitions.size(), false);
    for (std::size_t left = definitions.size(); left > 0; --left) {
        std::size_t pick = definitions.size();
        for (std::size_t a = 0; a < definitions.size() && pick == definitions.size(); ++a) {
            if (written[a]) continue;
            bool ready = true;
            for (std::size_t b = 0; b < definitions.size() && ready; ++b)
                if (b != a && !written[b] && quotedIn(definitions[a], views[b])) ready = false;
            if (ready) pick = a;
        }
        if (pick == definitions.size())
            pick = static_cast<std::size_t>(std::find(written.begin(), written.end(), false) - written.begin());
        written[pick] = true;
        order.push_back(pick);
    }
    return order;
}

// A step of a run: go on, stop early (cancelled: the run ends without a file), or fail
// (reported: the run ends with false).
enum class Step { Go, Stop, Fail };

}  // namespace

// One run of Backup: its arguments, what the checks found, the file, the session it changes
// and puts back, and the writing thread.
struct TVardaneSrv::BackupRun {
    TVardaneSrv& srv;
    ValueList tables;
    const Value& file;
    const bool structure, overwrite;
    const Value &pageSize, &header, &footer;
    bool& cancel;

    std::string place, db, inDb;
    bool wholeDatabase = false, objects = false;
    long long size = 500;
    std::vector<std::string> catalogue, given;
    std::vector<std::pair<std::string, std::string>> triggers;  // table, trigger
    dump::DumpWriter out;
    std::size_t allowed = 0, maxLine = 0;
    dump::SessionVars session{{"time_zone", "sql_mode", "character_set_client", "character_set_results",
                               "collation_connection", "tx_isolation", "max_sort_length", "net_write_timeout"}};
    bool changed = false, inSnapshot = false;
    bool complete = true;  // false once a row is reported whose line the server will refuse
    std::unique_ptr<Pipeline> pipe;
    std::string block;

    BackupRun(TVardaneSrv& server, ValueList list, const Value& dumpFile, bool withStructure, bool replace,
              const Value& page, const Value& head, const Value& foot, bool& cancelled)
        : srv(server), tables(std::move(list)), file(dumpFile), structure(withStructure), overwrite(replace),
          pageSize(page), header(head), footer(foot), cancel(cancelled) {}
    BackupRun(const BackupRun&) = delete;
    BackupRun& operator=(const BackupRun&) = delete;
    // On an early way out (a report that abandons the run, an exception from a callback) the
    // writing thread stops, the snapshot ends and the session is put back without further
    // reports; a file not yet committed is removed.
    ~BackupRun() {
        pipe.reset();
        if (inSnapshot) srv.sendQuietly("ROLLBACK");
        if (changed) srv.sendQuietly(session.restoreText(srv.hMysql_));
    }

    bool run();
    bool checkTarget();
    bool checkArguments();
    bool checkTables();
    bool openFile();
    bool startSnapshot();
    void writeHead();
    bool writeSequences();
    bool readTriggers();
    Step writeTable(std::size_t i, std::size_t n);
    bool tableInfo(const std::string& t, const std::string& where, Value& rowCount, bool& versioned);
    bool columnsOf(const std::string& t, const std::string& where, std::vector<Column>& columns, bool& sequenceDefault);
    bool tableHead(const std::string& t, const std::string& tsql);
    Step writeRows(const std::string& t, const std::string& tsql, const std::vector<Column>& columns,
                   bool sequenceDefault, const Value& rowCount, std::uint64_t& done);
    void rowsHead(const std::string& t, const std::string& tsql, bool sequenceDefault);
    bool tableTail(const std::string& t);
    void reportLongRows();
    bool writeRoutines();
    bool writeViews();
    bool writeEvents();
    bool finish();

    std::string literal(const std::string& text) const;
    std::string definitionOf(const std::string& kind, const std::string& sqlName, unsigned column = 1);
    bool fileFailed();
    void leftOut(const std::string& kind, const std::string& name, const std::string& why);
    std::string objectBlock(const std::string& kind, const std::string& name, const std::string& create,
                            const Value& mode, const Value& zone);
    std::vector<Value> showCreate(const std::string& kind, const std::string& name,
                                  std::initializer_list<unsigned> wanted);
    bool namesOf(const std::string& sql, std::vector<std::string>& names);
};

bool TVardaneSrv::Backup(ValueList tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer) {
    bool cancel = false;
    return Backup(std::move(tables), file, structure, overwrite, pageSize, header, footer, cancel);
}

// The list is taken by value on purpose: the run keeps it as its own and changes it (the
// catalogue's names when none is given, the names in lower case).
bool TVardaneSrv::Backup(ValueList tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer, bool& cancel) {
    VARDANE_TRACE("TVARDANESRV:BACKUP");
    BackupRun run(*this, std::move(tables), file, structure, overwrite, pageSize, header, footer, cancel);
    return run.run();
}

bool TVardaneSrv::BackupRun::run() {
    // The checks: nothing is written before they pass.
    if (!checkArguments()) return false;
    if (srv.bOnBackUp) srv.bOnBackUp(1);
    if (cancel) {
        if (srv.bOnBackUp) srv.bOnBackUp(0);
        return false;
    }
    if (!openFile() || !startSnapshot()) return false;
    // The dump is written on a thread of its own from here on, until the pipeline is drained.
    pipe = std::make_unique<Pipeline>(out, maxLine, allowed);
    writeHead();
    // The objects beside the tables (with the structure flag). Sequences first: a table's
    // DEFAULT may take its values from one.
    objects = structure && wholeDatabase;
    if (objects && !writeSequences()) return false;
    if (structure && !readTriggers()) return false;
    const std::size_t n = tables.asArray().size();
    for (std::size_t i = 0; i < n && !cancel; ++i) {
        const Step step = writeTable(i, n);
        if (step == Step::Fail) return false;
        if (step == Step::Stop) break;
    }
    // Routines, then the views (which may call them), then the events.
    if (objects && !cancel && (!writeRoutines() || !writeViews() || !writeEvents())) return false;
    pipe->drain();
    if (pipe->failed()) return fileFailed();
    return finish();
}

bool TVardaneSrv::BackupRun::checkTarget() {
    namespace fs = std::filesystem;
    if (!file.isText() || IsBlank(file.asText())) {
        srv.refuse(kBadArgument, "the dump file name is empty");
        return false;
    }
    const std::string target = file.asText();
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !overwrite) {
        srv.refuse(kBackupFile);
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        srv.refuse(kFileFailed, target + (fs::is_directory(status) ? " is a directory" : " is not a regular file"));
        return false;
    }
    // A link keeps pointing at the dump: the file it names is the one replaced.
    place = target;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) place = real.string();
    }
    return true;
}

bool TVardaneSrv::BackupRun::checkArguments() {
    if (IsEmpty(srv.cDBName) || !srv.cDBName.isText()) {
        srv.refuse(kNoDatabase);
        return false;
    }
    if (!checkTarget()) return false;
    // Nil: the whole database, every table that the server's catalogue lists for it.
    wholeDatabase = tables.isNil();
    if (!wholeDatabase && (!tables.isArray() || tables.asArray().empty())) {
        srv.refuse(kEmptyTableList);
        return false;
    }
    db = srv.cDBName.asText();
    if (hasLineBreak(db) || db.find('\0') != std::string::npos) {
        srv.refuse(kNotAnIdentifier, srv.cDBName);
        return false;
    }
    if (!pageSize.isNil()) {
        const double p = pageSize.isNumber() ? pageSize.asDouble() : 0;
        if (!pageSize.isNumber() || !(p >= 1) || p != std::floor(p) || p > 1e12) {
            srv.refuse(kBadArgument, "the page size must be a whole number of rows, at least 1");
            return false;
        }
        size = pageSize.asInt();
    }
    inDb = " WHERE TABLE_SCHEMA = " + literal(db);
    return checkTables();
}

bool TVardaneSrv::BackupRun::checkTables() {
    // The tables of the database as the catalogue names them (their names need no check).
    {
        const StoredResult rows = srv.storeRows("SELECT TABLE_NAME FROM information_schema.TABLES" + inDb +
                                                " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')"
                                                " ORDER BY CAST(TABLE_NAME AS BINARY)");
        if (!rows) return false;
        RowCursor row(rows.get());
        for (std::uint64_t r = 1; row.seek(r); ++r) catalogue.emplace_back(row.value(0));
    }
    auto listed = [&](const std::string& name) {
        return std::find(catalogue.begin(), catalogue.end(), name) != catalogue.end();
    };
    if (wholeDatabase) {
        tables = Value::array();
        for (const std::string& t : catalogue) tables.asArray().push_back(Value(t));
    }
    // The "** Table: " lines hold the names as the caller gave them.
    for (Value& entry : tables.asArray()) {
        if (entry.isText()) given.push_back(entry.asText());
        if (!entry.isText()) {
            srv.refuse(kNotAnIdentifier, Value("(not a text)"));
            return false;
        }
        if (!wholeDatabase) entry = Value(V_LOWERCASE(entry));
        const std::string& name = entry.asText();
        // A name of the catalogue stands for that table whatever it holds (a dot, a blank); any
        // other name must be a plain one (a name of another database, db.table, would not come
        // back into this one). A line break would break the dump's lines.
        if (hasLineBreak(name) || name.find('\0') != std::string::npos ||
            (!listed(name) && (!IsPlainIdentifier(Trim(name)) || name.find('.') != std::string::npos))) {
            srv.refuse(kNotAnIdentifier, entry);
            return false;
        }
    }
    return true;
}

bool TVardaneSrv::BackupRun::openFile() {
    if (!out.open(place)) {
        srv.refuse(kFileFailed, out.error());
        return false;
    }
    const Value inTransaction = srv.firstValue("SELECT @@in_transaction");
    if (!inTransaction.isText()) return false;
    if (inTransaction.asText() != "0") {
        // START TRANSACTION would commit the caller's work.
        srv.refuse(kBadArgument, "a transaction is open on the connection; commit or roll it back first");
        return false;
    }
    const Value packet = srv.firstValue("SELECT @@max_allowed_packet");
    if (!packet.isText()) return false;
    allowed = static_cast<std::size_t>(std::max<long long>(Value::numberFromText(packet.asText()).asInt(), 0));
    // Room for the packet's own header and a margin; never below a usable length.
    static_assert(dump::kLineCap <= std::size_t{16} * 1024 * 1024);
    maxLine = std::max<std::size_t>(std::min(allowed, dump::kLineCap), 8192) - 4096;
    return true;
}

bool TVardaneSrv::BackupRun::startSnapshot() {
    {
        const StoredResult kept = srv.storeRows(session.selectText());
        if (!kept) return false;
        if (!session.keep(kept.get())) {
            srv.refuse(kNoResult, "the session's settings could not be read");
            return false;
        }
    }
    changed = true;
    // Values in UTF-8 and TIMESTAMPs in UTC whatever the connection uses; the plain sql_mode
    // for the statements' own literals and for the SHOW CREATE statements; a server that waits
    // for the rows of a stream to be taken (a slow disk, a slow callback) for up to a day.
    if (!srv.SqlQuery("SET NAMES utf8mb4") ||
        !srv.SqlQuery("SET SESSION time_zone = '+00:00', sql_mode = '', max_sort_length = 8388608, "
                      "net_write_timeout = 86400") ||
        !srv.SqlQuery("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"))
        return false;
    if (!srv.SqlQuery("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY")) return false;
    inSnapshot = true;
    return true;
}

void TVardaneSrv::BackupRun::writeHead() {
    std::string head = header.isText() ? header.asText() : std::string(dump::kDefaultHeader);
    head += dump::kEol;
    for (const std::string& name : given) {
        head += dump::kTableLine;
        head += name;
        head += dump::kEol;
    }
    head += dump::kEol;
    head += dump::kEol;
    if (structure) {
        head += std::string(dump::kCreateDatabaseLine) + std::string(dump::kEol);
        head += std::string(dump::kCreateDatabase) + SqlName(db) + std::string(dump::kEol);
        head += dump::kEol;
    }
    pipe->text(std::move(head));
}

bool TVardaneSrv::BackupRun::writeSequences() {
    std::vector<std::string> sequences;
    if (!namesOf("SELECT TABLE_NAME FROM information_schema.TABLES" + inDb +
                     " AND TABLE_TYPE = 'SEQUENCE' ORDER BY CAST(TABLE_NAME AS BINARY)",
                 sequences))
        return false;
    for (const std::string& q : sequences) {
        if (cancel) break;
        const std::vector<Value> def = showCreate("SEQUENCE", q, {1});
        if (def.empty()) return false;
        const Value next = srv.firstValue("SELECT next_not_cached_value FROM " + SqlName(q));
        if (!next.isText() || !def[0].isText()) return false;
        std::string text = objectBlock("SEQUENCE", q, def[0].asText(), Value(), Value());
        if (text.empty()) continue;
        // Its state: the value it gives next.
        text.insert(text.size() - dump::kEol.size(),
                    "SELECT SETVAL(" + SqlName(q) + ", " + next.asText() + ", 0)" + std::string(dump::kEol));
        pipe->text(std::move(text));
    }
    return true;
}

// The triggers of the tables, by table, in the order they fire.
bool TVardaneSrv::BackupRun::readTriggers() {
    const StoredResult rows = srv.storeRows(
        "SELECT EVENT_OBJECT_TABLE, TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " +
        literal(db) + " ORDER BY EVENT_MANIPULATION, ACTION_TIMING, ACTION_ORDER");
    if (!rows) return false;
    RowCursor row(rows.get());
    for (std::uint64_t r = 1; row.seek(r); ++r) triggers.emplace_back(row.value(0), row.value(1));
    return true;
}

Step TVardaneSrv::BackupRun::writeTable(std::size_t i, std::size_t n) {
    const std::string t = tables.asArray()[i].asText();
    const std::string tsql = SqlName(t);
    // What the table is (the server's report when there is no such table), its size as the
    // server estimates it, and its columns.
    const std::string where = inDb + " AND TABLE_NAME = " + literal(t);
    Value rowCount;
    bool versioned = false;
    if (!tableInfo(t, where, rowCount, versioned)) return Step::Fail;
    if (srv.bOnBackUp) srv.bOnBackUp(2, {Value(t), Value(n), Value(i + 1), rowCount});
    if (cancel) return Step::Stop;
    if (versioned)
        leftOut("HISTORY", t,
                "the history of a system-versioned table is not written: its current rows come back with the "
                "time of the restore as their start");
    if (cancel) return Step::Stop;
    std::vector<Column> columns;
    // A DEFAULT that takes a sequence's values: LOCK TABLES of the table alone would not let
    // the rows in (the sequence must be locked too), so its rows go in unlocked.
    bool sequenceDefault = false;
    if (!columnsOf(t, where, columns, sequenceDefault) || !tableHead(t, tsql)) return Step::Fail;
    std::uint64_t done = 0;
    if (!columns.empty()) {
        const Step rows = writeRows(t, tsql, columns, sequenceDefault, rowCount, done);
        if (rows != Step::Go) return rows;
    }
    if (!tableTail(t)) return Step::Fail;
    if (pipe->failed()) {
        fileFailed();
        return Step::Fail;
    }
    // The rows of this table that the server will not take back as they stand.
    if (done > 0) {
        reportLongRows();
        if (cancel) return Step::Stop;
    }
    return Step::Go;
}

bool TVardaneSrv::BackupRun::tableInfo(const std::string& t, const std::string& where, Value& rowCount,
                                       bool& versioned) {
    const StoredResult info = srv.storeRows("SELECT TABLE_TYPE, TABLE_ROWS FROM information_schema.TABLES" + where);
    if (!info) return false;
    RowCursor row(info.get());
    if (!row.seek(1)) {
        if (!srv.SqlQuery("SELECT 1 FROM " + SqlName(t) + " LIMIT 0")) return false;
        srv.refuse(kBadArgument, t + " is not a table");
        return false;
    }
    const std::string kind(row.value(0));
    if (kind != "BASE TABLE" && kind != "SYSTEM VERSIONED") {
        srv.refuse(kBadArgument, t + " is a " + kind + ", not a table");
        return false;
    }
    rowCount = Value::numberFromText(row.isNull(1) ? "0" : row.value(1));
    versioned = kind == "SYSTEM VERSIONED";
    return true;
}

bool TVardaneSrv::BackupRun::columnsOf(const std::string& t, const std::string& where, std::vector<Column>& columns,
                                       bool& sequenceDefault) {
    const StoredResult rows = srv.storeRows(
        "SELECT COLUMN_NAME, IS_GENERATED, COLUMN_DEFAULT FROM information_schema.COLUMNS" + where +
        " ORDER BY ORDINAL_POSITION");
    if (!rows) return false;
    RowCursor row(rows.get());
    for (std::uint64_t r = 1; row.seek(r); ++r) {
        Column c;
        c.name = std::string(row.value(0));
        if (hasLineBreak(c.name)) {
            srv.refuse(kBadArgument, "a column name of " + t + " holds a line break");
            return false;
        }
        c.sql = SqlName(c.name);
        c.generated = row.value(1) == "ALWAYS";
        const std::string byDefault = AsciiLower(row.value(2));
        if (byDefault.find("nextval(") != std::string::npos || byDefault.find("lastval(") != std::string::npos ||
            byDefault.find("setval(") != std::string::npos)
            sequenceDefault = true;
        // Generated columns are computed again on restore; they take no value.
        if (!c.generated) columns.push_back(std::move(c));
    }
    return true;
}

bool TVardaneSrv::BackupRun::tableHead(const std::string& t, const std::string& tsql) {
    block.assign(dump::kBegin);
    block += t;
    block += dump::kEol;
    if (structure) {
        std::string definition = definitionOf("TABLE", tsql);
        if (definition.empty()) return false;
        // A sequence of this database is named without it, so that the table takes the
        // sequence of the database it is restored into.
        for (const char* call : {"nextval(", "lastval(", "setval("}) {
            const std::string qualified = call + SqlName(db) + ".";
            for (std::size_t at; (at = definition.find(qualified)) != std::string::npos;)
                definition.erase(at + std::strlen(call), qualified.size() - std::strlen(call));
        }
        block += std::string(dump::kDropTable) + tsql + std::string(dump::kEol);
        block += definition;
        block += dump::kEol;
    }
    pipe->text(block);
    return true;
}

// The rows, in one pass over the table inside the snapshot, as the server sends them.
Step TVardaneSrv::BackupRun::writeRows(const std::string& t, const std::string& tsql,
                                       const std::vector<Column>& columns, bool sequenceDefault,
                                       const Value& rowCount, std::uint64_t& done) {
    std::string columnList;
    for (const Column& c : columns) {
        if (!columnList.empty()) columnList += ",";
        columnList += c.sql;
    }
    auto shape = std::make_shared<TableShape>();
    shape->table = t;
    shape->prefix = "INSERT INTO " + tsql + " (" + columnList + ") VALUES ";
    if (!srv.SqlQuery("SELECT " + columnList + " FROM " + tsql)) return Step::Fail;
    const StoredResult stream(MYSQLUSERESULT(srv.hMysql_));
    if (!stream) {
        srv.CheckError();
        return Step::Fail;
    }
    for (const FieldStructure& f : MYSQLRESULTSTRUCTURE(stream.get(), true, srv.hMysql_))
        shape->forms.push_back(dump::FormOf(f.type, f.charsetNr));
    const auto width = static_cast<unsigned>(shape->forms.size());
    std::unique_ptr<RowChunk> chunk = pipe->take();
    chunk->clear(width, 1);
    auto handOver = [&] {
        // A large chunk is written alone: no other one is held while it is.
        const bool large = chunk->bytes.size() > kLargeChunk;
        if (large) pipe->drain();
        pipe->chunk(std::move(chunk), shape);
        if (large) pipe->drain();
        chunk = pipe->take();
        chunk->clear(width, done + 1);
    };
    const auto page = static_cast<std::uint64_t>(size);
    RowView row;
    while (MYSQLNEXTROW(stream.get(), row)) {
        if (done == 0) rowsHead(t, tsql, sequenceDefault);
        // A chunk is handed over before a row would take it past its size.
        std::size_t rowBytes = 0;
        for (unsigned c = 0; c < row.columns; ++c) rowBytes += row.isNull(c) ? 0 : row.lengths[c];
        if (!chunk->cells.empty() && chunk->bytes.size() + rowBytes > kChunk) handOver();
        chunk->add(row);
        ++done;
        if (pipe->failed()) {
            fileFailed();
            return Step::Fail;
        }
        if (done % page == 0) {
            if (srv.bOnBackUp) srv.bOnBackUp(5, {Value(t), Value(done), rowCount});
            if (cancel) return Step::Stop;
        }
    }
    if (MYSQLGETERRNO(srv.hMysql_) != 0) {
        srv.CheckError();
        return Step::Fail;
    }
    if (!chunk->cells.empty()) handOver();
    if (done % page != 0 && srv.bOnBackUp) srv.bOnBackUp(5, {Value(t), Value(done), rowCount});
    return cancel ? Step::Stop : Step::Go;
}

// The lines before a table's first row.
void TVardaneSrv::BackupRun::rowsHead(const std::string& t, const std::string& tsql, bool sequenceDefault) {
    block.clear();
    block += dump::kEol;
    block += dump::kEol;
    block += "--";
    block += dump::kEol;
    block += std::string(dump::kDumping) + t + std::string(dump::kEol);
    block += "--";
    block += dump::kEol;
    block += dump::kEol;
    block += dump::kEol;
    if (!sequenceDefault) block += "LOCK TABLES " + tsql + " WRITE;" + std::string(dump::kEol);
    pipe->text(block);
}

// The lines after a table's rows: its triggers, once its rows are in, and its end marker.
bool TVardaneSrv::BackupRun::tableTail(const std::string& t) {
    pipe->endRows();
    block.clear();
    block += dump::kEol;
    block += dump::kUnlock;
    block += dump::kEol;
    block += dump::kEol;
    pipe->text(block);
    block.clear();
    for (const auto& [table, trigger] : triggers) {
        if (table != t) continue;
        const std::vector<Value> def = showCreate("TRIGGER", trigger, {1, 2});
        if (def.size() != 2) return false;
        if (!def[1].isText()) {
            leftOut("TRIGGER", trigger, "its definition cannot be read with this account's privileges");
            continue;
        }
        pipe->text(objectBlock("TRIGGER", trigger, def[1].asText(), def[0].isText() ? def[0] : Value(""), Value()));
    }
    block += std::string(dump::kEnd) + t + std::string(dump::kEol);
    block += dump::kEol;
    block += dump::kEol;
    pipe->text(block);
    return true;
}

void TVardaneSrv::BackupRun::reportLongRows() {
    pipe->drain();
    for (const LongRow& r : pipe->longRows()) {
        complete = false;
        if (srv.bOnBackUp) srv.bOnBackUp(6, {Value(r.table), Value(r.row), Value(r.bytes), Value(allowed)});
        srv.CheckError(Value(kServerPacketTooLarge),
                       "row " + std::to_string(r.row) + " of " + r.table + " makes an INSERT line of " +
                           std::to_string(r.bytes) + " bytes, more than this server's max_allowed_packet (" +
                           std::to_string(allowed) + "); it restores only where max_allowed_packet is larger");
    }
}

bool TVardaneSrv::BackupRun::writeRoutines() {
    std::vector<std::string> kinds, names;
    {
        const StoredResult rows = srv.storeRows(
            "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + literal(db) +
            " ORDER BY ROUTINE_TYPE <> 'FUNCTION', ROUTINE_TYPE, CAST(ROUTINE_NAME AS BINARY)");
        if (!rows) return false;
        RowCursor row(rows.get());
        for (std::uint64_t r = 1; row.seek(r); ++r) {
            kinds.emplace_back(row.value(0));
            names.emplace_back(row.value(1));
        }
    }
    for (std::size_t r = 0; r < names.size() && !cancel; ++r) {
        if (kinds[r] != "FUNCTION" && kinds[r] != "PROCEDURE") {
            leftOut(kinds[r], names[r], "packages are not written");
            continue;
        }
        const std::vector<Value> def = showCreate(kinds[r], names[r], {1, 2});
        if (def.size() != 2) return false;
        if (!def[1].isText()) {
            leftOut(kinds[r], names[r], "its definition cannot be read with this account's privileges");
            continue;
        }
        pipe->text(objectBlock(kinds[r], names[r], def[1].asText(), def[0].isText() ? def[0] : Value(""), Value()));
    }
    return true;
}

// The views, each after the views it reads.
bool TVardaneSrv::BackupRun::writeViews() {
    std::vector<std::string> views;
    if (!namesOf("SELECT TABLE_NAME FROM information_schema.TABLES" + inDb +
                     " AND TABLE_TYPE = 'VIEW' ORDER BY CAST(TABLE_NAME AS BINARY)",
                 views))
        return false;
    std::vector<std::string> definitions;
    for (const std::string& v : views) {
        if (cancel) break;
        const std::vector<Value> def = showCreate("VIEW", v, {1});
        if (def.empty()) return false;
        definitions.push_back(def[0].isText() ? def[0].asText() : std::string());
    }
    for (const std::size_t pick : viewOrder(views, definitions)) {
        if (cancel) break;
        if (definitions[pick].empty()) {
            leftOut("VIEW", views[pick], "its definition cannot be read with this account's privileges");
            continue;
        }
        pipe->text(objectBlock("VIEW", views[pick], definitions[pick], Value(), Value()));
    }
    return true;
}

bool TVardaneSrv::BackupRun::writeEvents() {
    std::vector<std::string> events;
    if (!namesOf("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + literal(db) +
                     " ORDER BY CAST(EVENT_NAME AS BINARY)",
                 events))
        return false;
    for (const std::string& e : events) {
        if (cancel) break;
        const std::vector<Value> def = showCreate("EVENT", e, {1, 2, 3});
        if (def.size() != 3) return false;
        if (!def[2].isText()) {
            leftOut("EVENT", e, "its definition cannot be read with this account's privileges");
            continue;
        }
        pipe->text(objectBlock("EVENT", e, def[2].asText(), def[0].isText() ? def[0] : Value(""), def[1]));
    }
    return true;
}

// The end: the snapshot closes and the session is as it was, then the file.
bool TVardaneSrv::BackupRun::finish() {
    inSnapshot = false;
    const bool committed = srv.SqlQuery("COMMIT");
    changed = false;
    const bool putBack = srv.SqlQuery(session.restoreText(srv.hMysql_));
    pipe.reset();
    if (cancel) {
        out.discard();
        if (srv.bOnBackUp) srv.bOnBackUp(0);
        return false;
    }
    if (!committed || !putBack) return false;
    out.write(IsEmpty(footer) || !footer.isText() ? defaultFooter() : footer.asText());
    if (out.failed()) return fileFailed();
    if (srv.bOnBackUp) srv.bOnBackUp(3, {file});
    if (cancel) {
        out.discard();
        if (srv.bOnBackUp) srv.bOnBackUp(0);
        return false;
    }
    if (!out.commit()) return fileFailed();
    return complete;
}

std::string TVardaneSrv::BackupRun::literal(const std::string& text) const {
    return MYSQLQUOTE(Value(text), srv.hMysql_);
}

// The statement that creates an object, on one line (SHOW CREATE, under the plain sql_mode set
// for the run); "" after a report.
std::string TVardaneSrv::BackupRun::definitionOf(const std::string& kind, const std::string& sqlName,
                                                 unsigned column) {
    const StoredResult rows = srv.storeRows("SHOW CREATE " + kind + " " + sqlName);
    RowCursor row(rows.get());
    if (!rows || !row.seek(1) || row.columns() <= column) return std::string();
    std::string line = dump::OneLineDefinition(row.value(column));
    if (line.empty()) srv.refuse(kBadArgument, "the definition of " + sqlName + " holds a name with a line break");
    return line;
}

bool TVardaneSrv::BackupRun::fileFailed() {
    // The writing thread has stopped at its failure; its text is read once it is gone.
    pipe.reset();
    srv.refuse(kFileFailed, out.error());
    return false;
}

// What the dump leaves out is told, never dropped without a word: a progress call and a
// comment line in the dump.
void TVardaneSrv::BackupRun::leftOut(const std::string& kind, const std::string& name, const std::string& why) {
    std::string line = "-- Left out: " + kind + " " + name + ": " + why;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    pipe->text(line + std::string(dump::kEol) + std::string(dump::kEol));
    if (srv.bOnBackUp) srv.bOnBackUp(7, {Value(kind), Value(name), Value(why)});
}

// The lines of one object: its marker, its DROP and its CREATE, the CREATE in the sql_mode
// (and, for an event, the time zone) it was made in, with the restoring session's own put back
// after it. "" (and a report through leftOut) when it cannot stand on one line.
std::string TVardaneSrv::BackupRun::objectBlock(const std::string& kind, const std::string& name,
                                                const std::string& create, const Value& mode, const Value& zone) {
    const bool backslashes = !mode.isText() || mode.asText().find("NO_BACKSLASH_ESCAPES") == std::string::npos;
    const std::string line = dump::OneLineStatement(create, backslashes);
    if (line.empty() || hasLineBreak(name)) {
        leftOut(kind, name, "its definition cannot be written on one line");
        return std::string();
    }
    const std::string eol(dump::kEol);
    std::string text = "** " + kind + " " + name + eol;
    text += "DROP " + kind + " IF EXISTS " + SqlName(name) + eol;
    if (mode.isText()) {
        text += "SET @vardane_sql_mode = @@SESSION.sql_mode, @vardane_time_zone = @@SESSION.time_zone" + eol;
        text += "SET SESSION sql_mode = " + literal(mode.asText());
        if (zone.isText()) text += ", time_zone = " + literal(zone.asText());
        text += eol;
    }
    text += line + eol;
    if (mode.isText()) text += "SET SESSION sql_mode = @vardane_sql_mode, time_zone = @vardane_time_zone" + eol;
    text += eol;
    return text;
}

// SHOW CREATE of an object: the columns asked for (nil for a NULL), empty after a report.
std::vector<Value> TVardaneSrv::BackupRun::showCreate(const std::string& kind, const std::string& name,
                                                      std::initializer_list<unsigned> wanted) {
    std::vector<Value> got;
    const StoredResult rows = srv.storeRows("SHOW CREATE " + kind + " " + SqlName(name));
    RowCursor row(rows.get());
    if (!rows || !row.seek(1)) return got;
    for (const unsigned c : wanted) got.push_back(row.isNull(c) ? Value() : Value(std::string(row.value(c))));
    return got;
}

// The names of a catalogue query's first column.
bool TVardaneSrv::BackupRun::namesOf(const std::string& sql, std::vector<std::string>& names) {
    const StoredResult rows = srv.storeRows(sql);
    if (!rows) return false;
    RowCursor row(rows.get());
    for (std::uint64_t r = 1; row.seek(r); ++r) names.emplace_back(row.value(0));
    return true;
}

}  // namespace vardane

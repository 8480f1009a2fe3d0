// Backup: chosen tables of the current database written into a dump file, all read in one
// consistent snapshot, page by page in key order, and streamed to a temporary file beside the
// target that takes its name only when it is complete.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

using dump::SqlName;

struct Column {
    std::string name;
    std::string sql;       // the name as SQL text
    std::string dataType;  // as information_schema names it
    bool generated = false;
    bool textual = false;  // compared by a collation (CHAR, VARCHAR, TEXT)
};

// Types whose values the server writes exactly and compares as they sort: a key of these
// columns pages correctly with "key > last value".
bool pagesByValue(const std::string& dataType) {
    static constexpr std::string_view kTypes[] = {"tinyint", "smallint", "mediumint", "int",     "bigint",
                                                  "decimal", "date",     "time",      "datetime", "timestamp",
                                                  "year",    "char",     "varchar",   "binary",  "varbinary",
                                                  "inet4",   "inet6",    "uuid"};
    return std::find(std::begin(kTypes), std::end(kTypes), dataType) != std::end(kTypes);
}

bool isTextType(const std::string& dataType) {
    static constexpr std::string_view kTypes[] = {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"};
    return std::find(std::begin(kTypes), std::end(kTypes), dataType) != std::end(kTypes);
}

std::string defaultFooter() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const Date today(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    return std::string(dump::kFooterStart) + DTOC(today) + " " + clock + std::string(dump::kEol);
}

// "k1 >= v1 AND (k1 > v1 OR (k2 >= v2 AND (k2 > v2 OR k3 > v3)))": the rows after the last
// key read, in key order, as a condition the server reads as a range of the key.
std::string afterKey(const std::vector<std::string>& names, const std::vector<std::string>& values, std::size_t i = 0) {
    if (i + 1 == names.size()) return names[i] + " > " + values[i];
    return names[i] + " >= " + values[i] + " AND (" + names[i] + " > " + values[i] + " OR (" +
           afterKey(names, values, i + 1) + "))";
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Pages up to this size are written while the next ones are read (a few are held at once);
// a larger page is written alone.
constexpr std::size_t kLargePage = 4u * 1024u * 1024u;
constexpr int kPagesAhead = 4;

// What the rows of one table are written with: the start of its INSERT lines and the form of
// each column's values.
struct TableShape {
    std::string prefix;
    std::vector<dump::ValueForm> forms;
};

// Writes the dump on a thread of its own, so that the server reads the next page while the
// last one is turned into text: texts and pages are written in the order they are given. The
// pages go back to the calling thread to be released there (reap), and a few wait at most.
class Pipeline {
public:
    Pipeline(dump::DumpWriter& out, std::size_t maxLine) : out_(out), maxLine_(maxLine), worker_([this] { run(); }) {}
    ~Pipeline() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void text(std::string t) { push(Item{Item::Text, std::move(t), StoredResult(), nullptr}); }
    // Closes the INSERT line that is open, if any.
    void endRows() { push(Item{Item::EndRows, {}, StoredResult(), nullptr}); }
    void page(StoredResult rows, std::shared_ptr<const TableShape> shape) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return pages_ < kPagesAhead || failed_; });
        ++pages_;
        queue_.push_back(Item{Item::Page, {}, std::move(rows), std::move(shape)});
        lock.unlock();
        cv_.notify_all();
    }
    // Waits until everything given is written.
    void drain() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || failed_; });
    }
    // Releases the pages that are written.
    void reap() {
        std::vector<StoredResult> done;
        {
            const std::lock_guard<std::mutex> lock(m_);
            done.swap(done_);
        }
    }
    [[nodiscard]] bool failed() const { return failed_.load(); }

private:
    struct Item {
        enum Kind { Text, EndRows, Page } kind;
        std::string text;
        StoredResult rows;
        std::shared_ptr<const TableShape> shape;
    };

    void push(Item item) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            queue_.push_back(std::move(item));
        }
        cv_.notify_all();
    }

    void run() {
        for (;;) {
            Item item{Item::Text, {}, StoredResult(), nullptr};
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopped, and nothing left to do
                if (stop_ && failed_) return;
                item = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
            }
            write(item);
            {
                const std::lock_guard<std::mutex> lock(m_);
                busy_ = false;
                if (item.kind == Item::Page) {
                    --pages_;
                    done_.push_back(std::move(item.rows));
                }
                if (out_.failed()) failed_ = true;
            }
            cv_.notify_all();
        }
    }

    void write(const Item& item) {
        if (out_.failed()) return;
        if (item.kind == Item::Text) {
            out_.write(item.text);
            return;
        }
        if (item.kind == Item::EndRows) {
            if (lineOpen_) out_.write(dump::kEol);
            lineOpen_ = false;
            return;
        }
        const TableShape& shape = *item.shape;
        RowCursor row(item.rows.get());
        const std::uint64_t rows = MYSQLNUMROWS(item.rows.get());
        for (std::uint64_t r = 1; r <= rows && row.seek(r); ++r) {
            group_.assign(1, '(');
            for (unsigned c = 0; c < row.columns() && c < shape.forms.size(); ++c) {
                if (c) group_ += ',';
                if (row.isNull(c))
                    group_ += "NULL";
                else
                    dump::AppendValue(group_, shape.forms[c], row.value(c));
            }
            group_ += ')';
            // A new INSERT line before this row when it would grow past what the server takes.
            if (lineOpen_ && lineLength_ + 1 + group_.size() > maxLine_) {
                out_.write(dump::kEol);
                lineOpen_ = false;
            }
            if (!lineOpen_) {
                out_.write(shape.prefix);
                lineLength_ = shape.prefix.size();
                lineOpen_ = true;
            } else {
                out_.write(",");
                ++lineLength_;
            }
            out_.write(group_);
            lineLength_ += group_.size();
        }
    }

    dump::DumpWriter& out_;
    const std::size_t maxLine_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::vector<StoredResult> done_;
    int pages_ = 0;
    bool stop_ = false, busy_ = false;
    std::atomic<bool> failed_{false};
    bool lineOpen_ = false;  // the worker's own state from here on
    std::size_t lineLength_ = 0;
    std::string group_;
    std::thread worker_;
};

}  // namespace

bool TVardaneSrv::Backup(ValueList tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer) {
    bool cancel = false;
    return Backup(tables, file, structure, overwrite, pageSize, header, footer, cancel);
}

bool TVardaneSrv::Backup(ValueList tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer, bool& cancel) {
    VARDANE_TRACE("TVARDANESRV:BACKUP");
    namespace fs = std::filesystem;

    // --- the checks: nothing is read or written before they pass ---
    if (IsEmpty(cDBName) || !cDBName.isText()) {
        refuse(kNoDatabase);
        return false;
    }
    if (!file.isText() || IsBlank(file.asText())) {
        refuse(kBadArgument, "the dump file name is empty");
        return false;
    }
    const std::string target = file.asText();
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !overwrite) {
        refuse(kBackupFile);
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        refuse(kFileFailed, target + (fs::is_directory(status) ? " is a directory" : " is not a regular file"));
        return false;
    }
    // A link keeps pointing at the dump: the file it names is the one replaced.
    std::string place = target;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) place = real.string();
    }
    const std::size_t n = tables.isArray() ? tables.asArray().size() : 0;
    if (n == 0) {
        refuse(kEmptyTableList);
        return false;
    }
    for (const Value& entry : tables.asArray()) {
        if (!checkIdentifiers({&entry})) return false;
        // A name of another database (db.table) would not come back into this one.
        if (entry.asText().find('.') != std::string::npos) {
            refuse(kNotAnIdentifier, entry);
            return false;
        }
    }
    const std::string db = cDBName.asText();
    if (hasLineBreak(db) || db.find('\0') != std::string::npos) {
        refuse(kNotAnIdentifier, cDBName);
        return false;
    }
    long long size = 500;
    if (!pageSize.isNil()) {
        const double p = pageSize.isNumber() ? pageSize.asDouble() : 0;
        if (!pageSize.isNumber() || !(p >= 1) || p != std::floor(p) || p > 1e12) {
            refuse(kBadArgument, "the page size must be a whole number of rows, at least 1");
            return false;
        }
        size = pageSize.asInt();
    }

    if (bOnBackUp) bOnBackUp(1);
    if (cancel) {
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }

    // --- the file and the session ---
    dump::DumpWriter out;
    if (!out.open(place)) {
        refuse(kFileFailed, out.error());
        return false;
    }
    const Value inTransaction = firstValue("SELECT @@in_transaction");
    if (!inTransaction.isText()) return false;
    if (inTransaction.asText() != "0") {
        // START TRANSACTION would commit the caller's work.
        refuse(kBadArgument, "a transaction is open on the connection; commit or roll it back first");
        return false;
    }
    const Value packet = firstValue("SELECT @@max_allowed_packet");
    if (!packet.isText()) return false;
    const auto allowed = static_cast<std::size_t>(std::max<long long>(Value::numberFromText(packet.asText()).asInt(), 0));
    // Room for the packet's own header and a margin; never below a usable length.
    static_assert(dump::kLineCap <= 16u * 1024u * 1024u);
    const std::size_t maxLine = std::max<std::size_t>(std::min(allowed, dump::kLineCap), 8192) - 4096;

    dump::SessionVars session({"time_zone", "sql_mode", "character_set_client", "character_set_results",
                               "collation_connection", "tx_isolation", "max_sort_length"});
    {
        const StoredResult kept = storeRows(session.selectText());
        if (!kept) return false;
        if (!session.keep(kept.get())) {
            refuse(kNoResult, "the session's settings could not be read");
            return false;
        }
    }
    bool changed = true, inSnapshot = false;
    // On an early way out (a report that abandons the run, an exception from a callback) the
    // snapshot ends and the session is put back without further reports.
    dump::ScopeExit leave([&]() noexcept {
        if (inSnapshot) sendQuietly("ROLLBACK");
        if (changed) sendQuietly(session.restoreText(hMysql_));
    });
    // Values in UTF-8 and TIMESTAMPs in UTC whatever the connection uses; the plain sql_mode
    // for the statements' own literals and for SHOW CREATE TABLE; a whole-value sort.
    if (!SqlQuery("SET NAMES utf8mb4") ||
        !SqlQuery("SET SESSION time_zone = '+00:00', sql_mode = '', max_sort_length = 8388608") ||
        !SqlQuery("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"))
        return false;
    if (!SqlQuery("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY")) return false;
    inSnapshot = true;

    auto literal = [this](const std::string& text) {
        std::string quoted(1, '\'');
        quoted += MYSQLESCAPE(Value(text), hMysql_);
        quoted += '\'';
        return quoted;
    };
    std::unique_ptr<Pipeline>* pipeOwner = nullptr;
    auto fileFailed = [&] {
        // The writing thread has stopped at its failure; its text is read once it is gone.
        if (pipeOwner) pipeOwner->reset();
        refuse(kFileFailed, out.error());
        return false;
    };

    // The dump is written on a thread of its own from here on, until the pipeline is drained.
    auto pipe = std::make_unique<Pipeline>(out, maxLine);
    pipeOwner = &pipe;
    // --- the head of the dump ---
    {
        std::string head = header.isText() ? header.asText() : std::string(dump::kDefaultHeader);
        head += dump::kEol;
        for (const Value& entry : tables.asArray()) {
            const std::string& given = entry.asText();
            head += std::string(dump::kTableLine) + (hasLineBreak(given) ? V_LOWERCASE(entry) : given) +
                    std::string(dump::kEol);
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

    // --- the tables ---
    ArrayData& list = tables.asArray();
    std::string block;
    for (std::size_t i = 0; i < n; ++i) {
        if (cancel) break;
        list[i] = Value(V_LOWERCASE(list[i]));
        const std::string t = list[i].asText();
        const std::string tsql = SqlName(t);
        // What the table is (the server's report when there is no such table), its size as
        // the server estimates it, its columns, and a key to page by.
        const std::string where = " WHERE TABLE_SCHEMA = " + literal(db) + " AND TABLE_NAME = " + literal(t);
        Value rowCount;
        {
            const StoredResult info = storeRows("SELECT TABLE_TYPE, TABLE_ROWS FROM information_schema.TABLES" + where);
            if (!info) return false;
            RowCursor row(info.get());
            if (!row.seek(1)) {
                if (!SqlQuery("SELECT 1 FROM " + tsql + " LIMIT 0")) return false;
                refuse(kBadArgument, t + " is not a table");
                return false;
            }
            const std::string kind(row.value(0));
            if (kind != "BASE TABLE" && kind != "SYSTEM VERSIONED") {
                refuse(kBadArgument, t + " is a " + kind + ", not a table");
                return false;
            }
            rowCount = Value::numberFromText(row.isNull(1) ? "0" : row.value(1));
        }
        if (bOnBackUp) bOnBackUp(2, {Value(t), Value(n), Value(i + 1), rowCount});
        if (cancel) break;
        std::vector<Column> columns;
        {
            const StoredResult rows = storeRows(
                "SELECT COLUMN_NAME, IS_GENERATED, DATA_TYPE FROM information_schema.COLUMNS" + where +
                " ORDER BY ORDINAL_POSITION");
            if (!rows) return false;
            RowCursor row(rows.get());
            for (std::uint64_t r = 1; row.seek(r); ++r) {
                Column c;
                c.name = std::string(row.value(0));
                if (hasLineBreak(c.name)) {
                    refuse(kBadArgument, "a column name of " + t + " holds a line break");
                    return false;
                }
                c.sql = SqlName(c.name);
                c.generated = row.value(1) == "ALWAYS";
                c.dataType = AsciiLower(row.value(2));
                c.textual = isTextType(c.dataType);
                // Generated columns are computed again on restore; they take no value.
                if (!c.generated) columns.push_back(std::move(c));
            }
        }
        std::vector<std::size_t> key;  // positions in `columns`
        {
            const StoredResult rows = storeRows(
                "SELECT INDEX_NAME, COLUMN_NAME, SUB_PART, INDEX_TYPE, NULLABLE FROM information_schema.STATISTICS" +
                where + " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME, SEQ_IN_INDEX");
            if (!rows) return false;
            RowCursor row(rows.get());
            std::string current;
            std::vector<std::size_t> parts;
            bool usable = false;
            auto settleIndex = [&] {
                if (usable && !parts.empty() && key.empty()) key = parts;
            };
            for (std::uint64_t r = 1; row.seek(r); ++r) {
                const std::string index(row.value(0));
                if (index != current) {
                    settleIndex();
                    current = index;
                    parts.clear();
                    usable = true;
                }
                const std::string col(row.value(1));
                auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == col; });
                // A full-length B-tree key of NOT NULL columns whose values page exactly.
                if (it == columns.end() || !row.isNull(2) || row.value(3) != "BTREE" || !row.value(4).empty() ||
                    !pagesByValue(it->dataType))
                    usable = false;
                else
                    parts.push_back(static_cast<std::size_t>(it - columns.begin()));
            }
            settleIndex();
        }

        block.assign(dump::kBegin);
        block += t;
        block += dump::kEol;
        if (structure) {
            const std::string definition = CreateInfo(Value(t));
            if (definition.empty()) return false;
            block += std::string(dump::kDropTable) + tsql + std::string(dump::kEol);
            block += definition;
            block += dump::kEol;
        }
        pipe->text(block);

        // The rows, page by page: by key where there is one, else by position in a full order.
        std::string columnList;
        for (const Column& c : columns) {
            if (!columnList.empty()) columnList += ",";
            columnList += c.sql;
        }
        std::string order;
        std::vector<std::string> keyNames;
        if (!key.empty()) {
            for (const std::size_t k : key) keyNames.push_back(columns[k].sql);
            for (const std::string& k : keyNames) order += (order.empty() ? "" : ",") + k;
        } else {
            for (const Column& c : columns)
                order += (order.empty() ? "" : ",") + (c.textual ? "CAST(" + c.sql + " AS BINARY)" : c.sql);
        }
        const std::string select = "SELECT " + columnList + " FROM " + tsql;
            auto shape = std::make_shared<TableShape>();
        shape->prefix = "INSERT INTO " + tsql + " (" + columnList + ") VALUES ";
        std::string after;  // the condition for the next page by key
        unsigned long long offset = 0, done = 0;
        bool hasRows = false;
        while (!columns.empty() && !cancel) {
            std::string sql = select;
            if (!after.empty()) sql += " WHERE " + after;
            sql += " ORDER BY " + order + " LIMIT ";
            sql += key.empty() ? std::to_string(offset) + ", " + std::to_string(size) : std::to_string(size);
            StoredResult page = storeRows(sql);
            if (!page) return false;
            const std::uint64_t rows = MYSQLNUMROWS(page.get());
            if (rows == 0) break;
            if (!hasRows) {
                hasRows = true;
                for (const FieldStructure& f : MYSQLRESULTSTRUCTURE(page.get(), true, hMysql_))
                    shape->forms.push_back(dump::FormOf(f.type, f.charsetNr));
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
                block += "LOCK TABLES " + tsql + " WRITE;" + std::string(dump::kEol);
                pipe->text(block);
            }
            // The page's size, and its last row.
            std::size_t bytes = 0;
            RowCursor last(page.get());
            for (std::uint64_t r = 1; r <= rows && last.seek(r); ++r)
                for (unsigned c = 0; c < last.columns(); ++c) bytes += last.value(c).size();
            if (!key.empty()) {
                // The next page starts after the key of this one's last row.
                if (!last.seek(rows)) break;
                std::vector<std::string> values;
                for (const std::size_t k : key) {
                    std::string v;
                    dump::AppendValue(v, shape->forms[k], last.value(static_cast<unsigned>(k)));
                    values.push_back(std::move(v));
                }
                after = afterKey(keyNames, values);
            }
            // A large page is written alone: no other page is held while it is.
            const bool large = bytes > kLargePage;
            if (large) pipe->drain();
            pipe->page(std::move(page), shape);
            if (large) pipe->drain();
            pipe->reap();
            if (pipe->failed()) return fileFailed();
            done += rows;
            if (bOnBackUp) bOnBackUp(5, {Value(t), Value(done), rowCount});
            if (rows < static_cast<std::uint64_t>(size)) break;
            offset += static_cast<unsigned long long>(size);
        }
        if (cancel) break;
        pipe->endRows();
        block.clear();
        block += dump::kEol;
        block += dump::kUnlock;
        block += dump::kEol;
        block += dump::kEol;
        block += std::string(dump::kEnd) + t + std::string(dump::kEol);
        block += dump::kEol;
        block += dump::kEol;
        pipe->text(block);
        if (pipe->failed()) return fileFailed();
    }
    pipe->drain();
    pipe->reap();
    if (pipe->failed()) return fileFailed();

    // --- the end: the snapshot closes and the session is as it was, then the file ---
    inSnapshot = false;
    const bool committed = SqlQuery("COMMIT");
    changed = false;
    const bool putBack = SqlQuery(session.restoreText(hMysql_));
    pipe.reset();
    if (cancel) {
        out.discard();
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }
    if (!committed || !putBack) return false;
    out.write(IsEmpty(footer) || !footer.isText() ? defaultFooter() : footer.asText());
    if (out.failed()) return fileFailed();
    if (bOnBackUp) bOnBackUp(3, {file});
    if (cancel) {
        out.discard();
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }
    if (!out.commit()) return fileFailed();
    return true;
}

}  // namespace vardane

// TVardaneQry: one SELECT, its parsed clauses and its whole result set in memory on one server
// object, walked like a table one row at a time: navigation, typed field access, editing with
// write-back, and the parsing and building of the SELECT text.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vardane/binding.h"
#include "vardane/server.h"
#include "vardane/value.h"

namespace vardane {

class TVardaneQry;

// One copy of the current row, as a hash from field key ("_" and the column name folded by
// V_LOWERCASE) to a Value. Keys match without letter case in the case-insensitive mode.
// A view into its query object, tied to it: it cannot be copied, and a reference to it must
// not outlive the query.
class RowCopy {
public:
    RowCopy(const RowCopy&) = delete;
    RowCopy& operator=(const RowCopy&) = delete;
    [[nodiscard]] bool contains(std::string_view key) const;
    // The value under the key, nil when the key is not there.
    [[nodiscard]] Value get(std::string_view key) const;
    // Stores a value under an existing key; false (and nothing stored) when the key is not there.
    bool set(std::string_view key, const Value& value);
    // The keys of the current result, in column order.
    [[nodiscard]] std::vector<std::string> keys() const;

private:
    friend class TVardaneQry;
    RowCopy(TVardaneQry& q, bool old) : q_(&q), old_(old) {}
    TVardaneQry* q_;
    bool old_;
};

// The current row of a row loop (TVardaneQry::Rows), read by position or by name as FieldGet
// reads it: `row["name"]`, `row[1]`. A view of its query's current row, tied to the query:
// it cannot be copied, and must not outlive the loop.
class QueryRow {
public:
    QueryRow(const QueryRow&) = delete;
    QueryRow& operator=(const QueryRow&) = delete;
    // FieldGet of the column (a position or a name): the typed value, nil on error (reported).
    Value operator[](const Value& column) const;
    // The number of this row (the query's RecNo()).
    [[nodiscard]] std::uint64_t RecNo() const noexcept;
    [[nodiscard]] TVardaneQry& query() const noexcept { return *q_; }

private:
    friend class RowLoop;
    QueryRow() = default;
    TVardaneQry* q_ = nullptr;
};

// The rows of a query for a range-for: `for (auto& row : q->Rows())`. See TVardaneQry::Rows.
class RowLoop {
public:
    class iterator {
    public:
        using value_type = QueryRow;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;
        iterator() = default;
        iterator(iterator&&) noexcept;
        iterator& operator=(iterator&&) noexcept;
        QueryRow& operator*() const noexcept { return row_; }
        // Makes the next row current.
        iterator& operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.done_; }

    private:
        friend class RowLoop;
        mutable QueryRow row_;
        std::uint64_t at_ = 0;  // the row the loop is on, counted by the loop itself
        bool done_ = true;
    };
    // Makes row 1 current (none: the loop is empty).
    [[nodiscard]] iterator begin();
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend class TVardaneQry;
    explicit RowLoop(TVardaneQry& q) : q_(&q) {}
    TVardaneQry* q_;
};

class TVardaneQry : public QueryLink {
public:
    using RowCallback = std::function<void(TVardaneQry&)>;
    using FillCallback = std::function<void(const Value& row)>;
    // Run after a page change: false after NextPage, true after PrevPage.
    using PageCallback = std::function<void(bool backwards)>;

    // A query on the server object: it takes the next query number, registers itself and, when
    // a text is given, loads it. nullptr without a server object. A failing text leaves an
    // empty query (its error has been reported).
    [[nodiscard]] static std::unique_ptr<TVardaneQry> New(const Value& text, TVardaneSrv* server);
    // A query object on no server object, for cutting and building SELECT texts (BuildDatas,
    // BuildQuery) without a connection; loading, moving and writing fail on it as on a query
    // whose server object is gone.
    [[nodiscard]] static std::unique_ptr<TVardaneQry> Detached();
    TVardaneQry(const TVardaneQry&) = delete;
    TVardaneQry& operator=(const TVardaneQry&) = delete;
    // Leaves the registry and releases the result, as End does.
    virtual ~TVardaneQry();

    // --- the SELECT and its clauses, and callbacks (the caller may change them) ---
    Value aColumns = Value::array();  // select list, one element per comma-separated part
    Value aTables = Value::array();   // FROM list, one element per comma-separated part
    RowCallback bBof;                  // run by Skip when a move ends at or before the first row
    RowCallback bEof;                  // run by Skip when a move ends at or after the last row
    FillCallback bOnFillArray;         // default row callback of FillArray
    PageCallback bOnChangePage;        // run after a page change
    Value cQuery;                      // the SELECT text that LoadQuery runs
    Value cWhere = "";                 // clauses without their keywords
    Value cGroup = "";
    Value cHaving = "";
    Value cOrder = "";
    Value cLimit = "";
    Value cExt;                        // text before the first keyword, appended when building
    RowCopy hOldRow{*this, true};      // the current row as last loaded
    RowCopy hRow{*this, false};        // the current row as the caller sees and changes it
    // Off (the default): Save and Delete find the row read by its key alone (see Save). On:
    // only while every column still holds the value read, by the key and all old values; a
    // row changed or deleted beside the query is then a conflict (kRowConflict), not written.
    bool lCheckConflict = false;

    // --- state the object relies on (read-only) ---
    // One field structure per column of the current result (empty until a result is stored).
    [[nodiscard]] const std::vector<FieldStructure>& aStructure() const noexcept { return aStructure_; }
    [[nodiscard]] long nFCount() const noexcept { return static_cast<long>(aStructure_.size()); }
    [[nodiscard]] std::uint64_t nRecCount() const noexcept { return nRecCount_; }
    [[nodiscard]] std::uint64_t nRecNo() const noexcept { return nRecNo_; }
    [[nodiscard]] long nQryId() const noexcept { return nQryId_; }
    [[nodiscard]] bool lAppend() const noexcept { return lAppend_; }  // the current row is a blank row that Save inserts
    // The owning server object; nullptr once it is gone.
    [[nodiscard]] TVardaneSrv* oServer() const noexcept;
    // The stored result, 0 (or none) when the query holds none.
    [[nodiscard]] ResultHandle hResult() const noexcept { return hResult_; }
    // Paging: on after SetPages; rows per page, rows of the unpaged SELECT, pages, the offset
    // and the number of the current page.
    [[nodiscard]] bool lPagination() const noexcept { return lPagination_; }
    [[nodiscard]] long long nPageStep() const noexcept { return nPageStep_; }
    [[nodiscard]] long long nTotalRows() const noexcept { return nTotalRows_; }
    [[nodiscard]] long long nMaxPages() const noexcept { return nMaxPages_; }
    [[nodiscard]] long long nCurrentLimit() const noexcept { return nCurrentLimit_; }
    [[nodiscard]] long long nCurrentPage() const noexcept { return nCurrentPage_; }

    // --- loading and navigation ---
    // Runs cQuery: parses it into the clause members unless told not to, sends it and on
    // success stores its rows (row 1 current). A failing statement leaves the result, the rows
    // and the current row as they were (the clauses are those of the text). When the server
    // object reconnects, every open query runs its cQuery again as it stands: the text is not
    // rebuilt from the clauses (a keyword scan cannot always give it back whole), and a query
    // whose own load met the lost connection is left to that load, which sends its text once
    // on the new connection. Every load that stores a result empties both copies of the row
    // (hRow, hOldRow): the keys of an earlier result and the values put with FieldPut are gone.
    void LoadQuery(bool parse = true);
    // Makes row n current (default: the current row again) and returns nRecNo; a move past
    // either end keeps the first or last row current and shows it in the flags. Reading a
    // stored row ends a blank row (lAppend). 0 (internal error 9014) when the query holds no
    // result.
    std::uint64_t GetRow(const Value& n = {});
    std::uint64_t GoTo(std::int64_t n) { return GetRow(Value(static_cast<long long>(n))); }
    std::uint64_t GoTop() { return GetRow(Value(1)); }
    std::uint64_t GoBottom() { return GetRow(Value(static_cast<unsigned long long>(nRecCount_))); }
    // Moves n rows (negative: back) and returns the rows actually moved; runs bEof and bBof
    // when the move ends at an end. Any count past an end (INT64_MAX included) lands there.
    std::int64_t Skip(std::int64_t n = 1);
    [[nodiscard]] bool Bof() const noexcept { return lBof_; }
    [[nodiscard]] bool Eof() const noexcept { return lEof_; }
    [[nodiscard]] std::uint64_t RecNo() const noexcept { return nRecNo_; }
    [[nodiscard]] std::uint64_t LastRec() const noexcept { return nRecCount_; }
    [[nodiscard]] std::uint64_t RecCount() const noexcept { return LastRec(); }
    // The rows for a range-for, beside Skip and Eof: `for (auto& row : q->Rows())` visits row 1
    // to the last, each made current in turn (as GoTo makes it: changes not saved are gone),
    // and runs neither bBof nor bEof. The loop counts its own rows: a Save in its body, which
    // loads the query again, goes on with the next row number of the new result. Afterwards
    // the record pointer is on the last row with Eof() true (as after FillArray), or, after a
    // break, on the row of the break; on an empty result the loop runs no step and leaves
    // RecNo() 1 with Bof() and Eof() true; without a result it runs none and reports 9014.
    [[nodiscard]] RowLoop Rows() { return RowLoop(*this); }
    // Leaves the server object's registry and releases the result. Harmless twice.
    void End();
    void CheckError(const Value& nError = {});

    // --- fields ---
    // Position of the first column with that name (folded by V_LOWERCASE); 0 and internal error
    // 9012 when there is none.
    long FieldPos(const Value& name);
    // Name of the column at a position; "" and internal error 9011 when out of range.
    std::string FieldName(long position);
    // The typed value of a column (position or name) in the current row; nil on error. SQL
    // NULL reads as the blank value of the column's type (0, "", the empty date, false).
    Value FieldGet(const Value& column);
    // True when the column (position or name) of the current row holds SQL NULL: as read, or
    // since SqlNull() was put into it. False for a value put there, a blank row, no row, or an
    // unknown column (a name is reported as FieldPos reports it).
    bool FieldIsNull(const Value& column);
    // Column metadata; the defaults ("U", "U", 0, 0) when the reference finds no column.
    std::string FieldType(const Value& column);
    Value FieldMySqlType(const Value& column);
    long FieldLen(const Value& column);
    long FieldDec(const Value& column);
    [[nodiscard]] long FCount() const noexcept { return nFCount(); }
    // Fills the row store with blank values for an insert by the next Save; nullptr and
    // internal error 9015 when the query is not over exactly one table.
    TVardaneQry* GetBlankRow();
    // The rows from the current one to the last, as lists of typed values; leaves the last row
    // current with Eof() true.
    Value FillArray(const FillCallback& onRow = {});

    // --- editing ---
    // Puts a value into the current copy of the row; texts are trimmed (binary columns never).
    // SqlNull() fits every column: Save writes NULL (FieldGet then reads the blank value and
    // FieldIsNull true); nil keeps its own meaning.
    // Returns the stored value, nil when the column is unknown or the value's type differs
    // from the column's. A column with no table column behind it (an expression, an
    // aggregate) cannot be written: nil, and internal error 9035.
    Value FieldPut(const Value& column, const Value& value);
    // Writes the changed columns back (or inserts the blank row), then reloads. It writes the
    // table that the server reports for the result's columns (its database and name, beneath
    // any alias), each column under its name in that table. The row read is
    // found by its primary key when the result shows all of it, else by a one-column unique
    // key that holds a value, else by all its values exactly as read (LIMIT 1); texts are
    // matched by their characters, not by the collation. With lCheckConflict the key and all
    // values read must match. False, after a report, when nothing was written: nothing
    // changed, not one table (9016: also a join, a UNION or a derived table, or columns of
    // several tables), no server object or result (9014), a change in a column with no table
    // column behind it, or such a column where the row is found by all its values (9035), the
    // query loaded again (a reconnect) while the row was being found (9029), the statement
    // failed, or there is no row read to update or the statement matched none (the row is
    // gone: kRowNotFound; with lCheckConflict changed or gone: kRowConflict). On failure the
    // changes stay in the current copy, except after 9029, which has reloaded the query.
    bool Save();
    // Save for a loop over the rows: writes the changed columns of the row read as Save does,
    // then reads only that row again by its key (the written values of the key included) and
    // keeps it current: RecNo(), Bof() and Eof() stay, so that `FieldPut; SaveRow; Skip` walks
    // on. Its values are those the server now holds, also when moving away and back; the other
    // rows stay as loaded, and the next load ends it all (Seek too finds the row by its values
    // as read again). Refused (kNoRowKey, nothing written) when the result shows no
    // key of its table: a whole primary key, or a one-column unique key that holds a value.
    // A blank row (GetBlankRow) is inserted as Save inserts it, and the query loads again.
    // False when nothing was written (as Save), or when the row, written, could not be read
    // again (reported: the statement failed, or kRowNotFound); the query then holds the row
    // as it was read.
    bool SaveRow();
    // Deletes the current row (found as Save finds it), or every row of the table, then
    // reloads. True without a statement when there is no row read (an empty result, a blank
    // row). False, after a report, when refused as Save is, when the statement failed, or when
    // it matched no row.
    bool Delete(bool all = false);
    bool Zap() { return Delete(true); }
    // Condition over the key columns' old values ("" when there is none; see Save for what
    // counts as a key), a text key compared by its characters as well. For a select list
    // other than «*» the table is asked for its key.
    std::string MakePrimaryKeyWhere();
    // Condition over every column's old value, each compared in a form that finds exactly the
    // value read (NULL, and a nil or empty date put into the old copy, with IS NULL; texts
    // untrimmed and, in a column with a collation, also by their characters as utf8mb4 bytes;
    // a BIT by its bits, a FLOAT by its text). Column names are quoted where they must be.
    std::string BuildDataWhere();
    // The current value of the column equals its old value exactly. (Save writes a column when
    // its current value differs from the old copy's, texts of a text column compared without
    // their trailing blanks, binary columns byte for byte.)
    bool IsEqual(std::string_view name);
    // Builds cQuery from the clause members and loads it (without parsing unless told).
    std::string Refresh(bool parse = false);
    // Sends a message by name that is not a method: reads the column of that name from the
    // current copy of the row; with a value other than nil, writes it there. An unknown name
    // raises «Message not found» (BASE/1004 for a read, 1005 for a write) and gives nil.
    Value Message(std::string_view name);
    Value Message(std::string_view name, const Value& value);

    // --- paging, filters and seek ---
    // Changes one clause (1 WHERE, 2 GROUP BY, 3 HAVING, 4 ORDER BY, 5 LIMIT), rebuilds cQuery
    // from the clause members and, unless told not to, loads it without parsing the text again;
    // returns the clause's former value (nil for another clause number). A clause 1 to 4 takes
    // a text or nil (else internal error 9027, nothing changes, nil); a LIMIT a text or a number
    // (another value keeps it). A failing load is reported and keeps the former rows, while
    // cQuery and the clauses hold the new text.
    Value SetNewFilter(long clause, const Value& value, bool reload = true);
    Value SetWhere(const Value& value, bool reload = true) { return SetNewFilter(1, value, reload); }
    Value SetGroup(const Value& value, bool reload = true) { return SetNewFilter(2, value, reload); }
    Value SetHaving(const Value& value, bool reload = true) { return SetNewFilter(3, value, reload); }
    Value SetOrder(const Value& value, bool reload = true) { return SetNewFilter(4, value, reload); }
    Value SetLimit(const Value& value, bool reload = true) { return SetNewFilter(5, value, reload); }
    // Switches paging on with pages of `size` rows (default 100), counts the rows of the SELECT
    // without its limit and loads the first page; bOnChangePage is not run. A size that is not
    // a whole number of at least 1 is refused (internal error 9027) and paging stays as it was;
    // so it does when the count fails (reported).
    void SetPages(const Value& size = {});
    // Counts again and moves `pages` pages on (back); past the last page it shows the last
    // nPageStep() rows, before the first the first page. With `reload` the page is loaded and,
    // when it loaded, bOnChangePage runs (false on, true back); without, only cLimit and cQuery
    // change. Nothing happens before SetPages, nor when the count fails (reported).
    void NextPage(long long pages = 1, bool reload = true);
    void PrevPage(long long pages = 1, bool reload = true);
    // Finds the first row (from `first` to `last`, 1-based, both included; nil: from the first,
    // to the last) whose column (position or name) holds the value, letter case aside; in prefix
    // mode one that begins with it. The value is compared as text by its own type (a number on
    // a number column with the column's decimals, a date as YYYY-MM-DD, a logical as 1 or 0,
    // nil and the empty date as the empty value; a TIMESTAMP column by its text as the server
    // sends it, YYYY-MM-DD hh:mm:ss). Makes the row current unless `move` is false
    // and returns it. When none matches (or the column is unknown, reported) the current row
    // is read again, discarding changes not yet saved, and its number is returned. Sends no
    // statement and never raises an error of its own. Found() tells the two outcomes apart.
    std::uint64_t Seek(const Value& value, const Value& column, const Value& first = {}, const Value& last = {},
                       bool prefix = false, bool move = true);
    // Whether the last Seek found a row (false before the first Seek): its result alone is the
    // current row number either way.
    [[nodiscard]] bool Found() const noexcept { return lFound_; }

    // --- parsing and building ---
    // Cuts a SELECT text (default cQuery) into the clause members. Every parse starts from empty
    // clauses (aColumns, aTables, the five clause texts and cExt), so a text parsed again gives
    // the same clauses. Keywords (SELECT, FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT, DESC,
    // ASC; any letter case) count only as whole words, and words are cut at spaces only: a
    // keyword joined to other characters («(SELECT», «a,FROM», «'from») or to a tab or a line
    // break is no keyword. The scan is no SQL parser: a keyword that stands as a word inside a
    // subquery or a quoted text cuts there too.
    void BuildDatas(const Value& text = {});
    // Stores the clause values in the members and returns the SELECT built from them.
    std::string BuildQuery(ValueList columns = {}, ValueList tables = {}, const Value& where = {},
                           const Value& group = {}, const Value& having = {}, const Value& order = {},
                           const Value& limit = {}, const Value& trailing = {}, const Value& rollup = {});
    [[nodiscard]] bool IsSingleTable() const;
    [[nodiscard]] bool IsCommand() const;

private:
    friend class RowCopy;
    TVardaneQry() = default;

    // What the server object calls.
    [[nodiscard]] long LinkId() const noexcept override { return nQryId_; }
    void LinkRelease() noexcept override { releaseResult(); }
    // After a reconnect: runs cQuery again as it stands (see LoadQuery).
    void LinkRefresh() override;

    // One field key of the row store: the column it reads from and the values put over it.
    struct Slot {
        std::string key;
        std::size_t column;  // 0-based column whose stored value the key holds
        Value current, old;
        bool currentSet = false, oldSet = false;  // else the value comes from the stored row
    };

    // Paging: the page size of a SetPages argument (reported and none when out of range), the
    // count of rows and pages, the LIMIT text of the current page (loaded with `reload`; true
    // when it loaded), and one move on or back.
    [[nodiscard]] std::optional<long long> pageSizeOf(const Value& size);
    bool countPages();
    bool loadPage(bool reload);
    void movePage(long long pages, bool reload, bool backwards);
    // The ORDER BY of a paged text: the caller's order with the table's key after it, where the
    // order needs it and the table has one (see paging.cpp); and whether an order already
    // names every column of that key.
    [[nodiscard]] Value pageOrder();
    [[nodiscard]] bool orderHoldsKey(std::string_view order) const;
    // The text that Seek looks for in a column; none for a value that no column holds.
    [[nodiscard]] std::optional<std::string> seekText(const Value& value, std::size_t position) const;
    // The first row from `from` to `to` (0: the last) whose column matches the text (MYSEEK),
    // a row that SaveRow read again by its values as read again; 0 for none.
    [[nodiscard]] std::uint64_t seekRows(std::size_t column, std::string_view text, std::uint64_t from, std::uint64_t to,
                                         bool prefix) const;

    // Save and SaveRow: with `keepRow` the row written is read again (reReadRow) in place of
    // a load of the whole result.
    bool save(bool keepRow);
    bool reReadRow(TVardaneSrv& server);
    // A stored row's value as the server sent it, or as SaveRow read it again.
    [[nodiscard]] std::string_view storedText(unsigned column) const noexcept {
        return rowOverride_ ? std::string_view(rowOverride_->text[column]) : cursor_.value(column);
    }
    [[nodiscard]] bool storedNull(unsigned column) const noexcept {
        return rowOverride_ ? rowOverride_->null[column] != 0 : cursor_.isNull(column);
    }
    friend class RowLoop;

    void releaseResult() noexcept;
    void raiseInternal(long code, const Value& extra = {});
    void resetRowStore();
    // The row move of GetRow and Skip once a result is held (it raises nothing); inline in
    // query.cpp, its only user.
    inline std::uint64_t moveTo(long long want);
    // FieldGet beyond its common case (a stored value of a column that exists), with every
    // check and report, marked in the call chain.
    [[nodiscard]] Value fieldGetChecked(const Value& column);
    // The position of the column a name finds, 0 for none; nothing is reported. positionOf
    // (inline in query.cpp, for FieldGet) tries the name that usually comes next, then
    // lookUpName, which finds any.
    [[nodiscard]] inline long positionOf(const Value& name);
    [[nodiscard]] long lookUpName(const Value& name);
    [[nodiscard]] std::string foldKey(std::string_view key) const;
    [[nodiscard]] Slot* findSlot(std::string_view key);
    [[nodiscard]] const Slot* findSlot(std::string_view key) const;
    [[nodiscard]] Value slotValue(const Slot& s, bool old) const;
    // The column of a slot held SQL NULL as read (or the old copy was given nil or SqlNull()).
    [[nodiscard]] bool readNull(const Slot& s) const;
    // Stores a value under the key of a column in both copies.
    void SetData(std::size_t position, const Value& value);
    // Types a value for the column at a 1-based position.
    [[nodiscard]] Value VerifyValue(std::size_t position, const Value& value) const;
    [[nodiscard]] Value typedStored(std::size_t position) const;
    // The same, defined inline in query.cpp (and used only there), so that FieldGet's common
    // case compiles into one piece with it.
    [[nodiscard]] inline Value typeStoredValue(std::size_t position) const;
    [[nodiscard]] long FieldToNum(const Value& column);
    [[nodiscard]] int width(std::size_t position) const;
    [[nodiscard]] std::string escapedLiteral(const Value& v, const Value& letter);
    // The table that Save and Delete write, as SQL text: the database and table that the
    // server reports for the result's columns (beneath aliases), quoted where needed; the FROM
    // element as written when no column has a table. "" when not on a single table.
    [[nodiscard]] std::string tableName() const;
    // The condition that finds the row read: its key (and all its old values with the
    // conflict check), else all its old values with LIMIT 1. `ok` turns false (and "" comes
    // back) when the table could not be asked for its key.
    [[nodiscard]] std::string condition(bool& ok);
    [[nodiscard]] std::string keyWhere(bool& ok);
    // The columns that identify the row read: the primary key when the result shows all of
    // it, else a one-column unique key that holds a value in this row; none otherwise.
    [[nodiscard]] std::vector<std::size_t> keyColumns(bool& ok);
    [[nodiscard]] bool primaryKeyShown(bool& ok);
    // One column compared with its old value, for the key or the data condition.
    [[nodiscard]] std::string conditionTerm(std::size_t position, bool key);
    // The SQL text of a column's name: its name in its table as the server reports it (an
    // alias names the column beneath it), quoted where a bare name would not read back the
    // same; for a column with no table column behind it, which is never written, its name.
    [[nodiscard]] std::string tableColumn(std::size_t position) const;
    // Before a write that names the row read, once its condition is built: false (reported)
    // when the query was loaded again meanwhile (9029), or when the row is found by all its
    // values and a column is no column of the table (9035). `what` names the write.
    [[nodiscard]] bool rowFound(std::uint64_t loads, std::string_view what);
    // After a write meant for the row read: false (internal error kRowNotFound, kRowConflict
    // with the conflict check) when the statement matched no row.
    [[nodiscard]] bool rowWritten(TVardaneSrv& server);

    std::weak_ptr<TVardaneSrv* const> server_;  // expires with the server object
    std::vector<FieldStructure> aStructure_;
    std::uint64_t nRecCount_ = 0;
    std::uint64_t nRecNo_ = 0;
    long nQryId_ = 0;
    bool lBof_ = true;
    bool lEof_ = true;
    bool lAppend_ = false;
    bool lPagination_ = false;
    bool lFound_ = false;  // the last Seek found a row
    long long nPageStep_ = 0;
    long long nTotalRows_ = 0;
    long long nMaxPages_ = 0;
    long long nCurrentLimit_ = 0;
    long long nCurrentPage_ = 0;
    // The key that orders paged rows, found for the FROM text `from` (as the built text names
    // it): the primary key or a unique key without NULL; no columns when the table has neither
    // or the FROM text is more than one table and its alias.
    struct PageKey {
        bool known = false;
        bool primary = false;
        std::string from, db, table, alias;
        std::vector<std::string> columns;
    } pageKey_;

    ResultHandle hResult_;
    RowCursor cursor_;
    // Rows that SaveRow read again (row number -> values; until the next load), and the one of
    // the current row, if it is one of them.
    struct StoredRow {
        std::vector<std::string> text;
        std::vector<char> null;
    };
    std::unordered_map<std::uint64_t, StoredRow> reread_;
    const StoredRow* rowOverride_ = nullptr;
    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::size_t> slotIndex_;  // folded key -> slot
    std::vector<std::size_t> columnSlot_;                     // column -> slot of its key
    std::unordered_map<std::string, long> namePos_;           // column name -> first position
    bool caseSensitiveKeys_ = false;
    bool rowsLoaded_ = false;  // the stored row holds the current values
    bool loading_ = false;     // LoadQuery is sending the text: a reconnect on the way leaves it to that load
    // How each column's stored text is typed, worked out once per result (see typedStored).
    struct ColumnTyping {
        enum class Kind : std::uint8_t { Number, Real, Logical, Date, Text, Memo, Bytes, Other } kind;
        int type;            // the MySQL column type
        std::size_t width;   // characters a text is padded to (0: none)
        bool countChars;     // the width counts UTF-8 characters, not bytes
    };
    std::vector<ColumnTyping> typing_;
    mutable std::vector<ValueReuse> reuse_;  // per column: text storage reused row after row
    // Names met by FieldGet and FieldPos, as written, with the position each found, so that a
    // name asked for again is not folded and looked up again; valid for this result and the
    // case mode it was found in. The name is held as the caller's Value: while it is held its
    // text can neither change nor go, so the same text object is the same name.
    struct NameHit {
        Value name;
        long position;
    };
    std::vector<NameHit> nameHits_;
    std::size_t nextNameHit_ = 0;   // where the next name is looked for first
    bool nameHitsCaseSensitive_ = false;
    std::uint64_t loads_ = 0;   // results stored so far (a write notices a load while it is built)
    int primaryKeyShown_ = -1;  // the result shows the table's whole primary key: 1 yes, 0 no, -1 not known yet
};

// A SELECT text from clause values; every argument optional. Column and table names are
// folded by V_LOWERCASE, the clause texts used as they are. An empty column list gives "*".
std::string BUILDQUERY(const ValueList& columns = {}, const ValueList& tables = {}, const Value& where = {},
                       const Value& group = {}, const Value& having = {}, const Value& order = {},
                       const Value& limit = {}, const Value& trailing = {}, const Value& rollup = {});
// The parts of a text cut at every comma, untrimmed ("" gives one empty part).
Value ARRAYFROMSQLSTRING(const Value& text);

}  // namespace vardane

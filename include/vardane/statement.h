// TVardaneStmt: a server-side prepared statement of a server object. Its text holds "?"
// placeholders; each execution binds a list of Values to them by their type, so that no value
// ever goes into SQL text, and a statement that returns rows is read row by row with the
// typing of a query object's fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vardane/binding.h"
#include "vardane/server.h"
#include "vardane/value.h"

namespace vardane {

// Made by TVardaneSrv::Prepare; the caller owns it. It owns its client-library statement and
// releases it exactly once: in its destructor, or earlier when its server object closes the
// connection (End, a reconnect, the server object's destruction). From then on it is invalid:
// Execute refuses with internal error 9039 (reported through the server object's CheckError;
// without a server object it only returns false) and never runs on a new connection.
class TVardaneStmt {
public:
    TVardaneStmt(const TVardaneStmt&) = delete;
    TVardaneStmt& operator=(const TVardaneStmt&) = delete;
    ~TVardaneStmt();

    // Binds one Value to each placeholder and runs the statement: a text as its bytes (zero
    // bytes kept, never trimmed), an integer as a 64-bit integer, a number with decimals or
    // exact digits as its decimal digits (no binary rounding; a number whose decimals would
    // round its double goes as that double), another floating-point number as a double, a date as a date (the empty date as NULL), a logical as 1 or 0, nil and
    // SqlNull() as NULL. Rows it returns are stored and read with Fetch. False, after a
    // report: a value count other than ParamCount() or a value that cannot be bound (9027; an
    // array, hash, callback or object), a NaN or infinite number (9037), all refused before
    // anything is sent; an invalid statement (9039); the server's refusal. A lost connection
    // reconnects as every statement does (9029 then), which makes the statement invalid.
    bool Execute(const ValueList& values = {});
    // Rows the last execution changed, inserted or deleted; -1 before one, or when unknown.
    [[nodiscard]] long long AffectedRows() const noexcept { return affected_; }
    // The AUTO_INCREMENT value the last execution generated (0: none).
    [[nodiscard]] std::uint64_t InsertId() const noexcept { return insertId_; }
    // The number of placeholders.
    [[nodiscard]] unsigned ParamCount() const noexcept { return params_; }
    // True while the statement can run: it still belongs to its server object's connection.
    [[nodiscard]] bool IsValid() const noexcept { return static_cast<bool>(h_); }
    // The prepared text.
    [[nodiscard]] const Value& cQuery() const noexcept { return text_; }

    // --- the rows of the last execution ---
    // Moves to the next stored row (the first after Execute); false when none is left (then
    // no row is current).
    bool Fetch();
    // Rows the last execution stored (0 for a statement without rows).
    [[nodiscard]] std::uint64_t RecCount() const noexcept { return rows_; }
    // One description per column of the rows (empty for a statement without rows).
    [[nodiscard]] const std::vector<FieldStructure>& aStructure() const noexcept { return structure_; }
    [[nodiscard]] long FCount() const noexcept { return static_cast<long>(structure_.size()); }
    // Position of the first column with that name (folded by V_LOWERCASE); 0 when none.
    [[nodiscard]] long FieldPos(const Value& name) const;
    // The value of a column (position or name) of the current row, typed by its column as a
    // query object's FieldGet types it: numbers (integers exact, DECIMAL by its digits), TINYINT
    // and BIT as logicals, DATE as dates, other columns as text (CHAR and VARCHAR padded to the
    // column's width; bytes of binary columns as they are). SQL NULL reads as the blank value of
    // the type (0, false, the empty date, ""). Nil without a current row or for an unknown
    // column (no report).
    [[nodiscard]] Value FieldGet(const Value& column) const;
    // True when the column of the current row is SQL NULL; false without a current row or for
    // an unknown column.
    [[nodiscard]] bool FieldIsNull(const Value& column) const;

private:
    friend class TVardaneSrv;
    TVardaneStmt(TVardaneSrv& server, Value text, StatementHandle h);
    // Called by the server object before it closes the connection: releases the statement.
    void release() noexcept;
    // Reports the failure of a statement call through the server object's CheckError: the
    // connection's error where it holds one, else the statement's.
    static void reportFailure(TVardaneSrv& server, StatementHandle h);
    [[nodiscard]] long position(const Value& column) const;
    void clearRows();

    std::weak_ptr<TVardaneSrv* const> server_;  // expires with the server object
    Value text_;
    StatementHandle h_;
    unsigned params_ = 0;
    long long affected_ = -1;
    std::uint64_t insertId_ = 0;
    std::uint64_t rows_ = 0;
    std::vector<FieldStructure> structure_;
    std::unordered_map<std::string, long> namePos_;  // folded name -> first position
    Value row_;  // the current row as fetched (nil: none)
};

}  // namespace vardane

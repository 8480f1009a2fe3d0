// The texts of the internal error codes, in one table.
#include "vardane/codes.h"

#include <utility>

namespace vardane {

namespace {

// Maps internal error codes to fixed English texts by a linear search of one constant table.
// LibraryError in core/error.cpp looks a text up when it builds an internal record and copies it
// into the record's Text. The pairs are compile-time constants, so a lookup works even while other
// static objects are still being constructed. The order of the entries carries no meaning, but a
// code entered twice would give its first text only.
constexpr std::pair<long, std::string_view> kTexts[] = {
    {kEmptyDatabaseName, "empty database name"},
    {kStructureRowShort, "a table structure row has fewer than 6 elements"},
    {kStructureNotNull, "a table structure row's not-null element is neither logical nor nil"},
    {kPrimaryKeyNotField, "the primary key is not a field of the structure"},
    {kUniqueKeyNotField, "the unique key is not a field of the structure"},
    {kAutoIncrementNotField, "the auto-increment field is not a field of the structure"},
    {kEmptyStatement, "empty statement"},
    {kEmptyLists, "column list and value list empty"},
    {kEmptyTableName, "empty table name"},
    {kListLengths, "column list and value list differ in length"},
    {kUnknownAddColumn, "an add-assignment names a column that the table does not have"},
    {kFieldPosition, "field position out of range"},
    {kFieldName, "unknown field name"},
    {kNoFieldValue, "the row holds no value for the field"},
    {kNoResult, "the query holds no result"},
    {kBlankRowNotOneTable, "a blank row needs a query on a single table"},
    {kSaveNotOneTable, "saving needs a query on a single table"},
    {kNothingToSave, "nothing to save: no field differs from the row as read"},
    {kNoDatabase, "no database selected"},
    {kNotAQuery, "the argument is not a query object"},
    {kBackupFile, "the backup file exists and may not be replaced, or the restore file is missing"},
    {kEmptyTableList, "empty table list"},
    {kDeleteNotOneTable, "deleting needs a query on a single table"},
    {kDeleteFailed, "the delete statement failed"},
    {kEmptyStatementList, "empty statement list"},
    {kMultiQueryAborted, "the statement list was aborted and rolled back"},
    {kNotAnIdentifier, "not a plain identifier; nothing was sent"},
    {kBadArgument, "argument out of range"},
    {kFileFailed, "file error"},
    {kConnectionLost, "the connection was lost and opened again; the statement did not run"},
    {kRowNotFound, "the row read is no longer in the table; nothing was written"},
    {kCharsetMismatch, "the server does not use the connection's character set"},
    {kServerRefusedRow, "the server reported an error"},
    {kCancelled, "cancelled"},
    {kNotReplicated, "the table's engine is not replicated by the cluster (only InnoDB is)"},
    {kNotWritable, "the column has no table column behind it (an expression or an aggregate) and cannot be written; nothing was sent"},
    {kRowConflict, "the row was changed or deleted since it was read; nothing was written"},
    {kNoSqlLiteral, "a NaN or infinite number has no SQL literal; nothing was sent"},
    {kDumpDamaged, "the dump file is damaged or incomplete"},
    {kStatementInvalid, "the prepared statement's connection was ended, lost or opened again; prepare it again; nothing was sent"},
    {kNoRowKey, "the result shows no key of its table to read the row again by; nothing was written"},
    {kRowTooLarge, "a row is larger than the server's max_allowed_packet allows for one statement; nothing was sent"},
    {kTransactionActive, "a transaction guard is active on the connection; nothing was sent"},
    {kTransactionLost, "the connection was lost inside a transaction guard; nothing of it was committed, and no statement is sent until the guard ends"},
};

}  // namespace

// The view returned points into a string literal, so it stays valid for the whole run and the
// caller has nothing to free. Nothing is allocated on the way, so the noexcept holds.
std::string_view InternalErrorText(long code) noexcept {
    // The scan compares entry by entry until one matches. It relies on no order or spacing of the
    // code values, so a new entry can go anywhere in the table.
    for (const auto& [c, text] : kTexts)
        if (c == code) return text;
    // A code without an entry gives an empty view, not an error. LibraryError then leaves Text
    // empty and ownText falls back on the description: with the extra text "x", the exception's
    // own text is "Internal Error x".
    return {};
}

}  // namespace vardane

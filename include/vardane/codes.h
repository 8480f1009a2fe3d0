// The numbers the library works with, named once: its internal error codes (9000 and up) with
// their texts, and the client library's column type numbers and column flag bits that the
// query object reads from a result's description.
#pragma once

#include <string_view>

namespace vardane {

// Internal error codes: an operation of the server or query object that refuses or fails on
// its own sets one in nInternalError and reports it through CheckError as SubSystem
// "TVARDANE" (9001 and 9002 are reported like client-library errors, SubSystem "MYSQL").
enum InternalError : long {
    kEmptyDatabaseName = 9000,     // SelectDB: empty database name
    kStructureRowShort = 9001,     // CreateTable: a structure row has fewer than 6 elements
    kStructureNotNull = 9002,      // CreateTable: a structure row's not-null element is not logical
    kPrimaryKeyNotField = 9003,    // CreateTable: the primary key is not a field of the structure
    kUniqueKeyNotField = 9004,     // CreateTable: the unique key is not a field of the structure
    kAutoIncrementNotField = 9005, // CreateTable: the auto-increment field is not a field
    kEmptyStatement = 9006,        // SqlQuery: empty statement
    kEmptyLists = 9007,            // Insert, Update: column and value list empty
    kEmptyTableName = 9008,        // Insert, Update: empty table name
    kListLengths = 9009,           // Insert, Update: column and value list differ in length
    kUnknownAddColumn = 9010,      // Update: an add-assignment names a column the table lacks
    kFieldPosition = 9011,         // query FieldName: field position out of range
    kFieldName = 9012,             // query FieldPos: unknown field name
    kNoFieldValue = 9013,          // query FieldGet: the row holds no value for the field
    kNoResult = 9014,              // query GetRow: the query holds no result
    kBlankRowNotOneTable = 9015,   // query GetBlankRow: not on a single table
    kSaveNotOneTable = 9016,       // query Save: not on a single table
    kNothingToSave = 9017,         // query Save: nothing differs from the row as read
    kNoDatabase = 9018,            // Backup, GetAutoIncrement: no database selected
    kNotAQuery = 9019,             // GetRowsFromQry: the argument is not a query object
    kBackupFile = 9020,            // Backup: the file exists; Restore: the file is missing
    kEmptyTableList = 9021,        // Backup: empty table list
    kDeleteNotOneTable = 9022,     // query Delete: not on a single table
    kDeleteFailed = 9023,          // query Delete: the delete statement failed
    kEmptyStatementList = 9024,    // MultiQuery: empty statement list
    kMultiQueryAborted = 9025,     // MultiQuery: the run was aborted and rolled back
    // Refusals and failures beyond the original table.
    kNotAnIdentifier = 9026,       // a database, table, column, index or engine name is not a plain identifier
    kBadArgument = 9027,           // an argument out of its range (page size, index kind, port, flags)
    kFileFailed = 9028,            // a file could not be created, written or read
    kConnectionLost = 9029,        // the connection was lost; the statement did not run
    kRowNotFound = 9030,           // query Save, Delete: the row read is no longer in the table
    kCharsetMismatch = 9031,       // the server does not use the connection's character set
    kServerRefusedRow = 9032,      // the server answered a statement with an error row (OPTIMIZE)
    kCancelled = 9033,             // Backup, Restore: the run was cancelled
    kNotReplicated = 9034,         // Restore on a Galera node: a table's engine is not replicated
    kNotWritable = 9035,           // query FieldPut, Save, Delete: a column has no table column behind it
    kRowConflict = 9036,           // query Save, Delete (conflict check on): the row no longer holds the values read
    kNoSqlLiteral = 9037,          // a value has no SQL literal (a NaN or infinite number)
    kDumpDamaged = 9038,           // Restore: the dump file is damaged or incomplete
    kStatementInvalid = 9039,      // a prepared statement's connection was ended, lost or opened again
    kNoRowKey = 9040,              // query SaveRow: the result shows no key to read the row again by
    kRowTooLarge = 9041,           // BulkInsert: a row does not fit in one statement under max_allowed_packet
    kTransactionActive = 9042,     // a transaction guard is active: BEGIN, MultiQuery or a second guard refused
    kTransactionLost = 9043,       // the connection was lost inside a transaction guard: statements refused until it ends
};

// The argument and bound errors that the library raises itself, SubSystem "BASE", as the
// runtime's own codes for these errors.
enum BaseError : long {
    kArgumentError = 1099,  // a value of the wrong kind for its letter (CLIPVALUE2SQL)
    kLowerArgument = 1102,  // V_LOWERCASE: the identifier is not text ("LOWER")
    kLenArgument = 1111,    // settings file: an include that names no file ("LEN"), or nested too deep
    kArrayBound = 1132,     // settings file: a section or key that is not there ("array access")
};

// The text of an internal error code, "" for a number that is none.
[[nodiscard]] std::string_view InternalErrorText(long code) noexcept;

// Client-library error numbers that the library acts on.
enum ClientError : long {
    kServerGone = 2006,     // the connection to the server is gone
    kServerLost = 2013,     // the connection was lost during the query
    kCommandsOutOfSync = 2014,
    kNoConnection = 2000,   // the client library's unknown error, used for "no connection"
};

// Column type numbers of the client library (the type element of a column description).
enum ColumnType : int {
    kTypeDecimal = 0,
    kTypeTiny = 1,
    kTypeShort = 2,
    kTypeLong = 3,
    kTypeFloat = 4,
    kTypeDouble = 5,
    kTypeNull = 6,
    kTypeTimestamp = 7,
    kTypeLongLong = 8,
    kTypeInt24 = 9,
    kTypeDate = 10,
    kTypeTime = 11,
    kTypeDateTime = 12,
    kTypeYear = 13,
    kTypeNewDate = 14,
    kTypeVarchar = 15,
    kTypeBit = 16,
    kTypeNewDecimal = 246,
    kTypeEnum = 247,
    kTypeSet = 248,
    kTypeTinyBlob = 249,
    kTypeMediumBlob = 250,
    kTypeLongBlob = 251,
    kTypeBlob = 252,
    kTypeVarString = 253,
    kTypeString = 254,
    kTypeGeometry = 255,
};

// A column type whose values the server sends as numbers (digits, a point, an exponent).
[[nodiscard]] constexpr bool IsNumberType(int type) noexcept {
    switch (type) {
        case kTypeDecimal:
        case kTypeNewDecimal:
        case kTypeTiny:
        case kTypeShort:
        case kTypeLong:
        case kTypeLongLong:
        case kTypeInt24:
        case kTypeFloat:
        case kTypeDouble:
        case kTypeYear: return true;
        default: return false;
    }
}

// Column flag bits of the client library (the flags element of a column description).
enum ColumnFlag : int {
    kFlagNotNull = 1,
    kFlagPrimaryKey = 2,
    kFlagUniqueKey = 4,
    kFlagMultipleKey = 8,   // part of a non-unique index
    kFlagBlob = 16,
    kFlagUnsigned = 32,
    kFlagZeroFill = 64,
    kFlagBinary = 128,
    kFlagEnum = 256,
    kFlagAutoIncrement = 512,
    kFlagTimestamp = 1024,
    kFlagSet = 2048,
};

// The character set number of binary columns (BLOB, BINARY, VARBINARY, BIT).
inline constexpr int kBinaryCharset = 63;

}  // namespace vardane

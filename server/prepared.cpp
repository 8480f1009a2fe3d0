// Prepared statements of the server object: executing with bound Values, and reading the
// stored rows with the typing of a query object's fields.
#include <algorithm>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/statement.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// A column value as the binding fetched it, typed by the column's letter as a query object
// types its fields; nil (SQL NULL) is the blank value of the type.
Value typed(const FieldStructure& f, const Value& v) {
    switch (f.letter) {
        case 'N':
            if (v.isNil()) return Value(0);
            return v.isText() ? Value::numberFromText(v.asText()) : v;
        case 'L':
            if (v.isNil()) return Value(false);
            if (v.isNumber()) return Value(v.asDouble() != 0.0);
            if (v.isText()) {  // the bytes of a BIT
                const std::string& b = v.asText();
                return Value(std::any_of(b.begin(), b.end(), [](char c) { return c != '\0'; }));
            }
            return v;
        case 'D':
            if (v.isNil()) return Value::emptyDate();
            return v.isText() ? Value(SQLDATE2CLIP(v.asText())) : v;
        default: break;
    }
    if (v.isNil()) return Value("");
    // Text of a character column is padded to the column's width, as a query object's is;
    // bytes and blank texts are not.
    if (f.letter != 'C' || !v.isText() || f.charsetNr == kBinaryCharset || IsBlank(v.asText())) return v;
    const int chars = f.length > 0 ? f.length / std::max(f.charBytes, 1) : f.maxLength;
    const auto w = static_cast<std::size_t>(std::max(chars, 0));
    return Value(f.charBytes > 1 ? PadRightUtf8(v.asText(), w) : PadRight(v.asText(), w));
}

}  // namespace

TVardaneStmt::TVardaneStmt(TVardaneSrv& server, Value text, StatementHandle h)
    : server_(server.LifeToken()), text_(std::move(text)), h_(h), params_(MYSQLSTMTPARAMCOUNT(h)) {}

TVardaneStmt::~TVardaneStmt() {
    if (const auto life = server_.lock()) {
        auto& list = (*life)->statements_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    release();
}

void TVardaneStmt::release() noexcept {
    MYSQLSTMTCLOSE(h_);
    h_ = {};
}

void TVardaneStmt::reportFailure(TVardaneSrv& server, StatementHandle h) {
    if (server.hMysql() && MYSQLGETERRNO(server.hMysql()) != 0) {
        server.CheckError();
        return;
    }
    const unsigned n = MYSQLSTMTERRNO(h);
    server.CheckError(Value(static_cast<long>(n != 0 ? n : static_cast<unsigned>(kNoConnection))),
                      Value(MYSQLSTMTERROR(h)));
}

void TVardaneStmt::clearRows() {
    rows_ = 0;
    structure_.clear();
    namePos_.clear();
    row_ = Value();
}

bool TVardaneStmt::Execute(const ValueList& values) {
    VARDANE_TRACE("TVARDANESTMT:EXECUTE");
    clearRows();
    affected_ = -1;
    insertId_ = 0;
    const auto life = server_.lock();
    if (!life) {
        release();
        return false;
    }
    TVardaneSrv& server = **life;
    // A connection that was lost is opened again by the next statement: this one is gone.
    if (h_ && server.lost_) release();
    if (!h_) {
        server.refuse(kStatementInvalid, text_);
        return false;
    }
    if (!values.isNil() && !values.isArray()) {
        server.refuse(kBadArgument, "Execute: the values must be a list; nothing was sent");
        return false;
    }
    const std::size_t n = values.isArray() ? values.asArray().size() : 0;
    if (n != params_) {
        server.refuse(kBadArgument, "Execute: " + std::to_string(n) + " values for " + std::to_string(params_) +
                                        " placeholders; nothing was sent");
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (const long code = MYSQLSTMTBINDREFUSAL(values.asArray()[i]); code != 0) {
            server.refuse(code, "Execute: value " + std::to_string(i + 1) + " (" +
                                    Value::typeName(values.asArray()[i].type()) + ") cannot be bound; nothing was sent");
            return false;
        }
    }
    server.settle();
    const Value list = values.isNil() ? Value::array() : Value(values);
    if (MYSQLSTMTEXECUTE(h_, list) != 0) {
        // A lost connection reconnects here, which releases this statement (see IsValid).
        reportFailure(server, h_);
        return false;
    }
    affected_ = MYSQLSTMTAFFECTEDROWS(h_);
    insertId_ = MYSQLSTMTINSERTID(h_);
    const StoredResult meta(MYSQLSTMTRESULTMETADATA(h_));
    if (meta) {
        structure_ = MYSQLRESULTSTRUCTURE(meta.get(), V_SETCASESENSITIVE(), server.hMysql());
        rows_ = MYSQLSTMTNUMROWS(h_);
        for (std::size_t i = structure_.size(); i > 0; --i)
            namePos_[V_LOWERCASE(Value(structure_[i - 1].name))] = static_cast<long>(i);
    }
    return true;
}

bool TVardaneStmt::Fetch() {
    VARDANE_TRACE("TVARDANESTMT:FETCH");
    row_ = Value();
    if (!h_ || structure_.empty()) return false;
    row_ = MYSQLSTMTFETCH(h_, structure_);
    if (row_.isNil() && MYSQLSTMTERRNO(h_) != 0)
        if (const auto life = server_.lock()) reportFailure(**life, h_);
    return !row_.isNil();
}

long TVardaneStmt::FieldPos(const Value& name) const {
    if (!name.isText() || IsBlank(name.asText())) return 0;
    const auto it = namePos_.find(V_LOWERCASE(name));
    return it == namePos_.end() ? 0 : it->second;
}

long TVardaneStmt::position(const Value& column) const {
    long n = 0;
    if (column.isNumber()) {
        const long long i = column.asIntClamped();
        n = i > 0 && i <= FCount() ? static_cast<long>(i) : 0;
    } else {
        n = FieldPos(column);
    }
    return row_.isArray() ? n : 0;
}

Value TVardaneStmt::FieldGet(const Value& column) const {
    const long n = position(column);
    if (n == 0) return Value();
    const auto i = static_cast<std::size_t>(n);
    return typed(structure_[i - 1], row_[i]);
}

bool TVardaneStmt::FieldIsNull(const Value& column) const {
    const long n = position(column);
    return n != 0 && row_[static_cast<std::size_t>(n)].isNil();
}

}  // namespace vardane

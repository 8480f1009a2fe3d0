// The query text: cutting a SELECT into its clauses with a keyword scan, and building a
// SELECT from clause values.
#include <array>

#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// The clause keywords, in the order that numbers them.
constexpr std::array<std::string_view, 9> kKeywords{"SELECT", "WHERE", "GROUP", "HAVING", "LIMIT",
                                                    "ORDER",  "FROM",  "DESC",  "ASC"};

bool isKeyword(std::string_view word) {
    if (word.size() < 3 || word.size() > 6) return false;
    const std::string up = AsciiUpper(word);
    for (std::string_view k : kKeywords)
        if (up == k) return true;
    return false;
}

std::size_t listSize(const Value& v) { return v.isArray() ? v.asArray().size() : 0; }

std::string textOf(const Value& v) { return v.isText() ? v.asText() : std::string(); }

// The rest of a segment after its first n characters, trimmed.
std::string rest(std::string_view segment, std::size_t n) {
    return std::string(Trim(n < segment.size() ? segment.substr(n) : std::string_view()));
}

bool wordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || u >= 0x80;
}

// A FROM element that stands for one table: not a derived table (a parenthesis first, or a
// SELECT in it), and no JOIN, STRAIGHT_JOIN or UNION as a word outside quotes, wherever it
// stands and however it is separated (line breaks, tabs, parentheses, comments).
bool namesOneTable(std::string_view text) {
    const std::string_view t = Trim(text);
    if (!t.empty() && t[0] == '(') return false;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '\'' || c == '"' || c == '`') {
            // Up to the closing quote; a doubled quote closes and opens again, and a backslash
            // escapes the next character in a string.
            for (++i; i < t.size() && t[i] != c; ++i)
                if (c != '`' && t[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (!wordChar(c)) {
            ++i;
            continue;
        }
        const std::size_t from = i;
        while (i < t.size() && wordChar(t[i])) ++i;
        const std::string word = AsciiUpper(t.substr(from, i - from));
        if (word == "JOIN" || word == "STRAIGHT_JOIN" || word == "UNION" || word == "SELECT") return false;
    }
    return true;
}

}  // namespace

Value ARRAYFROMSQLSTRING(const Value& text) {
    const std::string s = textOf(text);
    ArrayData parts;
    std::size_t from = 0;
    for (std::size_t comma; (comma = s.find(',', from)) != std::string::npos; from = comma + 1)
        parts.emplace_back(s.substr(from, comma - from));
    parts.emplace_back(s.substr(from));
    return Value(std::move(parts));
}

void TVardaneQry::BuildDatas(const Value& text) {
    const std::string src = textOf(text.isNil() ? cQuery : text);
    cExt = "";
    // Every parse starts from empty clauses, so that parsing the same text again gives the
    // same clauses.
    aColumns = Value::array();
    aTables = Value::array();
    cWhere = cGroup = cHaving = cOrder = cLimit = "";

    // Words at every single space; a keyword word starts a new segment. The segments, joined,
    // are the words each followed by one space, trimmed as a whole.
    std::vector<std::string> segments{""};
    std::vector<bool> marked{false};
    std::size_t from = 0;
    while (true) {
        const std::size_t space = src.find(' ', from);
        const std::string_view word = std::string_view(src).substr(from, space == std::string::npos ? std::string::npos : space - from);
        if (isKeyword(word)) {
            segments.emplace_back();
            marked.push_back(true);
        }
        segments.back().append(word);
        segments.back().push_back(' ');
        if (space == std::string::npos) break;
        from = space + 1;
    }
    // The trimming of the joined text: leading whitespace of the first segment with text, the
    // final space of the last one.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string_view t = TrimLeft(segments[i]);
        if (t.empty() && !marked[i]) {
            segments[i].clear();
            continue;
        }
        segments[i] = std::string(t);
        break;
    }
    segments.back() = std::string(TrimRight(segments.back()));

    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& seg = segments[i];
        if (!marked[i]) {
            cExt = textOf(cExt) + seg;  // text before the first keyword
            continue;
        }
        // A bare keyword at the very end is a whole word too.
        const std::string word = AsciiUpper(seg.substr(0, seg.find(' ')));
        if (word == "SELECT") {
            aColumns = ARRAYFROMSQLSTRING(Value(rest(seg, 7)));
        } else if (word == "WHERE") {
            if (IsEmpty(cWhere)) cWhere = rest(seg, 6);
        } else if (word == "GROUP") {
            if (IsEmpty(cGroup)) cGroup = rest(seg, 9);
        } else if (word == "HAVING") {
            if (IsEmpty(cHaving)) cHaving = rest(seg, 7);
        } else if (word == "LIMIT") {
            // The limit stands as written: «LIMIT 1» and «LIMIT 0,100» (a first page) included.
            if (IsEmpty(cLimit)) cLimit = rest(seg, 6);
        } else if (word == "ORDER") {
            if (IsEmpty(cOrder)) cOrder = rest(seg, 9);
        } else if (word == "FROM") {
            if (listSize(aTables) == 0) aTables = ARRAYFROMSQLSTRING(Value(rest(seg, 5)));
        } else if (word == "DESC" || word == "ASC") {
            if (!IsEmpty(cOrder)) cOrder = textOf(cOrder) + " " + word;
        }
    }
}

std::string BUILDQUERY(const ValueList& columns, const ValueList& tables, const Value& where, const Value& group,
                       const Value& having, const Value& order, const Value& limit, const Value& trailing,
                       const Value& rollup) {
    std::string cols = SQLSTRINGFROMARRAY(columns);
    std::string sql = "SELECT " + (cols.empty() ? std::string("*") : cols);
    if (listSize(tables) > 0) sql += " FROM " + SQLSTRINGFROMARRAY(tables);
    if (!IsEmpty(where)) sql += " WHERE " + textOf(where);
    if (!IsEmpty(group)) {
        sql += " GROUP BY " + textOf(group);
        if (rollup.isLogical() && rollup.asBool()) sql += " WITH ROLLUP";
    }
    if (!IsEmpty(having)) sql += " HAVING " + textOf(having);
    if (!IsEmpty(order)) sql += " ORDER BY " + textOf(order);
    if (!IsEmpty(limit)) sql += " LIMIT " + textOf(limit);
    sql += textOf(trailing);
    return sql;
}

// The lists are taken by value on purpose: a caller may pass this query's own aColumns and
// aTables (in either order), which are overwritten here before the text is built.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::string TVardaneQry::BuildQuery(ValueList columns, ValueList tables, const Value& where,
                                    const Value& group, const Value& having, const Value& order, const Value& limit,
                                    const Value& trailing, const Value& rollup) {
    aColumns = columns;
    aTables = tables;
    cWhere = where;
    cGroup = group;
    cHaving = having;
    cOrder = order;
    cLimit = limit;
    cExt = trailing;
    return BUILDQUERY(columns, tables, where, group, having, order, limit, trailing, rollup);
}

std::unique_ptr<TVardaneQry> TVardaneQry::Detached() { return std::unique_ptr<TVardaneQry>(new TVardaneQry()); }

bool TVardaneQry::IsSingleTable() const {
    if (listSize(aTables) != 1) return false;
    const Value& from = aTables.asArray()[0];
    if (from.isText() && !namesOneTable(from.asText())) return false;
    // The result's columns come from one table at most (those of expressions from none).
    const FieldStructure* first = nullptr;
    for (const FieldStructure& f : aStructure_) {
        if (f.orgTable.empty()) continue;
        if (!first)
            first = &f;
        else if (f.orgTable != first->orgTable || f.db != first->db)
            return false;
    }
    return true;
}

bool TVardaneQry::IsCommand() const {
    return (IsSingleTable() && listSize(aColumns) == 0) || (listSize(aTables) == 0 && listSize(aColumns) >= 1);
}

}  // namespace vardane

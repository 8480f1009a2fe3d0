// Fuzz target: the SELECT text parser and builder, on a query object without a server. The
// input is cut into clauses (BuildDatas), built again from them (BuildQuery) in both
// identifier case modes, and the text built is cut once more.
//
// Properties: no crash, hang or leak; every clause member holds the type it is documented
// to hold after a parse.
#include <string>

#include "fuzz/fuzz_target.h"
#include "vardane/query.h"
#include "vardane/server.h"

using namespace vardane;

namespace {

void RequireClauses(const TVardaneQry& q) {
    fuzz::Require(q.aColumns.isArray() && q.aTables.isArray(), "column and table lists are arrays");
    for (const Value* clause : {&q.cWhere, &q.cGroup, &q.cHaving, &q.cOrder, &q.cLimit, &q.cExt})
        fuzz::Require(clause->isText(), "clauses are texts");
    (void)q.IsSingleTable();
    (void)q.IsCommand();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietErrors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::AsText(data, size));
    const std::unique_ptr<TVardaneQry> q = TVardaneQry::Detached();
    q->BuildDatas(Value(text));
    RequireClauses(*q);
    (void)ARRAYFROMSQLSTRING(Value(text));

    const bool wasCaseSensitive = V_SETCASESENSITIVE();
    std::string built;
    for (bool caseSensitive : {true, false}) {
        V_SETCASESENSITIVE(Value(caseSensitive));
        built = q->BuildQuery(q->aColumns, q->aTables, q->cWhere, q->cGroup, q->cHaving, q->cOrder, q->cLimit,
                              q->cExt, Value(size % 2 == 1));
        fuzz::Require(built.find("SELECT ") != std::string::npos, "a built query is a SELECT");
    }
    V_SETCASESENSITIVE(Value(wasCaseSensitive));

    q->cQuery = built;
    q->BuildDatas();
    RequireClauses(*q);
    return 0;
}

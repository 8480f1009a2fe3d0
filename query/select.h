// What the clauses of a query object say about the rows its SELECT gives.
#pragma once

namespace vardane {
class TVardaneQry;
}

namespace vardane::detail {

// The rows are groups, not table rows: the SELECT has a GROUP BY or HAVING clause, its select
// list begins with DISTINCT (or DISTINCTROW), or it calls an aggregate function.
[[nodiscard]] bool RowsAreGroups(const TVardaneQry& q);

}  // namespace vardane::detail

// Column kinds that the query object types, compares and writes apart from the others, and
// the field key of a column in the row store.
#pragma once

#include <string>

#include "vardane/binding.h"
#include "vardane/codes.h"
#include "vardane/server.h"

namespace vardane::detail {

// A string column of the binary character set (BINARY, VARBINARY, the BLOB types, GEOMETRY):
// its value is bytes, never trimmed, padded or taken as blank.
[[nodiscard]] inline bool IsBinaryText(const FieldStructure& f) noexcept {
    if (f.charsetNr != kBinaryCharset) return false;
    switch (f.type) {
        case kTypeVarchar:
        case kTypeVarString:
        case kTypeString:
        case kTypeTinyBlob:
        case kTypeMediumBlob:
        case kTypeLongBlob:
        case kTypeBlob:
        case kTypeGeometry: return true;
        default: return false;
    }
}

// A FLOAT or DOUBLE column, whose values the server may send in exponent form.
[[nodiscard]] inline bool IsReal(const FieldStructure& f) noexcept {
    return f.type == kTypeFloat || f.type == kTypeDouble;
}

// The field key of a column name in the row store: "_" and the name folded by V_LOWERCASE.
[[nodiscard]] inline std::string FieldKey(const Value& name) {
    std::string key(1, '_');
    key += V_LOWERCASE(name);
    return key;
}

}  // namespace vardane::detail

// Column kinds that the query object types, compares and writes apart from the others.
#pragma once

#include "vardane/binding.h"
#include "vardane/codes.h"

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

}  // namespace vardane::detail

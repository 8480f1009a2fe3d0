// Escaping of texts for SQL string literals, and reading a file whole.
#include <mysql.h>

#include <cstdio>

#include "binding/handles.h"

namespace vardane {

namespace {

// One allocation sized for the worst case (2n + 1), handed over as the result.
template <class Escape>
std::string escapeWith(const Value& text, Escape escape) {
    if (!text.isText() || text.asText().empty()) return {};
    const std::string& in = text.asText();
    std::string out;
    out.resize(2 * in.size() + 1);
    const unsigned long m = escape(out.data(), in.data(), static_cast<unsigned long>(in.size()));
    if (m == static_cast<unsigned long>(-1)) return {};
    out.resize(m);
    return out;
}

}  // namespace

std::string MYSQLESCAPE(const Value& text, ConnectionHandle h) {
    if (!h) return VAL2ESCAPE(text);
    return escapeWith(text, [h](char* to, const char* from, unsigned long n) {
        return mysql_real_escape_string(detail::conn(h), to, from, n);
    });
}

std::string VAL2ESCAPE(const Value& text) {
    if (!text.isText() || text.asText().empty()) return {};
    std::string out;
    out.reserve(2 * text.asText().size() + 1);
    VAL2ESCAPEAPPEND(out, text.asText());
    return out;
}

void VAL2ESCAPEAPPEND(std::string& out, std::string_view text) {
    if (text.empty()) return;
    detail::ensureLibrary();
    const std::size_t at = out.size();
    out.resize(at + 2 * text.size() + 1);
    const unsigned long m = mysql_escape_string(out.data() + at, text.data(), static_cast<unsigned long>(text.size()));
    out.resize(m == static_cast<unsigned long>(-1) ? at : at + m);
}

std::string V_READFILE(const Value& fileName) {
    if (!fileName.isText() || fileName.asText().empty()) return {};
    std::FILE* f = std::fopen(fileName.asText().c_str(), "rb");
    if (!f) return {};
    std::string data;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            data.resize(static_cast<std::size_t>(size));
            data.resize(std::fread(data.data(), 1, data.size(), f));
        }
    }
    std::fclose(f);
    return data;
}

}  // namespace vardane

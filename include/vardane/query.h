// TVardaneQry: one SELECT and its whole result set in memory, on one server object.
#pragma once

#include <memory>
#include <string>

#include "vardane/binding.h"
#include "vardane/value.h"

namespace vardane {

class TVardaneSrv;

class TVardaneQry {
public:
    // A query on the server object, registered with it and loaded with the text; nullptr
    // without a server object.
    [[nodiscard]] static std::unique_ptr<TVardaneQry> New(const Value& text, TVardaneSrv* server);
    TVardaneQry(const TVardaneQry&) = delete;
    TVardaneQry& operator=(const TVardaneQry&) = delete;
    // Leaves the registry and releases the result, as End does.
    ~TVardaneQry();

    long nQryId = 0;
    TVardaneSrv* oServer = nullptr;
    Value cQuery;

    [[nodiscard]] Handle hResult() const noexcept { return hResult_; }
    // Leaves the server object's registry and releases the result. Harmless twice.
    void End();
    // Runs the SELECT again on the current connection; returns the text.
    std::string Refresh(const Value& parse = {});
    void LoadQuery(const Value& parse = {});

private:
    TVardaneQry() = default;
    void releaseResult() noexcept;
    friend class TVardaneSrv;

    Handle hResult_ = 0;
};

}  // namespace vardane

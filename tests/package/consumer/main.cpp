// A small program on the installed library: connects to the server named by the VARDANE_*
// environment variables, writes and reads a few rows, and says what it found.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vardane/query.h>
#include <vardane/server.h>

// The exit status is the verdict: 0 needs no reported error, three loaded rows and ids that add up
// to 1 + 2 + 3 = 6. A failed connection returns 1 at once.
int main() {
    using namespace vardane;
    // getenv gives null for an unset variable, which std::string must not be built from, so it
    // becomes an empty text; atoi then turns an empty port into 0.
    auto env = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : ""); };
    // Declared before srv because the error handler holds it by reference and so must not outlive
    // it.
    int failures = 0;
    auto srv = TVardaneSrv::New(env("VARDANE_HOST"), env("VARDANE_USER"), env("VARDANE_PASSWORD"),
                                std::atoi(env("VARDANE_PORT").c_str()), 0, "",
                                [&](TVardaneSrv& s, long n, bool, const Value&) {
                                    std::fprintf(stderr, "error %ld: %s\n", n, s.ErrorTxt().c_str());
                                    ++failures;
                                });
    if (srv->lError) return 1;
    // Dropping t first lets a rerun after an aborted run insert ids 1 to 3 without meeting old
    // primary keys.
    srv->MultiQuery({"CREATE DATABASE IF NOT EXISTS vardane_consumer", "USE vardane_consumer",
                     "DROP TABLE IF EXISTS t", "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))"},
                    false);
    for (int i = 1; i <= 3; ++i) srv->Insert("t", {"id", "name"}, {i, "name " + std::to_string(i)});
    auto q = srv->Query("SELECT * FROM t ORDER BY id");
    long long sum = 0;
    // The body runs before the first Skip, so the row that is current after loading is counted
    // too.
    do sum += q->FieldGet("id").asInt();
    while (q->Skip() == 1);
    std::printf("rows %llu, sum %lld\n", static_cast<unsigned long long>(q->LastRec()), sum);
    srv->Execute("DROP DATABASE vardane_consumer");
    return failures == 0 && q->LastRec() == 3 && sum == 6 ? 0 : 1;
}

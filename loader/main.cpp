// Entry point of the sample loader: its boxed error report in place, then the program.
#include "loader/loader.h"
#include "loader/report.h"
#include "vardane/error.h"

int main() {
    vardane::ErrorBlock(vardane::loader::BoxedErrorHandler);
    return vardane::RunMain(vardane::loader::MAIN);
}

// Entry point of the sample loader.
#include "loader/loader.h"
#include "vardane/error.h"

int main() { return vardane::RunMain(vardane::loader::MAIN); }

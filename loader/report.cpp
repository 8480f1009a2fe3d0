// The loader's error report: the message box, then the library's report and the end.
#include "loader/report.h"

namespace vardane::loader {

Value BoxedErrorHandler(const ErrorRecord& rec) {
    if (rec.Gen == GenCode::ZeroDiv && rec.CanSubstitute) return Value(0);

    const std::string message = ErrorMessage(rec);
    const std::string osText = rec.OsCode != 0 ? "(DOS Error " + std::to_string(rec.OsCode) + ")" : "";
    std::vector<std::string> choices{"Quit"};
    if (rec.CanRetry) choices.emplace_back("Retry");
    if (rec.CanDefault) choices.emplace_back("Default");

    // Without a terminal the box answers 0 at once, which counts as "Quit".
    const int choice = MessageBox(osText.empty() ? message : message + ";" + osText, choices);
    const std::string& chosen = choice >= 1 && choice <= static_cast<int>(choices.size())
                                    ? choices[static_cast<std::size_t>(choice - 1)]
                                    : choices[0];
    if (chosen == "Retry") return Value(true);
    if (chosen == "Default") return Value(false);
    return DefaultErrorHandler(rec);  // the report on standard error, exit code 1
}

}  // namespace vardane::loader

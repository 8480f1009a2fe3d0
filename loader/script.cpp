// The loading script: empties the six tables of the school database and fills them again,
// printing one progress line per step.
#include <array>
#include <cstdio>
#include <string>

#include "loader/loader.h"
#include "vardane/binding.h"
#include "vardane/error.h"
#include "vardane/text.h"
#include "core/nowarn.h"

namespace vardane::loader {

namespace {

// A student's place in kStudents, counted from 1, is the number that kScores and kAbsences use for
// that student, so reordering or inserting entries shifts scores and absences to other students.
struct Student {
    const char* name;
    const char* sex;
};

constexpr std::array<Student, 31> kStudents{{
    {"Megan", "F"},   {"Joseph", "M"},    {"Kyle", "M"},   {"Katie", "F"},   {"Abby", "F"},    {"Nathan", "M"},
    {"Liesl", "F"},   {"Ian", "M"},       {"Colin", "M"},  {"Peter", "M"},   {"Michael", "M"}, {"Thomas", "M"},
    {"Devri", "F"},   {"Ben", "M"},       {"Aubrey", "F"}, {"Rebecca", "F"}, {"Will", "M"},    {"Max", "M"},
    {"Rianne", "F"},  {"Avery", "F"},     {"Lauren", "F"}, {"Becca", "F"},   {"Gregory", "M"}, {"Sarah", "F"},
    {"Robbie", "M"},  {"Keaton", "M"},    {"Carter", "M"}, {"Teddy", "M"},   {"Gabrielle", "F"},
    {"Grace", "F"},   {"Emily", "F"},
}};

struct GradeEvent {
    const char* date;  // month-day-year
    const char* category;
};

// The order matters: the first entry is event 1 and belongs to the first column of kScores, the
// sixth is event 6 and belongs to the last.
constexpr std::array<GradeEvent, 6> kEvents{{
    {"09-03-2008", "Q"},
    {"09-06-2008", "Q"},
    {"09-09-2008", "T"},
    {"09-16-2008", "Q"},
    {"09-23-2008", "Q"},
    {"10-01-2008", "T"},
}};

// Scores by student (rows, 1 to 31) and event (columns, 1 to 6); 0 marks a missing score.
constexpr int kScores[31][6] = {
    {20, 17, 88, 0, 15, 100}, {0, 8, 84, 7, 12, 91},   {20, 13, 69, 17, 11, 94}, {18, 13, 71, 16, 0, 74},
    {13, 17, 97, 20, 13, 97}, {18, 13, 83, 9, 18, 89}, {14, 17, 88, 19, 14, 76}, {14, 8, 75, 12, 18, 65},
    {11, 19, 83, 17, 13, 73}, {19, 18, 72, 12, 14, 63}, {18, 15, 74, 16, 18, 98}, {19, 19, 77, 13, 8, 75},
    {0, 18, 67, 8, 8, 0},     {11, 18, 68, 11, 16, 77}, {20, 16, 75, 9, 13, 62}, {18, 9, 60, 20, 15, 98},
    {9, 13, 79, 0, 11, 94},   {20, 9, 96, 11, 18, 94}, {9, 11, 79, 15, 18, 74}, {9, 0, 76, 17, 14, 62},
    {13, 12, 91, 13, 17, 73}, {13, 10, 81, 20, 17, 95}, {16, 17, 81, 13, 15, 0}, {11, 19, 62, 12, 0, 68},
    {19, 10, 79, 10, 14, 85}, {10, 18, 86, 15, 8, 91}, {15, 8, 90, 0, 0, 70},   {15, 13, 68, 17, 20, 77},
    {19, 16, 66, 0, 16, 66},  {17, 12, 79, 11, 0, 68}, {11, 19, 81, 19, 9, 76},
};

// The student is the 1-based place in kStudents, not the array index: 3 is Kyle, 10 is Peter.
struct Absence {
    int student;
    const char* date;  // month-day-year
};

constexpr std::array<Absence, 6> kAbsences{{
    {3, "09-03-2008"},
    {5, "09-03-2008"},
    {10, "09-06-2008"},
    {10, "09-09-2008"},
    {17, "09-07-2008"},
    {20, "09-07-2008"},
}};

// Every message goes to the console after a line break.
void print(const std::string& line) {
    // The break comes before the text, so the cursor stays at the end of the line just printed;
    // without the flush that unfinished line could sit in the buffer while the next step runs.
    std::fputs(("\n" + line).c_str(), stdout);
    std::fflush(stdout);
}

// Builds one INSERT for all students, with rows such as ('Megan','F',NULL). Names go between the
// quotes as they stand, so the table must hold none with a quote or backslash.
std::string studentInsert() {
    std::string sql = "INSERT INTO student VALUES ";
    for (std::size_t i = 0; i < kStudents.size(); ++i) {
        if (i) sql += ",";
        sql += std::string("('") + kStudents[i].name + "','" + kStudents[i].sex + "',NULL)";
    }
    return sql;
}

// Builds one INSERT with a (student, event, score) row for each score present, event by event. It
// begins (1,1,20),(3,1,20), because student 2 has 0 for event 1 and is left out.
std::string scoreInsert() {
    std::string sql = "INSERT INTO score VALUES ";
    // Tracks whether a row has been written; the loop indexes cannot tell, since the first cells
    // may be skipped.
    bool first = true;
    for (int event = 0; event < 6; ++event) {
        for (int student = 0; student < 31; ++student) {
            const int score = kScores[student][event];
            if (score == 0) continue;
            if (!first) sql += ",";
            first = false;
            VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
            sql += "(" + std::to_string(student + 1) + "," + std::to_string(event + 1) + "," + std::to_string(score) + ")";
            VARDANE_RESTRICT_FALSE_POSITIVE_END
        }
    }
    return sql;
}

}  // namespace

void RunLoadingScript(TVardaneSrv& server) {
    VARDANE_TRACE("LOADINGSCRIPT");
    // The whole list is built before anything is sent; the member file is read first.
    const Value statements{
        "DELETE FROM member",
        "DELETE FROM president",
        "TRUNCATE TABLE absence",
        "TRUNCATE TABLE score",
        "TRUNCATE TABLE grade_event",
        "TRUNCATE TABLE student",
        V_READFILE("insert_member.txt"),
        V_READFILE("insert_president.txt"),
        studentInsert(),
    };
    // The list has nine statements, so the steps after it carry on at 10. The format pads to two
    // digits: position 7 prints "Query 07 OK".
    server.MultiQuery(statements, true, [](long position) {
        char line[16];
        std::snprintf(line, sizeof line, "Query %02ld OK", position);
        print(line);
    });

    // Events go in one at a time in table order, ahead of the scores that refer to them by number.
    for (const GradeEvent& e : kEvents)
        server.Insert("grade_event", {"date", "category", "event_id"}, {CTOD(e.date), e.category, Value()});
    print("Query 10 OK");

    // This step's line depends on the result of Execute; when it is false the line is left out and
    // the absences are still inserted.
    if (server.Execute(scoreInsert())) print("Query 11 OK");

    for (const Absence& a : kAbsences) server.Insert("absence", {"student_id", "date"}, {a.student, CTOD(a.date)});
    print("Query 12 OK");

    print("all tables was created successful");
    // An empty message prints just the line break, which ends the last line.
    print("");
}

}  // namespace vardane::loader

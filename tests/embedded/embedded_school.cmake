# Runs the embedded example in a fresh folder, and then once more in the same folder, and
# checks what each run prints: the loading script's progress and the row counts that the
# loader's demo prints for the private server. The second run opens the data directory that
# the first one left, so the first must have ended its server cleanly.
#   cmake -DPROGRAM=embedded_school -DFOLDER=dir -P embedded_school.cmake
file(REMOVE_RECURSE "${FOLDER}")
set(expected "
Query 01 OK
Query 02 OK
Query 03 OK
Query 04 OK
Query 05 OK
Query 06 OK
Query 07 OK
Query 08 OK
Query 09 OK
Query 10 OK
Query 11 OK
Query 12 OK
all tables was created successful
== row counts
member: 45
president: 28
student: 31
grade_event: 6
score: 173
absence: 6
")
foreach(run first second)
  execute_process(COMMAND "${PROGRAM}" "${FOLDER}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${run} run: embedded_school exited with ${rc}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${run} run: unexpected output\n--- stdout\n${out}\n--- expected to contain\n${expected}"
                        "--- stderr\n${err}")
  endif()
endforeach()

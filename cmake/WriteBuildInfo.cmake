# Script mode: writes OUT with the build record.  Outside a git checkout the
# commit reads "unknown".
# A source tree that is not itself the top of a checkout (an unpacked copy
# that happens to lie inside some other repository) also reads "unknown".
execute_process(COMMAND git -C ${SRC_DIR} rev-parse --show-toplevel HEAD
                OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
set(commit "unknown")
if(rc EQUAL 0)
  string(REPLACE "\n" ";" lines "${out}")
  list(LENGTH lines n)
  if(n EQUAL 2)
    list(GET lines 0 top)
    list(GET lines 1 head)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SRC_DIR}" src)
    if(top STREQUAL src AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
    endif()
  endif()
endif()
# The date changes on every build, which would rebuild and relink each time;
# so the file is written (and the date taken) only when the commit changes or
# the file is missing: the date is that of the first build of the commit.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
string(FIND "${old}" "\"${commit}\"" has_commit)
if(has_commit EQUAL -1 OR old STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%d_%H:%M:%S")
  file(WRITE ${OUT}
"// Generated at build time.\n#include \"frontend/buildinfo.h\"\nnamespace tandrel {\nconst char* const qarBuild = \"${commit}\";\nconst char* const qarVersion = \"${VERSION}\";\nconst char* const qarBuildDate = \"${date}\";\n}  // namespace tandrel\n")
endif()

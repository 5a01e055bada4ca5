# Script mode: writes OUT with the build record.  Outside a git checkout the
# commit reads "unknown".
execute_process(COMMAND git -C ${SRC_DIR} rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
# The date changes on every build, which would rebuild the file each time;
# keep it at minute resolution of the last commit-or-configure change by
# writing it only when the commit changes or the file is missing.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
string(FIND "${old}" "\"${commit}\"" has_commit)
if(has_commit EQUAL -1 OR old STREQUAL "")
  string(TIMESTAMP date "%Y-%m-%d_%H:%M:%S")
  file(WRITE ${OUT}
"// Generated at build time.\n#include \"buildinfo.h\"\nnamespace tandrel {\nconst char* const qarBuild = \"${commit}\";\nconst char* const qarVersion = \"${VERSION}\";\nconst char* const qarBuildDate = \"${date}\";\n}  // namespace tandrel\n")
endif()

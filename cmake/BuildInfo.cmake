# The build record (commit, version, date) is fixed at build time, not at
# configure time: a target regenerates buildinfo.cc on every build and only
# touches the file when its content changed.
set(TANDREL_BUILDINFO_CC ${TANDREL_GEN_DIR}/buildinfo.cc)
add_custom_target(tandrel_buildinfo_gen
  COMMAND ${CMAKE_COMMAND}
          -DSRC_DIR=${CMAKE_SOURCE_DIR}
          -DOUT=${TANDREL_BUILDINFO_CC}
          -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${TANDREL_BUILDINFO_CC}
  COMMENT "build record"
  VERBATIM)

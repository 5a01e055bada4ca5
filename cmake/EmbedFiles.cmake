# Script mode: writes OUT, a C++ source that holds the bytes of FILES (a
# list of paths) and defines NAMESPACE::FUNCTION() returning them as a span
# of EmbeddedFile {file name, bytes} in the order given.  HEADER is the
# header declaring both.  Each file becomes one string literal of \xNN
# escapes, so any byte (a NUL included) survives, and nothing is read at
# run time.
set(body "// Generated at build time by cmake/EmbedFiles.cmake: do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(entries "")
set(i 0)
foreach(path ${FILES})
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "// ${name}, ${size} bytes\nconstexpr char kFile${i}[] = \"${escaped}\";\n\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "constexpr EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT} "${body}")

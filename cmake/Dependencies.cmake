# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
# Every consumer links the tandrel::* targets defined here, so how a library
# is linked (static or shared) is decided in this one file.
#
# Linking: every one-shot command is a new process, so start-up is paid on
# every call.  gRPC, protobuf, abseil, re2, c-ares, upb, zlib, OpenSSL,
# LevelDB and snappy are linked from their static archives (Debian ships
# them), fmt is used header-only (Debian ships no libfmt.a), and libstdc++
# and libgcc are linked statically too.  What stays shared is the C library
# alone: libc.so.6 and its loader (libm.so.6 where a program uses it).
# `ldd build/backend/tandrel` shows exactly that.
#
# Executables stay position-independent (address-space randomisation) by
# default.  TANDREL_PIE=OFF links them at a fixed address instead, which
# saves the loader the tens of thousands of relative relocations that a
# statically linked gRPC brings (about a third of start-up time here).
option(TANDREL_PIE "link position-independent executables" ON)
if(NOT TANDREL_PIE)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
find_package(PkgConfig REQUIRED)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(GRPCPP REQUIRED grpc++)
pkg_check_modules(PROTOBUF REQUIRED protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

find_path(LEVELDB_INCLUDE leveldb/db.h REQUIRED)

# The static archive of each library that pkg-config lists for a static
# link, plus OpenSSL, LevelDB and snappy.  Names that belong to the C library
# (dl, rt, pthread, m) are left to it; libatomic comes from the compiler's
# own archive.
set(_tandrel_static_names
    ${GRPCPP_STATIC_LIBRARIES} ${PROTOBUF_STATIC_LIBRARIES} ssl crypto leveldb snappy z)
list(REMOVE_DUPLICATES _tandrel_static_names)
list(REMOVE_ITEM _tandrel_static_names dl rt pthread m c atomic)
set(TANDREL_STATIC_ARCHIVES)
foreach(name IN LISTS _tandrel_static_names)
  find_library(TANDREL_STATIC_LIB_${name} NAMES lib${name}.a)
  if(NOT TANDREL_STATIC_LIB_${name})
    message(FATAL_ERROR "static archive lib${name}.a not found (scripts/install-deps.sh installs it)")
  endif()
  list(APPEND TANDREL_STATIC_ARCHIVES ${TANDREL_STATIC_LIB_${name}})
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libatomic.a
                OUTPUT_VARIABLE TANDREL_LIBATOMIC OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${TANDREL_LIBATOMIC}" AND EXISTS "${TANDREL_LIBATOMIC}")
  list(APPEND TANDREL_STATIC_ARCHIVES ${TANDREL_LIBATOMIC})
endif()
list(LENGTH TANDREL_STATIC_ARCHIVES _n)
message(STATUS "tandrel: ${_n} static archives (gRPC, protobuf, abseil, OpenSSL, LevelDB, ...)")

# One group, rescanned by the linker, so that the archives' mutual
# references resolve whatever their order.
add_library(tandrel_deps_static INTERFACE)
target_link_libraries(tandrel_deps_static INTERFACE
  "$<LINK_GROUP:RESCAN,${TANDREL_STATIC_ARCHIVES}>" Threads::Threads ${CMAKE_DL_LIBS} rt)
target_include_directories(tandrel_deps_static INTERFACE ${GRPCPP_STATIC_INCLUDE_DIRS} ${PROTOBUF_STATIC_INCLUDE_DIRS}
                           ${OPENSSL_INCLUDE_DIR} ${LEVELDB_INCLUDE})
target_compile_options(tandrel_deps_static INTERFACE ${GRPCPP_STATIC_CFLAGS_OTHER} ${PROTOBUF_STATIC_CFLAGS_OTHER})
# The C++ runtime statically as well.
target_link_options(tandrel_deps_static INTERFACE
  "$<$<LINK_LANGUAGE:CXX>:-static-libstdc++>" -static-libgcc)

add_library(tandrel_deps_grpc INTERFACE)
target_link_libraries(tandrel_deps_grpc INTERFACE tandrel_deps_static)
add_library(tandrel::grpc ALIAS tandrel_deps_grpc)

add_library(tandrel_deps_leveldb INTERFACE)
target_link_libraries(tandrel_deps_leveldb INTERFACE tandrel_deps_static)
add_library(tandrel::leveldb ALIAS tandrel_deps_leveldb)

# c-ares, the asynchronous resolver (the relay's name lookups), from the
# static archive that gRPC's link already brings.
add_library(tandrel_deps_cares INTERFACE)
target_link_libraries(tandrel_deps_cares INTERFACE ${TANDREL_STATIC_LIB_cares} tandrel_deps_common)
add_library(tandrel::cares ALIAS tandrel_deps_cares)

# OpenSSL's libcrypto for the general libraries (lib/sshkey): its static
# archive, like every other library of the device's executables.  An
# executable that loads libcrypto's shared library anyway (the workstation
# client, through libcurl) sets its target property TANDREL_SHARED_CRYPTO to
# ON and links the shared library instead, so that a process holds one copy.
add_library(tandrel_deps_crypto INTERFACE)
target_include_directories(tandrel_deps_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(tandrel_deps_crypto INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:TANDREL_SHARED_CRYPTO>>,OpenSSL::Crypto,${TANDREL_STATIC_LIB_crypto}>"
  Threads::Threads ${CMAKE_DL_LIBS})
add_library(tandrel::crypto ALIAS tandrel_deps_crypto)

add_library(tandrel_deps_asio INTERFACE)
target_link_libraries(tandrel_deps_asio INTERFACE Boost::headers Threads::Threads)
add_library(tandrel::asio ALIAS tandrel_deps_asio)

add_library(tandrel_deps_common INTERFACE)
target_link_libraries(tandrel_deps_common INTERFACE fmt::fmt-header-only nlohmann_json::nlohmann_json Threads::Threads)
target_link_options(tandrel_deps_common INTERFACE "$<$<LINK_LANGUAGE:CXX>:-static-libstdc++>" -static-libgcc)
add_library(tandrel::common ALIAS tandrel_deps_common)

# The workstation client (client/) speaks HTTP with libcurl and writes tar
# with libarchive.  It runs on a developer's workstation, where both are
# ordinary shared libraries; it opens each on first use (client/curl.h,
# client/context_tar_lib.h), so that only their headers are needed here.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
add_library(tandrel_deps_curl INTERFACE)
target_link_libraries(tandrel_deps_curl INTERFACE PkgConfig::CURL)
add_library(tandrel::curl ALIAS tandrel_deps_curl)
add_library(tandrel_deps_archive INTERFACE)
target_link_libraries(tandrel_deps_archive INTERFACE PkgConfig::LIBARCHIVE)
add_library(tandrel::archive ALIAS tandrel_deps_archive)

if(TANDREL_BUILD_TESTS)
  find_package(GTest REQUIRED)  # Debian ships GoogleTest as static archives only
endif()
if(TANDREL_BUILD_BENCH)
  find_package(benchmark)  # optional: for micro-benchmarks; the start-up benchmark needs none
endif()

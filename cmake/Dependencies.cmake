# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
# Every consumer links the tandrel::* targets defined here, so how a library
# is linked (static or shared) is decided in this one file.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

find_library(LEVELDB_LIB leveldb REQUIRED)
find_path(LEVELDB_INCLUDE leveldb/db.h REQUIRED)

add_library(tandrel_deps_grpc INTERFACE)
target_link_libraries(tandrel_deps_grpc INTERFACE PkgConfig::GRPCPP PkgConfig::PROTOBUF OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_library(tandrel::grpc ALIAS tandrel_deps_grpc)

add_library(tandrel_deps_leveldb INTERFACE)
target_include_directories(tandrel_deps_leveldb INTERFACE ${LEVELDB_INCLUDE})
target_link_libraries(tandrel_deps_leveldb INTERFACE ${LEVELDB_LIB} Threads::Threads)
add_library(tandrel::leveldb ALIAS tandrel_deps_leveldb)

add_library(tandrel_deps_http INTERFACE)
target_link_libraries(tandrel_deps_http INTERFACE Boost::headers Threads::Threads)
add_library(tandrel::http ALIAS tandrel_deps_http)

add_library(tandrel_deps_common INTERFACE)
target_link_libraries(tandrel_deps_common INTERFACE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
add_library(tandrel::common ALIAS tandrel_deps_common)

if(TANDREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TANDREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

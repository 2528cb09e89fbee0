# System libraries, all from Debian 12 packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(TBB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# The AV1 encoder of the video recorder.
pkg_check_modules(RAV1E REQUIRED IMPORTED_TARGET rav1e)

# The command-line tool: HTTP, the Secret Service keychain and its configuration file.
find_package(CURL REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# toml++ is used header-only (TOML_HEADER_ONLY in the one file that parses), so the module
# needs no shared library of it at run time.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tovrel_tomlplusplus INTERFACE)
target_include_directories(tovrel_tomlplusplus SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tovrel_asio INTERFACE)
target_include_directories(tovrel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(tovrel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tovrel_asio INTERFACE Threads::Threads)

if(TOVREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOVREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Every dependency is a Debian package (scripts/install-deps.sh). They are
# gathered into a few interface targets so a layer links what it needs.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Embedded Python interpreter")
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
pkg_check_modules(YAMLCPP IMPORTED_TARGET yaml-cpp)
pkg_check_modules(CMARKGFM IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(LIBYAML IMPORTED_TARGET yaml-0.1)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
# The window smoke test finds, photographs and closes windows through Xlib.
pkg_check_modules(X11 IMPORTED_TARGET x11)

# date + tz over the system tzdata
find_package(date CONFIG REQUIRED)

add_library(vx_deps_core INTERFACE)
target_link_libraries(vx_deps_core INTERFACE
  Threads::Threads fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::CRYPTOPP PkgConfig::PCRE2
  ICU::uc ICU::i18n ICU::data PkgConfig::TOMLPP date::date date::date-tz)

# GCC's own libbacktrace (installed with the compiler): it reads the
# program's whole symbol table, so the call stacks in the log name every
# function, those in anonymous namespaces too. Without it they name only the
# exported ones.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES backtrace)
check_cxx_source_compiles([=[
#include <backtrace.h>
int main() { return backtrace_create_state(nullptr, 1, nullptr, nullptr) == nullptr; }
]=] VX_HAVE_LIBBACKTRACE)
unset(CMAKE_REQUIRED_LIBRARIES)
if(VX_HAVE_LIBBACKTRACE)
  target_link_libraries(vx_deps_core INTERFACE backtrace)
endif()

# Only the Python host and the layers above it link the interpreter.
add_library(vx_deps_python INTERFACE)
target_link_libraries(vx_deps_python INTERFACE pybind11::embed Python3::Python)

add_library(vx_deps_backend INTERFACE)
target_link_libraries(vx_deps_backend INTERFACE
  PostgreSQL::PostgreSQL PkgConfig::MARIADB SQLite::SQLite3 PkgConfig::ODBC
  PkgConfig::LIBXML2 PkgConfig::LIBZIP)

# zlib: the volume export deflates its members itself, on several threads.
find_package(ZLIB REQUIRED)
add_library(vx_deps_api INTERFACE)
target_link_libraries(vx_deps_api INTERFACE PkgConfig::HTTPLIB ZLIB::ZLIB)
if(WEBKIT_FOUND)
  target_link_libraries(vx_deps_api INTERFACE PkgConfig::WEBKIT)
  target_compile_definitions(vx_deps_api INTERFACE VX_HAVE_WEBKIT=1)
endif()

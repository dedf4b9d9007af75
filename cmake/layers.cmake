# Libraries by layer. Sources are found by folder, so adding a module is
# adding its files; CONFIGURE_DEPENDS re-globs on every build.
set(VX_SRC ${CMAKE_SOURCE_DIR}/src)
set(VX_TESTS ${CMAKE_SOURCE_DIR}/tests)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(VX_WARNINGS -Wall -Wextra)
# GCC 12 reports impossible overlaps inside std::string concatenation at -O3
# (a known false positive of that release); the warning says nothing about
# our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VX_WARNINGS -Wno-restrict)
endif()
if(VX_WERROR)
  list(APPEND VX_WARNINGS -Werror)
endif()

function(vx_glob out)
  set(files)
  foreach(pattern IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${pattern})
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(vx_layer name)
  cmake_parse_arguments(L "" "" "GLOBS;NONRECURSIVE;EXCLUDE;LINKS" ${ARGN})
  vx_glob(srcs ${L_GLOBS})
  if(L_EXCLUDE)
    list(REMOVE_ITEM srcs ${L_EXCLUDE})
  endif()
  foreach(pattern IN LISTS L_NONRECURSIVE)
    file(GLOB found CONFIGURE_DEPENDS ${pattern})
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    file(WRITE ${stub} "namespace vx { void ${name}_stub() {} }\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${VX_SRC})
  target_compile_options(${name} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
endfunction()

# Values, JSON, settings, logging and the other foundations: no Python.
vx_layer(vx_core
  GLOBS ${VX_SRC}/settings/*.cpp ${VX_SRC}/encryption/*.cpp
        ${VX_SRC}/backend/core/*.cpp
        ${VX_SRC}/backend/logging/*.cpp ${VX_SRC}/backend/concurrency/*.cpp
        ${VX_SRC}/backend/util/*.cpp ${VX_SRC}/backend/execution_engine/*.cpp
  # The container-mode flow run drives the API services, so it links with them.
  EXCLUDE ${VX_SRC}/backend/execution_engine/flows.cpp
  LINKS vx_deps_core)
if(VX_HAVE_LIBBACKTRACE)
  set_source_files_properties(${VX_SRC}/backend/logging/stack_trace.cpp PROPERTIES
    COMPILE_DEFINITIONS VX_HAVE_LIBBACKTRACE=1)
endif()

# The help-centre client: a layer of its own that the help-centre tool links
# and the server never does (no Python, no server code).
vx_layer(vx_zendesk
  NONRECURSIVE ${VX_SRC}/backend/zendesk/*.cpp
  LINKS vx_core PkgConfig::LIBXML2)
# The help-centre tool's article sync engine, a layer above the client's:
# the server never links the Markdown and YAML libraries it needs.
vx_layer(vx_zendesk_sync
  NONRECURSIVE ${VX_SRC}/backend/zendesk/sync/*.cpp
  LINKS vx_zendesk PkgConfig::LIBYAML PkgConfig::LIBXML2 PkgConfig::CMARKGFM cmark-gfm-extensions)
# The help-centre tool's commands and console (CLI11, header-only), and the
# tool itself: the help-centre layers and vx_core only, never the server.
vx_layer(vx_zendesk_cli
  NONRECURSIVE ${VX_SRC}/backend/zendesk/sync/cli/*.cpp
  LINKS vx_zendesk_sync)
add_executable(vexilon-helpcentre ${VX_SRC}/helpcentre_main.cpp)
target_compile_options(vexilon-helpcentre PRIVATE ${VX_WARNINGS})
target_link_libraries(vexilon-helpcentre PRIVATE vx_zendesk_cli)

# The embedded interpreter and the conversions between Value and Python.
vx_layer(vx_python
  GLOBS ${VX_SRC}/backend/python/*.cpp
  LINKS vx_core vx_deps_python)
target_compile_definitions(vx_python PUBLIC VX_PYTHON_EXECUTABLE="${Python3_EXECUTABLE}")

vx_layer(vx_backend
  GLOBS ${VX_SRC}/backend/data_model/*.cpp ${VX_SRC}/backend/formula/*.cpp
        ${VX_SRC}/backend/filter/*.cpp ${VX_SRC}/backend/adaptors/*.cpp
        ${VX_SRC}/backend/lookup/*.cpp ${VX_SRC}/backend/projects/*.cpp
  LINKS vx_python vx_deps_backend)

vx_layer(vx_api
  GLOBS ${VX_SRC}/api/*.cpp ${VX_SRC}/window/*.cpp
  NONRECURSIVE ${VX_SRC}/backend/execution_engine/flows.cpp
  LINKS vx_backend vx_deps_api)

# Files the program finds beside itself at run time.
add_custom_target(vx_runtime_files ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/frontend
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${CMAKE_BINARY_DIR}/bin/resources
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/frontend/build ${CMAKE_BINARY_DIR}/bin/frontend/build
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/assets ${CMAKE_BINARY_DIR}/bin/assets
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/pyproject.toml ${CMAKE_BINARY_DIR}/bin/pyproject.toml
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/docs-assets -DDEST=${CMAKE_BINARY_DIR}/bin/docs-assets
          -P ${CMAKE_SOURCE_DIR}/cmake/copy_docs_assets.cmake
  COMMENT "Copying resources beside the executable")

add_executable(VexilonNative ${VX_SRC}/main_native.cpp)
target_compile_options(VexilonNative PRIVATE ${VX_WARNINGS})
target_link_libraries(VexilonNative PRIVATE vx_api)
add_dependencies(VexilonNative vx_runtime_files)

if(VX_BUILD_TESTS)
  enable_testing()
  # Which layer may include which: checked on the sources, no build needed.
  add_test(NAME layers.backend_keeps_off_api COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh)
  find_package(GTest REQUIRED)
  include(GoogleTest)

  function(vx_test_binary name)
    cmake_parse_arguments(T "" "" "GLOBS;NONRECURSIVE;LINKS" ${ARGN})
    vx_glob(srcs ${T_GLOBS})
    foreach(pattern IN LISTS T_NONRECURSIVE)
      file(GLOB found CONFIGURE_DEPENDS ${pattern})
      list(APPEND srcs ${found})
    endforeach()
    if(NOT srcs)
      return()
    endif()
    add_executable(${name} ${srcs} ${VX_TESTS}/support/test_main.cpp)
    target_include_directories(${name} PRIVATE ${VX_TESTS})
    target_compile_options(${name} PRIVATE ${VX_WARNINGS})
    target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock)
    # Tests read the shipped scripts, function files and version file from
    # beside the binaries, so building one test target alone must copy them.
    add_dependencies(${name} vx_runtime_files)
    target_compile_definitions(${name} PRIVATE
      VX_FIXTURES_DIR="${VX_TESTS}/fixtures"
      VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      VX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "VX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endfunction()

  vx_test_binary(test_core
    NONRECURSIVE ${VX_TESTS}/backend/*.cpp
    GLOBS ${VX_TESTS}/settings/*.cpp ${VX_TESTS}/encryption/*.cpp
          ${VX_TESTS}/backend/core/*.cpp
          ${VX_TESTS}/backend/logging/*.cpp ${VX_TESTS}/backend/concurrency/*.cpp
          ${VX_TESTS}/backend/util/*.cpp ${VX_TESTS}/backend/execution_engine/*.cpp
    LINKS vx_core)
  vx_test_binary(test_python
    GLOBS ${VX_TESTS}/backend/python/*.cpp
    LINKS vx_python)
  vx_test_binary(test_backend
    GLOBS ${VX_TESTS}/backend/data_model/*.cpp ${VX_TESTS}/backend/formula/*.cpp
          ${VX_TESTS}/backend/filter/*.cpp ${VX_TESTS}/backend/adaptors/*.cpp ${VX_TESTS}/backend/lookup/*.cpp
          ${VX_TESTS}/backend/projects/*.cpp
    # Not recursive: tests/services also holds the services' node_modules.
    NONRECURSIVE ${VX_TESTS}/services/*.cpp
    LINKS vx_backend)
  vx_test_binary(test_zendesk
    NONRECURSIVE ${VX_TESTS}/backend/zendesk/*.cpp
    LINKS vx_zendesk)
  vx_test_binary(test_zendesk_sync
    NONRECURSIVE ${VX_TESTS}/backend/zendesk/sync/*.cpp
    LINKS vx_zendesk_sync)
  vx_test_binary(test_zendesk_cli
    NONRECURSIVE ${VX_TESTS}/backend/zendesk/sync/cli/*.cpp
    LINKS vx_zendesk_cli)
  vx_test_binary(test_api
    GLOBS ${VX_TESTS}/api/*.cpp ${VX_TESTS}/shell/*.cpp ${VX_TESTS}/window/*.cpp
    LINKS vx_api)
  # The loopback stand-ins for outside HTTP services (the orchestrator).
  foreach(t test_core test_backend)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE PkgConfig::HTTPLIB)
    endif()
  endforeach()
  # The in-process HTTP(S) service that shows outside services' faults on
  # demand, for the binaries whose tests talk to such services.
  add_library(vx_fixture_service STATIC ${VX_TESTS}/support/fixture_service.cpp ${VX_TESTS}/support/token_routes.cpp)
  target_include_directories(vx_fixture_service PUBLIC ${VX_TESTS})
  target_compile_options(vx_fixture_service PRIVATE ${VX_WARNINGS})
  target_link_libraries(vx_fixture_service PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  foreach(t test_backend test_api)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE vx_fixture_service)
    endif()
  endforeach()
  # The stand-in help centre on the fixture service, for the help-centre
  # client's and tool's tests and benchmarks.
  add_library(vx_fake_help_centre STATIC ${VX_TESTS}/support/fake_help_centre.cpp)
  target_compile_options(vx_fake_help_centre PRIVATE ${VX_WARNINGS})
  target_link_libraries(vx_fake_help_centre PUBLIC vx_fixture_service vx_zendesk)
  foreach(t test_zendesk test_zendesk_sync test_zendesk_cli)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE vx_fake_help_centre)
    endif()
  endforeach()
  foreach(t test_api)
    if(TARGET ${t})
      add_dependencies(${t} VexilonNative)
    endif()
  endforeach()
  # Its tests run the built tool as a child process.
  if(TARGET test_zendesk_cli)
    add_dependencies(test_zendesk_cli vexilon-helpcentre)
  endif()
  if(TARGET test_api AND X11_FOUND)
    target_link_libraries(test_api PRIVATE PkgConfig::X11)
    target_compile_definitions(test_api PRIVATE VX_HAVE_X11=1)
  endif()
endif()

if(VX_BUILD_BENCH)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_*.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(bench_name ${src} NAME_WE)
    add_executable(${bench_name} ${src})
    target_include_directories(${bench_name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${VX_TESTS})
    if(bench_name STREQUAL "bench_helpcentre")
      # The help-centre client alone, as the help-centre tool links it.
      target_link_libraries(${bench_name} PRIVATE vx_zendesk vx_fake_help_centre)
      # Its python3 reference imports the golden table's generator.
      target_compile_definitions(${bench_name} PRIVATE VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    elseif(bench_name STREQUAL "bench_diff")
      # The conflict diff alone.
      target_link_libraries(${bench_name} PRIVATE vx_zendesk_sync)
    elseif(bench_name STREQUAL "bench_helpcentre_sync" OR bench_name STREQUAL "bench_link_validator")
      target_link_libraries(${bench_name} PRIVATE vx_zendesk_sync vx_fake_help_centre)
    elseif(bench_name STREQUAL "bench_rest_batches" OR bench_name STREQUAL "bench_rest_extract"
           OR bench_name STREQUAL "bench_rest_single_extract" OR bench_name STREQUAL "bench_endpoint_test"
           OR bench_name STREQUAL "bench_rest_memory")
      # The bulk route it writes to, or the pages it reads, are the fixture service's.
      target_link_libraries(${bench_name} PRIVATE vx_api vx_fixture_service)
      if(bench_name STREQUAL "bench_rest_memory" OR bench_name STREQUAL "bench_endpoint_test")
        # It drives the program through the tests' process client, whose
        # answers are held to the API description with GoogleTest's checks.
        find_package(GTest REQUIRED)
        target_link_libraries(${bench_name} PRIVATE GTest::gtest)
      endif()
    elseif(bench_name STREQUAL "bench_rest_migrate")
      # Its runs write to the fixture service's echo routes and to a
      # json-server started from the test services' node modules.
      target_link_libraries(${bench_name} PRIVATE vx_api vx_fixture_service PkgConfig::HTTPLIB)
      target_compile_definitions(${bench_name} PRIVATE VX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    elseif(bench_name STREQUAL "bench_rest_records")
      # The pages come from the in-process loopback service.
      target_link_libraries(${bench_name} PRIVATE vx_api vx_fixture_service z)
    else()
      target_link_libraries(${bench_name} PRIVATE vx_api)
    endif()
    # The script action's requests go to the in-process fixture service.
    if(bench_name STREQUAL "bench_script_action" AND TARGET vx_fixture_service)
      target_link_libraries(${bench_name} PRIVATE vx_fixture_service)
    endif()
    target_compile_definitions(${bench_name} PRIVATE VX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    # The worker script and the other files the program finds beside itself,
    # also when a benchmark is built alone.
    add_dependencies(${bench_name} vx_runtime_files)
    # A build that only smoke-runs the benchmarks needs no debug information
    # in them: dropped at link time, each is a small fraction of the disk,
    # and the objects (shared with the tests) are compiled as before.
    if(NOT VX_BENCH_DEBUG_INFO)
      target_link_options(${bench_name} PRIVATE -Wl,--strip-debug)
    endif()
  endforeach()
endif()

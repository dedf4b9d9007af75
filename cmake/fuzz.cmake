# Fuzz targets: each fuzz/fuzz_<name>.cpp defines LLVMFuzzerTestOneInput.
#
# With VX_FUZZ (clang only; scripts/fuzz.sh configures it) every target is a
# libFuzzer binary and the libraries carry the coverage instrumentation.
# In the regular build the same sources go into one plain executable,
# fuzz_replay, which feeds the committed corpus of each target to its entry
# point, so an input that once crashed keeps being tried by ctest.
file(GLOB vx_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)

if(VX_FUZZ)
  foreach(src IN LISTS vx_fuzz_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${VX_TESTS})
    target_compile_definitions(${name} PRIVATE VX_FIXTURES_DIR="${VX_TESTS}/fixtures")
    target_compile_options(${name} PRIVATE ${VX_WARNINGS})
    # A target names the lowest layer it needs ("// links: vx_core"), so a
    # fuzzing run of a core parser does not wait for the whole server.
    file(STRINGS ${src} links REGEX "^// links: " LIMIT_COUNT 1)
    string(REGEX REPLACE "^// links: " "" links "${links}")
    if(NOT links)
      set(links vx_api)
    endif()
    target_link_libraries(${name} PRIVATE ${links})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
elseif(VX_BUILD_TESTS)
  set(table_decls "")
  set(table_rows "")
  foreach(src IN LISTS vx_fuzz_sources)
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" short ${name})
    set_source_files_properties(${src} PROPERTIES
      COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=vx_fuzz_entry_${short}")
    string(APPEND table_decls
      "extern \"C\" int vx_fuzz_entry_${short}(const std::uint8_t*, std::size_t);\n")
    string(APPEND table_rows "    {\"${short}\", &vx_fuzz_entry_${short}},\n")
    add_test(NAME fuzz_replay.${short}
      COMMAND fuzz_replay ${short} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${short})
  endforeach()
  set(table ${CMAKE_BINARY_DIR}/fuzz_replay_table.hpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"#pragma once
#include <cstddef>
#include <cstdint>
${table_decls}
namespace vx::fuzz {
struct Entry { const char* name; int (*run)(const std::uint8_t*, std::size_t); };
inline constexpr Entry kEntries[] = {
${table_rows}    {nullptr, nullptr},
};
}  // namespace vx::fuzz
")
  add_executable(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp ${vx_fuzz_sources})
  target_include_directories(fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR} ${VX_TESTS})
  target_compile_definitions(fuzz_replay PRIVATE VX_FIXTURES_DIR="${VX_TESTS}/fixtures")
  target_compile_options(fuzz_replay PRIVATE ${VX_WARNINGS})
  target_link_libraries(fuzz_replay PRIVATE vx_api vx_zendesk_sync)
endif()

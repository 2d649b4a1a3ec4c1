# Helpers shared by every module's CMakeLists.

# Layers, lowest first: platform, shared, transport, then the programs (each its own layer). A
# target sees the headers of its own layer and, through what it links, of the layers below, each
# as "<layer>/..." from a folder that holds that layer alone: a header of a layer the target does
# not link is not found, so an include that points up the layering fails to build.

# pavrix_layer_root(<out>): that folder for the layer of the current source folder.
function(pavrix_layer_root out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${rel}")
  set(root ${PROJECT_BINARY_DIR}/include/${layer})
  if(NOT EXISTS ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# pavrix_layer_includes(<target> <PUBLIC|PRIVATE|INTERFACE>): the target sees its layer's
# headers; PUBLIC and INTERFACE pass them on to what links it.
function(pavrix_layer_includes target scope)
  pavrix_layer_root(root)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# pavrix_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; its cases are discovered by ctest when the tests run.
function(pavrix_add_test name)
  if(NOT PAVRIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pavrix_layer_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pavrix_testing GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 1200)
endfunction()

# pavrix_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(pavrix_add_benchmark name)
  if(NOT PAVRIX_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pavrix_layer_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# pavrix_add_program(<name> SOURCES <files...> LIBS <targets...>)
# A program of the system; it carries the project's version record.
function(pavrix_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pavrix_layer_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pavrix_version_record)
endfunction()

# pavrix_add_part(<folder>): add_subdirectory unless PAVRIX_ONLY leaves the folder out.
# A folder is kept when it is listed, lies inside a listed folder, or holds a listed folder.
function(pavrix_add_part dir)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  if(PAVRIX_ONLY)
    set(keep OFF)
    foreach(want IN LISTS PAVRIX_ONLY)
      string(FIND "${want}/" "${rel}/" holds)
      string(FIND "${rel}/" "${want}/" inside)
      if(holds EQUAL 0 OR inside EQUAL 0)
        set(keep ON)
      endif()
    endforeach()
    if(NOT keep)
      return()
    endif()
  endif()
  add_subdirectory(${dir})
endfunction()

# Links the targets of `targets` that exist into the interface library `lib`.
function(pavrix_link_existing lib)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      target_link_libraries(${lib} INTERFACE ${t})
    endif()
  endforeach()
endfunction()

# pavrix_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> [MAX_LEN <bytes>])
# One libFuzzer target of a PAVRIX_FUZZ build; its committed seeds are in corpus/ beside its first
# source. Each target is a line of <build>/fuzz_targets.txt for tools/test.d/fuzz.sh: name,
# binary, seed folder and longest input, separated by tabs.
function(pavrix_add_fuzz_target name)
  if(NOT PAVRIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  pavrix_layer_includes(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  list(GET ARG_SOURCES 0 first)
  get_filename_component(dir ${first} DIRECTORY)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endif()
  set_property(GLOBAL APPEND PROPERTY PAVRIX_FUZZ_LINES
               "${name}\t$<TARGET_FILE:${name}>\t${dir}/corpus\t${ARG_MAX_LEN}")
  if(NOT TARGET pavrix_fuzz)
    add_custom_target(pavrix_fuzz)
  endif()
  add_dependencies(pavrix_fuzz ${name})
endfunction()

# pavrix_layering_check(<target> <header> <BUILDS|FAILS>): a test that compiles a file including
# <header> with what linking <target> gives, and expects it to build or to miss the header.
function(pavrix_layering_check target header expect)
  if(NOT PAVRIX_TESTS OR NOT TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${target}_${header}" id)
  set(probe ${PROJECT_BINARY_DIR}/layering/${id}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  add_library(layering_${id} OBJECT EXCLUDE_FROM_ALL ${probe})
  target_link_libraries(layering_${id} PRIVATE ${target})
  add_test(NAME layering.${id}
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target layering_${id})
  if(expect STREQUAL "FAILS")
    set_tests_properties(layering.${id} PROPERTIES
                         PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
  endif()
endfunction()

# Helpers shared by every module's CMakeLists.

# pavrix_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; its cases are discovered by ctest when the tests run.
function(pavrix_add_test name)
  if(NOT PAVRIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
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
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# pavrix_add_program(<name> SOURCES <files...> LIBS <targets...>)
# A program of the system; it carries the project's version record.
function(pavrix_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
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

# qel_library(<name> [DEPS <targets...>] [MAIN <file>])
#
# One static library per module folder qel/<module>: every .cpp below the folder except those in
# tests/ and testing/ folders. Headers are included by their path from the repository root
# ("qel/base/json.hpp"), so the include root is the source root itself and no link or copy is
# made at build time. Every tests/ folder below the module builds one GoogleTest executable named
# after its path (qel-daemon-broker-tests for qel/daemon/broker/tests); ctest runs each test in
# its own process. testing/ folders hold header-only helpers that only tests include. MAIN names
# a file of the folder that holds a program's entry: it stays out of the library, and the caller
# builds the program from it.
function(qel_library name)
  cmake_parse_arguments(ARG "" "MAIN" "DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(test_dirs)
  foreach(file ${all})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${file})
    if(rel MATCHES "(^|/)tests/")
      string(REGEX REPLACE "/?tests/.*$" "" dir "${rel}")
      if(dir STREQUAL "")
        set(dir ".")
      endif()
      list(APPEND test_dirs "${dir}")
    elseif(NOT rel MATCHES "(^|/)testing/" AND NOT rel STREQUAL "${ARG_MAIN}")
      list(APPEND sources ${file})
    endif()
  endforeach()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(dir ${test_dirs})
    if(dir STREQUAL ".")
      set(exe ${name}-tests)
      set(glob ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    else()
      string(REPLACE "/" "-" flat "${dir}")
      set(exe ${name}-${flat}-tests)
      set(glob ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/tests/*.cpp)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${glob})
    add_executable(${exe} ${tests})
    target_link_libraries(${exe} PRIVATE ${name} qel-testing GTest::gmock_main)
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "QEL_NTP_SERVER=off")
  endforeach()
endfunction()

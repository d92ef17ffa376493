# qel_library(<name> SHORT <short> [DEPS <targets...>])
#
# One static library per folder: every .cpp under src/ belongs to it, and its headers are
# reached as "qel/<short>/<file>.hpp" through a link in the build tree, so two folders may
# hold files of the same name. Every .cpp under tests/ builds one GoogleTest executable whose
# tests ctest runs one process each; test executables also get the shared helpers of testing/.
set(QEL_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${QEL_INCLUDE_ROOT}/qel)

function(qel_library name)
  cmake_parse_arguments(ARG "" "SHORT" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/src)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${QEL_INCLUDE_ROOT}/qel/${ARG_SHORT} SYMBOLIC)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${QEL_INCLUDE_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder whose code has not arrived yet still gives its dependents a target.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QEL_INCLUDE_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(QEL_BUILD_TESTS AND tests)
    add_executable(${name}-tests ${tests})
    target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}-tests PRIVATE ${name} qel-testing GTest::gmock_main)
    gtest_discover_tests(${name}-tests
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "QEL_NTP_SERVER=off")
  endif()
endfunction()

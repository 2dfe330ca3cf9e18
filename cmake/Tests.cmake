# The test suite: one GoogleTest program per directory of tests/ (tests/runtime ->
# test_runtime, ...). tests/support holds shared fixtures (host stand-in, local server
# fixture, packet decoder) linked into every test program.
set(GTEST_SRC /usr/src/googletest)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# googletest before 1.11 (Debian 11's, used by the release build) has no GTest:: names.
foreach(lib gtest gtest_main gmock gmock_main)
  if(TARGET ${lib} AND NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
include(GoogleTest)

file(GLOB VORBEL_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vorbel_testsupport STATIC ${VORBEL_TEST_SUPPORT_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(vorbel_testsupport PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vorbel_testsupport PUBLIC vorbel_core GTest::gtest GTest::gmock ${CMAKE_DL_LIBS})
if(TARGET vorbel_devserver)
  target_link_libraries(vorbel_testsupport PUBLIC vorbel_devserver)
endif()
# Tests find the built plugin and program through these.
target_compile_definitions(vorbel_testsupport PUBLIC
  VORBEL_PLUGIN_PATH="$<TARGET_FILE:vorbel_plugin>"
  VORBEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(TARGET vorbel_tool)
  target_compile_definitions(vorbel_testsupport PUBLIC VORBEL_TOOL_PATH="$<TARGET_FILE:vorbel_tool>")
endif()

file(GLOB VORBEL_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${VORBEL_TEST_DIRS})
  get_filename_component(name ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR name STREQUAL "support" OR name STREQUAL "data")
    continue()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE vorbel_testsupport GTest::gtest_main)
  add_dependencies(test_${name} vorbel_plugin)
  if(TARGET vorbel_tool)
    add_dependencies(test_${name} vorbel_tool)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

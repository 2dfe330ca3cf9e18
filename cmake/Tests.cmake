# The test suite: one GoogleTest program per directory of tests/ (tests/runtime ->
# test_runtime, ...). tests/support holds shared fixtures (local server fixture, packet
# decoder) linked into every test program, with the host stand-in of tools/host.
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

# The real ICQ client (tests/realclient): a native program on the machine's libpurple, built
# with the host's compiler in the 32-bit build too (it is a process of its own), and the ICQ
# protocol plugin that scripts/install-icq-client.sh unpacks. OFF (the release build in its
# Debian 11 root, which has neither) builds without it, and its test says so and skips.
option(VORBEL_REAL_CLIENT "Build the libpurple test client and run the real-client test" ON)
set(VORBEL_ICQ_CLIENT_DIR /var/cache/vorbel/icq-client CACHE PATH
  "Where scripts/install-icq-client.sh unpacked Debian 11's libpurple0")
set(VORBEL_PURPLE_CLIENT "")
if(VORBEL_REAL_CLIENT)
  find_program(VORBEL_PKG_CONFIG pkg-config)
  execute_process(COMMAND ${VORBEL_PKG_CONFIG} --cflags --libs purple glib-2.0
    OUTPUT_VARIABLE VORBEL_PURPLE_FLAGS RESULT_VARIABLE VORBEL_PURPLE_FOUND
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(VORBEL_PKG_CONFIG AND VORBEL_PURPLE_FOUND EQUAL 0)
    separate_arguments(VORBEL_PURPLE_FLAGS UNIX_COMMAND "${VORBEL_PURPLE_FLAGS}")
    set(VORBEL_PURPLE_CLIENT ${CMAKE_BINARY_DIR}/purple-client)
    add_custom_command(OUTPUT ${VORBEL_PURPLE_CLIENT}
      COMMAND cc -std=gnu99 -O1 -g -Wall -o ${VORBEL_PURPLE_CLIENT}
              ${CMAKE_SOURCE_DIR}/tests/realclient/purple_client.c ${VORBEL_PURPLE_FLAGS}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/realclient/purple_client.c
      COMMENT "Building the libpurple test client" VERBATIM)
    add_custom_target(purple_client ALL DEPENDS ${VORBEL_PURPLE_CLIENT})
  else()
    message(WARNING "libpurple-dev not found: the real-client test will fail (run scripts/install-deps.sh)")
  endif()
endif()

file(GLOB VORBEL_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vorbel_testsupport STATIC ${VORBEL_TEST_SUPPORT_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(vorbel_testsupport PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests
  ${INIPARSER_INCLUDE_DIR})
# iniparser: the reference for the INI store's reader (tests/support/IniReference.h).
target_link_libraries(vorbel_testsupport PUBLIC vorbel_plugin vorbel_host GTest::gtest GTest::gmock
  ${INIPARSER_LIBRARY} ${CMAKE_DL_LIBS})
if(TARGET vorbel_devserver)
  target_link_libraries(vorbel_testsupport PUBLIC vorbel_devserver vorbel_signon)
endif()
# Tests find the built plugin and program through these.
target_compile_definitions(vorbel_testsupport PUBLIC
  VORBEL_REAL_CLIENT=$<BOOL:${VORBEL_REAL_CLIENT}>
  VORBEL_PURPLE_CLIENT_PATH="${VORBEL_PURPLE_CLIENT}"
  VORBEL_ICQ_PLUGIN_DIR="${VORBEL_ICQ_CLIENT_DIR}/root/usr/lib/purple-2"
  VORBEL_PLUGIN_PATH="$<TARGET_FILE:vorbel_so>"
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
  add_dependencies(test_${name} vorbel_so)
  if(TARGET purple_client)
    add_dependencies(test_${name} purple_client)
  endif()
  if(TARGET vorbel_tool)
    add_dependencies(test_${name} vorbel_tool)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

# A host in plain C that loads the built plugin, lets it sign on to the vorbel program's local
# server and unloads it, once for each way a host may set SIGPIPE and SIGTERM.
if(TARGET vorbel_tool)
  add_executable(test_host_safety ${CMAKE_SOURCE_DIR}/tests/plugin/test_host_safety.c)
  set_target_properties(test_host_safety PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
  target_include_directories(test_host_safety PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(test_host_safety PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(test_host_safety vorbel_so vorbel_tool)
  foreach(mode ignore default handler)
    add_test(NAME HostSafety.${mode}
      COMMAND test_host_safety $<TARGET_FILE:vorbel_so> $<TARGET_FILE:vorbel_tool> ${mode})
    set_tests_properties(HostSafety.${mode} PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# The layer check of the source tree, as the build runs it (scripts/check-layers.sh).
add_test(NAME LayerCheck COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh ${CMAKE_SOURCE_DIR})

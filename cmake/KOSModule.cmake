# Build helpers shared by every directory of the project.

if(KOS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KOS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KOS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KOS_SANITIZE must be empty, 'address' or 'thread'")
endif()

# kos_platform_library(<name> SOURCES ... [DEPS ...])
# A stand-in for one library role of the suite: a static library whose headers
# sit in <dir>/include. It is linked into the shared library and the tests.
function(kos_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(KOSQVX_objects PUBLIC ${name})
endfunction()

# kos_module(SOURCES ... [DEPS ...])
# Adds a module directory's sources to the library. The directory's own
# headers are visible to its sources and tests.
function(kos_module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  target_sources(KOSQVX_objects PRIVATE ${ARG_SOURCES})
  target_include_directories(KOSQVX_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(KOSQVX_objects PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Programs take every object file of the library (not the archive, whose members
# the linker drops when nothing references them): registrations made by static
# objects must be there as they are in the shared library.
set(KOS_LIBRARY_WHOLE KOSQVX_objects)

# kos_test(<name> SOURCES ... [LIBS ...] [TSAN] [TIMEOUT s])
# A GoogleTest program; every test case becomes one ctest entry. TSAN marks a
# thread-heavy test that also runs in the ThreadSanitizer build; only those are
# built there.
function(kos_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT KOS_BUILD_TESTS)
    return()
  endif()
  if(KOS_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KOS_LIBRARY_WHOLE} kos_testing GTest::gtest GTest::gmock)
  # One label only: a list would be split by the discovery script.
  set(labels unit)
  if(ARG_TSAN)
    set(labels tsan)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kos_test_library(<name> SOURCES ... [LIBS ...])
# A small shared library that tests open at run time; it lands beside the tests.
function(kos_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KOS_BUILD_TESTS)
    return()
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# kos_test_program(<name> SOURCES ... [LIBS ...])
# A helper program that tests start as a child process.
function(kos_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KOS_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KOS_LIBRARY_WHOLE})
endfunction()

# kos_bench(<name> SOURCES ... [LIBS ...])
function(kos_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KOS_LIBRARY_WHOLE} benchmark::benchmark)
endfunction()

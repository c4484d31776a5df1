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
# A stand-in for one library role of the suite, headers in <dir>/include. Its
# objects go into the one shared platform library, libKOSPlatform.so, which
# exports everything in it; the static library <name> made of the same objects
# is what the tests and the library's static twin link, so a test program holds
# one copy of the platform as the shared library does.
function(kos_platform_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KOS_PLATFORM_LIBRARIES ${name})
  kos_link_platform(KOSQVX_objects ${name})
  # The archive after the objects adds no member (every symbol is defined by
  # then), only the libraries it depends on.
  target_sources(KOSPlatform PRIVATE $<TARGET_OBJECTS:${name}>)
  target_link_libraries(KOSPlatform PRIVATE ${name})
endfunction()

# kos_link_platform(<target> <libraries>...)
# <target> links each of <libraries>; a platform library among them is its
# static archive, except for a target with KOS_SHARED_PLATFORM set (the shared
# library), which links libKOSPlatform.so instead.
function(kos_link_platform target)
  get_property(platform GLOBAL PROPERTY KOS_PLATFORM_LIBRARIES)
  foreach(lib IN LISTS ARGN)
    if(lib IN_LIST platform)
      target_link_libraries(${target} PUBLIC "$<IF:$<BOOL:$<TARGET_PROPERTY:KOS_SHARED_PLATFORM>>,KOSPlatform,${lib}>")
    else()
      target_link_libraries(${target} PUBLIC ${lib})
    endif()
  endforeach()
endfunction()

# kos_module([SOURCES ...] [DEPS ...] [HEADERS ...])
# Adds a module directory's sources to the library. The directory's own
# headers are visible to its sources and tests; those listed in HEADERS are a
# host's to include and are installed with ProtectedInterfaces/.
function(kos_module)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADERS" ${ARGN})
  if(ARG_SOURCES)
    target_sources(KOSQVX_objects PRIVATE ${ARG_SOURCES})
  endif()
  target_include_directories(KOSQVX_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  kos_link_platform(KOSQVX_objects ${ARG_DEPS})
  if(ARG_HEADERS)
    install(FILES ${ARG_HEADERS} DESTINATION include/KOSQVX)
  endif()
endfunction()

# Programs take every object file of the library (not the archive, whose members
# the linker drops when nothing references them): registrations made by static
# objects must be there as they are in the shared library.
set(KOS_LIBRARY_WHOLE KOSQVX_objects)

# kos_test(<name> SOURCES ... [LIBS ...] [TSAN] [SHARED] [TIMEOUT s])
# A GoogleTest program; every test case becomes one ctest entry. TSAN marks a
# thread-heavy test that also runs in the ThreadSanitizer build; only those are
# built there. SHARED links the shared libraries instead of the library's
# objects, as a host does (only what they export is reachable), for tests of
# libraries that are loaded beside them.
function(kos_test name)
  cmake_parse_arguments(ARG "TSAN;SHARED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  if(ARG_SHARED)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} KOSQVX KOSPlatform kos_testing GTest::gtest GTest::gmock)
    # The exported classes' headers include module headers of the tree.
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:KOSQVX_objects,INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KOS_LIBRARY_WHOLE} kos_testing GTest::gtest GTest::gmock)
  endif()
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

# kos_finish_libraries()
# Called once every directory has added its sources. A platform library linked
# to the library's objects directly (not through kos_module's DEPS) is
# switched to kos_link_platform's choice, so the shared library never takes a
# copy. Stand-ins built into the library's own objects (they call into it) are
# exported from it like the rest of the platform.
function(kos_finish_libraries)
  get_property(platform GLOBAL PROPERTY KOS_PLATFORM_LIBRARIES)
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items KOSQVX_objects ${prop})
    if(NOT items)
      continue()
    endif()
    set(fixed "")
    foreach(item IN LISTS items)
      if(item IN_LIST platform)
        set(item "$<IF:$<BOOL:$<TARGET_PROPERTY:KOS_SHARED_PLATFORM>>,KOSPlatform,${item}>")
      endif()
      list(APPEND fixed "${item}")
    endforeach()
    set_property(TARGET KOSQVX_objects PROPERTY ${prop} "${fixed}")
  endforeach()
  get_target_property(sources KOSQVX_objects SOURCES)
  foreach(src IN LISTS sources)
    if(src MATCHES "^${CMAKE_SOURCE_DIR}/platform/")
      set_property(SOURCE ${src} TARGET_DIRECTORY KOSQVX_objects APPEND PROPERTY COMPILE_OPTIONS -fvisibility=default)
    endif()
  endforeach()
endfunction()

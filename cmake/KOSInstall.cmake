# What `cmake --install` puts under the prefix: the two shared libraries with
# versioned names, the headers a host includes (the library's and the
# stand-ins', in one directory), the resources, a CMake package giving
# KOSQVX::KOSQVX and a pkg-config file.
include(CMakePackageConfigHelpers)
# Fixed directories under the prefix: the library looks for its resources in
# <its own directory>/../share/KOSQVX.
set(KOS_LIBDIR lib)
set(KOS_INCLUDEDIR include/KOSQVX)
set(KOS_DATADIR share/KOSQVX)

file(GLOB KOS_PLATFORM_INCLUDE_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/platform/*/include)
foreach(lib KOSQVX KOSPlatform)
  # Installed side by side, each finds the other in its own directory.
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  # Both libraries are complete: every symbol they use is theirs or a dependency's.
  target_link_options(${lib} PRIVATE -Wl,--no-undefined)
endforeach()
# What the platform takes from static archives (libbacktrace) stays its own.
target_link_options(KOSPlatform PRIVATE -Wl,--exclude-libs,ALL)
foreach(dir IN LISTS KOS_PLATFORM_INCLUDE_DIRS)
  target_include_directories(KOSPlatform INTERFACE $<BUILD_INTERFACE:${dir}>)
  install(DIRECTORY ${dir}/ DESTINATION ${KOS_INCLUDEDIR})
endforeach()
target_include_directories(KOSPlatform INTERFACE $<INSTALL_INTERFACE:${KOS_INCLUDEDIR}>)
target_include_directories(KOSQVX INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/ProtectedInterfaces>
  $<INSTALL_INTERFACE:${KOS_INCLUDEDIR}>)
# The headers use the standard thread library.
target_link_libraries(KOSQVX INTERFACE Threads::Threads)

install(TARGETS KOSQVX KOSPlatform EXPORT KOSQVXTargets
  LIBRARY DESTINATION ${KOS_LIBDIR})
install(DIRECTORY ProtectedInterfaces/ DESTINATION ${KOS_INCLUDEDIR})
install(DIRECTORY resources/ DESTINATION ${KOS_DATADIR})

set(KOS_CMAKE_DIR ${KOS_LIBDIR}/cmake/KOSQVX)
install(EXPORT KOSQVXTargets NAMESPACE KOSQVX:: DESTINATION ${KOS_CMAKE_DIR})
configure_package_config_file(cmake/KOSQVXConfig.cmake.in ${CMAKE_BINARY_DIR}/KOSQVXConfig.cmake
  INSTALL_DESTINATION ${KOS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KOSQVXConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KOSQVXConfig.cmake ${CMAKE_BINARY_DIR}/KOSQVXConfigVersion.cmake
  DESTINATION ${KOS_CMAKE_DIR})

configure_file(cmake/KOSQVX.pc.in ${CMAKE_BINARY_DIR}/KOSQVX.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/KOSQVX.pc DESTINATION ${KOS_LIBDIR}/pkgconfig)

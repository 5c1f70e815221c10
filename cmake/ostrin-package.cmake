# The package region writers build against: the host runtime libostrin,
# whose Qx services a region calls, and the headers of the host ABI
# (host/host_services.h, host/region_gateway.h) and of the runtime's region
# services (platform/ostrin/region_services.h), installed under
# ${includedir}/ostrin/ with the paths the source tree gives them, so a region
# includes "host/region_gateway.h" wherever it is built. CMake finds them with
# find_package(Ostrin): Ostrin::host, the headers alone, and Ostrin::ostrin,
# the runtime with its headers; pkg-config as ostrin.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ostrin_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/ostrin)
set(ostrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrin)

# The headers a region compiles against, whoever provides the services.
add_library(ostrin_host_headers INTERFACE)
target_sources(ostrin_host_headers INTERFACE
  FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES
    ${PROJECT_SOURCE_DIR}/host/host_services.h
    ${PROJECT_SOURCE_DIR}/host/region_gateway.h
    ${PROJECT_SOURCE_DIR}/platform/ostrin/region_services.h)
set_target_properties(ostrin_host_headers PROPERTIES EXPORT_NAME host)
# The runtime brings the headers that declare its services.
target_link_libraries(ostrin INTERFACE ostrin_host_headers)

install(TARGETS ostrin ostrin_host_headers EXPORT OstrinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${ostrin_include_dir})
install(EXPORT OstrinTargets NAMESPACE Ostrin:: DESTINATION ${ostrin_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OstrinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OstrinConfig.cmake
  INSTALL_DESTINATION ${ostrin_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrinConfig.cmake ${PROJECT_BINARY_DIR}/OstrinConfigVersion.cmake
  DESTINATION ${ostrin_cmake_dir})

# ostrin.pc names the prefix the files are installed under, which is known
# only when they are (cmake --install --prefix, a package's /usr), so it is
# written then, straight where it goes: each install writes its own.
install(CODE "
  set(ostrin_pc_template \"${CMAKE_CURRENT_LIST_DIR}/ostrin.pc.in\")
  set(ostrin_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(ostrin_includedir \"${ostrin_include_dir}\")
  set(ostrin_version \"${PROJECT_VERSION}\")")
install(CODE [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  set(ostrin_pc_dir "${ostrin_libdir}/pkgconfig")
  if(NOT IS_ABSOLUTE "${ostrin_pc_dir}")
    set(ostrin_pc_dir "${prefix}/${ostrin_pc_dir}")
  endif()
  # Folders under the prefix are written from it, as pkg-config files are.
  foreach(dir ostrin_libdir ostrin_includedir)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  set(ostrin_pc_file "$ENV{DESTDIR}${ostrin_pc_dir}/ostrin.pc")
  message(STATUS "Installing: ${ostrin_pc_file}")
  configure_file("${ostrin_pc_template}" "${ostrin_pc_file}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${ostrin_pc_dir}/ostrin.pc")
]])

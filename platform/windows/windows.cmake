# What only the 32-bit Windows build has, included by the top-level list once
# the connector's targets exist: the DLL's load hook and version resource, the
# import library of the host DLL, googletest built for the cross toolchain,
# and wine to run what the build makes.

# The host DLL that provides the Qx services.
set(ISC_HOST_DLL_NAME ostrin)

# The module: isc_connector.dll, importing the Qx services from the host DLL.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${CMAKE_BINARY_DIR}/isc_connector_version.rc @ONLY)
target_sources(isc_connector PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dll_main.cpp
  ${CMAKE_BINARY_DIR}/isc_connector_version.rc)
set_target_properties(isc_connector PROPERTIES PREFIX "")

# DllMain is the DLL's entry point itself, with no C runtime start-up before
# it: nothing happens at load but what DllMain does, and the DLL carries no
# thread-local storage directory, for which the loader would refuse to stop
# calling it on every thread the host starts and ends. The connector's code
# keeps to what that allows: it throws nothing, runs no static constructor
# and pulls in no part of the runtime that needs one (the link fails on
# atexit, the check of the DLL's tables on a constructor). Its data is
# imported through __declspec(dllimport) only, so no pseudo-relocation
# would be left for a start-up to patch.
target_compile_options(isc_connector_objects PRIVATE -fno-exceptions)
target_compile_options(isc_connector PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
target_link_options(isc_connector PRIVATE
  -nostartfiles -Wl,--entry,_DllMain@12 -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc)

# The host's import library, made from the services that host/host_services.h
# declares (QX_SERVICE), so that a service added there is importable at once.
set(host_header ${PROJECT_SOURCE_DIR}/host/host_services.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${host_header})
file(STRINGS ${host_header} declarations REGEX "^QX_SERVICE .*[ *]Qx[A-Za-z]+\\(")
set(host_exports "")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "Qx[A-Za-z]+\\(" service "${declaration}")
  string(REPLACE "(" "" service "${service}")
  string(APPEND host_exports "    ${service}\n")
endforeach()
set(host_def ${CMAKE_BINARY_DIR}/${ISC_HOST_DLL_NAME}.def)
set(host_import_library ${CMAKE_BINARY_DIR}/lib${ISC_HOST_DLL_NAME}_services.a)
file(CONFIGURE OUTPUT ${host_def} CONTENT "LIBRARY ${ISC_HOST_DLL_NAME}.dll\nEXPORTS\n${host_exports}")
add_custom_command(OUTPUT ${host_import_library}
  COMMAND ${CMAKE_DLLTOOL} --machine i386 --input-def ${host_def}
          --dllname ${ISC_HOST_DLL_NAME}.dll --output-lib ${host_import_library}
  DEPENDS ${host_def}
  COMMENT "Import library of ${ISC_HOST_DLL_NAME}.dll")
add_custom_target(host_import_library DEPENDS ${host_import_library})
add_dependencies(isc_connector host_import_library)
target_link_libraries(isc_connector PRIVATE ${host_import_library})

# Makes a target the host DLL: the Qx services and whatever else it defines
# are exported under the name the module imports them from.
function(isc_host_dll target)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${ISC_HOST_DLL_NAME})
  target_compile_definitions(${target} PRIVATE QX_HOST_EXPORTS)
  target_link_options(${target} PRIVATE -Wl,--export-all-symbols -Wl,--exclude-libs,ALL)
endfunction()

# Programs run under wine, in a prefix of the build's own.
find_program(ISC_WINE wine REQUIRED)
set(ISC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
# Made now, so that no build step or test that runs wine waits for it.
execute_process(COMMAND ${CMAKE_BINARY_DIR}/wine-run --prepare RESULT_VARIABLE prefix_status)
if(NOT prefix_status EQUAL 0)
  message(FATAL_ERROR "wine could not create its prefix under ${ISC_WINEPREFIX}")
endif()

# googletest from Debian's source package, built with this toolchain and
# without the project's warning flags, which are not written for it.
if(BUILD_TESTING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(project_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${project_options}")
endif()

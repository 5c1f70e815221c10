# The DLL as a Windows host meets it: its export and import tables, and a
# program that loads it, asks for the version record and reads the file
# version. Included by tests/CMakeLists.txt in the Windows build.

add_test(NAME module_exports_only_ConnectorMain
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:isc_connector>
          -DHOST_DLL=$<TARGET_FILE_NAME:scripted_host>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/module/check_dll_tables.cmake)

add_executable(connector_smoke module/dll_smoke.cpp)
set_target_properties(connector_smoke PROPERTIES OUTPUT_NAME connector-smoke)
target_link_libraries(connector_smoke PRIVATE scripted_host version)
add_dependencies(connector_smoke isc_connector)
add_test(NAME connector_smoke COMMAND connector_smoke $<TARGET_FILE:isc_connector>)

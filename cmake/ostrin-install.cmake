# Where `cmake --install` puts the host, its tools and the libraries it loads:
# the programs in sbin and bin, the connector module and the sample region in
# the library folder's ostrin/, where the host looks for them when its
# configuration names none. Every RUNPATH is relative to the file's own
# folder ($ORIGIN), so a prefix other than /usr runs as well as /usr does.
# The configuration, the service, the log rotation and the host's system user
# are for the operator's machine: they go where the system keeps them (/etc,
# /lib/systemd/system with the prefix /usr; under the prefix with any other).

# libostrin is found from sbin (the host) and from the library folder's
# ostrin/ (the module); the tools link nothing of the project's at run time.
file(RELATIVE_PATH sbin_to_libdir ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(ostrin_host PROPERTIES INSTALL_RPATH "$ORIGIN/${sbin_to_libdir}")
set_target_properties(isc_connector PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS ostrin_host RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ctgcall show_version RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET isc_trace)
  install(TARGETS isc_trace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS isc_connector sample_region LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/ostrin)

# libostrin and the headers: cmake/ostrin-package.cmake installs them, with
# the find_package and pkg-config files for region writers.

# The operator's files.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(OSTRIN_UNIT_DIR /lib/systemd/system)
else()
  set(OSTRIN_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(OSTRIN_CONFIG_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ostrin/ostrin.toml)
set(OSTRIN_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/ostrin)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
configure_file(${packaging}/ostrin.toml.in ostrin.toml @ONLY)
configure_file(${packaging}/ostrin-host.service.in ostrin-host.service @ONLY)
configure_file(${packaging}/ostrin-host.logrotate.in ostrin-host.logrotate @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrin.toml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ostrin)
install(FILES ${PROJECT_BINARY_DIR}/ostrin-host.logrotate
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME ostrin-host)
install(FILES ${PROJECT_BINARY_DIR}/ostrin-host.service DESTINATION ${OSTRIN_UNIT_DIR})
install(FILES ${packaging}/ostrin.sysusers DESTINATION lib/sysusers.d RENAME ostrin.conf)

# The Debian package `ostrin`, made by CPack's DEB generator from what
# cmake/ostrin-install.cmake installs (scripts/package configures the
# release build with the prefix /usr and runs cpack). Its dependencies are
# what dpkg-shlibdeps reads from the programs and libraries, adduser for
# the host's system user and procps; the configuration and the log rotation are
# conffiles; the maintainer scripts make the user and the log folder and
# enable the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 304ddac9 maintainers <maintainers@users.noreply.c-seed-304ddac9.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "communications host with the ISC connector")
# The long description, a line each as control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "ostrin-host loads the ISC connector module and a region, and serves CTG"
  "clients and ISC peers over TCP (with TLS where configured). The package"
  "runs it as a systemd service, ostrin-host.service, under its own user"
  "ostrin, with the sample region DEMO; it also holds the host runtime"
  "libostrin, the client ctgcall, the capture decoder isc-trace and"
  "show-version.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libostrin is the package's own: dpkg-shlibdeps finds it in the staged tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/ostrin-${PROJECT_VERSION}-Linux${CMAKE_INSTALL_FULL_LIBDIR})
# procps: the service's reload and the log rotation signal the host with
# its kill and pkill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS logrotate)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(debian_files ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${debian_files}/conffiles ${debian_files}/triggers ${debian_files}/postinst ${debian_files}/prerm ${debian_files}/postrm)

# What Debian asks of every package: the copyright, and the changelog
# compressed without a time stamp.
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrin)
configure_file(${debian_files}/changelog.in changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${debian_files}/copyright ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})

include(CPack)

# The Debian package: `cmake --build build --target package` makes corvella_<version>_amd64.deb and
# its debug symbols (corvella-dbgsym_<version>_amd64.ddeb).
#
# Both programs live in /usr/lib/corvella, where the desktop program finds the agent beside its own
# file; /usr/bin holds links to them. The launcher entry and the icons carry the application
# identifier. The version is the desktop program's own, the one its update check compares with.

file(STRINGS ${CMAKE_SOURCE_DIR}/desktop/src/config/config.h version_line
  REGEX "constexpr std::string_view version = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" CORVELLA_APP_VERSION "${version_line}")
file(STRINGS ${CMAKE_SOURCE_DIR}/desktop/src/config/config.h identifier_line
  REGEX "constexpr std::string_view identifier = \"")
string(REGEX REPLACE ".*identifier = \"([^\"]+)\".*" "\\1" CORVELLA_APP_ID "${identifier_line}")
if(NOT CORVELLA_APP_VERSION OR NOT CORVELLA_APP_ID)
  message(FATAL_ERROR "packaging: cannot read the desktop program's version and identifier")
endif()

set(pkg_dir ${CMAKE_CURRENT_LIST_DIR})
set(pkg_gen ${CMAKE_BINARY_DIR}/packaging)
set(app_dir lib/corvella)

install(TARGETS corvella-desktop corvella-agent RUNTIME DESTINATION ${app_dir})
file(MAKE_DIRECTORY ${pkg_gen}/bin)
foreach(program corvella-desktop corvella-agent)
  file(CREATE_LINK ../${app_dir}/${program} ${pkg_gen}/bin/${program} SYMBOLIC)
  install(FILES ${pkg_gen}/bin/${program} DESTINATION bin)
endforeach()

install(FILES ${pkg_dir}/app.corvella.desktop.desktop DESTINATION share/applications
  RENAME ${CORVELLA_APP_ID}.desktop)
set(icon_dir ${CMAKE_BINARY_DIR}/desktop/icons)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${icon_dir}/${file} DESTINATION share/icons/hicolor/${size}/apps RENAME ${CORVELLA_APP_ID}.png)
endforeach()

configure_file(${pkg_dir}/changelog.in ${pkg_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${pkg_gen}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${pkg_dir}/copyright ${pkg_gen}/changelog.gz DESTINATION share/doc/corvella)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvella)
set(CPACK_PACKAGE_VERSION ${CORVELLA_APP_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvella")
set(CPACK_PACKAGE_CONTACT "Corvella developers <dev@corvella.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lend this computer's graphics card to the Corvella service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "corvella-desktop signs the owner in, joins this computer to one of the owner's
drunes and runs corvella-agent by the owner's rules; corvella-agent keeps the
link to the service and runs the work it sends: built-in tasks, customer jobs
in an isolation box, interactive sessions and hosted AI models.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvella.app")
# Libraries the programs link come from dpkg-shlibdeps; the tray library is opened at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1")
# The Debian package route of the update asks for the password through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Tests: the package is made once from the built tree, then checked, linted, installed and purged.
set(pkg_test ${pkg_dir}/tests/package_test.sh)
set(pkg_out ${CMAKE_BINARY_DIR}/package-test)
add_test(NAME package.build COMMAND ${pkg_test} build ${CMAKE_BINARY_DIR} ${pkg_out})
set_tests_properties(package.build PROPERTIES FIXTURES_SETUP corvella_deb TIMEOUT 900 LABELS package)
add_test(NAME package.contents COMMAND ${pkg_test} contents ${pkg_out})
add_test(NAME package.lintian COMMAND ${pkg_test} lintian ${pkg_out})
add_test(NAME package.install COMMAND ${CMAKE_SOURCE_DIR}/desktop/tests/session.sh ${pkg_test} install ${pkg_out})
set_tests_properties(package.contents package.lintian package.install PROPERTIES
  FIXTURES_REQUIRED corvella_deb TIMEOUT 600 LABELS package SKIP_RETURN_CODE 77)

# The self-update's Debian route with this package.
add_executable(packaging_update_route_test ${pkg_dir}/tests/update_route_test.cpp)
target_include_directories(packaging_update_route_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(packaging_update_route_test PRIVATE desktop_update desktop_config corvella_double
  corvella_signer GTest::gtest GTest::gtest_main)
target_compile_definitions(packaging_update_route_test PRIVATE CORVELLA_PACKAGE_DIR="${pkg_out}"
  CORVELLA_STANDINS="${pkg_dir}/tests/standins")
add_test(NAME package.update_route COMMAND packaging_update_route_test)
set_tests_properties(package.update_route PROPERTIES FIXTURES_REQUIRED corvella_deb TIMEOUT 600 LABELS package
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# What `cmake --install` and the Debian package (CPack, scripts/package) put where, all below /usr:
#   /usr/bin/corvane-updater                                the application
#   /usr/share/corvane-updater/                             its read-only resources
#   /usr/libexec/corvane-updater/ZyrUSBDriver               the packaged driver host
#   /usr/libexec/corvane-updater/corvane-driver-helper      the privileged helper, run through pkexec
#   /usr/share/polkit-1/actions/com.corvane.updater.driver-helper.policy
#   /usr/lib/systemd/system/ZyrUSBDriver.service            the host's unit
#   /usr/lib/udev/rules.d/60-corvane-headsets.rules         access to the headsets' run-time and DFU ids
#   /usr/share/applications/corvane-updater.desktop and the icon in the hicolor theme
# Programs that are not built in this tree (yet) are left out; the rest installs regardless.
include(GNUInstallDirs)

set(CORVANE_LIBEXEC_DIR "${CMAKE_INSTALL_LIBEXECDIR}/corvane-updater")
set(CORVANE_LINUX_DIR "${PROJECT_SOURCE_DIR}/resources/linux")

install(TARGETS ZyrUSBDriver RUNTIME DESTINATION "${CORVANE_LIBEXEC_DIR}")
if(TARGET corvane-updater)
    install(TARGETS corvane-updater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    install(DIRECTORY "${PROJECT_SOURCE_DIR}/resources/" DESTINATION "${CMAKE_INSTALL_DATADIR}/corvane-updater"
        PATTERN "linux" EXCLUDE PATTERN ".gitignore" EXCLUDE)
endif()
if(TARGET corvane-driver-helper)
    install(TARGETS corvane-driver-helper RUNTIME DESTINATION "${CORVANE_LIBEXEC_DIR}")
endif()
if(EXISTS "${CORVANE_LINUX_DIR}/com.corvane.updater.driver-helper.policy")
    install(FILES "${CORVANE_LINUX_DIR}/com.corvane.updater.driver-helper.policy"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/polkit-1/actions")
endif()
install(FILES "${CORVANE_LINUX_DIR}/ZyrUSBDriver.service" DESTINATION "lib/systemd/system")
install(FILES "${CORVANE_LINUX_DIR}/60-corvane-headsets.rules" DESTINATION "lib/udev/rules.d")
install(FILES "${CORVANE_LINUX_DIR}/corvane-updater.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CORVANE_LINUX_DIR}/corvane-updater.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvane-updater")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane Updater maintainers <updater@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware and settings of Corvane USB Bluetooth headsets")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "policykit-1 | polkitd, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CORVANE_LINUX_DIR}/debian/postinst;${CORVANE_LINUX_DIR}/debian/prerm;${CORVANE_LINUX_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package as a test: built from this tree, unpacked with dpkg-deb -x, its files checked.
if(CORVANE_TESTS)
    set(_corvane_package_options "")
    if(TARGET corvane-updater)
        list(APPEND _corvane_package_options --with-app)
    endif()
    if(TARGET corvane-driver-helper)
        list(APPEND _corvane_package_options --with-helper)
    endif()
    if(EXISTS "${CORVANE_LINUX_DIR}/com.corvane.updater.driver-helper.policy")
        list(APPEND _corvane_package_options --with-policy)
    endif()
    add_test(NAME package_contents
        COMMAND bash "${PROJECT_SOURCE_DIR}/tests/packaging/check-package" "${PROJECT_BINARY_DIR}"
            ${_corvane_package_options})
    set_tests_properties(package_contents PROPERTIES TIMEOUT 300)
endif()

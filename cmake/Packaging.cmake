# What `cmake --install` and the Debian package (CPack, scripts/package) put where, all below /usr:
#   /usr/bin/corvane-updater                                the application
#   /usr/share/man/man1/corvane-updater.1.gz                its manual page
#   /usr/share/corvane-updater/                             its configuration templates and string tables
#   /usr/libexec/corvane-updater/ZyrUSBDriver               the packaged driver host
#   /usr/libexec/corvane-updater/corvane-driver-start       what the host's unit starts: the newer of an
#                                                           installed driver update and the packaged host
#   /usr/libexec/corvane-updater/corvane-driver-helper      the privileged helper, run through pkexec
#   /usr/share/polkit-1/actions/com.corvane.updater.driver-helper.policy
#   /usr/lib/systemd/system/ZyrUSBDriver.service            the host's unit
#   /usr/lib/udev/rules.d/60-corvane-headsets.rules         the HID interface of every headset to plugdev
#   /usr/lib/udev/corvane-headset-match                     what those rules ask whether a device is one
#   /etc/corvane-updater/headsets                           ids an administrator names headsets (conffile)
#   /usr/share/applications/corvane-updater.desktop and the icon in the hicolor theme
#   /usr/share/doc/corvane-updater/                         copyright and changelog.Debian.gz
# Driver updates installed later live in /var/lib/corvane-updater/drivers/, which purging removes.
# Programs that are not built in this tree (yet) are left out; the rest installs regardless.
include(GNUInstallDirs)

set(CORVANE_LIBEXEC_DIR "${CMAKE_INSTALL_LIBEXECDIR}/corvane-updater")
set(CORVANE_LINUX_DIR "${PROJECT_SOURCE_DIR}/resources/linux")
# Debian's revision of the one version.
set(CORVANE_PACKAGE_RELEASE 1)
set(CORVANE_PACKAGE_VERSION "${PROJECT_VERSION}-${CORVANE_PACKAGE_RELEASE}")

# In a sanitizer build the packaged programs are linked at a fixed address. As position-independent
# executables they would carry the sanitizers' data as two million relocations, which dpkg-shlibdeps and
# lintian read line by line: minutes of the package test on a loaded machine. Their hardening is checked
# where they are built for shipping (scripts/package).
if(CORVANE_SANITIZE)
    foreach(_corvane_program ZyrUSBDriver corvane-driver-start corvane-updater corvane-driver-helper
                             corvane-headset-match)
        if(TARGET ${_corvane_program})
            target_link_options(${_corvane_program} PRIVATE -no-pie)
        endif()
    endforeach()
endif()

install(TARGETS ZyrUSBDriver corvane-driver-start RUNTIME DESTINATION "${CORVANE_LIBEXEC_DIR}")
if(TARGET corvane-updater)
    install(TARGETS corvane-updater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    # Its manual page, compressed as dh_compress does.
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian")
    execute_process(COMMAND gzip -9nc "${CORVANE_LINUX_DIR}/corvane-updater.1"
        OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/corvane-updater.1.gz" COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CORVANE_LINUX_DIR}/corvane-updater.1")
    install(FILES "${PROJECT_BINARY_DIR}/debian/corvane-updater.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
    # What the program reads from its data folder: the templates of its configuration files and the
    # string tables of its localizations. Its interface files, documents and images are built into it.
    install(FILES "${PROJECT_SOURCE_DIR}/resources/Config.plist" "${PROJECT_SOURCE_DIR}/resources/GlobalConfig.plist"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/corvane-updater")
    file(GLOB _corvane_localizations LIST_DIRECTORIES true CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/resources/*.lproj")
    install(DIRECTORY ${_corvane_localizations} DESTINATION "${CMAKE_INSTALL_DATADIR}/corvane-updater"
        FILES_MATCHING PATTERN "*.strings")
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
# udev finds a rule's program by its bare name here.
install(TARGETS corvane-headset-match RUNTIME DESTINATION "lib/udev")
# Read by the host and the rules' program only when root owns it and no one else may change it.
install(FILES "${CORVANE_LINUX_DIR}/headsets" DESTINATION "/etc/corvane-updater"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CORVANE_LINUX_DIR}/corvane-updater.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CORVANE_LINUX_DIR}/corvane-updater.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# Debian's documents of the package: the copyright and the changelog, compressed as dh_compress does.
set(_corvane_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/corvane-updater")
configure_file("${CORVANE_LINUX_DIR}/debian/changelog.in" "${PROJECT_BINARY_DIR}/debian/changelog.Debian" @ONLY)
execute_process(COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/debian/changelog.Debian"
    OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${CORVANE_LINUX_DIR}/debian/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
    DESTINATION "${_corvane_doc_dir}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvane-updater")
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane Updater maintainers <updater@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware and settings of Corvane USB Bluetooth headsets")
set(CPACK_PACKAGE_DESCRIPTION "Corvane Updater finds the Corvane USB Bluetooth headsets plugged into this
computer, updates their firmware and reads and changes their settings. It
comes with ZyrUSBDriver, the driver host that serves the headsets to it as a
system service, and installs the driver updates the update service publishes.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CORVANE_PACKAGE_RELEASE}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What a system installed without recommended packages lacks: pkexec for driver updates, the Qt
# platform plugins for the windows, udev for the headsets' rules, systemd for the driver host's unit.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, qt6-qpa-plugins, udev, systemd, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CORVANE_LINUX_DIR}/debian/postinst;${CORVANE_LINUX_DIR}/debian/prerm;${CORVANE_LINUX_DIR}/debian/postrm;${CORVANE_LINUX_DIR}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package as a test: built from this tree, unpacked with dpkg-deb -x, its files checked, lintian run.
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
    # cpack and lintian over the sanitizer build take minutes on a loaded machine.
    set_tests_properties(package_contents PROPERTIES TIMEOUT 900)
    corvane_test_places(package_contents)
endif()

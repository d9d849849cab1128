# Debian packages for the device image, one per install component:
#   cgi       -> tessarin           the CGI and its web servers' configurations
#   registry  -> tessarin-registry  the registry service, its D-Bus policy and activation
#                                   file, its systemd unit, sysusers.d file and the sample
#                                   descriptors, and the publisher tessarin-publish
#   discover  -> tessarin-discover  the workstation's client, which finds the devices
#                                   (not in the cross builds: it is no program of the device)
# Every install() rule names one of these components; anything else is not packaged.
# Build them with `cpack --preset release` or `cpack --preset armhf-release`: those builds
# install into /usr, the prefix that the paths written into dist/'s files assume.

# The package architecture is the target's, not the build machine's: CPack would ask
# dpkg, which answers amd64 in the armhf cross build.
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_TARGET_ARCH
                OUTPUT_VARIABLE TESSARIN_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE arch_result)
if(NOT arch_result EQUAL 0 OR TESSARIN_DEB_ARCH STREQUAL "")
    message(FATAL_ERROR "packaging: no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}"
                        " (dpkg-architecture from dpkg-dev)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessarin)
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_CONTACT "Tessarin developers <tessarin@korvel.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cgi registry)
set(tessarin_packages tessarin tessarin-registry)
if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_COMPONENTS_ALL discover)
    list(APPEND tessarin_packages tessarin-discover)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TESSARIN_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the shared libraries the programs link, found by dpkg-shlibdeps. It reads
# the object format from each ELF file and finds the armhf libraries through ld.so.conf's
# multiarch entries, so it needs no cross settings.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CGI_PACKAGE_NAME tessarin)
set(CPACK_DEBIAN_CGI_PACKAGE_SECTION web)
set(CPACK_COMPONENT_CGI_DESCRIPTION
    "API-discovery CGI of the device\nThe web server runs it once per request; it answers getSupportedVersions\nitself and getApiList from the API-registry service.")
# libsystemd is loaded with dlopen on the getApiList path, so shlibdeps cannot see it.
set(CPACK_DEBIAN_CGI_PACKAGE_DEPENDS "libsystemd0")
# Any of the web servers it ships a configuration for; nginx runs it through fcgiwrap.
# avahi-daemon announces the endpoint (the service file under /etc/avahi/services).
set(CPACK_DEBIAN_CGI_PACKAGE_RECOMMENDS
    "lighttpd | apache2 | nginx | busybox, tessarin-registry, avahi-daemon")
set(CPACK_DEBIAN_CGI_PACKAGE_SUGGESTS "fcgiwrap")
# Files under /etc are the administrator's once installed: dpkg keeps their changes.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/tessarin/conffiles.in
               ${CMAKE_BINARY_DIR}/debian/tessarin/conffiles @ONLY)
# The maintainer scripts: removal takes the CGI out of each web server that serves it and
# stops fcgiwrap's units, purge removes every link to the configurations (tessarin(8)).
set(CPACK_DEBIAN_CGI_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/tessarin/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin/postrm)
set(CPACK_DEBIAN_CGI_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_REGISTRY_PACKAGE_NAME tessarin-registry)
set(CPACK_DEBIAN_REGISTRY_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_REGISTRY_DESCRIPTION
    "API-registry D-Bus service of the device\nAnswers GetApiList on the system bus from the API descriptors installed on\nthe device and the APIs that running services register; tessarin-publish\nregisters a service's descriptors for as long as it runs.")
# The service's user and the publishers' group come from its sysusers.d file, which postinst
# hands to systemd-sysusers, or, on a root without it, from adduser, which the bus's own
# package already needs; as Debian's D-Bus services without systemd do, so a root without
# systemd gets no package more. The scripts also stop and restart the service on removal and
# upgrade, with or without systemd. procps: the unit reloads with /bin/kill, which a minimal
# system lacks.
set(CPACK_DEBIAN_REGISTRY_PACKAGE_DEPENDS "dbus, adduser | systemd-sysusers, procps")
set(CPACK_DEBIAN_REGISTRY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin-registry/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin-registry/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/tessarin-registry/postrm)
set(CPACK_DEBIAN_REGISTRY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DISCOVER_PACKAGE_NAME tessarin-discover)
set(CPACK_DEBIAN_DISCOVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DISCOVER_DESCRIPTION
    "Lists the Tessarin devices on the local network and their APIs\nBrowses by DNS-SD for the devices' API-discovery endpoints and asks each one\nwhich APIs it offers; a table for people or JSON lines for programs.")
# It browses through the Avahi daemon, on this machine or another one on its bus.
set(CPACK_DEBIAN_DISCOVER_PACKAGE_RECOMMENDS "avahi-daemon")

# Each package's copyright file, in Debian's machine-readable format, and its changelog,
# where Debian's checks (lintian) look for them; and the checks' overrides, each with why.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
                   COMMAND sh -c "gzip -9n < \"$0\" > \"$0.gz\"" ${CMAKE_BINARY_DIR}/debian/changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL tessarin_packages)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
            ${CMAKE_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_FULL_DATADIR}/doc/${package} COMPONENT ${component})
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/${package}/lintian-overrides)
        install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${package}/lintian-overrides
                DESTINATION ${CMAKE_INSTALL_FULL_DATADIR}/lintian/overrides RENAME ${package}
                COMPONENT ${component})
    endif()
endforeach()

# With GLib, Jansson and PCRE2 linked in, the CGI's package names the source packages of the
# archives it was built from (Built-Using), so that a security update of one of them is known
# to need a rebuild.
if(TESSARIN_STATIC_LIBS)
    set(built_using "")
    foreach(name glib-2.0 jansson pcre2-8)
        execute_process(COMMAND dpkg-query -S ${TESSARIN_ARCHIVE_${name}}
                        OUTPUT_VARIABLE owner RESULT_VARIABLE result ERROR_QUIET)
        string(REGEX MATCH "^[^:]+:[^:]+" owner "${owner}")
        if(result EQUAL 0 AND owner)
            execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})"
                                    ${owner}
                            OUTPUT_VARIABLE source RESULT_VARIABLE result ERROR_QUIET)
        endif()
        if(NOT result EQUAL 0 OR NOT owner OR source STREQUAL "")
            message(FATAL_ERROR "packaging: no Debian package holds ${TESSARIN_ARCHIVE_${name}}")
        endif()
        list(APPEND built_using "${source}")
    endforeach()
    list(JOIN built_using ", " CPACK_TESSARIN_BUILT_USING_tessarin)
endif()
# CPack writes neither that field nor the right Installed-Size; this script mends both.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish.cmake)

include(CPack)


# With GLib, Jansson and PCRE2 linked into the CGI, its package names the source packages of
# the archives it was built from (Built-Using), so that a security update of one of them is
# known to need a rebuild. Written to built-using in the build folder, which debian/rules
# hands to dh_gencontrol.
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
        message(FATAL_ERROR "built-using: no Debian package holds ${TESSARIN_ARCHIVE_${name}}")
    endif()
    list(APPEND built_using "${source}")
endforeach()
list(JOIN built_using ", " built_using)
file(WRITE ${CMAKE_BINARY_DIR}/built-using "${built_using}\n")

# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): each package is
# unpacked and built again with dpkg-deb, with two control fields CPack cannot write right.
#   Installed-Size: CPack follows symbolic links, so the static CGI package counted BusyBox's
#     link to the CGI as a second copy, and it counts each folder as 4 KiB. Here it is
#     dpkg-gencontrol's sum: each regular file and link by its size in KiB rounded up, 1 KiB
#     for any other entry.
#   Built-Using: the source packages of the static libraries a package carries, from
#     CPACK_TESSARIN_BUILT_USING_<package>.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name ${deb} NAME)
    string(REGEX REPLACE "_.*" "" package ${name})
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
    endif()
    execute_process(
        COMMAND sh -c [[find "$0" -mindepth 1 -path "$0/DEBIAN" -prune -o -printf '%y %s\n' |
                        awk '$1 == "f" || $1 == "l" { kib += int(($2 + 1023) / 1024); next }
                             { kib += 1 } END { print kib + 0 }']] ${tree}
        OUTPUT_VARIABLE size OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT size MATCHES "^[0-9]+$")
        message(FATAL_ERROR "no installed size for ${deb}")
    endif()
    file(READ ${tree}/DEBIAN/control control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]*" "" control "${control}")
    string(REGEX REPLACE "\nBuilt-Using: [^\n]*" "" control "${control}")
    string(STRIP "${control}" control)
    string(APPEND control "\nInstalled-Size: ${size}\n")
    if(CPACK_TESSARIN_BUILT_USING_${package})
        string(APPEND control "Built-Using: ${CPACK_TESSARIN_BUILT_USING_${package}}\n")
    endif()
    file(WRITE ${tree}/DEBIAN/control "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
                    OUTPUT_QUIET RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build ${tree} failed")
    endif()
    file(REMOVE_RECURSE ${tree})
endforeach()

# The version of a build, kept in one place: the first entry of debian/changelog. A build
# from a commit that is not that release gets a version that sorts between releases, after
# every earlier commit's (<count> is the number of commits up to it):
#   entry UNRELEASED                    X.Y.Z~git<count>.<hash>   before the release X.Y.Z
#     (the entry itself says X.Y.Z~git, which a tree without its history builds as: below
#     every such commit's version and the release, so that neither is shadowed)
#   entry released, commits after it    X.Y.Z+git<count>.<hash>   after it
#   entry released by this commit       X.Y.Z
# A tree without git history (a source package) takes the entry's version as it is.
#     include(cmake/version.cmake) and tessarin_version(VAR SOURCE_DIR)
#     cmake -DSOURCE_DIR=DIR -P cmake/version.cmake      prints it
function(tessarin_version var source_dir)
    file(STRINGS ${source_dir}/debian/changelog entry LIMIT_COUNT 1)
    if(NOT entry MATCHES "^tessarin \\(([^) ]+)\\) ([A-Za-z0-9.+-]+)")
        message(FATAL_ERROR "debian/changelog: no version in its first line: ${entry}")
    endif()
    set(version ${CMAKE_MATCH_1})
    set(distribution ${CMAKE_MATCH_2})
    find_program(TESSARIN_GIT git)
    if(TESSARIN_GIT AND EXISTS ${source_dir}/.git)
        execute_process(COMMAND ${TESSARIN_GIT} -C ${source_dir} rev-list --count HEAD
                        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE count_status ERROR_QUIET)
        execute_process(COMMAND ${TESSARIN_GIT} -C ${source_dir} rev-parse --short=7 HEAD
                        OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE hash_status ERROR_QUIET)
        execute_process(COMMAND ${TESSARIN_GIT} -C ${source_dir} rev-parse HEAD
                        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${TESSARIN_GIT} -C ${source_dir} log -1 --format=%H
                                -- debian/changelog
                        OUTPUT_VARIABLE released OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE released_status ERROR_QUIET)
        if(count_status EQUAL 0 AND hash_status EQUAL 0 AND released_status EQUAL 0)
            if(distribution STREQUAL "UNRELEASED")
                string(REGEX REPLACE "~git$" "" version "${version}")
                set(version "${version}~git${count}.${hash}")
            elseif(NOT released STREQUAL head)
                set(version "${version}+git${count}.${hash}")
            endif()
        endif()
    endif()
    set(${var} ${version} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    tessarin_version(version ${SOURCE_DIR})
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
endif()

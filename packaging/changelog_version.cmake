# The changelog's top entry must be for the version being built, so that a
# version bump can't ship last release's changelog:
#   include(): veltrane_changelog_error(<changelog> <version> <out_var>)
#   cmake -DCHANGELOG=<file> -DVERSION=<x.y.z> -P changelog_version.cmake

# Sets out_var to an error text when the top entry of `changelog` is not for `version`.
function(veltrane_changelog_error changelog version out_var)
    set(error "")
    file(STRINGS "${changelog}" top LIMIT_COUNT 1)
    if(NOT top MATCHES "^veltrane-client \\(([^()]+)\\) ")
        set(error "does not start with a \"veltrane-client (VERSION) ...\" entry")
    elseif(NOT CMAKE_MATCH_1 STREQUAL version)
        string(CONCAT error "has ${CMAKE_MATCH_1} as its top entry, but the project is version "
                            "${version}: add an entry for ${version} at the top")
    endif()
    set(${out_var} "${error}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    veltrane_changelog_error("${CHANGELOG}" "${VERSION}" error)
    if(error)
        message(FATAL_ERROR "The changelog ${CHANGELOG} ${error}.")
    endif()
endif()

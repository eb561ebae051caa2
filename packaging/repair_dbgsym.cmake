# Run by cpack once the packages exist (CPACK_POST_BUILD_SCRIPTS).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.ddeb$")
        execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/repair_dbgsym.sh" "${package}"
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "could not repair ${package}")
        endif()
    endif()
endforeach()

# Usage: cmake -DURL=<value> -P cmake/check_server_url.cmake
# Exits non-zero with the configure step's message when URL is rejected.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/ServerUrl.cmake)
veltrane_server_url_error("${URL}" error)
if(error)
    message(FATAL_ERROR "VELTRANE_SERVER_URL \"${URL}\" ${error}.")
endif()

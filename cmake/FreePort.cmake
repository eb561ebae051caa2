# A loopback TCP port for a server that a client is built for, chosen when a
# build folder is configured (the client's base URL is fixed at build time,
# so its test can't take port 0). Each build folder takes its own, at random
# among those that nothing holds, so that two checkouts on one machine run
# their tests side by side.
#
# Also a script, for the scripts and the tests that need such a port:
#   cmake [-DFIRST=N -DLAST=M] -P cmake/FreePort.cmake   prints the port

# Whether a TCP socket on this machine listens on `port`, or is bound to it
# unconnected: the server could not start there. Connections that linger
# after a server ended (TIME_WAIT ...) don't count, as the server binds with
# SO_REUSEADDR.
function(veltrane_port_in_use port out_var)
    math(EXPR hex "${port}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 hex)
    string(TOUPPER "${hex}" hex)
    string(LENGTH "${hex}" length)
    while(length LESS 4)
        string(PREPEND hex "0")
        math(EXPR length "${length} + 1")
    endwhile()
    set(used FALSE)
    foreach(table /proc/net/tcp /proc/net/tcp6)
        if(EXISTS ${table})
            # "  3: 0100007F:6EEB 00000000:0000 0A ...": the local address, the
            # remote one, then the state: 0A listening, 07 closed (bound only).
            file(STRINGS ${table} lines REGEX "^ *[0-9]+: [0-9A-F]+:${hex} [0-9A-F]+:[0-9A-F]+ 0[7A] ")
            if(lines)
                set(used TRUE)
            endif()
        endif()
    endforeach()
    set(${out_var} ${used} PARENT_SCOPE)
endfunction()

# Sets out_var to a port in first..last that nothing holds now, or to "" when
# a few dozen tries found none. Without first and last: below the kernel's
# range of ephemeral ports, which servers bound to port 0 and outgoing
# connections draw from, so that no test of another run takes it in passing.
function(veltrane_free_port out_var)
    set(first 10000)
    set(last 32767)
    if(EXISTS /proc/sys/net/ipv4/ip_local_port_range)
        file(READ /proc/sys/net/ipv4/ip_local_port_range range)
        if(range MATCHES "^([0-9]+)" AND CMAKE_MATCH_1 GREATER 11000)
            math(EXPR last "${CMAKE_MATCH_1} - 1")
        endif()
    endif()
    if(ARGC GREATER 2)
        set(first ${ARGV1})
        set(last ${ARGV2})
    endif()
    math(EXPR span "${last} - ${first} + 1")
    set(found "")
    foreach(try RANGE 1 40)
        # The kernel's randomness: two folders configured in the same second
        # differ, as string(RANDOM)'s time seed would not.
        file(READ /proc/sys/kernel/random/uuid uuid LIMIT 8)
        math(EXPR port "${first} + (0x${uuid} % ${span})")
        veltrane_port_in_use(${port} used)
        if(NOT used)
            set(found ${port})
            break()
        endif()
    endforeach()
    set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(DEFINED FIRST AND DEFINED LAST)
        veltrane_free_port(port ${FIRST} ${LAST})
    else()
        veltrane_free_port(port)
    endif()
    if(port STREQUAL "")
        message(FATAL_ERROR "no free loopback port found")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${port})
endif()

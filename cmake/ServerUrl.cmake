# Rules for the service's base URL, shared by the configure step and by the
# script that tests them (cmake -P cmake/check_server_url.cmake).
#
# Accepted: "https://" + host (DNS name, IPv4 address or [IPv6]) + optional
# ":port". Rejected: any other scheme, user info, path, query, fragment and a
# trailing slash, because request paths are appended to the URL as they stand.
function(veltrane_server_url_error url out_var)
    set(error "")
    if(NOT url MATCHES "^https://")
        set(error "must start with \"https://\"")
    else()
        string(LENGTH "https://" scheme_length)
        string(SUBSTRING "${url}" ${scheme_length} -1 authority)
        if(authority STREQUAL "")
            set(error "has no host")
        elseif(authority MATCHES "/$")
            set(error "must not end with \"/\"")
        elseif(authority MATCHES "[/?#]")
            set(error "must not carry a path, query or fragment")
        elseif(authority MATCHES "@")
            set(error "must not carry user information")
        elseif(authority MATCHES "^:" OR authority MATCHES "^\\[\\]")
            set(error "has no host")
        elseif(NOT authority MATCHES
               "^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
            set(error "has a host or port that is not valid")
        elseif(authority MATCHES ":([0-9]+)$")
            set(port "${CMAKE_MATCH_1}")
            string(LENGTH "${port}" port_length)
            if(port_length GREATER 5 OR port EQUAL 0 OR port GREATER 65535)
                set(error "has a port outside 1-65535")
            endif()
        endif()
    endif()
    set(${out_var} "${error}" PARENT_SCOPE)
endfunction()

# The static flavour: every executable is a static-pie, linked against the libcurl that
# scripts/build-static built from Debian's curl source (only HTTP(S), proxies, OpenSSL, zlib and
# c-ares), against the c-ares it built from Debian's c-ares source and against Debian's static
# archives of OpenSSL and zlib; fmt is used header-only, libstdc++ and libgcc are linked in.
if(NOT EXISTS "${NIMBREL_STATIC_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "NIMBREL_STATIC needs NIMBREL_STATIC_CURL naming a static libcurl's prefix (scripts/build-static builds one)")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
set(NIMBREL_STATIC_CARES "" CACHE PATH "Install prefix of the static c-ares (lib/libcares.a)")
if(NOT EXISTS "${NIMBREL_STATIC_CARES}/lib/libcares.a")
  message(FATAL_ERROR "NIMBREL_STATIC needs NIMBREL_STATIC_CARES naming a static c-ares' prefix (scripts/build-static builds one)")
endif()

add_library(nimbrel_curl INTERFACE)
target_include_directories(nimbrel_curl BEFORE INTERFACE "${NIMBREL_STATIC_CURL}/include"
                           "${NIMBREL_STATIC_CARES}/include")
target_compile_definitions(nimbrel_curl INTERFACE CURL_STATICLIB NIMBREL_STATIC)
# The Debian source packages the libraries were built from, for nimbrel-check to show.
set(NIMBREL_STATIC_SOURCES "" CACHE STRING "Debian source packages of the linked-in libraries")
if(NIMBREL_STATIC_SOURCES)
  target_compile_definitions(nimbrel_curl INTERFACE NIMBREL_STATIC_SOURCES="${NIMBREL_STATIC_SOURCES}")
endif()
target_link_libraries(nimbrel_curl INTERFACE "${NIMBREL_STATIC_CURL}/lib/libcurl.a"
                      "${NIMBREL_STATIC_CARES}/lib/libcares.a" OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
# libpq from Debian's own packages (scripts/build-static unpacks libpq-dev and
# postgresql-server-dev-15 of the target's architecture here): libpq.a with the two archives of
# PostgreSQL's own it needs, over the static OpenSSL.
set(NIMBREL_STATIC_POSTGRESQL "" CACHE PATH "Root of the unpacked libpq-dev and postgresql-server-dev-15")
set(NIMBREL_STATIC_LIBPQ_ARCHIVES
    "${NIMBREL_STATIC_POSTGRESQL}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libpq.a"
    "${NIMBREL_STATIC_POSTGRESQL}/usr/lib/postgresql/15/lib/libpgcommon_shlib.a"
    "${NIMBREL_STATIC_POSTGRESQL}/usr/lib/postgresql/15/lib/libpgport_shlib.a")
foreach(archive IN LISTS NIMBREL_STATIC_LIBPQ_ARCHIVES)
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "NIMBREL_STATIC needs NIMBREL_STATIC_POSTGRESQL naming the root that holds ${archive} (scripts/build-static unpacks one)")
  endif()
endforeach()
add_library(nimbrel_fmt INTERFACE)
target_link_libraries(nimbrel_fmt INTERFACE fmt::fmt-header-only)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(-static-pie)
# The files the libraries open by themselves (c-ares its configuration and hosts file, OpenSSL its
# own) are opened as every system file is (src/static/system_file_guard.cpp), in every program of
# this flavour, tests included; the guard is in nimbrel_base and always linked.
add_link_options(LINKER:--wrap=fopen LINKER:--wrap=fopen64 LINKER:--undefined=__wrap_fopen)

# The PostgreSQL store's libpq. Debian's libpq also refers to GSSAPI and LDAP, which a static
# program cannot have (MIT Kerberos ships no static archives, and both would bring NSS lookups and
# plugins of their own): the archives are followed by failing stand-ins, so libpq sees neither
# (src/static/unavailable_gssapi.cpp, unavailable_ldap.cpp). Called after the compiler's warning
# options are set, so that the stand-ins are built with them.
function(nimbrel_static_libpq target)
  add_library(nimbrel_libpq_stand_ins STATIC ${CMAKE_SOURCE_DIR}/src/static/unavailable_gssapi.cpp
              ${CMAKE_SOURCE_DIR}/src/static/unavailable_ldap.cpp)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE
                             "${NIMBREL_STATIC_POSTGRESQL}/usr/include/postgresql")
  target_link_libraries(${target} INTERFACE ${NIMBREL_STATIC_LIBPQ_ARCHIVES}
                        nimbrel_libpq_stand_ins OpenSSL::SSL OpenSSL::Crypto)
endfunction()

# The programs that ship. A static C library loads the host's NSS modules for the system resolver
# and the user and service databases (and dlopen loads shared objects), which would tie the binary
# to the host's C library again; names are resolved by c-ares instead. The libraries' remaining
# references to those functions go to failing stand-ins (src/static/system_lookup_guard.cpp),
# and the linker's warnings are errors: a new reference to one of them does not link.
set(NIMBREL_WRAPPED_LOOKUPS getaddrinfo freeaddrinfo getnameinfo gethostbyname getservbyname getservbyname_r getservbyport_r getpwuid getpwuid_r dlopen)
function(nimbrel_released_program target)
  list(TRANSFORM NIMBREL_WRAPPED_LOOKUPS PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE wraps)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/static/system_lookup_guard.cpp)
  target_link_options(${target} PRIVATE -Wl,--fatal-warnings ${wraps})
endfunction()

# The static receiver resolves its listening names with getaddrinfo, through the C library's
# built-in lookups alone (src/static/built_in_host_lookup.cpp); every other function of the list
# above goes to its failing stand-in, so that it neither asks the host's NSS modules for anything
# else nor loads a shared object. Its link fails on any warning of the linker but getaddrinfo's
# (cmake/link-refusing-warnings), as the released programs' links fail on every one.
function(nimbrel_static_receiver target)
  set(wrapped ${NIMBREL_WRAPPED_LOOKUPS})
  list(REMOVE_ITEM wrapped getaddrinfo freeaddrinfo)
  list(TRANSFORM wrapped PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE wraps)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/static/built_in_host_lookup.cpp
                 ${CMAKE_SOURCE_DIR}/src/static/system_lookup_guard.cpp)
  target_link_options(${target} PRIVATE ${wraps})
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
               ${CMAKE_SOURCE_DIR}/cmake/link-refusing-warnings getaddrinfo)
endfunction()

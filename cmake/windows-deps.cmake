# Dependencies of the Windows build. The system's own libraries stand in
# where a Linux library has no Windows build here: WinHTTP (HTTP client),
# BCrypt (SHA-256, random bytes) and IdnToAscii (IDNA). SQLite is compiled
# from the amalgamation that scripts/windows-deps.sh generates from Debian's
# source package; Boost.Beast and nlohmann-json are Debian's headers;
# GoogleTest is built from Debian's source.

set(TESSEL_WINDOWS_DEPS "/opt/tessel-windows" CACHE PATH
    "Where scripts/windows-deps.sh puts the sources it prepares")
set(TESSEL_SQLITE_DIR "${TESSEL_WINDOWS_DEPS}/sqlite-3.40.1")
if(NOT EXISTS "${TESSEL_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${TESSEL_SQLITE_DIR}: run scripts/windows-deps.sh")
endif()

# Targeting Windows 10 and later. Asio's reactor is select-based rather than
# on completion ports: under Wine, a harness built on completion ports
# accepts the bridge's connections and answers none. The select reactor
# sizes its sets itself, so it still holds thousands of connections.
add_compile_definitions(BOOST_ASIO_DISABLE_IOCP _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

add_library(tessel_sqlite3 STATIC "${TESSEL_SQLITE_DIR}/sqlite3.c")
target_include_directories(tessel_sqlite3 SYSTEM PUBLIC "${TESSEL_SQLITE_DIR}")
target_compile_definitions(tessel_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_DQS=0
                           SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=0)
target_compile_options(tessel_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS tessel_sqlite3)

# Only the two header-only libraries of /usr/include, never the rest of it
# (its C library headers are Linux's).
set(tessel_debian_headers "${CMAKE_BINARY_DIR}/debian-headers")
file(MAKE_DIRECTORY "${tessel_debian_headers}")
foreach(dir boost nlohmann)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${tessel_debian_headers}/${dir}" SYMBOLIC)
endforeach()

add_library(tessel_nlohmann_json INTERFACE)
target_include_directories(tessel_nlohmann_json SYSTEM INTERFACE "${tessel_debian_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS tessel_nlohmann_json)

add_library(tessel_boost_headers INTERFACE)
target_include_directories(tessel_boost_headers SYSTEM INTERFACE "${tessel_debian_headers}")
target_compile_definitions(tessel_boost_headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(tessel_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tessel_boost_headers)

# The system libraries each layer calls.
add_library(tessel_windows_system INTERFACE)
target_link_libraries(tessel_windows_system INTERFACE
  bcrypt normaliz winhttp advapi32 shell32 ole32 uuid user32 kernel32)

# The pure units (text, JSON, regex, clock, crypto, settings, file writes and watches): no
# database, no network, so the codec links them alone. Included by this folder's CMakeLists.txt
# and by the codec's fuzz project.
add_library(tavrin_platform_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
)
target_include_directories(tavrin_platform_core PUBLIC ${TAVRIN_SOURCE_ROOT})
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(tavrin_platform_core PUBLIC
  nlohmann_json::nlohmann_json
  OpenSSL::Crypto
  Threads::Threads
  PkgConfig::PCRE2
)

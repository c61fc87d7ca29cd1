# When cross-compiling for Windows without an OpenSSL of one's own (OPENSSL_ROOT_DIR), the
# configure step builds it: scripts/windows-openssl makes a static OpenSSL for mingw-w64 once, in
# a cache outside the tree, and prints where it is. A script rather than an ExternalProject,
# because find_package(OpenSSL) needs the libraries while configuring, and because the cache
# outlives build trees and clones: a clean tree configures in seconds once it has been built.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()
if(OPENSSL_ROOT_DIR)
  # A prefix outside the toolchain's find roots would otherwise be searched under them.
  list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
  return()
endif()

message(STATUS "OpenSSL for Windows: scripts/windows-openssl (its first run builds it: minutes)")
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-openssl
  OUTPUT_VARIABLE roomchat_openssl_out
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE roomchat_openssl_status)
if(NOT roomchat_openssl_status EQUAL 0)
  message(FATAL_ERROR "scripts/windows-openssl failed (${roomchat_openssl_status})")
endif()
string(REGEX REPLACE ".*\n" "" roomchat_openssl_prefix "${roomchat_openssl_out}")
# Asked again at every configure (at once when built), so a removed cache is built again.
set(OPENSSL_ROOT_DIR "${roomchat_openssl_prefix}")
list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")

# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix):
# the posix thread model, so std::thread and std::mutex work. Programs built here run on Linux
# under wine, which is how ctest runs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROOMCHAT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ROOMCHAT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROOMCHAT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ROOMCHAT_MINGW_TRIPLET}-windres)

# Libraries come from the mingw-w64 tree and from the cache where scripts/windows-openssl puts
# OpenSSL (a path inside a find root is searched as it is, not re-rooted).
if(DEFINED ENV{ROOMCHAT_CACHE})
  set(ROOMCHAT_CACHE_DIR "$ENV{ROOMCHAT_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(ROOMCHAT_CACHE_DIR "$ENV{XDG_CACHE_HOME}/roomchat")
else()
  set(ROOMCHAT_CACHE_DIR "$ENV{HOME}/.cache/roomchat")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ROOMCHAT_MINGW_TRIPLET} ${ROOMCHAT_CACHE_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: libstdc++, libgcc and winpthread linked in, no DLL of theirs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the cross-compiled tests under wine.
find_program(ROOMCHAT_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROOMCHAT_WINE})

# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers. The
# "posix" thread model is needed: the "win32" one has no std::mutex, and
# GoogleTest will not build without it. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KVR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and add_test programs) run the .exe files through Wine, by way of
# wine-run.sh, which starts again a program that Wine dropped before it ran.
# The prefix and WINEDEBUG come from the environment (scripts/test.sh sets
# them).
find_program(KVR_WINE NAMES wine wine64)
if(KVR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env KVR_WINE=${KVR_WINE}
      ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()

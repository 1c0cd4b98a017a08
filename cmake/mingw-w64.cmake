# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under Wine; the test script prepares WINEPREFIX and the other settings.
find_program(KV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test.sh ${KV_WINE})
endif()
# pkg-config of the host must not leak host libraries into the cross build.
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The agent's libraries built for Windows (scripts/winchain.sh, static): found in the folder of
# the current recipe when it has been built, or wherever -DKV_WINCHAIN=<folder> says. Without
# them the build holds every component and test that needs only Win32.
if(NOT KV_WINCHAIN)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/winchain.sh --prefix
                  OUTPUT_VARIABLE KV_WINCHAIN OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(KV_WINCHAIN AND EXISTS ${KV_WINCHAIN}/.complete)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KV_WINCHAIN})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${KV_WINCHAIN}/lib/pkgconfig:${KV_WINCHAIN}/lib/gstreamer-1.0/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(KV_WINCHAIN_FOUND TRUE)
endif()
# Programs are linked without the objects' debugging sections: GNU ld spends most of a link
# copying them (the agent: 12 s with them, 3 s without, 169 MB against 27 MB), and the Windows
# tests link some forty programs on every build. The objects keep them, for a debugging link.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")

# Shared build helpers.
#
# Platform files carry a suffix and are picked here, never by #ifdef:
#   *_win.cpp, *_win_test.cpp                     Windows only
#   *_linux.cpp, *_x11.cpp (and their *_test.cpp)  Linux only

set(KV_PLATFORM linux)
if(WIN32)
  set(KV_PLATFORM win)
endif()

# kv_pkg_static(<prefix>): on Windows the libraries of the pkg-config target PkgConfig::<prefix>
# are static: it links with their private dependencies too, in pkg-config's order.
macro(kv_pkg_static prefix)
  if(WIN32 AND TARGET PkgConfig::${prefix})
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${${prefix}_STATIC_LDFLAGS})
  endif()
endmacro()

# The network and WebRTC libraries (GStreamer, OpenSSL, libcurl, Boost) exist for the Linux
# build here; the Windows cross build gets them from the dependency chain (scripts/winchain.sh,
# found by the toolchain file), a Windows build host through pkg-config (e.g. MSYS2).
find_package(PkgConfig)
set(KV_HAVE_NET OFF)
set(KV_GST_STATIC OFF)
if(PkgConfig_FOUND)
  set(kv_gst_modules gstreamer-1.0>=1.22 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0)
  if(KV_WINCHAIN_FOUND)
    # One static executable: the plugins the agent uses are linked in (registered by rtc).
    list(APPEND kv_gst_modules gstcoreelements gstapp gstrtp gstrtpmanager gstnice gstdtls gstsrtp gstsctp gstwebrtc)
  endif()
  pkg_check_modules(GST IMPORTED_TARGET ${kv_gst_modules})
  if(GST_FOUND AND KV_WINCHAIN_FOUND)
    set(KV_GST_STATIC ON)
    kv_pkg_static(GST)
    # The headers must know that the libraries are static (the .pc files do not say so).
    set_property(TARGET PkgConfig::GST APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GST_STATIC_COMPILATION)
  endif()
  find_package(OpenSSL QUIET)
  if(WIN32 AND TARGET OpenSSL::Crypto)
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  endif()
  find_package(CURL QUIET)
  # Boost is used header-only (Beast, Asio). A Windows host (MSYS2) has its own package; the cross
  # build takes the host's headers, exposed through a folder of their own like nlohmann/json below.
  find_package(Boost 1.74 QUIET)
  if(NOT Boost_FOUND AND WIN32 AND CMAKE_CROSSCOMPILING)
    find_path(KV_BOOST_DIR boost/version.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
    if(KV_BOOST_DIR)
      set(kv_boost_inc ${CMAKE_BINARY_DIR}/boost-include)
      file(MAKE_DIRECTORY ${kv_boost_inc})
      file(CREATE_LINK ${KV_BOOST_DIR}/boost ${kv_boost_inc}/boost SYMBOLIC)
      add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
      target_include_directories(Boost::headers SYSTEM INTERFACE ${kv_boost_inc})
      add_library(Boost::boost ALIAS Boost::headers)
      set(Boost_FOUND TRUE)
    endif()
  endif()
  if(WIN32 AND TARGET Boost::headers)
    # Asio on Windows: Winsock and its extensions.
    set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
  endif()
  if(GST_FOUND AND OpenSSL_FOUND AND CURL_FOUND AND Boost_FOUND)
    set(KV_HAVE_NET ON)
  endif()
endif()
if(NOT WIN32 AND NOT KV_HAVE_NET AND NOT KV_FUZZ)
  # On Linux these are ordinary packages: a missing one is an incomplete set-up, not a reason to
  # build without the agent.
  set(kv_missing)
  foreach(dep IN ITEMS PkgConfig GST OpenSSL CURL Boost)
    if(NOT ${dep}_FOUND)
      list(APPEND kv_missing ${dep})
    endif()
  endforeach()
  list(TRANSFORM kv_missing REPLACE "^GST$" "GStreamer (webrtc, sdp, app)")
  list(TRANSFORM kv_missing REPLACE "^CURL$" "libcurl")
  list(JOIN kv_missing ", " kv_missing)
  message(FATAL_ERROR "the agent needs ${kv_missing}, which this system lacks; scripts/install.sh installs them")
endif()

# nlohmann/json is header-only. For the cross build only its own folder is exposed,
# never the host's whole include tree.
find_path(KV_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(kv_json INTERFACE)
if(WIN32)
  set(kv_json_inc ${CMAKE_BINARY_DIR}/nlohmann-include)
  file(MAKE_DIRECTORY ${kv_json_inc})
  file(CREATE_LINK ${KV_NLOHMANN_DIR}/nlohmann ${kv_json_inc}/nlohmann SYMBOLIC)
  target_include_directories(kv_json SYSTEM INTERFACE ${kv_json_inc})
else()
  target_include_directories(kv_json SYSTEM INTERFACE ${KV_NLOHMANN_DIR})
endif()

# Common warnings and definitions for every target of the project.
add_library(kv_options INTERFACE)
# Designated initialisers that leave members at their defaults are intended.
# (C and C++ only: the Windows resource compiler takes none of them.)
target_compile_options(kv_options INTERFACE
                       $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
# Warnings stop the build in the presets and CI; a build configured by hand only reports them.
option(KV_WERROR "treat compiler warnings as errors" OFF)
if(KV_WERROR)
  target_compile_options(kv_options INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
endif()
target_include_directories(kv_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
if(WIN32)
  target_compile_definitions(kv_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                             _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_options(kv_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(MINGW)
  # The one rule for waiting on cancellation, on every platform: stop callbacks and waits on a
  # stop token (base::Context's Token(), condition_variable_any with a token) are used freely,
  # and nothing polls in their place. What makes that safe here: MinGW's C++ library (GCC 12)
  # waits on std::binary_semaphore through its atomic-wait emulation, which can miss a wake-up
  # for good, so a thread ending a stop_callback while another runs it (every cancelled wait on
  # a Context, every worker stopped while it waits) would hang. POSIX semaphores (winpthreads)
  # do not. Every translation unit must agree, so it is set for the whole build.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()

# kv_platform_sources(<out-var> <files...>): keeps the files of this platform.
function(kv_platform_sources out)
  set(kept)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "_win(_test)?\\.cpp$")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
    elseif(f MATCHES "_(linux|x11)(_test)?\\.cpp$")
      if(NOT WIN32)
        list(APPEND kept ${f})
      endif()
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# kv_component(<name> [DEPS <targets...>]): a static library kv_<name> of the .cpp files in the
# calling folder that belong to this platform.
function(kv_component name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  kv_platform_sources(srcs ${srcs})
  if(srcs)
    add_library(kv_${name} STATIC ${srcs})
    target_link_libraries(kv_${name} PUBLIC kv_options ${A_DEPS})
  else()
    # Nothing of this component exists on this platform (e.g. win/ on Linux).
    add_library(kv_${name} INTERFACE)
    target_link_libraries(kv_${name} INTERFACE kv_options ${A_DEPS})
  endif()
endfunction()

# kv_discovered_properties(<target> LABELS <labels...> TIMEOUT <s> [PROCESSORS <n>]): the
# properties of every test that gtest_discover_tests finds in <target>. Its own PROPERTIES
# flattens a list (LABELS "a;b" became LABELS a and a property named b), so they are set from a
# file that CTest reads after the discovered tests.
function(kv_discovered_properties target)
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS" "LABELS" ${ARGN})
  list(REMOVE_ITEM A_LABELS "")
  list(JOIN A_LABELS ";" labels)
  set(props "LABELS \"${labels}\" TIMEOUT ${A_TIMEOUT}")
  if(A_PROCESSORS)
    string(APPEND props " PROCESSORS ${A_PROCESSORS}")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${file} "foreach(t IN LISTS ${target}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

macro(kv_find_gtest)
  if(WIN32)
    # GoogleTest for the cross build comes from the Debian source package.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # googletest defines the GTest:: aliases itself.
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

# kv_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [GUI] [NO_DISCOVER])
# One GoogleTest executable. On the Windows build CTest runs it under Wine (the emulator).
# Test helpers shared by several components live in tests/support (target kv_testsupport).
# GUI tests need an X display: the test script provides one for Wine and the X11 tests.
function(kv_test name)
  cmake_parse_arguments(A "GUI;NO_DISCOVER" "" "SOURCES;DEPS;LABELS" ${ARGN})
  kv_platform_sources(srcs ${A_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE kv_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${A_LABELS} ${KV_PLATFORM})
  if(A_GUI)
    list(APPEND labels gui)
  endif()
  # Under Wine every process start costs about a second and a half: one test per executable.
  if(A_NO_DISCOVER OR WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    kv_discovered_properties(${name} LABELS ${labels} TIMEOUT 120)
  endif()
endfunction()

# Under the sanitizers a browser test runs again only when it reaches memory that no other test
# does: a LAN session, a cloud session and the file channel (the tests named here). Every other
# test labelled e2e gets the label plain_only, and the sanitizer run leaves those out
# (scripts/test.sh and the linux-asan test preset: ctest -LE plain_only); they run once, in the
# plain build.
# The test script runs twice as many tests at once as there are cores, since most of a browser
# test is waiting; but a WebRTC session's start (GStreamer's negotiation, the first frames) needs
# the processor, and three or four of them at once on two busy cores missed their deadlines. So
# an e2e test counts for two slots (PROCESSORS 2): on two cores at most two run at once, beside
# unit tests.
# A run is as long as its longest chain of browser tests: they start first (COST), the longest
# of them before the rest, and unit tests fill the slots beside them. A fresh clone has no
# timings of earlier runs, which CTest would use instead; the figures are seconds measured on a
# busy 2-core machine.
# kv_e2e_settings() applies all this to the tests of the calling folder once it has been read,
# so tests added anywhere in that folder are covered.
set(KV_SANITIZER_E2E e2e_lan_mode e2e_cloud_agent e2e_files)
set(KV_LONG_TESTS e2e_files=55 e2e_cloud_scale=50 e2e_cloud_team=60 e2e_audio_tone=48 e2e_cloud_agent=45 e2e_pages=41
    e2e_turn_relay=36 e2e_viewer=34 e2e_lan_mode=34 e2e_audio_none=27 e2e_cloud_browser=26
    e2e_quick_support=26)
function(kv_e2e_apply_settings)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    set(cost 0)
    if("e2e" IN_LIST labels)
      set(cost 20)
      set_property(TEST ${t} PROPERTY PROCESSORS 2)
      if(NOT t IN_LIST KV_SANITIZER_E2E)
        set_property(TEST ${t} APPEND PROPERTY LABELS plain_only)
      endif()
    elseif("cloud" IN_LIST labels)
      set(cost 15)  # each starts the service, some a database as well
    endif()
    foreach(entry IN LISTS KV_LONG_TESTS)
      if(entry MATCHES "^${t}=([0-9]+)$")
        set(cost ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(cost)
      set_property(TEST ${t} PROPERTY COST ${cost})
    endif()
  endforeach()
endfunction()
macro(kv_e2e_settings)
  cmake_language(DEFER CALL kv_e2e_apply_settings)
endmacro()

# kv_wayland_protocols(<target> <names...>): client code of third_party/wayland/<name>.xml made
# by wayland-scanner, compiled into the target, its header on the target's include path.
function(kv_wayland_protocols target)
  find_program(KV_WAYLAND_SCANNER wayland-scanner REQUIRED)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/protocols)
  file(MAKE_DIRECTORY ${gen})
  foreach(p IN LISTS ARGN)
    set(xml ${CMAKE_SOURCE_DIR}/third_party/wayland/${p}.xml)
    add_custom_command(OUTPUT ${gen}/${p}-client-protocol.h ${gen}/${p}-protocol.c
                       COMMAND ${KV_WAYLAND_SCANNER} client-header ${xml} ${gen}/${p}-client-protocol.h
                       COMMAND ${KV_WAYLAND_SCANNER} private-code ${xml} ${gen}/${p}-protocol.c
                       DEPENDS ${xml} VERBATIM)
    target_sources(${target} PRIVATE ${gen}/${p}-client-protocol.h ${gen}/${p}-protocol.c)
  endforeach()
  target_include_directories(${target} PRIVATE ${gen})
endfunction()

# kv_e2e_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [ENV <VAR=value...>])
# A GoogleTest executable whose tests run inside a loopback-only network namespace
# (netns-run.sh), each test in a namespace of its own (so several run at once; each counts for
# two slots, see kv_e2e_settings), with the given environment. Labelled "e2e".
set(KV_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
function(kv_e2e_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  kv_platform_sources(srcs ${A_SOURCES})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE kv_options ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(runner ${KV_E2E_DIR}/netns-run.sh)
  if(A_ENV)
    list(APPEND runner env ${A_ENV})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  kv_discovered_properties(${name} LABELS e2e ${A_LABELS} ${KV_PLATFORM} TIMEOUT 180 PROCESSORS 2)
endfunction()

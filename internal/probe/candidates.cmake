# IP address texts, also read by the pinned client.
add_library(velquist_ipaddr ipaddr.cc)
target_link_libraries(velquist_ipaddr PUBLIC velquist_base velquist_inet)

# Candidate collection, the resolver and the speed history store.
if(WIN32)
  set(VELQUIST_CANDIDATES_PLATFORM resolver_wait_windows.cc cache_dir_windows.cc)
else()
  set(VELQUIST_CANDIDATES_PLATFORM resolver_wait_posix.cc cache_dir_posix.cc)
endif()
add_library(velquist_candidates
  resolver.cc candidates.cc history.cc ${VELQUIST_CANDIDATES_PLATFORM})
target_link_libraries(velquist_candidates PUBLIC
  velquist_base velquist_ipaddr velquist_records velquist_sha256 PkgConfig::CARES)

if(WIN32)
  set(VELQUIST_CANDIDATES_TEST_PLATFORM test_net_windows.cc)
else()
  # The history tests check POSIX paths, time zones, file modes and kinds;
  # cache_dir_test.cc covers the Windows side of the history's files.
  set(VELQUIST_CANDIDATES_TEST_PLATFORM test_net_posix.cc history_test.cc)
endif()
velquist_test(candidates_test
  SOURCES ipaddr_test.cc candidates_test.cc resolver_test.cc cache_dir_test.cc ${VELQUIST_CANDIDATES_TEST_PLATFORM}
  LIBS velquist_candidates LABELS concurrent)

if(NOT WIN32)  # a crash test with the farm's process tools, and a benchmark
  # The crash test kills history_saver mid-save and checks the file it leaves.
  add_executable(history_saver history_saver.cc)
  target_link_libraries(history_saver PRIVATE velquist_candidates)

  velquist_test(history_crash_test SOURCES history_crash_test.cc
    LIBS velquist_candidates velquist_farm_fixture)
  target_compile_definitions(history_crash_test PRIVATE
    VELQUIST_HISTORY_SAVER="$<TARGET_FILE:history_saver>")
  add_dependencies(history_crash_test history_saver)

  # Not a test: prints what reading the history costs (bench/history.sh).
  add_executable(history_bench ${CMAKE_SOURCE_DIR}/bench/history_bench.cc)
  target_link_libraries(history_bench PRIVATE velquist_candidates)
endif()

# The four measurements of an edge address.
add_library(velquist_probes health.cc baseline.cc concurrent.cc range.cc probes_common.cc)
target_link_libraries(velquist_probes PUBLIC velquist_link velquist_client velquist_url velquist_sha256 velquist_records velquist_testfiles
  velquist_base CURL::libcurl Threads::Threads)

velquist_test(probes_unit_test SOURCES probes_test.cc LIBS velquist_probes LABELS concurrent)

# Not a test: prints a probe's reported speed and its CPU cost (bench/probes.sh).
add_executable(probe_bench ${CMAKE_SOURCE_DIR}/bench/probe_bench.cc)
target_link_libraries(probe_bench PRIVATE velquist_probes)

if(NOT WIN32)  # run the edge farm and nginx
  velquist_test(probes_farm_test SOURCES probes_farm_test.cc
    LIBS velquist_probes velquist_farm_fixture LABELS concurrent)

  velquist_test(probes_h2_test SOURCES probes_h2_test.cc
    LIBS velquist_probes velquist_farm_fixture LABELS concurrent)
endif()

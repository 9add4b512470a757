# Measurement records, their orderings and the cache-status rule.
add_library(velquist_records probe.cc)
target_link_libraries(velquist_records PUBLIC velquist_base)

velquist_test(records_test SOURCES probe_test.cc LIBS velquist_records)

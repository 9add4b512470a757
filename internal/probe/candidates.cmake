# Candidate collection, the resolver and the speed history store.
add_library(velquist_candidates
  ipaddr.cc resolver.cc candidates.cc history.cc cache_dir_posix.cc)
target_link_libraries(velquist_candidates PUBLIC
  velquist_base velquist_records OpenSSL::Crypto PkgConfig::CARES nlohmann_json::nlohmann_json)

velquist_test(candidates_test
  SOURCES ipaddr_test.cc history_test.cc candidates_test.cc resolver_test.cc
  LIBS velquist_candidates LABELS concurrent)

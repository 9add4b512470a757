# The pinned edge client.
add_library(velquist_client client.cc)
target_link_libraries(velquist_client PUBLIC velquist_base velquist_url velquist_records velquist_ipaddr CURL::libcurl OpenSSL::SSL
  Threads::Threads)

velquist_test(client_test SOURCES client_test.cc
  LIBS velquist_client velquist_farm_fixture velquist_certs OpenSSL::SSL
  LABELS concurrent)

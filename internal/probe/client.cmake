# Address texts and connect errors of the platform's sockets.
if(WIN32)
  add_library(velquist_inet inet_windows.cc)
  target_link_libraries(velquist_inet PUBLIC ws2_32)
else()
  add_library(velquist_inet inet_posix.cc)
endif()

# The pinned edge client.
if(WIN32)
  set(VELQUIST_CLIENT_PLATFORM ca_trust_windows.cc peer_names_windows.cc tls_reads_windows.cc)
  set(VELQUIST_CLIENT_PLATFORM_LIBS crypt32 secur32)
else()
  set(VELQUIST_CLIENT_PLATFORM ca_trust_posix.cc peer_names_posix.cc tls_reads_posix.cc)
  set(VELQUIST_CLIENT_PLATFORM_LIBS OpenSSL::SSL)
endif()
add_library(velquist_client client.cc client_rules.cc transfer.cc ${VELQUIST_CLIENT_PLATFORM})
target_link_libraries(velquist_client PUBLIC velquist_base velquist_url velquist_records velquist_ipaddr velquist_inet
  CURL::libcurl ${VELQUIST_CLIENT_PLATFORM_LIBS}
  Threads::Threads)

# The bulk reader: OpenSSL and nghttp2 of our own where OpenSSL is the TLS
# library; elsewhere every request stays with the general client.
if(WIN32)
  add_library(velquist_bulk bulk_http1.cc bulk_windows.cc)
  target_link_libraries(velquist_bulk PUBLIC velquist_client)
else()
  add_library(velquist_bulk bulk_http1.cc bulk.cc bulk_conn.cc bulk_h2.cc)
  target_link_libraries(velquist_bulk PUBLIC velquist_client PkgConfig::NGHTTP2 OpenSSL::SSL Threads::Threads)
endif()

# One edge's connections for a whole command, borrowed by every stage.
add_library(velquist_link edge_link.cc)
target_link_libraries(velquist_link PUBLIC velquist_bulk velquist_client velquist_url)

# What needs no server: a refused connection, the CA settings.
if(WIN32)
  set(VELQUIST_CLIENT_TEST_PLATFORM test_net_windows.cc)
else()
  set(VELQUIST_CLIENT_TEST_PLATFORM test_net_posix.cc)
endif()
velquist_test(client_unit_test SOURCES client_unit_test.cc ca_trust_test.cc ${VELQUIST_CLIENT_TEST_PLATFORM}
  LIBS velquist_client)

velquist_test(bulk_unit_test SOURCES bulk_unit_test.cc LIBS velquist_bulk)

if(NOT WIN32)  # runs the edge farm and nginx
  velquist_test(bulk_test SOURCES bulk_test.cc
    LIBS velquist_bulk velquist_farm_fixture velquist_certs OpenSSL::SSL
    LABELS concurrent)
endif()

if(NOT WIN32)  # runs the edge farm
  velquist_test(edge_link_test SOURCES edge_link_test.cc
    LIBS velquist_link velquist_farm_fixture LABELS concurrent)
endif()

if(NOT WIN32)  # runs the edge farm
  velquist_test(client_test SOURCES client_test.cc client_trust_test.cc
    LIBS velquist_client velquist_farm_fixture velquist_certs OpenSSL::SSL
    LABELS concurrent)
endif()

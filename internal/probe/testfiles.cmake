# The deployment site's test files: table, digests and generator.
add_library(velquist_testfiles testfiles.cc)
target_link_libraries(velquist_testfiles PUBLIC velquist_base velquist_sha256)

velquist_test(testfiles_test SOURCES testfiles_test.cc LIBS velquist_testfiles)

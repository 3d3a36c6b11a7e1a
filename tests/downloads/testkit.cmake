# The HTTPS test server, its certificates and the ZIP writer, shared by the
# downloads tests and benchmarks.
include_guard(GLOBAL)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DOWNLOADS_TESTKIT_DEPS REQUIRED IMPORTED_TARGET liblzma libzstd)

add_library(quorvel_download_testkit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/https_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_writer.cpp)
target_include_directories(quorvel_download_testkit PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quorvel_download_testkit PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::DOWNLOADS_TESTKIT_DEPS Threads::Threads quorvel_common)
target_compile_options(quorvel_download_testkit PRIVATE -Wall -Wextra -Wno-missing-field-initializers)

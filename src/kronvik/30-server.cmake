# Server client and sign-in: records, attendance call, token endpoint, browser sign-in,
# loopback listener, session and session file.
set(_server_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kronvik_server
  ${_server_dir}/records.cpp
  ${_server_dir}/pkce.cpp
  ${_server_dir}/store.cpp
  ${_server_dir}/session.cpp
  ${_server_dir}/oauth.cpp
  ${_server_dir}/loopback.cpp
  ${_server_dir}/api.cpp)
target_include_directories(kronvik_server PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kronvik_server
  PUBLIC kronvik_core kronvik_log kronvik_http kronvik_runtime kronvik_platform Boost::headers
  PRIVATE OpenSSL::Crypto)
kronvik_warnings(kronvik_server)

# The Linux data protection (AES-256-GCM, key in the Secret Service or a private key file).
pkg_check_modules(KRONVIK_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(kronvik_data_protection
  ${CMAKE_SOURCE_DIR}/src/platform/linux/data_protection_aes.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/linux/data_protection_secret.cpp)
target_include_directories(kronvik_data_protection PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kronvik_data_protection
  PUBLIC kronvik_platform
  PRIVATE kronvik_log OpenSSL::Crypto PkgConfig::KRONVIK_LIBSECRET)
kronvik_warnings(kronvik_data_protection)

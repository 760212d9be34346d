# Values fixed at build time: service addresses, trust keys, the root certificates the launcher's
# HTTPS clients trust, the compiled baseline catalog and the supported-client download link. The
# `dev` preset generates its own key pairs, certificate authority and pristine client in the build
# folder (never committed) and points at the local test service; the `release` preset must be given
# every value.
set(QELVO_BUILD_FLAVOUR "dev" CACHE STRING "dev or release")
set_property(CACHE QELVO_BUILD_FLAVOUR PROPERTY STRINGS dev release)

set(QELVO_API_BASE_URL "" CACHE STRING "Production launcher API base URL")
set(QELVO_LOGIN_HOST "" CACHE STRING "Production game login host")
set(QELVO_RETIRED_API_BASE_URL "" CACHE STRING "Retired development API base URL (migrated away)")
set(QELVO_RETIRED_LOGIN_HOST "" CACHE STRING "Retired development login host (migrated away)")
set(QELVO_SITE_HOST "" CACHE STRING "Host of the service's web site")
set(QELVO_SUPPORTED_CLIENT_DOWNLOAD_URL "" CACHE STRING "Share link of the supported client (may be empty)")
set(QELVO_SUPPORTED_CLIENT_DOWNLOAD_HOST "mega.nz" CACHE STRING
    "Host of the file-hosting service whose share links the supported-client download may use")
set(QELVO_CONTENT_PUBLIC_KEY_FILE "" CACHE FILEPATH "Minisign public key of the content channel")
set(QELVO_UPDATE_PUBLIC_KEY_FILE "" CACHE FILEPATH "Minisign public key of the update channel (may be empty)")
set(QELVO_BASELINE_CATALOG_FILE "" CACHE FILEPATH "Compiled baseline catalog (JSON)")
set(QELVO_TRUSTED_ROOTS_FILE "" CACHE FILEPATH
    "PEM bundle of the root certificates embedded as the launcher's only TLS trust (release: e.g. /etc/ssl/certs/ca-certificates.crt)")

set(QELVO_DEV_DIR ${CMAKE_BINARY_DIR}/dev-trust)
set(QELVO_DEV_SERVICE_PORT 48443)

if(QELVO_BUILD_FLAVOUR STREQUAL "dev")
  file(MAKE_DIRECTORY ${QELVO_DEV_DIR})
  find_program(OPENSSL openssl REQUIRED)
  # The release builder makes the dev trust keys and the dev pristine client; the launcher trusts
  # those keys and compiles that client's catalog, so the builder's releases over it verify and a
  # copy of that client passes the executable check. The Debian interpreter is preferred.
  find_program(QELVO_PYTHON3 python3 HINTS /usr/bin REQUIRED)
  set(QELVO_RELEASE_BUILDER ${CMAKE_SOURCE_DIR}/tools/release-builder/release_builder.py)
  file(GLOB builder_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/release-builder/*.py
       ${CMAKE_SOURCE_DIR}/tools/release-builder/qelvo_release/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${builder_sources})
  execute_process(COMMAND ${QELVO_PYTHON3} ${QELVO_RELEASE_BUILDER} keygen --dir ${QELVO_DEV_DIR}
                  OUTPUT_QUIET ERROR_VARIABLE keygen_error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not generate the dev key pairs: ${keygen_error}")
  endif()

  set(QELVO_DEV_RELEASE_DIR ${CMAKE_BINARY_DIR}/dev-release)
  file(MAKE_DIRECTORY ${QELVO_DEV_RELEASE_DIR})
  include(${CMAKE_CURRENT_LIST_DIR}/DevGame.cmake)
  execute_process(COMMAND ${QELVO_PYTHON3} ${QELVO_RELEASE_BUILDER} pristine --reuse
                          --seed velmoran-dev --out ${QELVO_DEV_RELEASE_DIR}/pristine ${game_args}
                  OUTPUT_QUIET ERROR_VARIABLE pristine_error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not make the dev pristine client: ${pristine_error}")
  endif()
  if(NOT EXISTS ${QELVO_DEV_DIR}/ca.pem)
    execute_process(COMMAND ${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                            -keyout ${QELVO_DEV_DIR}/ca.key -out ${QELVO_DEV_DIR}/ca.pem -days 3650
                            -subj "/CN=Qelvo Dev Test CA" -addext "basicConstraints=critical,CA:TRUE"
                            -addext "keyUsage=critical,keyCertSign,cRLSign"
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the dev certificate authority")
    endif()
  endif()
  set(dev_url "https://127.0.0.1:${QELVO_DEV_SERVICE_PORT}")
  if(NOT QELVO_API_BASE_URL)
    set(QELVO_API_BASE_URL "${dev_url}/")
  endif()
  if(NOT QELVO_LOGIN_HOST)
    set(QELVO_LOGIN_HOST "127.0.0.1")
  endif()
  if(NOT QELVO_RETIRED_API_BASE_URL)
    set(QELVO_RETIRED_API_BASE_URL "https://dev-api.velmorancorvane.invalid/")
  endif()
  if(NOT QELVO_RETIRED_LOGIN_HOST)
    set(QELVO_RETIRED_LOGIN_HOST "dev-login.velmorancorvane.invalid")
  endif()
  if(NOT QELVO_SITE_HOST)
    set(QELVO_SITE_HOST "127.0.0.1:${QELVO_DEV_SERVICE_PORT}")
  endif()
  if(NOT QELVO_CONTENT_PUBLIC_KEY_FILE)
    set(QELVO_CONTENT_PUBLIC_KEY_FILE ${QELVO_DEV_DIR}/content.pub)
  endif()
  if(NOT QELVO_UPDATE_PUBLIC_KEY_FILE)
    set(QELVO_UPDATE_PUBLIC_KEY_FILE ${QELVO_DEV_DIR}/update.pub)
  endif()
  if(NOT QELVO_BASELINE_CATALOG_FILE)
    set(QELVO_BASELINE_CATALOG_FILE ${QELVO_DEV_RELEASE_DIR}/pristine/catalog.json)
  endif()
  if(NOT QELVO_TRUSTED_ROOTS_FILE)
    set(QELVO_TRUSTED_ROOTS_FILE ${QELVO_DEV_DIR}/ca.pem)
  endif()
else()
  foreach(required QELVO_API_BASE_URL QELVO_LOGIN_HOST QELVO_SITE_HOST QELVO_CONTENT_PUBLIC_KEY_FILE
                   QELVO_BASELINE_CATALOG_FILE QELVO_TRUSTED_ROOTS_FILE)
    if(NOT ${required})
      message(FATAL_ERROR "release build: ${required} must be set")
    endif()
  endforeach()
  # A key or catalog path that names no file would build a launcher that trusts nothing.
  foreach(given QELVO_CONTENT_PUBLIC_KEY_FILE QELVO_UPDATE_PUBLIC_KEY_FILE
                QELVO_BASELINE_CATALOG_FILE)
    if(${given} AND (NOT EXISTS "${${given}}" OR IS_DIRECTORY "${${given}}"))
      message(FATAL_ERROR "release build: ${given}: no such file: ${${given}}")
    endif()
  endforeach()
endif()

function(qelvo_read_optional var file)
  if(file AND EXISTS ${file})
    file(READ ${file} text)
  else()
    set(text "")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
# The trusted roots: a PEM bundle of certificates only, every one of which OpenSSL reads (libcurl
# loads the set with the same reader and refuses all of it when one block is broken), no larger than
# libcurl takes from memory (8,000,000 bytes), and never able to end the generated raw string.
function(qelvo_read_trusted_roots var file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "QELVO_TRUSTED_ROOTS_FILE: no such file: ${file}")
  endif()
  file(SIZE "${file}" size)
  if(size GREATER 8000000)
    message(FATAL_ERROR "QELVO_TRUSTED_ROOTS_FILE: larger than 8000000 bytes: ${file}")
  endif()
  file(READ "${file}" text)
  string(FIND "${text}" "-----BEGIN CERTIFICATE-----" first_certificate)
  string(FIND "${text}" "PRIVATE KEY" private_key)
  string(FIND "${text}" ")qelvo\"" raw_string_end)
  if(first_certificate EQUAL -1 OR NOT private_key EQUAL -1 OR NOT raw_string_end EQUAL -1)
    message(FATAL_ERROR "QELVO_TRUSTED_ROOTS_FILE: not a PEM bundle of certificates only: ${file}")
  endif()
  find_program(QELVO_OPENSSL_PROGRAM openssl REQUIRED)
  execute_process(COMMAND ${QELVO_OPENSSL_PROGRAM} crl2pkcs7 -nocrl -certfile ${file}
                  OUTPUT_QUIET ERROR_VARIABLE openssl_error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "QELVO_TRUSTED_ROOTS_FILE: a certificate does not read: ${file}: ${openssl_error}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

qelvo_read_optional(QELVO_CONTENT_PUBLIC_KEY_TEXT "${QELVO_CONTENT_PUBLIC_KEY_FILE}")
qelvo_read_optional(QELVO_UPDATE_PUBLIC_KEY_TEXT "${QELVO_UPDATE_PUBLIC_KEY_FILE}")
qelvo_read_optional(QELVO_BASELINE_CATALOG_TEXT "${QELVO_BASELINE_CATALOG_FILE}")
qelvo_read_trusted_roots(QELVO_TRUSTED_ROOTS_TEXT "${QELVO_TRUSTED_ROOTS_FILE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QELVO_CONTENT_PUBLIC_KEY_FILE} ${QELVO_UPDATE_PUBLIC_KEY_FILE})
if(EXISTS "${QELVO_BASELINE_CATALOG_FILE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QELVO_BASELINE_CATALOG_FILE})
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_constants_values.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_constants_values.hpp @ONLY)

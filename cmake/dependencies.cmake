# Libraries from Debian packages, as imported targets.

# BLAKE3: the official C implementation shipped by librust-blake3-dev,
# compiled from its installed path with its x86-64 assembly kernels.
file(GLOB VELMORA_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT VELMORA_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VELMORA_BLAKE3_DIRS 0 VELMORA_BLAKE3_DIR)
if(NOT EXISTS ${VELMORA_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
add_library(velmora_blake3 STATIC
  ${VELMORA_BLAKE3_DIR}/blake3.c
  ${VELMORA_BLAKE3_DIR}/blake3_dispatch.c
  ${VELMORA_BLAKE3_DIR}/blake3_portable.c
  ${VELMORA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VELMORA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VELMORA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VELMORA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(velmora_blake3 SYSTEM PUBLIC ${VELMORA_BLAKE3_DIR})
set_target_properties(velmora_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: keep our warning policy off it.
target_compile_options(velmora_blake3 PRIVATE -w)

find_library(VELMORA_GCRYPT gcrypt REQUIRED)
find_library(VELMORA_ARGON2 argon2 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

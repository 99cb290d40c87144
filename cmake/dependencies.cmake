# Third-party libraries, found once and exposed as imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBLO REQUIRED IMPORTED_TARGET liblo)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)

# Boost.Asio and Beast are compiled separately: their implementations live in
# one source (zorvik_net, src/zorvik/net/), and every other translation unit
# includes only their declarations. The definitions that select this (and
# any other that changes what Asio's headers declare) must be the same in
# every translation unit that includes Asio, so they are set here for all
# targets rather than on the targets that use sockets.
add_compile_definitions(
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)
if(ZORVIK_SANITIZE STREQUAL "thread")
  # ThreadSanitizer does not model Asio's handler fences (it warns about
  # every one); the scheduler's own locks order the handlers, so the fences
  # go.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
# What a user of Asio or Beast links: the headers, TLS, and the compiled half.
add_library(zorvik_asio INTERFACE)
target_link_libraries(zorvik_asio INTERFACE zorvik_net Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Where the npm packages land (scripts/setup runs `npm ci` there).
set(ZORVIK_NPM_DIR ${CMAKE_SOURCE_DIR}/third_party/npm/node_modules)
include(${CMAKE_CURRENT_LIST_DIR}/whisper.cmake)

// The one translation unit holding the implementations of Boost.Asio, its
// OpenSSL layer and Boost.Beast. Every other file sees only their
// declarations (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION are defined for the whole build), which
// keeps the socket users' compile times down and lets the heavy headers be
// parsed without their implementation files.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

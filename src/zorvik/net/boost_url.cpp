// The one translation unit holding the implementation of Boost.URL: every
// other file includes only its headers, which declare the parsers,
// encoders and decoders this compiles.
#include <boost/url/src.hpp>

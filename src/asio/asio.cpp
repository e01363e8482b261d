// Boost.Asio's compiled part, once for the whole program: every other file is
// built with BOOST_ASIO_SEPARATE_COMPILATION and sees only its declarations.
#include <boost/asio/impl/src.hpp>

// The compiled part of Boost.Asio's OpenSSL support (its error category), in
// a file of its own so that only programs that name it need libssl.
#include <boost/asio/ssl/impl/src.hpp>

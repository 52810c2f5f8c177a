// Asio's TLS functions, compiled once for the fakes that serve TLS.
#include <boost/asio/ssl/impl/src.hpp>

// Asio's and Beast's own functions, compiled once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION) instead of in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

// Asio's and Beast's non-template code, compiled once for every target that
// links Boost::headers instead of again in each source file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

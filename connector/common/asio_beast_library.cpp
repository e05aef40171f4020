// Asio's and Beast's own non-template code, compiled once here instead of in every file that
// uses them (both libraries are configured for separate compilation in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

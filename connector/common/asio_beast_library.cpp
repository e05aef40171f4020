// Asio's and Beast's own non-template code, compiled once here instead of in every file that
// uses them (both libraries are configured for separate compilation in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>

// With the sanitizers on, GCC 12 reports a false maybe-uninitialized for the boost::optional that
// Beast's HTTP parser returns; the parser code is Beast's own and lives only in this file.
// Clang (the fuzz build) has no such warning and would reject its name.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/src.hpp>
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

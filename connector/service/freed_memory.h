#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

// Gives memory back to the system after large requests: the requests of a burst of clients may
// take hundreds of MiB that would otherwise stay with the program once they are done.
//
// Notes that a message of `bytes` has just been freed with its parsed value. Once 256 KiB of
// messages have been freed since the last return, a return is due on `executor`: half a second
// later, or a second after the last return when that is later. A return walks the heap, so it
// runs at most once a second whatever the clients send.
void noteFreed(const boost::asio::any_io_executor& executor, std::size_t bytes);

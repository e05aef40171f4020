#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

// Gives memory back to the system after large requests: the requests of a burst of clients may
// take hundreds of MiB that would otherwise stay with the program once they are done.
//
// Notes that about `bytes` have just been freed (a message's text with its parsed value). Once
// 1 MiB has been freed since the last return, a return is due: at once when the last return is
// a second old or more, else a second after it, on `executor`. A return walks the heap, so it
// runs at most once a second whatever the clients send.
void noteFreed(const boost::asio::any_io_executor& executor, std::size_t bytes);

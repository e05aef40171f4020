#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

// Gives memory back to the system after large releases: the requests of a burst of clients, the
// replies they leave queued and the connections themselves may take hundreds of MiB that would
// otherwise stay with the program once they are gone.
//
// Notes that `bytes` have just been freed, or are freed in the loop's next turns: a request's
// text and parsed value, the replies it kept, a send queue that has drained, a connection that
// has ended. Once 256 KiB have been freed since the last return, a return is due on `executor`:
// half a second later, or a second after the last return when that is later. A return walks the
// heap, so it runs at most once a second whatever the clients do.
void noteFreed(const boost::asio::any_io_executor& executor, std::size_t bytes);

// How many returns have run since the program started.
std::size_t heapReturnCount();

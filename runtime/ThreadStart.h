// How every thread of the library starts. The new thread has SIGPIPE blocked in its own
// signal mask, so a write to a peer that has gone is an error code in that thread and never
// a signal to the host (whose disposition the library never touches), and its body runs
// behind the exception barrier: an exception ends the thread as if it had been stopped.
#pragma once

#include <pthread.h>

// pthread_create with the above; its result (0 or an error number).
int CreateLibraryThread(pthread_t* lpThread, const pthread_attr_t* lpAttr,
                        void* (*lpStart)(void*), void* lpArgument);

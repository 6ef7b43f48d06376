/* Preloaded into a program under test (LD_PRELOAD): raises the signal
   numbered by SIGNAL_AT_EXIT at the latest moment of the process's exit,
   as the loader runs the libraries' finalizers, after every static object of the
   program is destroyed. An interrupt then must still end the process by
   the signal. */
#include <signal.h>
#include <stdlib.h>

__attribute__((destructor)) static void raise_at_exit(void) {
    const char* number = getenv("SIGNAL_AT_EXIT");
    if (number) raise(atoi(number));
}

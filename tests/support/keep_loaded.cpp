// Preloaded into the programs that the real-display tests run under the
// sanitizers: dlclose() keeps every library loaded. Mesa's software GL driver
// keeps a block per L3 cache on some CPUs for the whole process and is
// unloaded when Qt closes the display; once its globals are unmapped,
// LeakSanitizer's exit-time check sees that block as lost and cannot even
// name the library. Kept loaded, a library's globals still point to what it
// keeps, while a leak of the program's own is reported as before.
//
// libasan goes first in LD_PRELOAD: its dlclose() interceptor then calls this
// one as the "real" dlclose().

extern "C" __attribute__((visibility("default"))) int dlclose(void * /*handle*/) noexcept
{
    return 0;
}

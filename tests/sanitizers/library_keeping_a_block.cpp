// A library that keeps a block in a global for as long as it is loaded and
// never frees it, as Mesa's software GL driver does with its CPU data. While
// the library is loaded the block is reachable; once it is unloaded, nothing
// points to it any more.
#include <cstdlib>

extern "C" {
__attribute__((visibility("default"))) void *veltrane_kept_block = nullptr;

__attribute__((visibility("default"))) void veltrane_keep_block()
{
    if (veltrane_kept_block == nullptr) {
        veltrane_kept_block = std::malloc(128);
    }
}
}

// Loses its only pointer to a block, as a bug in the client's own code would:
// LeakSanitizer must report the block at the line that allocated it, also
// with every library kept loaded.
#include <cstdlib>

// Exported and volatile, so that the optimiser keeps the allocation.
void *volatile veltrane_lost_block = nullptr;

int main()
{
    veltrane_lost_block = std::malloc(128); // the leak
    veltrane_lost_block = nullptr;
    return 0;
}

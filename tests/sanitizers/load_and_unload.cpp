// load_and_unload LIBRARY: loads LIBRARY, lets it keep its block, unloads it
// and exits normally, so that LeakSanitizer's exit-time check runs, as when
// Qt closes the X display and the GL driver goes.
#include <cstdio>
#include <dlfcn.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: load_and_unload LIBRARY\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "load_and_unload: %s\n", dlerror());
        return 2;
    }
    using KeepBlock = void (*)();
    auto keep = reinterpret_cast<KeepBlock>(dlsym(library, "veltrane_keep_block"));
    if (keep == nullptr) {
        std::fprintf(stderr, "load_and_unload: %s\n", dlerror());
        return 2;
    }
    keep();
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "load_and_unload: %s\n", dlerror());
        return 2;
    }
    return 0;
}

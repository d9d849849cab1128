// The CGI's operator new and delete. libstdc++'s throw std::bad_alloc, and linked
// statically they bring in the exception runtime, the unwinder and the demangler, with a
// global constructor for the emergency exception pool. The CGI throws nothing, so a failed
// allocation ends the process, as the uncaught exception would have.
#include <cstdlib>
#include <new>

void *operator new(std::size_t size)
{
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        std::abort();
    return p;
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

// Counts the process's operator new calls. A file of its own, so that the compiler does not
// inline the replacements into their callers and take malloc and delete for a mismatch.
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

} // namespace

void start_counting_allocations()
{
    allocations = 0;
    counting = true;
}

long stop_counting_allocations()
{
    counting = false;
    return allocations.load();
}

// Every form of new and delete goes through here, so that the sanitizers see them paired.
namespace
{

void *counted_alloc(size_t size)
{
    if (counting)
        allocations++;
    return malloc(size ? size : 1);
}

} // namespace

void *operator new(size_t size)
{
    if (void *p = counted_alloc(size))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size)
{
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return counted_alloc(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return counted_alloc(size);
}
void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete[](void *p) noexcept
{
    free(p);
}
void operator delete(void *p, size_t) noexcept
{
    free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    free(p);
}

// Owning wrappers for the C handles that the programs and the tests hold: one deleter and one
// std::unique_ptr alias per handle type, so that no path frees by hand, and out_ptr, through
// which a C function's out-parameter hands a new handle straight to its owner. GLib's strings
// and regular expressions, which only the CGI uses, have theirs in src/.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <unistd.h>

#include <jansson.h>

struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
// One owned reference to a Jansson value; adopt new references only.
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

struct CFreeDeleter {
    void operator()(void *p) const { free(p); }
};
// Text from the C library's malloc, such as json_dumps' or open_memstream's.
using CStr = std::unique_ptr<char, CFreeDeleter>;

struct FileDeleter {
    void operator()(FILE *f) const { (void)fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileDeleter>;

struct DirDeleter {
    void operator()(DIR *d) const { (void)closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirDeleter>;

// A file descriptor as std::unique_ptr's pointer: the number itself, with -1 as null.
struct FdHandle {
    int fd = -1;
    FdHandle() = default;
    FdHandle(std::nullptr_t) {}
    FdHandle(int f) : fd(f) {}
    explicit operator bool() const { return fd >= 0; }
    bool operator==(const FdHandle &) const = default;
};
struct FdDeleter {
    using pointer = FdHandle;
    void operator()(FdHandle h) const { (void)close(h.fd); }
};
// An open file descriptor; get().fd is the number.
using FdPtr = std::unique_ptr<FdHandle, FdDeleter>;

// The out-parameter that out_ptr(owner) passes: the owner is emptied first and adopts what
// the call stored when the call's full expression ends, as C++23's std::out_ptr does.
template <typename Owner> struct OutPtr {
    using pointer = typename Owner::pointer;
    Owner &owner;
    pointer slot = nullptr;

    explicit OutPtr(Owner &o) : owner(o) { owner.reset(); }
    OutPtr(const OutPtr &) = delete;
    OutPtr &operator=(const OutPtr &) = delete;
    ~OutPtr()
    {
        if (slot)
            owner.reset(slot);
    }
    operator pointer *() { return &slot; }
};

// For a C function that returns a new handle through its T ** argument:
// sd_bus_open_system(out_ptr(bus)) leaves bus owning the connection, or empty on failure.
template <typename Owner> OutPtr<Owner> out_ptr(Owner &owner)
{
    return OutPtr<Owner>(owner);
}

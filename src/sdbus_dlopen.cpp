// The sd-bus table of the shipped CGI. libsystemd and the libraries it pulls in cost
// more start-up than the rest of the process, and only getApiList needs them, so they
// are loaded on that path alone.
#include <dlfcn.h>

#include "sdbus_api.h"

namespace
{

// Nearly every symbol that libsystemd and its libraries look up is their own or libc's, so
// they search their own tree first rather than after the CGI's libraries. The sanitizers'
// runtime refuses deep binding, which would bypass its interceptors.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARIN_INTERCEPTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TESSARIN_INTERCEPTED)
constexpr int deep_bind = 0;
#else
constexpr int deep_bind = RTLD_DEEPBIND;
#endif

template <typename F> bool bind(void *library, const char *name, F *slot)
{
    *slot = reinterpret_cast<F>(dlsym(library, name));
    return *slot != nullptr;
}

bool bind_all(void *lib, SdBusApi *api)
{
    return bind(lib, "sd_bus_open_system", &api->open_system) &&
           bind(lib, "sd_bus_message_new_method_call", &api->message_new_method_call) &&
           bind(lib, "sd_bus_message_append_basic", &api->message_append_basic) &&
           bind(lib, "sd_bus_call", &api->call) &&
           bind(lib, "sd_bus_message_enter_container", &api->message_enter_container) &&
           bind(lib, "sd_bus_message_read_basic", &api->message_read_basic) &&
           bind(lib, "sd_bus_message_exit_container", &api->message_exit_container) &&
           bind(lib, "sd_bus_error_set_errno", &api->error_set_errno) &&
           bind(lib, "sd_bus_error_free", &api->error_free) &&
           bind(lib, "sd_bus_message_unref", &api->message_unref) &&
           bind(lib, "sd_bus_flush_close_unref", &api->flush_close_unref);
}

} // namespace

const SdBusApi *sd_bus_api(const char **why)
{
    static SdBusApi api;
    static bool loaded = false;
    if (loaded)
        return &api;
    // The library stays loaded for the rest of the process, which is one request.
    void *lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL | deep_bind);
    if (!lib || !bind_all(lib, &api)) {
        *why = dlerror();
        return nullptr;
    }
    loaded = true;
    return &api;
}

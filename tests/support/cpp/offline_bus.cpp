/*
 * Supplies a bus that can build messages though nothing answers it, and Register calls made on
 * such a bus. The constructor gives one end of a socket pair to sd-bus and keeps the other in
 * peer. A failure leaves bus empty, so callers check it before they build a message.
 */
#include "offline_bus.h"

#include <sys/socket.h>

#include "registry_names.h"

OfflineBus::OfflineBus()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    FdPtr own(fds[0]);
    peer.reset(fds[1]);
    if (sd_bus_new(out_ptr(bus)) < 0)
        return;
    // The bus owns its end once it has it.
    if (sd_bus_set_fd(bus.get(), own.get().fd, own.get().fd) < 0) {
        // The descriptor still belongs to own here, which closes it on return.
        bus.reset();
        return;
    }
    (void)own.release();
    if (sd_bus_start(bus.get()) < 0)
        bus.reset();
}

OfflineBus::~OfflineBus()
{
    // Closed first: a flush would wait for a greeting that never comes.
    sd_bus_close(bus.get());
}

int build_register_call(sd_bus *bus, const std::vector<Pairs> &apis, SdBusMessagePtr *ret)
{
    SdBusMessagePtr m;
    // r keeps the first failure, since each later step runs only while it is not negative.
    int r = sd_bus_message_new_method_call(bus, out_ptr(m), TESSARIN_BUS_NAME, TESSARIN_OBJECT_PATH,
                                           TESSARIN_REGISTRATION_INTERFACE, TESSARIN_REGISTER);
    if (r >= 0)
        r = sd_bus_message_open_container(m.get(), 'a', "a{ss}");
    for (const Pairs &api : apis) {
        if (r >= 0)
            r = sd_bus_message_open_container(m.get(), 'a', "{ss}");
        for (const auto &[key, value] : api)
            if (r >= 0)
                r = sd_bus_message_append(m.get(), "{ss}", key.c_str(), value.c_str());
        if (r >= 0)
            r = sd_bus_message_close_container(m.get());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m.get());
    if (r >= 0)
        r = sd_bus_message_seal(m.get(), 1, 0);
    if (r >= 0)
        r = sd_bus_message_rewind(m.get(), 1);
    // Reached only after success, so a failed build leaves *ret as it was.
    if (r >= 0)
        *ret = std::move(m);
    return r;
}

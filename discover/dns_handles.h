// Owners of the ldns handles that tessarin-discover holds: one deleter and one
// std::unique_ptr alias per handle type, as net_handles.h does for Avahi's and libcurl's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <ldns/ldns.h>

struct LdnsPktDeleter {
    void operator()(ldns_pkt *p) const { ldns_pkt_free(p); }
};
using LdnsPktPtr = std::unique_ptr<ldns_pkt, LdnsPktDeleter>;

struct LdnsRdfDeleter {
    void operator()(ldns_rdf *r) const { ldns_rdf_deep_free(r); }
};
using LdnsRdfPtr = std::unique_ptr<ldns_rdf, LdnsRdfDeleter>;

struct LdnsRrListDeleter {
    void operator()(ldns_rr_list *l) const { ldns_rr_list_deep_free(l); }
};
// A list that owns its records (ldns_pkt_rr_list_by_type's clones).
using LdnsRrListPtr = std::unique_ptr<ldns_rr_list, LdnsRrListDeleter>;

struct LdnsResolverDeleter {
    void operator()(ldns_resolver *r) const { ldns_resolver_deep_free(r); }
};
using LdnsResolverPtr = std::unique_ptr<ldns_resolver, LdnsResolverDeleter>;

// What ldns allocates with malloc for its caller: wire buffers, sockaddrs.
struct LdnsFreeDeleter {
    void operator()(void *p) const { free(p); }
};
using LdnsWirePtr = std::unique_ptr<uint8_t, LdnsFreeDeleter>;
using LdnsSockaddrPtr = std::unique_ptr<sockaddr_storage, LdnsFreeDeleter>;

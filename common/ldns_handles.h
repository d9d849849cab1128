// Owners of the ldns handles that the announcer's site DNS part and tessarin-discover hold:
// one deleter and one std::unique_ptr alias per handle type, filled with out_ptr (handles.h)
// where ldns returns through an out-parameter.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <ldns/ldns.h>

#include "handles.h"

struct LdnsPktDeleter {
    void operator()(ldns_pkt *p) const { ldns_pkt_free(p); }
};
using LdnsPktPtr = std::unique_ptr<ldns_pkt, LdnsPktDeleter>;

struct LdnsRrDeleter {
    void operator()(ldns_rr *rr) const { ldns_rr_free(rr); }
};
using LdnsRrPtr = std::unique_ptr<ldns_rr, LdnsRrDeleter>;

// A list with the records it holds (ldns_pkt_rr_list_by_type's clones, say).
struct LdnsRrListDeleter {
    void operator()(ldns_rr_list *list) const { ldns_rr_list_deep_free(list); }
};
using LdnsRrListPtr = std::unique_ptr<ldns_rr_list, LdnsRrListDeleter>;

struct LdnsRdfDeleter {
    void operator()(ldns_rdf *rdf) const { ldns_rdf_deep_free(rdf); }
};
using LdnsRdfPtr = std::unique_ptr<ldns_rdf, LdnsRdfDeleter>;

// A resolver with the strings it copied (a TSIG key's name, secret and algorithm).
struct LdnsResolverDeleter {
    void operator()(ldns_resolver *r) const { ldns_resolver_deep_free(r); }
};
using LdnsResolverPtr = std::unique_ptr<ldns_resolver, LdnsResolverDeleter>;

// What ldns allocates with malloc for its caller: wire buffers, socket addresses.
struct LdnsFreeDeleter {
    void operator()(void *p) const { free(p); }
};
using LdnsWirePtr = std::unique_ptr<uint8_t, LdnsFreeDeleter>;
using LdnsSockaddrPtr = std::unique_ptr<sockaddr_storage, LdnsFreeDeleter>;

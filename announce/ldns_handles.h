// Owning wrappers for the ldns handles that the site DNS part holds: one deleter and one
// std::unique_ptr alias each, filled with out_ptr (handles.h) where ldns returns through an
// out-parameter.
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

// A list with the records it holds.
struct LdnsRrListDeleter {
    void operator()(ldns_rr_list *list) const { ldns_rr_list_deep_free(list); }
};
using LdnsRrListPtr = std::unique_ptr<ldns_rr_list, LdnsRrListDeleter>;

struct LdnsRdfDeleter {
    void operator()(ldns_rdf *rdf) const { ldns_rdf_deep_free(rdf); }
};
using LdnsRdfPtr = std::unique_ptr<ldns_rdf, LdnsRdfDeleter>;

// A resolver with the strings it copied (the TSIG key's name, secret and algorithm).
struct LdnsResolverDeleter {
    void operator()(ldns_resolver *r) const { ldns_resolver_deep_free(r); }
};
using LdnsResolverPtr = std::unique_ptr<ldns_resolver, LdnsResolverDeleter>;

// Wire bytes and text that ldns returns from its malloc.
struct LdnsBytesDeleter {
    void operator()(uint8_t *p) const { free(p); }
};
using LdnsBytes = std::unique_ptr<uint8_t, LdnsBytesDeleter>;

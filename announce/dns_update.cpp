/*
 * Builds signed DNS update messages and judges the answers to them. Both build functions turn the
 * configured names into wire form, collect records in a Builder that remembers any failure, and
 * end in finish, which makes the packet, signs it and stores its id, bytes and MAC in a DnsUpdate.
 * read_update_answer needs that same DnsUpdate, since the id picks out the answer and the MAC goes
 * into checking its signature. check_dns_names holds the limits on domain and host that the build
 * functions do not test in full themselves.
 */
#include "dns_update.h"

#include <cctype>
#include <cstring>

namespace
{

constexpr size_t max_label_bytes = 63;
constexpr size_t max_name_bytes = 255;
constexpr size_t max_string_bytes = 255;
// The service type's labels, in wire form.
constexpr char service_labels[] = "\x09_tessarin\x04_tcp";
// TSIG's error field (RFC 8945).
enum : uint16_t { tsig_badsig = 16, tsig_badkey = 17, tsig_badtime = 18 };
constexpr size_t tsig_mac_field = 3, tsig_error_field = 5;

LdnsRdfPtr domain_name(const std::string &domain)
{
    return LdnsRdfPtr(domain.empty() ? nullptr : ldns_dname_new_frm_str(domain.c_str()));
}

// prefix (labels in wire form) before suffix (an absolute name); null when too long.
LdnsRdfPtr prefixed(const std::string &prefix, const ldns_rdf *suffix)
{
    // The suffix's size includes its closing root byte, so the sum is the finished name's full
    // length: the 15 bytes of service_labels before plant.example, also 15 in wire form, make 30.
    size_t size = prefix.size() + ldns_rdf_size(suffix);
    if (size > max_name_bytes)
        return nullptr;
    std::string wire = prefix;
    wire.append(reinterpret_cast<const char *>(ldns_rdf_data(suffix)), ldns_rdf_size(suffix));
    return LdnsRdfPtr(ldns_dname_new_frm_data(static_cast<uint16_t>(size), wire.data()));
}

// Puts the length byte before text, the form shared by a name's label and a TXT string: "dev0"
// becomes 04 64 65 76 30. The length is cast to one byte unchecked, so text must be at most 255
// bytes, and at most 63 as a name's label.
std::string label(const std::string &text)
{
    return std::string(1, static_cast<char>(text.size())) + text;
}

// The names one update uses.
struct Names {
    LdnsRdfPtr zone, service, host;
};

bool make_names(const DnsNames &in, Names &out)
{
    out.zone = domain_name(in.domain);
    if (!out.zone)
        return false;
    out.service = prefixed(service_labels, out.zone.get());
    out.host = prefixed(label(in.host), out.zone.get());
    return out.service && out.host;
}

LdnsRdfPtr instance_name(const Names &names, const std::string &instance)
{
    // Length bytes from 64 up do not mean a plain label in wire form, so a longer name is refused
    // before label writes one.
    if (instance.empty() || instance.size() > max_label_bytes)
        return nullptr;
    return prefixed(label(instance), names.service.get());
}

// The records of one update, in order.
struct Builder {
    LdnsRrListPtr list{ldns_rr_list_new()};
    // Once false it stays false, and later calls of add only free what they were given, so a chain
    // of calls needs one test at its end, in finish.
    bool ok = true;

    // A record of owner; rdfs, which it takes, become its data.
    void add(const ldns_rdf *owner, ldns_rr_type type, ldns_rr_class cls, uint32_t ttl,
             std::initializer_list<ldns_rdf *> rdfs = {})
    {
        LdnsRrPtr rr(ldns_rr_new());
        ldns_rdf *owned = owner ? ldns_rdf_clone(owner) : nullptr;
        ok = ok && list && rr && owned;
        if (rr && owned)
            ldns_rr_set_owner(rr.get(), owned);
        else
            ldns_rdf_deep_free(owned);
        // Each rdf is either taken by rr or freed here, also those after the first failure, so the
        // caller has none to clean up. A null one, from a failed allocation, fails the whole
        // build.
        for (ldns_rdf *rdf : rdfs) {
            ok = ok && rdf && ldns_rr_push_rdf(rr.get(), rdf);
            if (!ok)
                ldns_rdf_deep_free(rdf);
        }
        if (!ok)
            return;
        ldns_rr_set_type(rr.get(), type);
        ldns_rr_set_class(rr.get(), cls);
        ldns_rr_set_ttl(rr.get(), ttl);
        ok = ldns_rr_list_push_rr(list.get(), rr.get());
        if (ok)
            (void)rr.release();
    }
    // Deletes owner's set of type (class ANY, no data).
    void delete_set(const ldns_rdf *owner, ldns_rr_type type)
    {
        // The TTL must be 0 here. A set that does not exist is no error to the server, so a first
        // registration needs no special case.
        add(owner, type, LDNS_RR_CLASS_ANY, 0);
    }
    // Deletes the one PTR record from the service to instance (class NONE).
    void delete_ptr(const ldns_rdf *service, const ldns_rdf *instance)
    {
        add(service, LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_NONE, 0, {ldns_rdf_clone(instance)});
    }
};

void add_addresses(Builder &b, const ldns_rdf *host, const HostAddresses &a, uint32_t ttl)
{
    for (const auto &v4 : a.v4)
        b.add(host, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, ttl,
              {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, v4.size(), v4.data())});
    for (const auto &v6 : a.v6)
        b.add(host, LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, ttl,
              {ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, v6.size(), v6.data())});
}

// The TXT record's data: its strings, one empty string when there are none.
ldns_rr *txt_record(const ldns_rdf *owner, const std::vector<std::string> &txt, uint32_t ttl)
{
    // Built apart from Builder::add because the number of strings is known only at run time, while
    // add takes a fixed braced list. The record returned is the caller's; null means a step
    // failed.
    LdnsRrPtr rr(ldns_rr_new());
    ldns_rdf *owned = rr ? ldns_rdf_clone(owner) : nullptr;
    if (!owned)
        return nullptr;
    ldns_rr_set_owner(rr.get(), owned);
    ldns_rr_set_type(rr.get(), LDNS_RR_TYPE_TXT);
    ldns_rr_set_ttl(rr.get(), ttl);
    ldns_rr_set_class(rr.get(), LDNS_RR_CLASS_IN);
    // A TXT record must carry at least one string, so no strings become the single byte 00. Each
    // string must already be at most 255 bytes, which build_refresh checks.
    std::vector<std::string> strings = txt.empty() ? std::vector<std::string>{""} : txt;
    for (const std::string &s : strings) {
        std::string data = label(s);
        ldns_rdf *rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data());
        if (!rdf || !ldns_rr_push_rdf(rr.get(), rdf)) {
            ldns_rdf_deep_free(rdf);
            return nullptr;
        }
    }
    return rr.release();
}

// Signs the update of records with key and writes it into ret.
bool finish(const Names &names, Builder &b, const TsigKey &key, uint16_t id, DnsUpdate &ret,
            DnsCause &cause, std::string &why)
{
    cause = DnsCause::local;
    if (!b.ok) {
        why = "out of memory";
        return false;
    }
    // ldns keeps the zone's name it is given, hence the clone, but copies the records, so b still
    // frees its own list.
    LdnsPktPtr pkt(ldns_update_pkt_new(ldns_rdf_clone(names.zone.get()), LDNS_RR_CLASS_IN, nullptr,
                                       b.list.get(), nullptr));
    LdnsResolverPtr signer(ldns_resolver_new());
    if (!pkt || !signer) {
        why = "out of memory";
        return false;
    }
    // The id must be set before signing, because the MAC is computed over the message that
    // includes it.
    ldns_pkt_set_id(pkt.get(), id);
    ldns_resolver_set_tsig_keyname(signer.get(), key.name.c_str());
    ldns_resolver_set_tsig_keydata(signer.get(), key.secret.c_str());
    ldns_resolver_set_tsig_algorithm(signer.get(), key.algorithm.c_str());
    ldns_status s = ldns_update_pkt_tsig_add(pkt.get(), signer.get());
    ldns_rr *tsig = ldns_pkt_tsig(pkt.get());
    // ldns can report success without having added a signature, so the record itself is looked for
    // too, and it must reach as far as the MAC read below.
    if (s != LDNS_STATUS_OK || !tsig || ldns_rr_rd_count(tsig) <= tsig_mac_field) {
        why = std::string("cannot sign: ") + ldns_get_errorstr_by_id(s);
        return false;
    }
    uint8_t *raw = nullptr;
    size_t size = 0;
    s = ldns_pkt2wire(&raw, pkt.get(), &size);
    LdnsWirePtr wire(raw);
    if (s != LDNS_STATUS_OK) {
        why = std::string("cannot write the update: ") + ldns_get_errorstr_by_id(s);
        return false;
    }
    // Measured on the finished bytes, so the signature counts as well: 1232 bytes pass, 1233 do
    // not.
    if (size > max_update_bytes) {
        cause = DnsCause::too_large;
        why = std::to_string(size) + " bytes, at most " + std::to_string(max_update_bytes);
        return false;
    }
    ret.id = id;
    ret.wire.assign(wire.get(), wire.get() + size);
    // tsig belongs to pkt, which is freed on return, so the MAC is copied for checking the answer
    // later.
    ret.mac.reset(ldns_rdf_clone(ldns_rr_rdf(tsig, tsig_mac_field)));
    return true;
}

bool bad_records(DnsCause &cause, std::string &why, std::string text)
{
    cause = DnsCause::bad_records;
    why = std::move(text);
    return false;
}

} // namespace

bool check_dns_names(const DnsNames &names, std::string &why)
{
    LdnsRdfPtr zone = domain_name(names.domain);
    // The root parses as a name but has no labels, so it is refused here.
    if (!zone || ldns_dname_label_count(zone.get()) == 0) {
        why = "the domain \"" + names.domain + "\" is not a DNS name";
        return false;
    }
    const std::string &h = names.host;
    bool label_ok =
        !h.empty() && h.size() <= max_label_bytes && h.front() != '-' && h.back() != '-';
    for (char c : h)
        label_ok = label_ok && (isalnum(static_cast<unsigned char>(c)) || c == '-');
    if (!label_ok) {
        why = "the host \"" + h + "\" is not a host name's label (letters, digits, hyphens)";
        return false;
    }
    // The longest instance label must fit before the service's labels and the domain.
    if (ldns_rdf_size(zone.get()) + sizeof service_labels - 1 + 1 + max_label_bytes >
        max_name_bytes) {
        why = "the domain \"" + names.domain + "\" is too long to hold instances";
        return false;
    }
    return true;
}

bool build_refresh(const DnsNames &names, const DnsRecords &records,
                   const std::string &old_instance, uint32_t ttl, const TsigKey &key, uint16_t id,
                   DnsUpdate &ret, DnsCause &cause, std::string &why)
{
    Names n;
    if (!make_names(names, n))
        return bad_records(cause, why, "the domain or host is not a DNS name");
    LdnsRdfPtr instance = instance_name(n, records.instance);
    if (!instance)
        return bad_records(cause, why, "the instance's name must be 1 to 63 bytes");
    // A string of 256 bytes would get the length byte 0 from label, so long ones stop here.
    for (const std::string &s : records.txt)
        if (s.size() > max_string_bytes)
            return bad_records(
                cause, why, "a TXT string of " + std::to_string(s.size()) + " bytes, at most 255");
    Builder b;
    if (!old_instance.empty() && old_instance != records.instance) {
        LdnsRdfPtr old = instance_name(n, old_instance);
        b.ok = b.ok && old;
        b.delete_set(old.get(), LDNS_RR_TYPE_SRV);
        b.delete_set(old.get(), LDNS_RR_TYPE_TXT);
        b.delete_ptr(n.service.get(), old.get());
    }
    // The server applies an update's records in order and as a whole, so the deletions must come
    // before the additions, and no client sees the gap between them.
    b.delete_set(instance.get(), LDNS_RR_TYPE_SRV);
    b.delete_set(instance.get(), LDNS_RR_TYPE_TXT);
    b.delete_set(n.host.get(), LDNS_RR_TYPE_A);
    b.delete_set(n.host.get(), LDNS_RR_TYPE_AAAA);
    b.add(instance.get(), LDNS_RR_TYPE_SRV, LDNS_RR_CLASS_IN, ttl,
          {ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0),
           ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0),
           ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, records.port), ldns_rdf_clone(n.host.get())});
    ldns_rr *txt = txt_record(instance.get(), records.txt, ttl);
    // When ok is false after this, the list did not take txt, whether this push failed or an
    // earlier step did, so it is freed by hand.
    b.ok = b.ok && txt && ldns_rr_list_push_rr(b.list.get(), txt);
    if (!b.ok)
        ldns_rr_free(txt);
    add_addresses(b, n.host.get(), records.addresses, ttl);
    b.add(n.service.get(), LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, ttl,
          {ldns_rdf_clone(instance.get())});
    return finish(n, b, key, id, ret, cause, why);
}

bool build_withdraw(const DnsNames &names, const std::vector<std::string> &instances,
                    const TsigKey &key, uint16_t id, DnsUpdate &ret, DnsCause &cause,
                    std::string &why)
{
    Names n;
    if (!make_names(names, n))
        return bad_records(cause, why, "the domain or host is not a DNS name");
    Builder b;
    // One unusable name fails the whole withdrawal. With an empty list the host's address sets are
    // still deleted.
    for (const std::string &i : instances) {
        LdnsRdfPtr instance = instance_name(n, i);
        if (!instance)
            return bad_records(cause, why, "the instance's name must be 1 to 63 bytes");
        b.delete_set(instance.get(), LDNS_RR_TYPE_SRV);
        b.delete_set(instance.get(), LDNS_RR_TYPE_TXT);
        b.delete_ptr(n.service.get(), instance.get());
    }
    b.delete_set(n.host.get(), LDNS_RR_TYPE_A);
    b.delete_set(n.host.get(), LDNS_RR_TYPE_AAAA);
    return finish(n, b, key, id, ret, cause, why);
}

DnsAnswer read_update_answer(const uint8_t *data, size_t size, const DnsUpdate &sent,
                             const TsigKey &key)
{
    DnsAnswer a;
    LdnsPktPtr pkt;
    // out_ptr fills pkt when the call's statement ends.
    ldns_status s = ldns_wire2pkt(out_ptr(pkt), data, size);
    if (s != LDNS_STATUS_OK || !pkt)
        return a;
    // A query, another update's answer or another kind of message is handed back as ignored, the
    // value a starts with.
    if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_id(pkt.get()) != sent.id ||
        ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_UPDATE)
        return a;
    ldns_rr *tsig = ldns_pkt_tsig(pkt.get());
    uint16_t tsig_error = 0;
    if (tsig && ldns_rr_rd_count(tsig) > tsig_error_field)
        tsig_error = ldns_rdf2native_int16(ldns_rr_rdf(tsig, tsig_error_field));
    // The signature is checked over the received bytes together with the MAC of sent, so a signed
    // answer to another update does not pass even if the ids match.
    bool verified = tsig && sent.mac &&
                    ldns_pkt_tsig_verify(pkt.get(), data, size, key.name.c_str(),
                                         key.secret.c_str(), sent.mac.get());
    a.kind = verified ? AnswerKind::verified : AnswerKind::unverified;
    // The server cannot sign with a key it refuses or found wrong, so these come unsigned.
    // Taken as they are: a forger could as well drop the answer, and the update is tried again.
    if (tsig_error == tsig_badkey || tsig_error == tsig_badsig || tsig_error == tsig_badtime) {
        a.kind = verified ? AnswerKind::verified : AnswerKind::key_error;
        a.cause = tsig_error == tsig_badkey   ? DnsCause::badkey
                  : tsig_error == tsig_badsig ? DnsCause::badsig
                                              : DnsCause::badtime;
        return a;
    }
    // The rcode below is read only from a signed answer, so a forged NOERROR cannot count as
    // success.
    if (!verified) {
        a.cause = DnsCause::unverified;
        return a;
    }
    ldns_pkt_rcode rcode = ldns_pkt_get_rcode(pkt.get());
    switch (rcode) {
    case LDNS_RCODE_NOERROR:
        a.ok = true;
        break;
    case LDNS_RCODE_NOTAUTH:
        a.cause = DnsCause::notauth;
        break;
    case LDNS_RCODE_REFUSED:
        a.cause = DnsCause::refused;
        break;
    case LDNS_RCODE_SERVFAIL:
        a.cause = DnsCause::servfail;
        break;
    default: {
        a.cause = DnsCause::other_rcode;
        const ldns_lookup_table *name = ldns_lookup_by_id(ldns_rcodes, rcode);
        a.detail = name ? name->name : std::to_string(static_cast<int>(rcode));
    }
    }
    return a;
}

std::string instance_name_text(const DnsNames &names, const std::string &instance)
{
    Names n;
    // When the name cannot be built, the text is put together from the raw parts, so the log still
    // shows it.
    LdnsRdfPtr name = make_names(names, n) ? instance_name(n, instance) : nullptr;
    CStr text(name ? ldns_rdf2str(name.get()) : nullptr);
    return text ? text.get() : instance + "._tessarin._tcp." + names.domain;
}

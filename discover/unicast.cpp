// Unicast DNS-SD over ldns: the browse asks the PTR records of _tessarin._tcp in the domain,
// then for each instance its SRV and TXT, and for each SRV target its A and AAAA, once per
// host however many instances it serves. An answer that is NXDOMAIN lists nothing; the PTR
// question failing (no server answering, SERVFAIL, REFUSED) is the browse's failure, another
// question failing leaves its instance without what it would have told.
#include <algorithm>
#include <poll.h>

#include "dns_text.h"
#include "unicast.h"
#include "watch.h"

namespace
{

std::string presentation(const ldns_rdf *name)
{
    // ldns_rdf2str returns a heap string that CStr owns. When ldns gives none the result is an
    // empty string, which take_address skips as no address.
    CStr text(ldns_rdf2str(name));
    return text ? text.get() : std::string();
}

// The name without the root's dot, as devices' host names are shown.
std::string shown_name(const ldns_rdf *name)
{
    std::string text = presentation(name);
    // The root name is a lone dot and keeps it, so the size check stops it from becoming empty:
    // "box.example." gives "box.example", "." stays ".".
    if (text.size() > 1 && text.back() == '.')
        text.pop_back();
    return text;
}

// Appends a question; nothing is sent until start_questions reaches it. Callers that count
// questions in pending set that count themselves.
void queue_question(UnicastBrowse &browse, UnicastAsk ask, const std::string &key,
                    const ldns_rdf *name, bool refresh = false)
{
    auto query = std::make_unique<UnicastQuery>();
    query->ask = ask;
    query->key = key;
    // Cloned because name often points into an answer packet, which pump_unicast frees on return
    // while this question may still be waiting in the queue.
    query->name.reset(ldns_rdf_clone(name));
    query->refresh = refresh;
    browse.queue.push_back(std::move(query));
}

// Hands an instance to the ready hook once its pending count has dropped to zero. The handed flag
// makes later calls for the same instance do nothing, so callers may call this after any answer.
void hand_on_if_done(UnicastBrowse &browse, UnicastInstance &instance)
{
    if (instance.handed || instance.pending > 0)
        return;
    instance.handed = true;
    Device &device = instance.device;
    // Both a port from the SRV and at least one address are needed. An instance whose questions
    // failed is still handed on, with resolved false.
    device.resolved = device.port > 0 && !device.addresses.empty();
    browse.hooks.ready(browse.hooks.context, device);
}

// Keeps the running minimum: after TTLs of 120 and then 4500 it stays 120. It never rises again
// during a browse.
void note_ttl(UnicastBrowse &browse, const ldns_rr *rr)
{
    browse.smallest_ttl = std::min(browse.smallest_ttl, ldns_rr_ttl(rr));
}

// The answer's records of the question's name and type.
std::vector<const ldns_rr *> records_of(const ldns_pkt *answer, const UnicastQuery &query,
                                        ldns_rr_type type)
{
    // The pointers are borrowed from the answer packet and must not be used after it is freed.
    std::vector<const ldns_rr *> found;
    const ldns_rr_list *list = ldns_pkt_answer(answer);
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); i++) {
        const ldns_rr *rr = ldns_rr_list_rr(list, i);
        if (ldns_rr_get_type(rr) == type &&
            ldns_dname_compare(ldns_rr_owner(rr), query.name.get()) == 0)
            found.push_back(rr);
    }
    return found;
}

// Erases the instance and invalidates the iterator, so a caller that is looping must fetch the
// next one first. The withdrawn hook runs before the erase, while the device still exists, and
// only for instances the ready hook has been given.
void forget_instance(UnicastBrowse &browse, std::map<std::string, UnicastInstance>::iterator it)
{
    if (it->second.handed && browse.hooks.withdrawn)
        browse.hooks.withdrawn(browse.hooks.context, it->second.device);
    browse.instances.erase(it);
    browse.progress->found--;
}

// Compares the listed instances with the known ones: unmarks all, marks those in the answer, adds
// the new ones, then drops whatever is still unmarked. An NXDOMAIN answer has no matching records,
// so on a refresh it withdraws every instance.
void take_ptr(UnicastBrowse &browse, const UnicastQuery &query, const ldns_pkt *answer,
              const std::string &why)
{
    ldns_pkt_rcode rcode = answer ? ldns_pkt_get_rcode(answer) : LDNS_RCODE_SERVFAIL;
    if (!answer || (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN)) {
        // A watch keeps what it knows through a failed look.
        if (!query.refresh) {
            CStr code(ldns_pkt_rcode2str(rcode));
            browse.failure = answer ? "the DNS server " + browse.server->text + " answered " +
                                          (code ? code.get() : "an error")
                                    : why;
        }
        // Set on failure too, since unicast_settled waits for it and the browse could not end
        // otherwise. Returning here leaves the known instances and their listed marks alone.
        browse.ptr_answered = true;
        return;
    }
    browse.ptr_answered = true;
    for (auto &[key, instance] : browse.instances)
        instance.listed = false;
    for (const ldns_rr *rr : records_of(answer, query, LDNS_RR_TYPE_PTR)) {
        const ldns_rdf *target = ldns_rr_rdf(rr, 0);
        if (!target || ldns_rdf_get_type(target) != LDNS_RDF_TYPE_DNAME)
            continue;
        note_ttl(browse, rr);
        std::string text = presentation(target);
        std::string key = dns_name_key(text);
        // Keyed by dns_name_key, so a target listed twice in one answer, or known from an earlier
        // look, finds its existing entry and is not asked about again.
        auto [it, added] = browse.instances.try_emplace(key);
        UnicastInstance &instance = it->second;
        instance.listed = true;
        if (!added)
            continue;
        instance.name.reset(ldns_rdf_clone(target));
        if (!first_label(text, instance.device.name))
            instance.device.name = text;
        instance.device.domain = browse.domain;
        instance.device.path = discover_default_path;
        // One for the SRV and one for the TXT question queued below. take_srv may raise it again
        // for the host's addresses.
        instance.pending = 2;
        queue_question(browse, UnicastAsk::srv, key, target);
        queue_question(browse, UnicastAsk::txt, key, target);
        browse.progress->found++;
    }
    show_progress(*browse.progress);
    for (auto it = browse.instances.begin(); it != browse.instances.end();) {
        // Taken before forget_instance can erase the current entry; erasing from a map leaves
        // other iterators valid.
        auto next = std::next(it);
        if (!it->second.listed)
            forget_instance(browse, it);
        it = next;
    }
}

// Takes port and host from the first SRV record, then joins the instance to its host entry. For a
// new host, pending goes from 2 to 1 for the SRV and back to 2 for the addresses; the TXT and the
// finished host bring it to 0. take_answer checks for completion only after this returns, so the
// dip cannot hand the instance on early.
void take_srv(UnicastBrowse &browse, UnicastInstance &instance, const UnicastQuery &query,
              const ldns_pkt *answer)
{
    instance.pending--;
    std::vector<const ldns_rr *> srv;
    if (answer)
        srv = records_of(answer, query, LDNS_RR_TYPE_SRV);
    const ldns_rr *rr = srv.empty() ? nullptr : srv.front();
    // An SRV has four fields: priority, weight, port and target. A target that is the root name
    // has no labels and means the service is not offered.
    if (!rr || ldns_rr_rd_count(rr) != 4 || ldns_dname_label_count(ldns_rr_rdf(rr, 3)) == 0)
        return; // no service there: left unresolved
    instance.device.port = ldns_rdf2native_int16(ldns_rr_rdf(rr, 2));
    const ldns_rdf *target = ldns_rr_rdf(rr, 3);
    instance.device.host = shown_name(target);
    std::string key = dns_name_key(presentation(target));
    instance.host = key;
    auto [it, added] = browse.hosts.try_emplace(key);
    UnicastHost &host = it->second;
    if (added) {
        host.name = instance.device.host;
        host.pending = 2;
        queue_question(browse, UnicastAsk::a, key, target);
        queue_question(browse, UnicastAsk::aaaa, key, target);
    }
    // While the host's A or AAAA is out, the instance waits under its key, not a pointer, because
    // it may be withdrawn before the addresses arrive. A finished host's addresses are copied at
    // once.
    if (host.pending > 0) {
        host.waiting.push_back(query.key);
        instance.pending++;
    } else {
        instance.device.addresses = host.addresses;
    }
}

std::vector<std::string> txt_strings(const ldns_rr *rr)
{
    std::vector<std::string> strings;
    for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
        const ldns_rdf *rdf = ldns_rr_rdf(rr, i);
        // Each field's data still begins with its length byte, hence the wire reader.
        std::vector<std::string> one = txt_wire_strings(ldns_rdf_data(rdf), ldns_rdf_size(rdf));
        strings.insert(strings.end(), one.begin(), one.end());
    }
    return strings;
}

// Serves both the first TXT, which fills in path and token before the instance is handed on, and a
// watch's later one, which reports a changed token. Without an answer the path stays the default
// from take_ptr.
void take_txt(UnicastBrowse &browse, UnicastInstance &instance, const UnicastQuery &query,
              const ldns_pkt *answer)
{
    // Refresh questions were never counted in pending.
    if (!query.refresh)
        instance.pending--;
    if (!answer)
        return;
    std::vector<std::string> strings;
    for (const ldns_rr *rr : records_of(answer, query, LDNS_RR_TYPE_TXT)) {
        note_ttl(browse, rr);
        std::vector<std::string> more = txt_strings(rr);
        strings.insert(strings.end(), more.begin(), more.end());
    }
    std::string token = txt_token(strings);
    if (query.refresh && instance.handed) {
        // Known token "a1": seeing "a1" or an empty token changes nothing and keeps "a1"; seeing
        // "b2" updates token and path and calls the changed hook. A new path under the same token
        // is not taken over.
        if (watch_event(true, true, instance.device.token, token) != WatchEvent::changed)
            return;
        instance.device.token = token;
        instance.device.path = txt_endpoint_path(strings);
        if (browse.hooks.changed)
            browse.hooks.changed(browse.hooks.context, instance.device);
        return;
    }
    instance.device.path = txt_endpoint_path(strings);
    instance.device.token = token;
}

void take_address(UnicastBrowse &browse, UnicastHost &host, const UnicastQuery &query,
                  const ldns_pkt *answer)
{
    ldns_rr_type type = query.ask == UnicastAsk::a ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA;
    if (answer) {
        // Counts the IPv4 addresses inserted so far, keeping their order ahead of any IPv6. If the
        // AAAA came first and left [v6], two A records go in at 0 and 1, giving [a1, a2, v6].
        size_t at = 0;
        for (const ldns_rr *rr : records_of(answer, query, type)) {
            std::string text = presentation(ldns_rr_rdf(rr, 0));
            if (text.empty() || std::find(host.addresses.begin(), host.addresses.end(), text) !=
                                    host.addresses.end())
                continue;
            // IPv4 first, as on the link.
            auto where = type == LDNS_RR_TYPE_A ? host.addresses.begin() + static_cast<long>(at++)
                                                : host.addresses.end();
            host.addresses.insert(where, text);
        }
    }
    if (--host.pending > 0)
        return;
    // The host is finished, so take_srv adds no more waiters to it. Keys whose instance has been
    // withdrawn are skipped below.
    std::vector<std::string> waiting = std::move(host.waiting);
    for (const std::string &key : waiting) {
        auto it = browse.instances.find(key);
        if (it == browse.instances.end())
            continue;
        it->second.device.addresses = host.addresses;
        it->second.pending--;
        hand_on_if_done(browse, it->second);
    }
}

// Routes an answer to what it concerns, looked up by key because it may be gone by now. A null
// answer means the question failed; it still goes through, so that pending counts fall and the
// instance is handed on.
void take_answer(UnicastBrowse &browse, const UnicastQuery &query, const ldns_pkt *answer,
                 const std::string &why)
{
    if (query.ask == UnicastAsk::ptr) {
        take_ptr(browse, query, answer, why);
        return;
    }
    if (query.ask == UnicastAsk::a || query.ask == UnicastAsk::aaaa) {
        auto it = browse.hosts.find(query.key);
        if (it != browse.hosts.end())
            take_address(browse, it->second, query, answer);
        return;
    }
    auto it = browse.instances.find(query.key);
    if (it == browse.instances.end())
        return; // gone meanwhile
    if (query.ask == UnicastAsk::srv)
        take_srv(browse, it->second, query, answer);
    else
        take_txt(browse, it->second, query, answer);
    hand_on_if_done(browse, it->second);
}

// Fills the free slots from the front of the queue. A question that cannot start is answered with
// null at once and takes no slot; questions that this queues are picked up by the same loop.
void start_questions(UnicastBrowse &browse)
{
    while (!browse.queue.empty() && browse.active.size() < max_dns_queries) {
        std::unique_ptr<UnicastQuery> query = std::move(browse.queue.front());
        browse.queue.pop_front();
        bool of_instance = query->ask == UnicastAsk::srv || query->ask == UnicastAsk::txt;
        if (of_instance && !browse.instances.count(query->key))
            continue; // withdrawn meanwhile
        std::string why;
        ldns_rr_type type = query->ask == UnicastAsk::ptr   ? LDNS_RR_TYPE_PTR
                            : query->ask == UnicastAsk::srv ? LDNS_RR_TYPE_SRV
                            : query->ask == UnicastAsk::txt ? LDNS_RR_TYPE_TXT
                            : query->ask == UnicastAsk::a   ? LDNS_RR_TYPE_A
                                                            : LDNS_RR_TYPE_AAAA;
        if (start_exchange(query->exchange, *browse.server,
                           LdnsRdfPtr(ldns_rdf_clone(query->name.get())), type, why))
            browse.active.push_back(std::move(query));
        else
            take_answer(browse, *query, nullptr, why);
    }
}

} // namespace

// True says only that the domain forms a name. If the PTR question cannot start, that shows in
// browse.failure. The server is kept by pointer and must outlive the browse.
bool start_unicast(UnicastBrowse &browse, const std::string &domain, const DnsServer &server,
                   std::string &message)
{
    browse.domain = domain;
    browse.server = &server;
    std::string type = std::string(discover_service_type) + "." + domain + ".";
    LdnsRdfPtr name(ldns_dname_new_frm_str(type.c_str()));
    if (!name) {
        message = "not a DNS domain: " + domain;
        return false;
    }
    queue_question(browse, UnicastAsk::ptr, std::string(), name.get());
    start_questions(browse);
    return true;
}

// Works in two passes: finished questions first leave active, then their answers are taken in, so
// no hook runs while active is being iterated. Slots freed this way are refilled at the end.
void pump_unicast(UnicastBrowse &browse)
{
    std::vector<std::unique_ptr<UnicastQuery>> done;
    std::vector<LdnsPktPtr> answers;
    std::vector<std::string> whys;
    for (auto it = browse.active.begin(); it != browse.active.end();) {
        LdnsPktPtr answer;
        std::string why;
        DnsStep step = step_exchange((*it)->exchange, *browse.server, answer, why);
        if (step == DnsStep::waiting) {
            ++it;
            continue;
        }
        (*it)->exchange.socket.reset();
        // The query moves along with its answer, since its name and key are needed to match the
        // records.
        done.push_back(std::move(*it));
        answers.push_back(std::move(answer));
        whys.push_back(std::move(why));
        it = browse.active.erase(it);
    }
    for (size_t i = 0; i < done.size(); i++) {
        if (done[i]->ask == UnicastAsk::ptr && done[i]->refresh)
            browse.refreshing = false;
        take_answer(browse, *done[i], answers[i].get(), whys[i]);
    }
    start_questions(browse);
}

// The descriptors hold until the next pump_unicast, which may close sockets and open others.
void unicast_fds(const UnicastBrowse &browse, std::vector<curl_waitfd> &fds)
{
    for (const auto &query : browse.active) {
        short events = exchange_events(query->exchange);
        fds.push_back({query->exchange.socket.get().fd,
                       static_cast<short>(events == POLLOUT ? CURL_WAIT_POLLOUT : CURL_WAIT_POLLIN),
                       0});
    }
}

bool unicast_settled(const UnicastBrowse &browse)
{
    return browse.ptr_answered && browse.queue.empty() && browse.active.empty();
}

// Only handed instances get a TXT question, as the others are still being resolved. From idle with
// 40 handed instances this queues 41 questions: 32 start and 9 wait. SRV and addresses are not
// asked again.
void refresh_unicast(UnicastBrowse &browse)
{
    if (browse.refreshing)
        return; // the last look is still out
    browse.refreshing = true;
    std::string type = std::string(discover_service_type) + "." + browse.domain + ".";
    LdnsRdfPtr name(ldns_dname_new_frm_str(type.c_str()));
    queue_question(browse, UnicastAsk::ptr, std::string(), name.get(), true);
    for (auto &[key, instance] : browse.instances) {
        if (instance.handed)
            queue_question(browse, UnicastAsk::txt, key, instance.name.get(), true);
    }
    start_questions(browse);
}

void stop_unicast(UnicastBrowse &browse)
{
    // With the questions gone no pending count can reach zero any more, so the loop below calls
    // the ready hook directly instead of through hand_on_if_done.
    browse.active.clear();
    browse.queue.clear();
    for (auto &[key, instance] : browse.instances) {
        if (!instance.handed) {
            instance.handed = true;
            browse.hooks.ready(browse.hooks.context, instance.device);
        }
    }
}

// Appends in key order, after whatever devices already holds. The instances are cleared because
// their devices have been moved from.
void take_unicast_devices(UnicastBrowse &browse, std::vector<Device> &devices)
{
    for (auto &[key, instance] : browse.instances)
        devices.push_back(std::move(instance.device));
    browse.instances.clear();
}
